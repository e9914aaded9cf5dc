// Call commands.
#include "commands/commands.hpp"
#include "state/logs.hpp"
#include "messaging/early_ice.hpp"
#include "messaging/ring.hpp"
#include "shell/windows.hpp"
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "messenger/calls.hpp"
#include "messenger/messenger.hpp"
#include "session/connection.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"

namespace kor::lib::cmd {

// Fails with "not_connected" before any work is queued. `conn` stays on this frame while
// run_blocking waits for the result, which is why the lambda may capture it by reference.
Answer call_ice(Call& c) {
  auto conn = connection(c.app.core);
  auto ice = run_blocking([&] { return ice_for_call(c.app.core, *conn); });
  Json urls = Json::array();
  for (const auto& u : ice.urls) urls.push_back(u);
  return Json{{"urls", urls}, {"username", ice.username}, {"credential", ice.credential}};
}

// Needs the signed-in messenger rather than just a connection, so it can fail with "not_signed_in"
// even while the server is connected. The key bytes travel to the page as base64 text, because
// JSON has no byte type.
Answer call_key(Call& c) {
  auto conversation = c.args.str("conversation");
  auto m = signed_in_messenger(c.app.core);
  auto [key, epoch] = run_blocking([&] { return m->call_key(conversation); });
#ifdef KOR_TEST_SWITCHES
  // Test builds only: a run told so hands its pages a wrong media key, to
  // show that the frames of a call are really encrypted with it.
  if (const char* wrong = std::getenv("KORVALE_TEST_WRONG_CALL_KEY"); wrong && *wrong == '1')
    for (auto& b : key) b = static_cast<std::uint8_t>(b ^ 0x5a);
#endif
  return Json{{"epoch", epoch}, {"key", base64::encode_std(Bytes(key.begin(), key.end()))}};
}

Answer call_status(Call& c) {
  auto conversation = c.args.str("conversation");
  auto conn = connection(c.app.core);
  json::Json status = run_blocking([&] { return messenger::calls::status(*conn, conversation); });
  // The status arrives in the messenger's own JSON type, which is not the type answers are made
  // of, so it is carried over as text.
  return Json::parse(json::dump(status));
}

namespace {

// Whether the server's call record still holds `participant` in a call
// nobody but its starter has joined.
bool rings_unanswered(const json::Json& status, const std::string& participant) {
  // A record of an unexpected shape counts as "not ringing", so a malformed status never leads to
  // a hang-up.
  if (!status.is_object()) return false;
  auto answered = status.find("answered");
  // Only an explicit false goes on; a missing or null "answered" is treated like an answered call.
  if (answered == status.end() || *answered != json::Json(false)) return false;
  auto p = status.find("participants");
  if (p == status.end() || !p->is_array()) return false;
  // With participants [{"id": "p1"}] and `participant` "p1" this is true. With "p2" it is false,
  // since that participant is no longer in the call.
  return std::any_of(p->begin(), p->end(), [&](const json::Json& x) {
    if (!x.is_object()) return false;
    auto id = x.find("id");
    return id != x.end() && *id == json::Json(participant);
  });
}

// A call that this join started and nobody joins within the ring length
// ends: the call window of its conversation hangs up. The wait gives up as
// soon as the messenger is gone (signed out, or the program closing), and
// the thread counts itself in `ring_outs_running` until it is done with `app`.
void end_if_unanswered(App& app, std::shared_ptr<session::Connection> conn, std::string conversation,
                       std::string participant) {
  // Counted on the caller's thread before the new one exists, so the counter cannot read zero
  // while the thread is still starting.
  ++app.core.ring_outs_running;
  // The thread is detached and holds `app` by reference, so App must stay alive until the counter
  // drops. The connection and the strings are moved in and belong to the thread.
  std::thread([&app, conn = std::move(conn), conversation = std::move(conversation),
               participant = std::move(participant)] {
    // Lowers the counter on each way out of the thread, early returns included.
    struct Done {
      App& app;
      ~Done() { --app.core.ring_outs_running; }
    } done{app};
    const auto until = std::chrono::steady_clock::now() + ring::length();
    while (std::chrono::steady_clock::now() < until) {
      if (!app.core.messenger.get()) return;
      // Sleeps at most 100 ms, so a sign-out is noticed soon. With 30 ms left it sleeps 30 ms, and
      // a negative rest returns at once.
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(100), until - std::chrono::steady_clock::now()));
    }
    json::Json status;
    try {
      status = messenger::calls::status(*conn, conversation);
    } catch (const std::exception&) {
      return;  // unknown: the call goes on
    }
    // hang_up_call takes no conversation, so the current call is compared first. Without that, a
    // user who has moved on to another call during the wait would have that one ended.
    if (!rings_unanswered(status, participant) || app.core.call.get() != std::optional(conversation)) return;
    append_call_log(app, "nobody answered within the ring: hanging up");
    hang_up_call(app);
  }).detach();
}

}  // namespace

Answer call_join(Call& c) {
  auto conversation = c.args.str("conversation");
  auto sdp = c.args.str("sdp");
  auto conn = connection(c.app.core);
  auto joined = run_blocking([&] { return messenger::calls::join(*conn, conversation, sdp); });
  // Started for every join, including one to a call already under way. The check after the wait
  // sorts those out, using the participant id the server just gave.
  end_if_unanswered(c.app, conn, conversation, joined.participant);
  return Json{{"participant", joined.participant}, {"sdp", joined.sdp}};
}

Answer call_signal(Call& c) {
  auto conversation = c.args.str("conversation");
  auto participant = c.args.str("participant");
  auto conn = connection(c.app.core);
  auto offer = run_blocking([&] { return messenger::calls::signal(*conn, conversation, participant); });
  // No offer is answered as null, not as an error, so the page can tell it from a failed request.
  return offer ? Json(*offer) : Json(nullptr);
}

Answer call_answer(Call& c) {
  auto conversation = c.args.str("conversation");
  auto participant = c.args.str("participant");
  auto sdp = c.args.str("sdp");
  auto conn = connection(c.app.core);
  run_blocking([&] { messenger::calls::answer(*conn, conversation, participant, sdp); });
  return Json(nullptr);
}

// Only tells the server. The call window and `core.call` are left as they are.
Answer call_leave(Call& c) {
  auto conversation = c.args.str("conversation");
  auto participant = c.args.str("participant");
  auto conn = connection(c.app.core);
  run_blocking([&] { messenger::calls::leave(*conn, conversation, participant); });
  return Json(nullptr);
}

// Silences the ring first, then clears away a window of another call, and only then announces the
// accept and opens the new window.
Answer call_accept(Call& c) {
  auto conversation = c.args.str("conversation");
  auto title = c.args.str("title");
  auto kind = c.args.str("kind");
  c.app.core.ring_limit.with([&](RingLimit& limit) { limit.taken(conversation); });
  stop_ringing(c.app, true);
  append_call_log(c.app, "accept: " + utf8::prefix(utf8::lossy(conversation), 8));
  if (c.app.shell.has_window("call")) {
    auto current = c.app.core.call.get();
    // A window without a current call is treated as an old one too. A window already on this
    // conversation is kept.
    if (!current || *current != conversation) {
      append_call_log(c.app, "accept: an earlier call window is still open, closing it");
      hang_up_call(c.app);
      // Gives the old window up to 50 x 100 ms, about 5 seconds, to go away by itself before it is
      // closed from here.
      for (int i = 0; i < 50 && c.app.shell.has_window("call"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      c.app.shell.close_window("call");
      c.app.core.call.set(std::nullopt);
    }
  }
  // Sent before the window is opened, so listeners hear of the accept even if the opening fails.
  c.app.shell.emit_all("call-accept", Json(conversation));
  if (auto err = open_call_window(c.app, conversation, title, kind, false)) {
    append_call_log(c.app, "accept: call window not opened: " + *err);
    throw Fail{*err};
  }
  return Json(nullptr);
}

// The local ring is stopped before the connection is looked up, so it falls silent even when the
// command then fails with "not_connected".
Answer call_decline(Call& c) {
  auto conversation = c.args.str("conversation");
  c.app.core.ring_limit.with([&](RingLimit& limit) { limit.taken(conversation); });
  stop_ringing(c.app);
  auto conn = connection(c.app.core);
  run_blocking([&] { messenger::calls::decline(*conn, conversation); });
  return Json(nullptr);
}

Answer call_open(Call& c) {
  auto conversation = c.args.str("conversation");
  auto title = c.args.str("title");
  auto kind = c.args.str("kind");
  bool video = c.args.boolean("video");
  // The result is an error text, or empty on success. Here the page chooses `video`, while
  // call_accept passes false.
  if (auto err = open_call_window(c.app, conversation, title, kind, video)) throw Fail{*err};
  return Json(nullptr);
}

}  // namespace kor::lib::cmd
