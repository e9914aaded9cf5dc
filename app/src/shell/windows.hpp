// What happens around the windows: deep links, a second launch, window
// events, drag and drop, the start-up setup hook, and the call-window
// operations that commands rely on.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/dispatch.hpp"

namespace kor::lib {

// Brings a window forward; failures are ignored.
void bring_to_front(App& app, const std::string& label);

// The first URL that is an enrollment link ("korvale://enroll/", shorter
// than 4096 bytes) is kept for the front end, announced as "enroll-link"
// and brings "main" forward.
void handle_enroll_link(App& app, const std::vector<std::string>& urls);
// URLs opened while the program runs: a JSON array of texts.
void on_deep_link_urls(App& app, const std::string& payload);
// A second launch: "main" comes to the front.
void on_second_instance(App& app);

enum class WindowEventKind { CloseRequested, Destroyed, DragEnter, DragOver, Drop, DragLeave };
struct WindowEvent {
  WindowEventKind kind;
  std::vector<std::filesystem::path> paths;  // Drop only
};
// Returns true when a close request must be prevented.
bool on_window_event(App& app, const std::string& label, const WindowEvent& event);

// The setup hook, run once the shell is built: launch URLs, the
// notification-permission thread.
void setup(App& app, const std::vector<std::string>& launch_urls);
// Writes or removes the entry that starts the program at login; a failure
// is reported on the terminal.
void apply_open_at_login(App& app, bool on);
void notification_permission(App& app);

// The tag of the incoming call's notification: it goes when the call stops
// ringing here (answered, declined, ended, answered elsewhere).
inline constexpr const char* kIncomingCallNotice = "incoming-call";

// Call-window operations.
// Tells the call window to hang up ("call-hangup") and closes it 4 s later.
void hang_up_call(App& app);
// Stops the ring, empties Core::ringing and closes "incoming"; the call
// window made ready for the ring ends too unless `keep_prepared_call` (an
// answer that opens it next).
void stop_ringing(App& app, bool keep_prepared_call = false);
// How long the window "incoming" says that the call was answered on another
// device before it closes.
inline constexpr std::chrono::milliseconds kAnsweredElsewhereShown{2000};
// The own user took the conversation's call on another device: when the
// window "incoming" shows that call, the ring stops, the window says so
// (the page hears the call event) and closes kAnsweredElsewhereShown later.
void answered_elsewhere(App& app, const std::string& conversation);
// The "incoming" window (kIncomingWidth x kIncomingHeight, no frame, on
// top, of the theme's colour from its first frame) near the bottom right
// corner of the primary display, shown once its page can take a click; the
// call window is made ready meanwhile, for no longer than a ring. The
// window made ready while nothing rang takes the call (its page only
// changes route); without one, or when the theme or the language changed
// since, a fresh window loads.
inline constexpr int kIncomingWidth = 380;
inline constexpr int kIncomingHeight = 200;
void open_incoming_window(App& app, const std::string& conversation, const std::string& from, const std::string& kind,
                          const std::string& title, bool french);
// While signed in and nothing rings: the window "incoming" loaded and kept
// hidden, waiting for the next call. Nothing when a window "incoming" is
// there already.
void prepare_incoming_window(App& app);
// Closes the window in waiting (signed out).
void drop_incoming_window(App& app);
// One value of a window route: ASCII letters and digits stay, every other
// byte becomes "%XX".
std::string fragment_encode(const std::string& text);
// Nothing or the UI error string ("call_busy", "call_window_failed").
std::optional<std::string> open_call_window(App& app, const std::string& conversation, const std::string& title,
                                            const std::string& kind, bool video);

}  // namespace kor::lib
