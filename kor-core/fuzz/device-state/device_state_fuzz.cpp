// "device.json" and the opened plaintext of "wireguard.secret" as a damaged
// disk may hold them: the readers refuse with an error, and an accepted
// record is written and read back unchanged.
#include <cstdint>

#include "enroll/devicestate.hpp"
#include "fuzz_support.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

using namespace kor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // What DeviceState::load does with the file's text.
  try {
    enroll::DeviceState d = enroll::DeviceState::from_json(json::parse(fuzz::text_of(data, size)));
    enroll::DeviceState again = enroll::DeviceState::from_json(json::parse(d.to_text()));
    fuzz::require(again == d, "device.json does not read back what was written");
  } catch (const Error&) {
  }
  try {
    enroll::WgSecrets s = enroll::WgSecrets::from_json(data, size);
    SecretBytes text = s.to_json();
    enroll::WgSecrets again = enroll::WgSecrets::from_json(text.data(), text.size());
    fuzz::require(again.private_key == s.private_key && again.psk == s.psk,
                  "the WireGuard secrets do not read back what was written");
  } catch (const Error&) {
  }
  return 0;
}
