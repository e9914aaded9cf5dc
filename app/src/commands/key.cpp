// The security-key PIN prompt's two commands, answered at once.
#include "commands/commands.hpp"
#include "commands/keydialog.hpp"
#include "util/secret.hpp"

namespace kor::lib::cmd {

Answer key_pin(Call& c) {
  auto pin = c.args.opt_str("pin");
  std::optional<SecretString> secret;
  if (pin) {
    secret.emplace(pin->begin(), pin->end());
    wipe(*pin);
  }
  if (c.app.dialog) c.app.dialog->key_pin(std::move(secret));
  return Json(nullptr);
}

Answer key_cancel(Call& c) {
  if (c.app.dialog) c.app.dialog->key_cancel();
  return Json(nullptr);
}

}  // namespace kor::lib::cmd
