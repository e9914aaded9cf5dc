// Sign-in commands. Every one but sign_out needs the device's connection;
// until the connection can be opened they stop at that check.
#include "lib/commands.hpp"
#include "lib/windows.hpp"

namespace kor::lib::cmd {

namespace {
// The commands below share this ending; since it does not return, they need no return statement of
// their own.
[[noreturn]] void not_built(const char* what) {
  throw Fail{std::string(what) + " is not part of this build"};
}
}  // namespace

Answer auth_state(Call& c) {
  // Without a connection the command fails here, with the lookup's own error and not the one from
  // not_built.
  auto conn = connection(c.app.core);
  not_built("signing in");
}

Answer sign_in_quick(Call& c) {
  auto conn = connection(c.app.core);
  not_built("signing in");
}

Answer sign_in(Call& c) {
  c.args.str("password");
  auto conn = connection(c.app.core);
  not_built("signing in");
}

Answer use_security_key(Call& c) {
  auto conn = connection(c.app.core);
  not_built("signing in");
}

Answer sign_in_totp(Call& c) {
  c.args.str("code");
  auto conn = connection(c.app.core);
  not_built("signing in");
}

Answer totp_setup_begin(Call& c) {
  c.args.opt_str("password");
  auto conn = connection(c.app.core);
  not_built("signing in");
}

Answer totp_setup_finish(Call& c) {
  c.args.str("code");
  auto conn = connection(c.app.core);
  not_built("signing in");
}

Answer first_setup(Call& c) {
  // The password and `platform` may be left out, but the key name must be given.
  c.args.opt_str("password");
  c.args.str("keyName");
  c.args.opt_bool("platform");
  auto conn = connection(c.app.core);
  not_built("signing in");
}

// The admin window, the call and the messenger are dropped first. Without a connection that
// completes the sign-out and answers null; with one the command throws, with the local part
// already done.
Answer sign_out(Call& c) {
  if (c.app.shell.has_window("admin")) c.app.shell.close_window("admin");
  hang_up_call(c.app);
  c.app.core.messenger.set(nullptr);
  auto conn = c.app.core.connection.get();
  if (!conn) return Json(nullptr);
  not_built("signing out of the server");
}

}  // namespace kor::lib::cmd
