// The remembered member keys (inside "mls.secret") as a damaged disk may
// hold them: reading refuses with a kor::Error or gives a record that
// answers the trust checks and stores the same bytes again.
#include <cstdint>

#include "fuzz_support.hpp"
#include "mls/known_devices.hpp"
#include "util/error.hpp"

using namespace kor;
using namespace kor::mls;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  KnownDevices known;
  try {
    known = KnownDevices::decode(data, size);
  } catch (const Error&) {
    return 0;
  }
  Bytes stored = known.encode();
  fuzz::require(KnownDevices::decode(stored.data(), stored.size()).keys == known.keys,
                "stored known devices do not read back the same");
  // Every remembered pair is trusted, and a member under another key is not.
  DeviceTrust trust(known, "own:device", Bytes(32, 7));
  for (const auto& [identity, key] : known.keys) {
    Bytes other = key;
    other[0] ^= 1;
    fuzz::require(trust.trusted({identity, key}) || identity == "own:device", "a remembered key is not trusted");
    fuzz::require(!trust.trusted({identity, other}), "another key is trusted");
  }
  return 0;
}
