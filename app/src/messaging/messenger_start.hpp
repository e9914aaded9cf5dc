// The messenger of a completed sign-in and the event pump that keeps it in
// sync: expiry and retention, the change feed, "incoming" and
// "messenger-changed" events, notifications of new messages, the history
// watcher, and the forced sign-out when the server no longer accepts the
// session or device.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatch.hpp"
#include "messenger/notices.hpp"
#include "util/json.hpp"

namespace kor::messenger {
class Messenger;
}

namespace kor::lib {

// Opens the messenger of the connection's signed-in user, keeps it in Core
// (replacing any earlier one) and starts the event pump unless one runs.
// Nothing, or the UI error string ("not_connected", "not signed in", ...).
std::optional<std::string> start_messenger(App& app);

// Takes the messenger out of Core and closes it: the sends and passes under
// way end, its MLS journal is folded into the file, and the profile's state
// is free for the next sign-in's messenger. A command that still holds the
// closed messenger sends nothing with it (see Messenger::close). Nothing
// when there is none.
void close_messenger(Core& core);
// The same when the program quits, waiting at most `limit` for the sends
// and passes under way (a request that hangs must not keep the program from
// ending; what a send spent is on disk before its post, and the next start
// folds the journal).
void close_messenger_at_quit(Core& core, std::chrono::milliseconds limit);

// The pump thread's body; ends when Core holds no messenger.
void event_pump(App& app);

// One call notice of a cycle: an incoming direct call rings (unless do not
// disturb is on) and fills Core::ringing; every incoming call is notified
// (unless do not disturb is on) and opens the "incoming" window; an ended
// call stops the ring and closes the window, unless they belong to another
// conversation's call, and a missed one is notified; a call the own user
// answered elsewhere ends its ring and window here. Past Core::ring_limit,
// an incoming call of the conversation does none of this (and is told as
// missed when it ends).
void handle_call_notice(App& app, const messenger::CallNotice& call);
// Every call notice the messenger holds, in order, each handled and then
// sent to the pages as "call-event". The messenger calls it as soon as a
// pass has read its calls; the pump again after each pass.
void handle_call_notices(App& app, messenger::Messenger& m);
// "Missed call from {name}" for an ended call nobody took, under the
// notification preferences (not the front window: the call is over).
void notify_missed_call(App& app, const messenger::CallNotice& call);
// The history-watcher thread's body: one history pass of `m`; its status is
// kept in Core and emitted as "history-status" ("messenger-changed" first
// when it restored messages); a failure only reaches "notify.log".
// Clears Core::history_running when it ends.
void history_watcher(App& app, std::shared_ptr<messenger::Messenger> m);

// Notifications for the new messages of one cycle (not the first).
void notify_new_messages(App& app, const std::vector<messenger::NewMessageNotice>& notices);
// True while "main" is focused, not minimised and not reported hidden.
bool main_window_in_front(App& app);

// The session answer's policies: screen-capture protection of "main"
// (on unless exactly false), and the message retention in days (0: none;
// only a plain whole number above 0 counts, capped at 36500).
void apply_screen_capture_policy(App& app, const json::Json& session);
std::int64_t retention_days(const json::Json& session);

}  // namespace kor::lib
