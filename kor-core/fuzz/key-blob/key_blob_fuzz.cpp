// Key files as a damaged disk may hold them: Secure Enclave stand-in blobs
// ("device.key", "secrets.se") and PKCS#8 keys. A key that loads must work:
// its signatures verify with its stored public point, and what is sealed to
// it opens again.
#include <cstdint>

#include "fuzz_support.hpp"
#include "tpm/devicekey.hpp"
#include "tpm/sealed.hpp"
#include "util/error.hpp"

using namespace kor;
using namespace kor::devicekey;

namespace {

const Bytes kMessage = {'k', 'o', 'r', 'v', 'a', 'l', 'e'};

void check_signing(const DeviceKey& key) {
  Bytes sig = key.sign(kMessage);
  fuzz::require(verify_p256(key.public_key(), kMessage.data(), kMessage.size(), sig),
                "a loaded key signs for another public key");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes blob(data, data + size);
  try {
    check_signing(*SecureEnclaveKey::load(SeKeyKind::Signing, blob));
  } catch (const Error&) {
  }
  try {
    auto key = SecureEnclaveKey::load(SeKeyKind::Agreement, blob);
    Bytes sealed = seal(key->public_key(), kMessage.data(), kMessage.size());
    SecretBytes opened;
    try {
      opened = open_with(*key, sealed);
    } catch (const Error&) {
      fuzz::require(false, "a loaded secrets key cannot open what was sealed to it");
    }
    fuzz::require(Bytes(opened.begin(), opened.end()) == kMessage, "sealing does not round-trip");
  } catch (const Error&) {
  }
  // The same bytes as a PKCS#8 key; a blob's key part too.
  const std::size_t skip = size > 5 && std::equal(data, data + 4, "KSE1") ? 5 : 0;
  try {
    check_signing(*SoftwareKey::from_pkcs8(data + skip, size - skip));
  } catch (const Error&) {
  }
  return 0;
}
