// Command-line diagnostics of security keys (--key-info, --key-test).
#pragma once

namespace kor::ctap2 {

// Lists the security keys on USB and asks the first for its info; 0 or 1.
int key_info();
// A registration and a sign-in against a built-in relying party; 0 or 1.
int key_test();

}  // namespace kor::ctap2
