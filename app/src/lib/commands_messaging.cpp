// Messaging commands: the body check, then the signed-in messenger.
#include "lib/commands.hpp"
#include "util/utf8.hpp"

namespace kor::lib::cmd {

namespace {

// Ends each command here once its arguments and the messenger have been checked; [[noreturn]]
// makes a return statement unnecessary.
[[noreturn]] void not_built() { throw Fail{"messaging is not part of this build"}; }

// The trimmed body, or "invalid_message" when it is empty or too long.
std::string checked_body(const std::string& body) {
  // lossy has to come first because trim_unicode expects valid UTF-8. Trimming before the count
  // means that 20000 characters with spaces around them still pass, while 20001 do not.
  std::string t = trim_unicode(utf8::lossy(body));
  if (t.empty() || utf8::length(t) > 20000) throw Fail{"invalid_message"};
  return t;
}

}  // namespace

Answer send_message(Call& c) {
  c.args.str("conversation");
  auto body = c.args.str("body");
  c.args.opt_u32("expiresIn");
  // Called for the exception it throws; the trimmed text is not used. An invalid body is thus
  // reported before a missing sign-in.
  checked_body(body);
  auto m = signed_in_messenger(c.app.core);
  not_built();
}

Answer edit_message(Call& c) {
  c.args.str("conversation");
  c.args.str("message");
  auto body = c.args.str("body");
  // An edited message obeys the same rule as a new one, so it cannot be edited down to nothing.
  checked_body(body);
  auto m = signed_in_messenger(c.app.core);
  not_built();
}

Answer delete_message(Call& c) {
  c.args.str("conversation");
  c.args.str("message");
  auto m = signed_in_messenger(c.app.core);
  not_built();
}

Answer react(Call& c) {
  // These reads only check the arguments, in this order, before the messenger is looked up.
  c.args.str("conversation");
  c.args.str("message");
  c.args.str("emoji");
  c.args.boolean("on");
  auto m = signed_in_messenger(c.app.core);
  not_built();
}

Answer mark_read(Call& c) {
  c.args.str("conversation");
  auto m = signed_in_messenger(c.app.core);
  not_built();
}

Answer create_conversation(Call& c) {
  c.args.str("kind");
  c.args.str("name");
  c.args.str("topic");
  // `members` is read as a list of strings, the other three as single strings.
  c.args.str_list("members");
  auto m = signed_in_messenger(c.app.core);
  not_built();
}

Answer leave_conversation(Call& c) {
  c.args.str("conversation");
  auto m = signed_in_messenger(c.app.core);
  not_built();
}

Answer directory(Call& c) {
  c.args.str("query");
  auto m = signed_in_messenger(c.app.core);
  not_built();
}

Answer presence(Call& c) {
  // With no arguments to check, the sign-in is the only condition tested.
  auto m = signed_in_messenger(c.app.core);
  not_built();
}

Answer set_presence(Call& c) {
  c.args.str("status");
  auto m = signed_in_messenger(c.app.core);
  not_built();
}

}  // namespace kor::lib::cmd
