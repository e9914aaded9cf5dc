// Sign-in commands. Every one but sign_out needs the device's connection and
// checks for it before it looks at the pending sign-in step.
#include "authenticator/authenticator.hpp"
#include "commands/commands.hpp"
#include "commands/keydialog.hpp"
#include "messaging/messenger_start.hpp"
#include "messaging/stage.hpp"
#include "shell/windows.hpp"
#include "session/connection.hpp"
#include "session/signin.hpp"

namespace kor::lib {

// Splits a login step in two: the view returned to the caller says what to ask the user for, while
// the tokens stay behind in core.sign_in for the command that continues the sign-in. Storing the
// new step replaces an earlier one. Each view has the same four fields, whatever the kind.
Json sign_in_step(App& app, session::LoginStep step) {
  Json view = Json::object();
  PendingSignIn pending;
  if (auto* key = std::get_if<session::LoginStep::Key>(&step.value)) {
    // `can_add_key` is true exactly when a setup token came with the step, which is also what
    // add_key_here requires.
    view = Json{{"step", "key"}, {"needs_password", false}, {"can_add_key", key->setup_token.has_value()},
                {"method", ""}};
    pending = PendingKey{std::move(key->token), std::move(key->setup_token), Json(std::move(key->options))};
  } else if (auto* totp = std::get_if<session::LoginStep::Totp>(&step.value)) {
    view = Json{{"step", "totp"}, {"needs_password", false}, {"can_add_key", false}, {"method", ""}};
    pending = PendingTotp{std::move(totp->token)};
  } else {
    // Setup is the remaining kind; std::get would throw if the step held anything else.
    auto& setup = std::get<session::LoginStep::Setup>(step.value);
    view = Json{{"step", "setup"}, {"needs_password", setup.needs_password}, {"can_add_key", false},
                {"method", setup.method}};
    pending = PendingSetupStep{std::move(setup.setup_token), setup.needs_password};
  }
  app.core.sign_in.set(std::move(pending));
  return view;
}

}  // namespace kor::lib

namespace kor::lib::cmd {

namespace {

// A copy of the pending step when it is of kind T; "challenge_expired" else.
template <class T>
T clone_step(Core& core) {
  // Works on a copy and leaves the stored step in place, so a command that fails afterwards, for
  // instance on a mistyped code, can be repeated.
  std::optional<PendingSignIn> step = core.sign_in.get();
  if (!step || !std::holds_alternative<T>(*step)) throw Fail{"challenge_expired"};
  return std::get<T>(*step);
}

// Takes the pending step out; a step of another kind is dropped.
template <class T>
T take_step(Core& core) {
  // The step is gone from the core even when its kind does not match, so a caller that wants to
  // allow another attempt must store it again, as first_setup does.
  std::optional<PendingSignIn> step = core.sign_in.take();
  if (!step || !std::holds_alternative<T>(*step)) throw Fail{"challenge_expired"};
  return std::get<T>(std::move(*step));
}

// After the server answered with a session.
Answer complete_sign_in(App& app) {
  // start_messenger reports failure as an optional error; the command then fails although the
  // server has already accepted the sign-in.
  if (auto err = start_messenger(app)) throw Fail{*err};
  return Json(nullptr);
}

}  // namespace

Answer auth_state(Call& c) {
  auto conn = connection(c.app.core);
  session::AuthState state = run_blocking([&] { return session::auth_state(*conn); });
  return Json(state.to_json());
}

Answer sign_in_quick(Call& c) {
  auto conn = connection(c.app.core);
  session::LoginStep step = run_blocking([&] { return conn->login_quick(); });
  return sign_in_step(c.app, std::move(step));
}

Answer sign_in(Call& c) {
  // Arguments are read before the connection is looked up, so a malformed call is reported as such
  // even without a connection.
  auto password = c.args.str("password");
  auto conn = connection(c.app.core);
  session::LoginStep step = run_blocking([&] { return conn->login(password); });
  return sign_in_step(c.app, std::move(step));
}

Answer use_security_key(Call& c) {
  auto conn = connection(c.app.core);
  // Taken only after the connection lookup succeeded, so a missing connection does not use up the
  // step. From here on it is spent: if login_key fails, the user has to start the sign-in again.
  PendingKey step = take_step<PendingKey>(c.app.core);
  AuthenticatorRef key = authenticator(c.app);
  run_blocking([&] { conn->login_key(step.token, json::Json(step.options), *key); });
  return complete_sign_in(c.app);
}

Answer sign_in_totp(Call& c) {
  auto code = c.args.str("code");
  auto conn = connection(c.app.core);
  // Cloned and not taken, so a rejected code leaves the step pending for the next try.
  PendingTotp step = clone_step<PendingTotp>(c.app.core);
  run_blocking([&] { conn->login_totp(step.token, code); });
  // Reached only when the server accepted the code. Clearing before the messenger starts means the
  // used token is not kept even if that start fails.
  c.app.core.sign_in.set(std::nullopt);
  return complete_sign_in(c.app);
}

Answer totp_setup_begin(Call& c) {
  auto password = c.args.opt_str("password");
  auto conn = connection(c.app.core);
  // The step stays stored because totp_setup_finish needs the same setup token after the user has
  // entered the secret elsewhere.
  PendingSetupStep step = clone_step<PendingSetupStep>(c.app.core);
  session::TotpSecret secret =
      run_blocking([&] { return conn->totp_setup_begin(step.setup_token, password, step.needs_password); });
  return Json(secret.to_json());
}

Answer totp_setup_finish(Call& c) {
  auto code = c.args.str("code");
  auto conn = connection(c.app.core);
  PendingSetupStep step = clone_step<PendingSetupStep>(c.app.core);
  run_blocking([&] { conn->totp_setup_finish(step.setup_token, code); });
  // As in sign_in_totp, the step is dropped once the code was accepted and survives a failed
  // attempt.
  c.app.core.sign_in.set(std::nullopt);
  return complete_sign_in(c.app);
}

// Registers a security key to finish a setup step. The step is out of the core while the key is in
// use and comes back only when a Fail is thrown; a success or another kind of exception leaves
// nothing pending.
Answer first_setup(Call& c) {
  auto password = c.args.opt_str("password");
  auto key_name = c.args.str("keyName");
  auto platform = c.args.opt_bool("platform");
  auto conn = connection(c.app.core);
  PendingSetupStep step = take_step<PendingSetupStep>(c.app.core);
  AuthenticatorRef key = authenticator(c.app);
  try {
    run_blocking([&] {
      conn->setup_key(step.setup_token, password, step.needs_password, key_name, platform, *key);
    });
  } catch (const Fail&) {
    // The user may try again, with another key too.
    c.app.core.sign_in.set(PendingSignIn{step});
    throw;
  }
  return complete_sign_in(c.app);
}

// Tears down the local side first: admin window, call, messenger, then the user's files. The
// server is asked last, so its answer cannot stop the local sign-out, and without a connection the
// command is already done.
Answer sign_out(Call& c) {
  if (c.app.shell.has_window("admin")) c.app.shell.close_window("admin");
  hang_up_call(c.app);
  close_messenger(c.app.core);
  drop_user_files(c.app.core);
  auto conn = c.app.core.connection.get();
  if (!conn) return Json(nullptr);
  std::optional<Error> unconfirmed = conn->logout();
  // Signed out on this device in any case; the user learns when the server
  // may still hold the session.
  if (unconfirmed) {
    // The error text may itself contain the 0x1F separator. Each one becomes ": ", so the thrown
    // message has a single separator, between the code and the detail: "a", 0x1F, "b" turns into
    // "a: b".
    std::string detail = ui_error(*unconfirmed);
    for (std::size_t at = detail.find('\x1f'); at != std::string::npos; at = detail.find('\x1f', at))
      detail.replace(at, 1, ": ");
    throw Fail{"signed_out_locally\x1f" + detail};
  }
  return Json(nullptr);
}

}  // namespace kor::lib::cmd
