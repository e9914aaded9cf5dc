// Command-line diagnostics of security keys (--key-info, --key-test) and the
// terminal prompt they talk to the user through.
#pragma once

#include <optional>
#include <string>

#include "authenticator/keyprompt.hpp"
#include "ctap2/transport.hpp"

namespace kor::ctap2 {

// Prints prompts on standard output and reads a PIN from /dev/tty without echo.
class TerminalPrompt : public KeyInteraction {
 public:
  void status(KeyStatus s) override;
  std::optional<SecretString> pin(const PinRequest& req) override;
  bool is_cancelled() override { return false; }
  void log(const std::string& line) override;
};

// Lists the security keys on USB and asks the first for its info; 0 or 1.
int key_info();
int key_info(HidBackend& backend);

}  // namespace kor::ctap2

namespace kor::cli {

struct DeviceListing {
  bool hid_error = false;
  bool found = false;
};
// Prints the FIDO interfaces seen (or why none is).
DeviceListing list_devices(ctap2::HidBackend& backend);

// A registration and a sign-in against a built-in relying party; 0 or 1.
int key_test();
int key_test(ctap2::HidBackend& backend);

}  // namespace kor::cli
