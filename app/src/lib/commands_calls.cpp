// Call commands.
#include "lib/commands.hpp"
#include "lib/logs.hpp"
#include "lib/windows.hpp"
#include <chrono>
#include <thread>

#include "util/utf8.hpp"

namespace kor::lib::cmd {

namespace {
// Thrown by the commands here that cannot do their work, after their arguments and their
// connection or messenger have been checked.
[[noreturn]] void not_built() { throw Fail{"calls are not part of this build"}; }
}  // namespace

Answer call_ice(Call& c) {
  auto conn = connection(c.app.core);
  not_built();
}

Answer call_key(Call& c) {
  c.args.str("conversation");
  // Needs the signed-in messenger, where the neighbouring commands need only the connection.
  auto m = signed_in_messenger(c.app.core);
  not_built();
}

Answer call_status(Call& c) {
  c.args.str("conversation");
  auto conn = connection(c.app.core);
  not_built();
}

Answer call_join(Call& c) {
  c.args.str("conversation");
  c.args.str("sdp");
  auto conn = connection(c.app.core);
  not_built();
}

Answer call_signal(Call& c) {
  c.args.str("conversation");
  c.args.str("participant");
  auto conn = connection(c.app.core);
  not_built();
}

Answer call_answer(Call& c) {
  c.args.str("conversation");
  c.args.str("participant");
  c.args.str("sdp");
  auto conn = connection(c.app.core);
  not_built();
}

Answer call_leave(Call& c) {
  c.args.str("conversation");
  c.args.str("participant");
  auto conn = connection(c.app.core);
  not_built();
}

// Accepts a ringing call: ringing stops first, a call window for another conversation is cleared
// away, the other windows are told, and then the call window is opened.
Answer call_accept(Call& c) {
  auto conversation = c.args.str("conversation");
  auto title = c.args.str("title");
  auto kind = c.args.str("kind");
  stop_ringing(c.app);
  // Only the first 8 characters of the conversation go to the log; the text is made valid UTF-8
  // first so that the cut falls between characters.
  append_call_log(c.app, "accept: " + utf8::prefix(utf8::lossy(conversation), 8));
  if (c.app.shell.has_window("call")) {
    auto current = c.app.core.call.get();
    // A window that already belongs to this conversation is kept; only one for another or an
    // unknown conversation is closed.
    if (!current || *current != conversation) {
      append_call_log(c.app, "accept: an earlier call window is still open, closing it");
      hang_up_call(c.app);
      // Gives the hung-up call time to close its own window: at most 50 waits of 100 ms, so 5
      // seconds, ending early once the window is gone. The thread is blocked meanwhile.
      for (int i = 0; i < 50 && c.app.shell.has_window("call"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // Closes the window if it outlasted the wait; the stored call is then cleared so that it no
      // longer names the old conversation.
      c.app.shell.close_window("call");
      c.app.core.call.set(std::nullopt);
    }
  }
  // Sent before the window is opened, so a window created by the next call does not exist yet when
  // the event goes out.
  c.app.shell.emit_all("call-accept", Json(conversation));
  if (auto err = open_call_window(c.app, conversation, title, kind, false)) {
    append_call_log(c.app, "accept: call window not opened: " + *err);
    throw Fail{*err};
  }
  return Json(nullptr);
}

Answer call_decline(Call& c) {
  c.args.str("conversation");
  // Done before the connection lookup, so the ringing ends even when the device is offline and the
  // command fails.
  stop_ringing(c.app);
  auto conn = connection(c.app.core);
  not_built();
}

Answer call_open(Call& c) {
  auto conversation = c.args.str("conversation");
  auto title = c.args.str("title");
  auto kind = c.args.str("kind");
  bool video = c.args.boolean("video");
  if (auto err = open_call_window(c.app, conversation, title, kind, video)) throw Fail{*err};
  return Json(nullptr);
}

}  // namespace kor::lib::cmd
