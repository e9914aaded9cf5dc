// Messaging commands: the body check, then the signed-in messenger's
// operation on the blocking pool.
#include "commands/commands.hpp"
#include "messenger/messenger.hpp"
#include "util/utf8.hpp"

namespace kor::lib::cmd {

namespace {

// The trimmed body, or "invalid_message" when it is empty or too long.
std::string checked_body(const std::string& body) {
  std::string t = trim_unicode(utf8::lossy(body));
  // The limit applies after trimming: a body of exactly 20000 passes even with spaces around it,
  // while one of spaces alone is refused as empty.
  if (t.empty() || utf8::length(t) > 20000) throw Fail{"invalid_message"};
  return t;
}

// The null payload says that something changed but not what, so a listener has to fetch the new
// state itself. Callers emit it after their operation, and since a failure throws past it, no
// event announces a change that did not happen.
void changed(App& app) { app.shell.emit_all("messenger-changed", Json(nullptr)); }

}  // namespace

Answer send_message(Call& c) {
  auto conversation = c.args.str("conversation");
  auto typed = c.args.str("body");
  auto expires_in = c.args.opt_u32("expiresIn");
  // Checked before the sign-in lookup, so an empty body answers "invalid_message" even when nobody
  // is signed in.
  auto body = checked_body(typed);
  auto m = signed_in_messenger(c.app.core);
  // Answers with the sent message as JSON and, unlike the edit and delete commands, emits no
  // change event here.
  return run_blocking([&] { return m->send_text(conversation, body, expires_in).to_json(); });
}

Answer edit_message(Call& c) {
  auto conversation = c.args.str("conversation");
  auto message = c.args.str("message");
  // An edit obeys the same limits as a new message, so a message cannot be emptied this way;
  // removing it takes delete_message.
  auto body = checked_body(c.args.str("body"));
  auto m = signed_in_messenger(c.app.core);
  run_blocking([&] { m->edit_message(conversation, message, body); });
  changed(c.app);
  return Json(nullptr);
}

Answer delete_message(Call& c) {
  auto conversation = c.args.str("conversation");
  auto message = c.args.str("message");
  auto m = signed_in_messenger(c.app.core);
  run_blocking([&] { m->delete_message(conversation, message); });
  changed(c.app);
  return Json(nullptr);
}

Answer react(Call& c) {
  auto conversation = c.args.str("conversation");
  auto message = c.args.str("message");
  auto emoji = c.args.str("emoji");
  bool on = c.args.boolean("on");
  auto m = signed_in_messenger(c.app.core);
  run_blocking([&] { m->react(conversation, message, emoji, on); });
  changed(c.app);
  return Json(nullptr);
}

Answer mark_read(Call& c) {
  auto conversation = c.args.str("conversation");
  auto m = signed_in_messenger(c.app.core);
  // Passes on the messenger's own result and emits no change event.
  return Json(run_blocking([&] { return m->mark_read(conversation); }));
}

Answer create_conversation(Call& c) {
  auto kind = c.args.str("kind");
  auto name = c.args.str("name");
  auto topic = c.args.str("topic");
  auto members = c.args.str_list("members");
  auto m = signed_in_messenger(c.app.core);
  // The id is kept in a local so that the change event goes out before the caller receives it.
  std::string id = run_blocking([&] { return m->create_conversation(kind, name, topic, members); });
  changed(c.app);
  return Json(id);
}

Answer leave_conversation(Call& c) {
  auto conversation = c.args.str("conversation");
  auto m = signed_in_messenger(c.app.core);
  run_blocking([&] { m->leave_conversation(conversation); });
  changed(c.app);
  return Json(nullptr);
}

Answer accept_key_change(Call& c) {
  auto conversation = c.args.str("conversation");
  auto device = c.args.str("device");
  // The fingerprint the user was shown: a key that moved since is refused.
  auto fingerprint = c.args.str("fingerprint");
  // What the owner calls his own new device, for the others to see.
  auto name = c.args.opt_str("name").value_or("");
  auto m = signed_in_messenger(c.app.core);
  // An absent name arrives here as an empty string, so the messenger gets a string in either case.
  run_blocking([&] { m->accept_key_change(conversation, device, fingerprint, name); });
  changed(c.app);
  return Json(nullptr);
}

Answer remove_held_device(Call& c) {
  auto conversation = c.args.str("conversation");
  auto device = c.args.str("device");
  // Required as in accept_key_change, so the decision is passed on with one particular key and not
  // just with a device.
  auto fingerprint = c.args.str("fingerprint");
  auto m = signed_in_messenger(c.app.core);
  run_blocking([&] { m->remove_held_device(conversation, device, fingerprint); });
  changed(c.app);
  return Json(nullptr);
}

Answer take_back_device(Call& c) {
  auto device = c.args.str("device");
  auto m = signed_in_messenger(c.app.core);
  // Takes no conversation, unlike the two device commands above.
  run_blocking([&] { m->take_back_device(device); });
  changed(c.app);
  return Json(nullptr);
}

Answer member_devices(Call& c) {
  auto conversation = c.args.str("conversation");
  auto m = signed_in_messenger(c.app.core);
  auto rows = run_blocking([&] { return m->member_devices(conversation); });
  // Starts as an array, so that no rows answer [] and not null.
  Json list = Json::array();
  for (const auto& r : rows) list.push_back(r.to_json());
  return list;
}

Answer directory(Call& c) {
  auto query = c.args.str("query");
  auto m = signed_in_messenger(c.app.core);
  auto rows = run_blocking([&] { return m->directory(query); });
  Json list = Json::array();
  for (const auto& r : rows) list.push_back(r.to_json());
  return list;
}

Answer presence(Call& c) {
  auto m = signed_in_messenger(c.app.core);
  auto p = run_blocking([&] { return m->presence(); });
  // Reading the presence also refreshes the shared do-not-disturb flag, which brings it in line
  // with a status set elsewhere. If the request fails, the exception skips this line and the flag
  // keeps its value.
  c.app.core.dnd.store(p.mine == "dnd");
  return p.to_json();
}

Answer set_presence(Call& c) {
  auto status = c.args.str("status");
  auto m = signed_in_messenger(c.app.core);
  bool dnd = status == "dnd";
  run_blocking([&] { m->set_presence(status); });
  // Stored only once the messenger has accepted the status: if setting "dnd" fails, the flag stays
  // as it was. Any status other than "dnd" clears it.
  c.app.core.dnd.store(dnd);
  return Json(nullptr);
}

}  // namespace kor::lib::cmd
