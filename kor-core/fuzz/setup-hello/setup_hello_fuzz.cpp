// The hello answer of a server that claims to be new, as the first setup
// checks it. The first byte picks the form: 0 the answer as it is; 1 the
// answer with the proof the code would give for its own authority (the
// derivation's cost set to the lowest accepted), so the checks after the
// proof are reached too. Whatever comes, the check gives a refusal or a
// hello whose fields keep their rules.
#include <cctype>
#include <cstdint>
#include <string>

#include <openssl/sha.h>

#include "firstsetup/firstsetup.hpp"
#include "fuzz_support.hpp"
#include "tpm/devicekey.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

using namespace kor;

namespace {

constexpr std::string_view kCode = "ABCDEFGH2345";

const Bytes& nonce() {
  static const Bytes n(32, 0x5a);
  return n;
}

// Puts the matching proof into an answer that names an authority.
void prove(json::Json& answer) {
  if (!answer.is_object() || !answer.contains("ca_pem") || !answer["ca_pem"].is_string()) return;
  Bytes der;
  try {
    der = devicekey::pem_decode(answer["ca_pem"].get<std::string>(), "CERTIFICATE");
  } catch (const Error&) {
    return;
  }
  Bytes hash(32);
  SHA256(der.data(), der.size(), hash.data());
  if (!answer.contains("kdf") || !answer["kdf"].is_object()) return;
  answer["kdf"]["iterations"] = firstsetup::kMinIterations;
  Bytes proof = firstsetup::expected_proof(kCode, static_cast<std::uint32_t>(firstsetup::kMinIterations), nonce(), hash);
  answer["proof"] = base64::encode_url(proof);
}

bool lower_hex(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c)) && !(c >= 'a' && c <= 'f')) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const bool fix_proof = in.u8() & 1;
  json::Json answer;
  try {
    answer = json::parse(in.rest_text());
  } catch (const Error&) {
    return 0;
  }
  if (fix_proof) prove(answer);
  const net::SocketAddress at{"192.0.2.7", 8790};
  try {
    firstsetup::SetupHello h = firstsetup::verify_hello(answer, nonce(), kCode, at);
    fuzz::require(lower_hex(h.fingerprint), "the fingerprint is not 64 lower-case hex digits");
    fuzz::require(h.address.to_string() == at.to_string(), "the hello names another address");
    fuzz::require(!h.rp_id.empty(), "an empty server name passed");
  } catch (const Error&) {
  }
  return 0;
}
