// The Secure Enclave self-test behind the switch --se-selftest.
#include <cstdio>
#include <functional>
#include <string>

#include "kor_secure_enclave.h"
#include "tpm/devicekey.hpp"
#include "tpm/sealed.hpp"
#include "util/error.hpp"

namespace kor::devicekey {

namespace {

// Runs one check and prints its result line. A body signals failure by throwing a std::exception;
// whatever text it returns is printed as the detail of a pass.
bool check(const char* name, const std::function<std::string()>& body) {
  try {
    std::string detail = body();
    std::printf("OK   %s: %s\n", name, detail.c_str());
    return true;
  } catch (const std::exception& e) {
    std::printf("FAIL %s: %s\n", name, Error::from(e).full().c_str());
    return false;
  }
}

}  // namespace

int se_selftest() {
  bool ok = true;
  // The &= does not short-circuit, so after a failed check the later ones still run while ok stays
  // false.
  ok &= check("Secure Enclave present", [] {
    if (kor_se_available() != 1) throw Error("no (Intel Mac without T2 chip?)");
    // Software keys count as a pass: this text is returned, not thrown, and the checks below then
    // run on such keys.
    if (kor_se_hardware_backed() != 1)
      return std::string("no: this computer has no Secure Enclave; the keys are software keys kept in files "
                         "readable only by you");
    return std::string("yes");
  });
  ok &= check("signing key: create, sign, verify", [] {
    auto key = SecureEnclaveKey::create(SeKeyKind::Signing);
    Bytes msg = to_bytes("korvale self-test");
    Bytes sig = key->sign(msg);
    if (!verify_p256(key->public_key(), msg.data(), msg.size(), sig))
      throw Error("the DER signature does not verify");
    return std::to_string(key->blob().size()) + " bytes wrapped, DER signature " + std::to_string(sig.size()) +
           " bytes";
  });
  ok &= check("signing key: reload from its file form, sign again", [] {
    auto key = SecureEnclaveKey::create(SeKeyKind::Signing);
    // Built from the blob alone, so the signature below shows that the stored form is enough to
    // sign with.
    auto again = SecureEnclaveKey::load(SeKeyKind::Signing, key->blob());
    if (again->public_key() != key->public_key()) throw Error("reloaded key has another public key");
    Bytes msg = to_bytes("again");
    Bytes sig = again->sign(msg);
    // Verified under the first object's public key, which ties the reloaded private key to the
    // original pair.
    if (!verify_p256(key->public_key(), msg.data(), msg.size(), sig))
      throw Error("signature after reload does not verify");
    return std::string("ok");
  });
  ok &= check("secrets key: seal and open", [] {
    auto key = SecureEnclaveKey::create(SeKeyKind::Agreement);
    Bytes plain = to_bytes("secret state");
    // Sealing takes the public key alone, while opening below goes through the key reloaded from
    // its blob, as it would after a restart.
    Bytes sealed = seal(key->public_key(), plain.data(), plain.size());
    auto again = SecureEnclaveKey::load(SeKeyKind::Agreement, key->blob());
    SecretBytes opened = open_with(*again, sealed);
    // With both ends of both ranges given, std::equal also fails when the lengths differ.
    if (!std::equal(opened.begin(), opened.end(), plain.begin(), plain.end())) throw Error("opened data differs");
    return std::to_string(sealed.size()) + " bytes sealed";
  });
  std::puts(ok ? "SECURE ENCLAVE SELF-TEST: OK" : "SECURE ENCLAVE SELF-TEST: FAILED");
  std::fflush(stdout);
  return ok ? 0 : 1;
}

}  // namespace kor::devicekey
