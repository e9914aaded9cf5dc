// The narrow interface through which the program uses its desktop shell:
// windows by label, events, dialogs, notifications and the main thread.
// GtkShell implements it on GTK 3 and WebKitGTK; tests use a fake.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kor::lib {

using Json = nlohmann::ordered_json;

// What a new window looks like. `route` is the page address relative to the
// application origin ("index.html", "index.html#call&c=...").
struct WindowSpec {
  std::string label;
  std::string route = "index.html";
  // An absolute start address in place of the application origin + route.
  std::string start_url;
  // The window navigates only where it returns true (unset: the application's
  // own pages, is_app_address), and its pages cannot open new windows.
  std::function<bool(const std::string& url)> allow_navigation;
  std::string title = "Korvale";
  int width = 1200;
  int height = 800;
  int min_width = 0;
  int min_height = 0;
  bool centred = true;
  bool content_protected = false;
  bool resizable = true;
  bool decorated = true;
  bool always_on_top = false;
  // The top-left corner in logical pixels; none: the shell's choice.
  std::optional<std::pair<int, int>> position;
  // Kept off the screen until its page asks to be shown (a click before
  // the page can take it would be lost), or kShownWithoutPageAfter passed.
  bool shown_by_page = false;
  // Made and loaded, but kept off the screen until bring_to_front shows it.
  bool hidden = false;
  // What the window shows before its page paints ({red, green, blue}): its
  // own background and its web view's. None: the program's dark default
  // for the web view, the toolkit's for the window.
  std::optional<std::array<unsigned char, 3>> background;
  // The label of a window whose web process this window's page shares (less
  // memory, one thread for both pages); empty or gone: a process of its own.
  std::string process_of;
};

// How long a window shown by its page waits for it before it shows anyway.
inline constexpr std::chrono::seconds kShownWithoutPageAfter{20};

// A display in physical pixels with its scale factor.
struct Display {
  int x = 0, y = 0, width = 0, height = 0;
  double scale = 1.0;
};

struct FileFilter {
  std::string name;                     // "PNG, JPEG"
  std::vector<std::string> extensions;  // without the dot
};

// Every method may be called from any thread unless noted; implementations
// marshal to their main thread themselves.
class Shell {
 public:
  virtual ~Shell() = default;

  // Windows.
  virtual bool has_window(const std::string& label) = 0;
  // Creates the window; an error text on failure.
  virtual std::optional<std::string> open_window(const WindowSpec& spec) = 0;
  // Leaves the minimised state, shows and focuses; failures are ignored.
  virtual void bring_to_front(const std::string& label) = 0;
  // Makes a window ready ahead of need (the call window while a call rings):
  // hidden, asking for nothing and sent nothing, until open_window opens a
  // window of its label, which it then becomes. It ends after `limit`, or
  // with discard_prepared_window. A shell that cannot does nothing.
  virtual void prepare_window(const WindowSpec& spec, std::chrono::milliseconds limit) {}
  // Ends the window made ready for `label` unless open_window took it.
  virtual void discard_prepared_window(const std::string& label) {}
  // Takes the window's page to another route of the same page (only the
  // fragment changes, the page is not loaded again) and gives the window
  // `title`; false when there is no such window or its page is still
  // loading.
  virtual bool set_route(const std::string& label, const std::string& route, const std::string& title) {
    (void)label, (void)route, (void)title;
    return false;
  }
  // Destroys the window without a close request; false when there is none.
  virtual bool close_window(const std::string& label) = 0;
  // Hides the window without closing it; bring_to_front shows it again.
  virtual void hide_window(const std::string& label) {}
  // Whether a later start of the program reaches this one (and so can show
  // a hidden window again).
  virtual bool reached_by_next_start() { return false; }
  // Ends the program's event loop: the program quits.
  virtual void quit() {}
  // Writes (on) or removes (off) the entry that starts the program when the
  // user signs in to the desktop; an error text on failure.
  virtual std::optional<std::string> set_open_at_login(bool on) { return std::nullopt; }
  // nullopt when the window does not exist or the state cannot be read.
  virtual std::optional<bool> is_fullscreen(const std::string& label) = 0;
  // An error text on failure.
  virtual std::optional<std::string> set_fullscreen(const std::string& label, bool on) = 0;
  virtual void set_content_protection(const std::string& label, bool on) = 0;
  // The primary display; nullopt when there is none or it cannot be read.
  virtual std::optional<Display> primary_display() { return std::nullopt; }
  // What the notifications ask of a window; nullopt when the window does not
  // exist or the state cannot be read.
  virtual std::optional<bool> is_focused(const std::string& label) = 0;
  virtual std::optional<bool> is_minimized(const std::string& label) = 0;
  virtual std::optional<bool> is_visible(const std::string& label) = 0;

  // Events to the pages; failures are ignored.
  virtual void emit_all(const std::string& event, const Json& payload) = 0;
  virtual void emit_to(const std::string& label, const std::string& event, const Json& payload) = 0;

  // Blocking dialogs; call them from a worker thread, never from the main
  // thread. nullopt when the user cancels.
  virtual std::optional<std::vector<std::filesystem::path>> pick_files(
      bool multiple, const std::vector<FileFilter>& filters) = 0;
  virtual std::optional<std::filesystem::path> save_dialog(const std::string& suggested_name) = 0;

  // One desktop notification; the failure's text, or nullopt when shown.
  virtual std::optional<std::string> post_notification(const std::string& title, const std::string& body,
                                                       bool sound) = 0;
  // The same, kept under `tag` (replacing the one shown under it before)
  // until withdraw_notification takes it off the screen.
  virtual std::optional<std::string> post_tagged_notification(const std::string& tag, const std::string& title,
                                                              const std::string& body, bool sound) {
    (void)tag;
    return post_notification(title, body, sound);
  }
  virtual void withdraw_notification(const std::string& tag) { (void)tag; }

  // Asks the notification service whether and how notifications can be
  // shown; a one-line description of the answer for "notify.log".
  virtual std::string notification_permission() = 0;

  // Runs `fn` on the main thread (later, in order).
  virtual void run_on_main(std::function<void()> fn) = 0;

  // Per-user folders named after the application identifier; throws
  // kor::Error with the shell's text when they cannot be resolved. Neither
  // is created here.
  virtual std::filesystem::path data_dir() = 0;
  virtual std::filesystem::path config_dir() = 0;
};

}  // namespace kor::lib
