// The commands answered at once, on the main thread.
#include <string>

#include "commands/commands.hpp"
#include "attachments/chunks.hpp"
#include "state/config.hpp"
#include "state/logs.hpp"
#include "state/prefs.hpp"
#include "messaging/stage.hpp"
#include "shell/windows.hpp"
#include "enroll/devicestate.hpp"
#include "messenger/messenger.hpp"
#include "util/clock.hpp"
#include "util/utf8.hpp"

namespace kor::lib::cmd {

// ---- inline ----

Answer app_info(Call& c) { return device_status(c.app); }

// The whole conversation, or with `limit` its newest messages up to that
// many: the chat screen holds the newest part of a conversation and asks for
// a longer part as the reader scrolls up.
Answer messages(Call& c) {
  // Only the presence of `limit` picks the short form, not its value, so a limit of 0 still goes
  // to newest_messages.
  auto conversation = c.args.str("conversation");
  auto limit = c.args.opt_u32("limit");
  auto m = signed_in_messenger(c.app.core);
  Json list = Json::array();
  auto messages = limit ? m->newest_messages(conversation, *limit) : m->messages(conversation);
  for (const auto& msg : messages) list.push_back(msg.to_json());
  return list;
}

Answer get_prefs(Call& c) { return load_prefs(c.app.shell).to_json(); }

Answer set_prefs(Call& c) {
  Json value = c.args.value("prefs");
  Prefs p;
  try {
    // A PrefsError becomes an invalid-argument error for "prefs" that carries its reason, and
    // nothing has been stored at that point.
    p = Prefs::from_json(value);
  } catch (const PrefsError& e) {
    throw c.args.invalid("prefs", e.reason);
  }
  // The old login setting has to be read before store_prefs replaces it, or the comparison below
  // would see the new value on both sides and never find a change.
  bool was_at_login = read_prefs_unsanitized(c.app.shell).start_at_login;
  store_prefs(c.app.shell, p);
  // The system's login entry is touched only when the setting differs from the stored one, so
  // saving other preferences leaves it alone.
  if (p.start_at_login != was_at_login) apply_open_at_login(c.app, p.start_at_login);
  return Json(nullptr);
}

Answer quit(Call& c) {
  c.app.shell.quit();
  return Json(nullptr);
}

// Taking the link empties the slot, so one link is handed out once and a second call gets null
// until another link is stored.
Answer opened_link(Call& c) {
  auto link = c.app.core.enroll_link.take();
  return link ? Json(*link) : Json(nullptr);
}

// Answers with the same four fields whether or not the link parses, so a bad link is a normal
// result with `valid` false and not a failed command.
Answer inspect_enrollment_link(Call& c) {
  auto text = c.args.str("link");
  Json info = Json::object();
  try {
    auto link = enroll::parse_link(text);
    info["valid"] = true;
    info["server_name"] = link.n;
    info["user"] = link.u;
    // An `x` below 1 is never reported as expired, and the comparison is strict: at time 1000, 999
    // is expired while 1000 and 0 are not.
    info["expired"] = link.x >= 1 && link.x < static_cast<std::int64_t>(util::now_secs());
  } catch (const std::exception&) {
    // Each field is written again here, so values set before a late exception do not remain in the
    // answer.
    info["valid"] = false;
    info["server_name"] = nullptr;
    info["user"] = nullptr;
    info["expired"] = false;
  }
  return info;
}

// ---- synchronous ----

Answer me(Call& c) {
  auto m = signed_in_messenger(c.app.core);
  Json j = Json::object();
  j["user_id"] = m->user_id();
  return j;
}

Answer notify(Call& c) {
  auto title = c.args.str("title");
  auto body = c.args.str("body");
  bool sound = c.args.boolean("sound");
  // send_notification reports failure as an optional error text, which is turned into a Fail here;
  // an empty optional means success.
  if (auto err = send_notification(c.app, title, body, sound)) throw Fail{*err};
  return Json(nullptr);
}

Answer unstage(Call& c) {
  auto id = c.args.str("id");
  // Declared outside the callback so that the removed entry, which may own a whole pasted file, is
  // destroyed after the table access has ended.
  StagedEntry dropped;
  c.app.core.staged.with([&](auto& table) {
    auto it = table.find(id);
    // An unknown id is not an error, so unstaging the same file twice also answers null.
    if (it != table.end()) {
      dropped = std::move(it->second);
      table.erase(it);
    }
  });
  return Json(nullptr);
}

Answer stage_clipboard(Call& c) {
  const RawBody* raw = c.args.raw();
  if (!raw) throw Fail{"bad_request"};
  auto it = raw->headers.find("x-name");
  std::string name =
      attachments::sanitize_file_name(decode_x_name(it == raw->headers.end() ? nullptr : &it->second));
  // The inner min keeps the unsigned subtraction from wrapping when the staged bytes already
  // exceed the limit. With a limit of 100 and 70 bytes staged, a body of 30 passes and 31 fails;
  // with 120 staged the room is 0. The check comes before the body is copied.
  if (raw->body.size() > kMaxPastedBytes - std::min(kMaxPastedBytes, pasted_bytes(c.app.core)))
    throw Fail{"file_too_large"};
  Bytes copy = raw->body;
  // The size is taken before the call below because function arguments have no fixed evaluation
  // order, and the move could otherwise empty `copy` first.
  auto size = static_cast<std::uint64_t>(copy.size());
  return stage_file(c.app, std::move(name), size, std::move(copy)).to_json();
}

// Turns a pending security key step into a setup step, so that first_setup can register a key on
// this device. This needs the setup token that sign_in_step stored with the key step. The pending
// step is taken out first, so a call that fails leaves no step behind.
Answer add_key_here(Call& c) {
  auto pending = c.app.core.sign_in.take();
  if (pending) {
    if (auto* key = std::get_if<PendingKey>(&*pending); key && key->setup_token) {
      c.app.core.sign_in.set(PendingSignIn{PendingSetupStep{*key->setup_token, false}});
      return Json(nullptr);
    }
  }
  throw Fail{"challenge_expired"};
}

Answer history_status(Call& c) {
  auto h = c.app.core.history.get();
  return h ? *h : Json(nullptr);
}

Answer update_status(Call& c) {
  // The status is copied out of the shared state, so the two fields added below change the answer
  // and not the stored object.
  Json status = c.app.core.update.with([](UpdateState& u) { return u.status; });
  status["supported"] = true;
  status["installed"] = app_version();
  return status;
}

Answer conversations(Call& c) {
  auto m = signed_in_messenger(c.app.core);
  Json list = Json::array();
  for (const auto& s : m->conversations()) list.push_back(s.to_json());
  return list;
}

Answer search_messages(Call& c) {
  auto query = c.args.str("query");
  std::string valid = utf8::lossy(query);
  // A query of 200 characters is searched and one of 201 gives an empty list. This comes before
  // the messenger lookup, so an overlong query gets that answer whatever the sign-in state.
  if (utf8::length(valid) > 200) return Json::array();
  auto m = signed_in_messenger(c.app.core);
  Json list = Json::array();
  for (const auto& hit : m->search(valid)) list.push_back(hit.to_json());
  return list;
}

Answer call_log(Call& c) {
  append_call_log(c.app, c.args.str("line"));
  return Json(nullptr);
}

Answer call_ring_stop(Call& c) {
  stop_ringing(c.app);
  return Json(nullptr);
}

Answer call_ringing(Call& c) {
  auto r = c.app.core.ringing.get();
  return r ? *r : Json(nullptr);
}

Answer call_hangup(Call& c) {
  hang_up_call(c.app);
  return Json(nullptr);
}

// Only the incoming window can raise itself; a request from any other window raises the call
// window, and does nothing when there is none.
Answer call_show(Call& c) {
  // The incoming window asks for itself once its buttons answer.
  if (c.inv.window == "incoming") {
    bring_to_front(c.app, "incoming");
    return Json(nullptr);
  }
  if (c.app.shell.has_window("call")) bring_to_front(c.app, "call");
  return Json(nullptr);
}

Answer call_close(Call& c) {
  // A request from another window is ignored and still answers null, unlike call_fullscreen, which
  // refuses it.
  if (c.inv.window == "call") c.app.shell.close_window("call");
  return Json(nullptr);
}

Answer call_fullscreen(Call& c) {
  auto on = c.args.opt_bool("on");
  if (c.inv.window != "call") throw Fail{"forbidden"};
  bool current = c.app.shell.is_fullscreen("call").value_or(false);
  // Without `on` the command toggles. An unknown current state counts as not fullscreen, so the
  // toggle then turns fullscreen on.
  bool target = on ? *on : !current;
  if (auto err = c.app.shell.set_fullscreen("call", target)) throw Fail{*err};
  return Json(target);
}

}  // namespace kor::lib::cmd
