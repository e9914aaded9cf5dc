#include "ctap2/keyinfo.hpp"

#include <cstdio>

namespace kor::ctap2 {

int key_info() {
  std::puts("SECURITY KEY: USB HID error: USB HID: security keys are not supported by this build yet");
  return 1;
}

int key_test() {
  std::puts("SECURITY KEY TEST: FAILED: USB HID: security keys are not supported by this build yet");
  return 1;
}

}  // namespace kor::ctap2
