/*
 * Checks what a client presents as proof of identity and creates the values those checks need
 * later. Registration and assertion follow one path: decode the base64url fields, match the client
 * data, check the fixed start of the authenticator data, then verify a signature over that data
 * followed by the client-data hash. A registration yields the public point from which a later
 * assertion rebuilds its key, and the sign count it is compared with. The only lasting change is
 * to the User passed in, whose key counter an accepted assertion advances.
 */
#include "credentials.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstring>

#include "ctap2/cbor.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/ossl.hpp"

namespace kor::orgserver {

namespace {

// Bits of the flags byte, which sits at offset 32 of the authenticator data, right after the rp id
// hash.
constexpr std::uint8_t kUserPresent = 0x01;
constexpr std::uint8_t kUserVerified = 0x04;
constexpr std::uint8_t kAttestedData = 0x40;
constexpr std::uint8_t kExtensionData = 0x80;

// Shared exit for failed checks other than the sign count, so the answer does not tell which step
// failed. Being noreturn, it can end a catch block in a function that must return a value.
[[noreturn]] void bad_key() { throw Refusal{400, "key_verification_failed", "credential"}; }

Bytes sha256(const Bytes& b) {
  Bytes out(32);
  SHA256(b.data(), b.size(), out.data());
  return out;
}

// A missing member arrives here as null and is refused just like malformed base64.
Bytes decode_b64url(const Json& v) {
  if (!v.is_string()) bad_key();
  try {
    return util::base64url_decode(v.get<std::string>());
  } catch (const std::exception&) {
    bad_key();
  }
}

// The result refers into obj, or to the static null when obj is no object or lacks the key.
// Lookups can thus be chained without checks, but obj must outlive the result.
const Json& field(const Json& obj, const char* key) {
  static const Json null;
  if (!obj.is_object()) return null;
  auto it = obj.find(key);
  return it == obj.end() ? null : *it;
}

// The client data: its hash, after checking type, challenge and origin.
Bytes check_client_data(const Json& response, const char* type, const std::string& challenge,
                        const std::string& rp_id) {
  Bytes raw = decode_b64url(field(response, "clientDataJSON"));
  // With exceptions off, bad JSON gives a discarded value, which the is_object test then rejects.
  Json cd = Json::parse(raw.begin(), raw.end(), nullptr, false);
  if (!cd.is_object() || field(cd, "type") != type || field(cd, "challenge") != challenge ||
      field(cd, "origin") != "https://" + rp_id)
    bad_key();
  // Hashes the bytes as received. Dumping the parsed JSON again could change spacing or order, and
  // the signature would no longer verify.
  return sha256(raw);
}

void check_rp_and_flags(const Bytes& auth_data, const std::string& rp_id) {
  // 37 bytes are the 32-byte hash, one flags byte and a 4-byte counter. Passing this makes offsets
  // 0 to 36 readable for the callers.
  if (auth_data.size() < 37) bad_key();
  Bytes rp_hash = sha256(to_bytes(rp_id));
  if (CRYPTO_memcmp(auth_data.data(), rp_hash.data(), 32) != 0) bad_key();
  std::uint8_t flags = auth_data[32];
  if (!(flags & kUserPresent) || !(flags & kUserVerified)) bad_key();
}

// Reads the counter as big-endian, so 00 00 01 02 gives 258. It checks no length:
// check_rp_and_flags must have run first.
std::uint32_t sign_count_of(const Bytes& auth_data) {
  return (std::uint32_t(auth_data[33]) << 24) | (std::uint32_t(auth_data[34]) << 16) |
         (std::uint32_t(auth_data[35]) << 8) | auth_data[36];
}

ossl::Pkey key_of_point(const Bytes& point) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  // Importing also fails for bytes that are not a point on the curve, which then counts as a
  // failed verification.
  bool ok = ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  // Everything is freed before the result is tested, because bad_key throws and would skip the
  // cleanup.
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  if (!ok) bad_key();
  return ossl::Pkey(key);
}

// Takes the whole message, not a digest, since the SHA-256 step happens inside. The comparison
// with 1 matters: a malformed signature can give a negative result, which would read as true.
bool es256_verifies(EVP_PKEY* key, const Bytes& message, const Bytes& der_signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, der_signature.data(), der_signature.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// The 65-byte point of an ES256 COSE key.
Bytes point_of_cose(const cbor::Value& cose) {
  // COSE labels: 1 is the key type, 3 the algorithm, -1 the curve, -2 and -3 the coordinates. The
  // values required below mean an EC2 key, ES256 and P-256.
  const cbor::Value* kty = cose.get(1);
  const cbor::Value* alg = cose.get(3);
  const cbor::Value* crv = cose.get(-1);
  const cbor::Value* x = cose.get(-2);
  const cbor::Value* y = cose.get(-3);
  if (!kty || kty->as_i64() != 2 || !alg || alg->as_i64() != -7 || !crv || crv->as_i64() != 1 || !x ||
      !x->is_bytes() || x->as_bytes().size() != 32 || !y || !y->is_bytes() || y->as_bytes().size() != 32)
    bad_key();
  // 0x04 marks an uncompressed point: 1 + 32 + 32 = 65 bytes, the form key_of_point imports.
  Bytes point{0x04};
  point.insert(point.end(), x->as_bytes().begin(), x->as_bytes().end());
  point.insert(point.end(), y->as_bytes().begin(), y->as_bytes().end());
  return point;
}

Json credential_list(const User& user) {
  Json list = Json::array();
  for (const auto& k : user.keys)
    list.push_back(Json{{"type", "public-key"}, {"id", base64::encode_url(k.credential_id)}});
  return list;
}

}  // namespace

Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) throw Error("random");
  return b;
}

// 24 bytes are a multiple of three, so the token is 32 characters with nothing left over to pad.
std::string new_token() { return base64::encode_url(random_bytes(24)); }

// The fresh salt makes equal passwords hash differently. Salt and iterations are kept with the
// hash, so password_matches can repeat the derivation even after the cost for new hashes changes.
PasswordHash hash_password(const std::string& password, std::uint32_t iterations) {
  PasswordHash h;
  h.salt = random_bytes(16);
  h.iterations = iterations;
  h.hash.resize(32);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), h.salt.data(),
                        static_cast<int>(h.salt.size()), static_cast<int>(iterations), EVP_sha256(), 32,
                        h.hash.data()) != 1)
    throw Error("pbkdf2");
  return h;
}

bool password_matches(const PasswordHash& stored, const std::string& password) {
  Bytes out(32);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), stored.salt.data(),
                        static_cast<int>(stored.salt.size()), static_cast<int>(stored.iterations), EVP_sha256(), 32,
                        out.data()) != 1)
    return false;
  // The size test must come first, or the comparison could read past a shorter stored hash.
  return stored.hash.size() == 32 && CRYPTO_memcmp(out.data(), stored.hash.data(), 32) == 0;
}

// ---- TOTP ----

namespace {
constexpr const char* kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
}

std::string base32_encode(const Bytes& data) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : data) {
    buffer = (buffer << 8) | b;
    bits += 8;
    // Takes five bits at a time from the top and keeps the rest for the next byte. The single byte
    // 0xFF gives 31, '7', then the last three bits padded to 11100, 28, '4': "74", without '='
    // padding.
    while (bits >= 5) {
      out.push_back(kBase32[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kBase32[(buffer << (5 - bits)) & 31]);
  return out;
}

std::optional<Bytes> base32_decode(const std::string& text) {
  Bytes out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=' || c == ' ') continue;
    const char* p = std::strchr(kBase32, c >= 'a' && c <= 'z' ? c - 32 : c);
    // strchr also finds the terminating zero, so a zero byte in the text needs the second test to
    // be refused.
    if (!p || !*p) return std::nullopt;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(p - kBase32);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<std::uint8_t>(buffer >> (bits - 8)));
      bits -= 8;
    }
  }
  // Fewer than eight leftover bits are dropped: "74" holds ten bits and gives one byte, 0xFF.
  return out;
}

std::string totp_code(const Bytes& secret, std::int64_t step) {
  std::uint8_t counter[8];
  // Writes the step as eight big-endian bytes, filling from the last byte backwards.
  for (int i = 7; i >= 0; --i) {
    counter[i] = static_cast<std::uint8_t>(step & 0xFF);
    step >>= 8;
  }
  std::uint8_t mac[20];
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), counter, 8, mac, &len);
  // The offset is at most 15, so the last byte read is mac[18], inside the 20-byte MAC. Masking
  // with 0x7F keeps the value to 31 bits.
  int offset = mac[19] & 0x0F;
  std::uint32_t bin = ((mac[offset] & 0x7Fu) << 24) | (std::uint32_t(mac[offset + 1]) << 16) |
                      (std::uint32_t(mac[offset + 2]) << 8) | mac[offset + 3];
  std::string code = std::to_string(bin % 1000000);
  // Restores leading zeros: 1234 becomes "001234".
  return std::string(6 - code.size(), '0') + code;
}

// The caller must keep the returned step and pass it as last_step next time, or the same code
// would be accepted again.
std::optional<std::int64_t> totp_check(const Bytes& secret, const std::string& code, std::int64_t now_ms,
                                       std::int64_t last_step) {
  if (code.size() != 6) return std::nullopt;
  const std::int64_t now = totp_step(now_ms);
  // At now_ms 65000 the current step is 2, so the codes of steps 1, 2 and 3 are tried.
  for (std::int64_t step : {now - 1, now, now + 1}) {
    std::string expected = totp_code(secret, step);
    if (CRYPTO_memcmp(expected.data(), code.data(), 6) == 0) {
      if (step <= last_step) return std::nullopt;  // already used
      return step;
    }
  }
  return std::nullopt;
}

// ---- WebAuthn ----

Registration verify_registration(const Json& credential, const std::string& challenge, const std::string& rp_id) {
  const Json& response = field(credential, "response");
  Bytes cdh = check_client_data(response, "webauthn.create", challenge, rp_id);
  Bytes att_bytes = decode_b64url(field(response, "attestationObject"));
  cbor::Value att;
  try {
    att = cbor::decode(att_bytes);
  } catch (const std::exception&) {
    bad_key();
  }
  const cbor::Value* fmt = att.get("fmt");
  const cbor::Value* stmt = att.get("attStmt");
  const cbor::Value* ad = att.get("authData");
  if (!fmt || !fmt->is_text() || !stmt || !stmt->is_map() || !ad || !ad->is_bytes()) bad_key();
  const Bytes& auth_data = ad->as_bytes();
  check_rp_and_flags(auth_data, rp_id);
  // 55 bytes are the 37-byte start, the 16-byte aaguid and the 2-byte id length, which is read
  // next.
  if (!(auth_data[32] & kAttestedData) || auth_data.size() < 55) bad_key();

  Registration r;
  r.sign_count = sign_count_of(auth_data);
  r.aaguid.assign(auth_data.begin() + 37, auth_data.begin() + 53);
  std::size_t id_len = (std::size_t(auth_data[53]) << 8) | auth_data[54];
  // The id length comes from the client, so it is checked before the copy. An id of 64 bytes puts
  // the public key at offset 119.
  if (auth_data.size() < 55 + id_len) bad_key();
  r.credential_id.assign(auth_data.begin() + 55, auth_data.begin() + 55 + static_cast<std::ptrdiff_t>(id_len));
  // The outer id is not covered by the signature, so it must equal the id inside the authenticator
  // data.
  if (decode_b64url(field(credential, "id")) != r.credential_id) bad_key();
  std::size_t used = 0;
  cbor::Value cose;
  std::size_t key_at = 55 + id_len;
  try {
    // The key has no length field: `used` reports how many bytes it took, and the extensions start
    // right after them.
    cose = cbor::decode(auth_data.data() + key_at, auth_data.size() - key_at, &used);
  } catch (const std::exception&) {
    bad_key();
  }
  r.public_point = point_of_cose(cose);
  if (auth_data[32] & kExtensionData) {
    try {
      cbor::Value ext = cbor::decode(auth_data.data() + key_at + used, auth_data.size() - key_at - used);
      const cbor::Value* hs = ext.get("hmac-secret");
      r.prf = hs && hs->is_bool() && hs->as_bool();
    } catch (const std::exception&) {
      bad_key();
    }
  }

  Bytes signed_data = auth_data;
  signed_data.insert(signed_data.end(), cdh.begin(), cdh.end());
  if (fmt->as_text() == "packed") {
    const cbor::Value* alg = stmt->get("alg");
    const cbor::Value* sig = stmt->get("sig");
    if (!alg || alg->as_i64() != -7 || !sig || !sig->is_bytes()) bad_key();
    // With x5c, the first certificate's key must have signed; without it, the new credential key
    // itself must have. Either way the registration counts as attested.
    if (const cbor::Value* x5c = stmt->get("x5c")) {
      if (!x5c->is_array() || x5c->as_array().empty() || !x5c->as_array()[0].is_bytes()) bad_key();
      const Bytes& der = x5c->as_array()[0].as_bytes();
      // d2i_X509 moves the pointer it is given, hence the separate p.
      const unsigned char* p = der.data();
      ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
      if (!cert || !es256_verifies(X509_get0_pubkey(cert.get()), signed_data, sig->as_bytes())) bad_key();
    } else {
      ossl::Pkey key = key_of_point(r.public_point);
      if (!es256_verifies(key.get(), signed_data, sig->as_bytes())) bad_key();
    }
    r.attested = true;
  } else if (fmt->as_text() != "none") {
    bad_key();
  }
  return r;
}

// The returned reference points into user.keys, so it holds only while that container keeps its
// elements in place.
SecurityKey& verify_assertion(const Json& credential, const std::string& challenge, const std::string& rp_id,
                              User& user) {
  Bytes id = decode_b64url(field(credential, "id"));
  SecurityKey* key = nullptr;
  for (auto& k : user.keys)
    if (k.credential_id == id) key = &k;
  if (!key) bad_key();
  const Json& response = field(credential, "response");
  Bytes cdh = check_client_data(response, "webauthn.get", challenge, rp_id);
  Bytes auth_data = decode_b64url(field(response, "authenticatorData"));
  check_rp_and_flags(auth_data, rp_id);
  Bytes signature = decode_b64url(field(response, "signature"));
  Bytes signed_data = auth_data;
  signed_data.insert(signed_data.end(), cdh.begin(), cdh.end());
  ossl::Pkey pub = key_of_point(key->public_point);
  if (!es256_verifies(pub.get(), signed_data, signature)) bad_key();
  std::uint32_t count = sign_count_of(auth_data);
  // Two zeros are accepted, as from an authenticator that keeps no counter. With 5 stored, 5 or
  // less is refused and 6 passes. This runs after the signature check, so a forged count cannot
  // change the stored one.
  if ((count != 0 || key->sign_count != 0) && count <= key->sign_count)
    throw Refusal{403, "key_clone_detected", "credential"};
  key->sign_count = count;
  return *key;
}

// The challenge must be the same string later given to verify_assertion, which compares it with
// the client data.
Json request_options(const std::string& challenge, const std::string& rp_id, const User& user) {
  return Json{{"challenge", challenge},
              {"rpId", rp_id},
              {"allowCredentials", credential_list(user)},
              {"userVerification", "required"},
              {"timeout", 60000}};
}

// Offers only algorithm -7, the one point_of_cose accepts, and lists the user's existing keys as
// excluded. An empty attachment leaves the choice of authenticator kind open.
Json creation_options(const std::string& challenge, const std::string& rp_id, const User& user,
                      const std::string& attachment) {
  Json selection{{"userVerification", "required"}, {"residentKey", "discouraged"}};
  if (!attachment.empty()) selection["authenticatorAttachment"] = attachment;
  return Json{{"rp", {{"id", rp_id}, {"name", "Korvale Test"}}},
              {"user",
               {{"id", base64::encode_url(to_bytes(user.id))},
                {"name", user.username},
                {"displayName", user.display_name}}},
              {"challenge", challenge},
              {"pubKeyCredParams", Json::array({Json{{"type", "public-key"}, {"alg", -7}}})},
              {"excludeCredentials", credential_list(user)},
              {"authenticatorSelection", selection},
              {"attestation", "direct"},
              {"timeout", 60000}};
}

}  // namespace kor::orgserver
