/*
 * Creates, loads and uses P-256 keys of two kinds: keys held behind the kor_se_* bridge and known
 * here only by an opaque blob, and software keys read from PKCS#8 into OpenSSL. Both yield a
 * 65-byte public point when they are made and DER signatures over a message or a finished SHA-256
 * digest; bridge keys can also do key agreement. Failures are thrown as Error, except in
 * verify_p256, which answers false. PEM decoding, signature verification and random bytes complete
 * the set.
 */
#include "tpm/devicekey.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include "kor_secure_enclave.h"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/ossl.hpp"
#include "util/utf8.hpp"

namespace kor::devicekey {

#ifdef __APPLE__
// Ends the lead phrase of bridge errors, as in "signing with the Secure Enclave: " followed by the
// bridge's own text.
const char kKeyKeeper[] = "the Secure Enclave";
#else
const char kKeyKeeper[] = "the software key store";
#endif

namespace {

constexpr size_t kBlobCap = 4096;
// A DER signature for P-256 takes at most 72 bytes (2 for the header and twice 2 + 33), so 80 is
// enough for both kinds of key.
constexpr size_t kSigCap = 80;
constexpr size_t kErrCap = 512;

// Reads up to the first zero byte or kErrCap, so the buffer must be that large but need not be
// terminated. Bytes that are not UTF-8 are replaced rather than refused.
std::string bridge_text(const std::uint8_t* buf) {
  size_t n = 0;
  while (n < kErrCap && buf[n] != 0) ++n;
  return utf8::lossy(std::string_view(reinterpret_cast<const char*>(buf), n));
}

// `lead` names what failed; the keeper of the keys is named after it.
Error bridge_error(const char* lead, const std::uint8_t* err) {
  return Error(std::string(lead) + kKeyKeeper + ": " + bridge_text(err));
}

// Expects the uncompressed form: 0x04, then 32 bytes each of x and y. A compressed point has 33
// bytes and is refused.
Bytes public_point(EVP_PKEY* key) {
  Bytes out(65);
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &len) != 1 ||
      len != 65)
    throw Error("unexpected public key size");
  return out;
}

// Builds a key for verifying only. Returns null when OpenSSL does not accept the point, for
// example when it is not on the curve.
ossl::Pkey p256_public(const Bytes& point) {
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
    return nullptr;
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld.get());
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  bool ok = params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
            EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) == 1;
  // The parameters are needed only until fromdata has run; they are freed on success and failure
  // alike, and null is allowed.
  OSSL_PARAM_free(params);
  ossl::last_error();
  return ok ? ossl::Pkey(raw) : nullptr;
}

}  // namespace

std::string debug(SeKeyKind k) { return k == SeKeyKind::Signing ? "Signing" : "Agreement"; }

// The returned object holds the blob, which is what load needs to reach the same key again.
std::shared_ptr<SecureEnclaveKey> SecureEnclaveKey::create(SeKeyKind kind) {
  if (kor_se_available() != 1) throw Error("secure_enclave_unavailable");
  Bytes blob(kBlobCap, 0);
  intptr_t blob_len = 0;
  Bytes pub(65, 0);
  std::uint8_t err[kErrCap] = {0};
  // The kind crosses the bridge as its number, so the values of SeKeyKind are part of the contract
  // with the bridge.
  int32_t rc = kor_se_create(static_cast<int32_t>(kind), blob.data(), static_cast<intptr_t>(kBlobCap), &blob_len,
                             pub.data(), err, static_cast<intptr_t>(kErrCap));
  if (rc != 0) throw bridge_error("creating a key in ", err);
  // Cuts the buffer to the reported length; the minimum keeps a wrong length from growing it past
  // what the bridge could write.
  blob.resize(std::min<size_t>(static_cast<size_t>(blob_len), kBlobCap));
  return std::make_shared<SecureEnclaveKey>(std::move(blob), std::move(pub), kind);
}

// The public point is asked from the bridge again rather than stored with the blob, so a blob the
// bridge rejects fails here and not at the first signature.
std::shared_ptr<SecureEnclaveKey> SecureEnclaveKey::load(SeKeyKind kind, Bytes blob) {
  if (kor_se_available() != 1) throw Error("secure_enclave_unavailable");
  Bytes pub(65, 0);
  std::uint8_t err[kErrCap] = {0};
  int32_t rc = kor_se_public(static_cast<int32_t>(kind), blob.data(), static_cast<intptr_t>(blob.size()), pub.data(),
                             err, static_cast<intptr_t>(kErrCap));
  if (rc != 0) throw bridge_error("loading a key of ", err);
  return std::make_shared<SecureEnclaveKey>(std::move(blob), std::move(pub), kind);
}

std::string SecureEnclaveKey::debug() const { return "SecureEnclaveKey(SeKey(" + devicekey::debug(kind_) + "))"; }

// Takes the message itself; sign_digest is for callers that have already hashed, such as a TLS
// handshake.
Bytes SecureEnclaveKey::sign(const std::uint8_t* msg, size_t len) const {
  if (kind_ != SeKeyKind::Signing) throw Error("not a signing key");
  Bytes sig(kSigCap, 0);
  intptr_t sig_len = 0;
  std::uint8_t err[kErrCap] = {0};
  // Gives the bridge a real address when an empty message comes as a null pointer; with len 0 the
  // byte is not part of the message.
  static const std::uint8_t empty = 0;
  int32_t rc = kor_se_sign(blob_.data(), static_cast<intptr_t>(blob_.size()), msg ? msg : &empty,
                           static_cast<intptr_t>(len), sig.data(), static_cast<intptr_t>(kSigCap), &sig_len, err,
                           static_cast<intptr_t>(kErrCap));
  if (rc != 0) throw bridge_error("signing with ", err);
  sig.resize(std::min<size_t>(static_cast<size_t>(sig_len), kSigCap));
  return sig;
}

Bytes SecureEnclaveKey::sign_digest(const std::uint8_t digest[32]) const {
  if (kind_ != SeKeyKind::Signing) throw Error("not a signing key");
  Bytes sig(kSigCap, 0);
  intptr_t sig_len = 0;
  std::uint8_t err[kErrCap] = {0};
  int32_t rc = kor_se_sign_digest(blob_.data(), static_cast<intptr_t>(blob_.size()), digest, sig.data(),
                                  static_cast<intptr_t>(kSigCap), &sig_len, err, static_cast<intptr_t>(kErrCap));
  if (rc != 0) throw bridge_error("signing with ", err);
  sig.resize(std::min<size_t>(static_cast<size_t>(sig_len), kSigCap));
  return sig;
}

SecretBytes SecureEnclaveKey::agree(const Bytes& peer_public) const {
  if (kind_ != SeKeyKind::Agreement) throw Error("not a key-agreement key");
  // The bridge gets the peer's point without a length, so the size has to be checked before the
  // call. 0x04 marks the uncompressed form.
  if (peer_public.size() != 65 || peer_public[0] != 0x04) throw Error("invalid public key");
  // The shared secret of P-256 is one 32-byte coordinate.
  SecretBytes secret(32, 0);
  std::uint8_t err[kErrCap] = {0};
  int32_t rc = kor_se_agree(blob_.data(), static_cast<intptr_t>(blob_.size()), peer_public.data(), secret.data(), err,
                            static_cast<intptr_t>(kErrCap));
  if (rc != 0) throw bridge_error("key agreement in ", err);
  return secret;
}

std::shared_ptr<SoftwareKey> SoftwareKey::from_pkcs8(const std::uint8_t* der, size_t len) {
  std::shared_ptr<SoftwareKey> k(new SoftwareKey());
  k->der_.assign(der, der + len);
  const unsigned char* p = k->der_.data();
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(len));
  EVP_PKEY* key = p8 ? EVP_PKCS82PKEY(p8) : nullptr;
  // The parsed structure is no longer needed once the EVP_PKEY exists; freeing null is harmless
  // when parsing failed.
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (!key) {
    std::string why = ossl::last_error();
    throw Error(why.empty() ? "not a PKCS#8 key" : why);
  }
  // Handed over before the checks below, so that the destructor frees the key when one of them
  // throws.
  k->key_ = key;
  char group[64] = {0};
  size_t glen = 0;
  // Being an EC key is not enough: one on P-384 passes the first test and fails on the group name.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC ||
      EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen) != 1 ||
      std::strcmp(group, "prime256v1") != 0)
    throw Error("not a P-256 key");
  // A public point that is not the private key's own would make every
  // signature unverifiable.
  ossl::PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!check || EVP_PKEY_check(check.get()) != 1) {
    ossl::last_error();
    throw Error("the public key of the PKCS#8 key does not belong to its private key");
  }
  // Read only after the key pair was checked, so the published point matches the signing key.
  k->public_key_ = public_point(key);
  return k;
}

SoftwareKey::~SoftwareKey() { EVP_PKEY_free(key_); }

// Hashes the message with SHA-256 and signs in one step; the result verifies with verify_p256 and
// the key's public point.
Bytes SoftwareKey::sign(const std::uint8_t* msg, size_t len) const {
  ossl::MdCtx md(EVP_MD_CTX_new());
  Bytes sig(kSigCap);
  // Goes in as the room available and comes back as the length written, which varies from one
  // signature to the next because DER drops leading zeros.
  size_t sig_len = sig.size();
  static const std::uint8_t empty = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_) != 1 ||
      EVP_DigestSign(md.get(), sig.data(), &sig_len, msg ? msg : &empty, len) != 1) {
    ossl::last_error();
    throw Error("signing failed");
  }
  sig.resize(sig_len);
  return sig;
}

// Signs the 32 bytes as they are. Naming SHA-256 tells OpenSSL which digest length to expect; it
// does not hash again.
Bytes SoftwareKey::sign_digest(const std::uint8_t digest[32]) const {
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new(key_, nullptr));
  Bytes sig(kSigCap);
  size_t sig_len = sig.size();
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_sign(ctx.get(), sig.data(), &sig_len, digest, 32) != 1) {
    ossl::last_error();
    throw Error("signing failed");
  }
  sig.resize(sig_len);
  return sig;
}

namespace {
// Tests for Unicode white space at byte i, which must lie inside s, and puts its length in bytes
// into n. When the answer is false, n is 1 and has no meaning.
bool is_white_space(std::string_view s, size_t i, size_t* n) {
  auto c = static_cast<unsigned char>(s[i]);
  *n = 1;
  if (c == '\t' || c == '\n' || c == 0x0B || c == 0x0C || c == '\r' || c == ' ') return true;
  static const char* const multi[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                      "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const char* m : multi) {
    size_t len = std::strlen(m);
    // Near the end of the text substr returns fewer bytes, which cannot equal the longer sequence,
    // so a cut-off character never matches.
    if (s.substr(i, len) == m) {
      *n = len;
      return true;
    }
  }
  // U+2000 to U+200A
  if (i + 2 < s.size() + 0 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      static_cast<unsigned char>(s[i + 2]) >= 0x80 && static_cast<unsigned char>(s[i + 2]) <= 0x8A) {
    *n = 3;
    return true;
  }
  return false;
}
}  // namespace

// Returns the bytes of the first block with this label; later blocks are ignored. Text around the
// block is allowed, but the whole input must be valid UTF-8.
Bytes pem_decode(std::string_view text, std::string_view label) {
  if (auto bad = utf8::first_invalid(text))
    throw Error("PEM is not text",
                Error("invalid utf-8 sequence of 1 bytes from index " + std::to_string(*bad)));
  std::string begin = "-----BEGIN " + std::string(label) + "-----";
  std::string end = "-----END " + std::string(label) + "-----";
  size_t b = text.find(begin);
  if (b == std::string_view::npos) throw Error("no " + std::string(label) + " in PEM");
  size_t body = b + begin.size();
  // Searching from the body on skips an END line that stands before the BEGIN line.
  size_t e = text.find(end, body);
  if (e == std::string_view::npos) throw Error("unterminated " + std::string(label) + " in PEM");
  std::string_view inner = text.substr(body, e - body);
  std::string compact;
  compact.reserve(inner.size());
  // Drops all white space, so line length and line endings do not matter: "TUlJ", a line break and
  // "Qg==" become "TUlJQg==".
  for (size_t i = 0; i < inner.size();) {
    size_t n;
    if (is_white_space(inner, i, &n)) {
      i += n;
    } else {
      compact.push_back(inner[i]);
      ++i;
    }
  }
  return base64::decode_std(compact);
}

bool verify_p256(const Bytes& public_point, const std::uint8_t* msg, size_t len, const Bytes& der_signature) {
  ossl::Pkey key = p256_public(public_point);
  if (!key) return false;
  ossl::MdCtx md(EVP_MD_CTX_new());
  static const std::uint8_t empty = 0;
  // Only 1 means a valid signature. OpenSSL returns 0 for a mismatch and may return a negative
  // value for malformed DER, so a plain truth test would accept errors.
  bool ok = md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestVerify(md.get(), der_signature.data(), der_signature.size(), msg ? msg : &empty, len) == 1;
  ossl::last_error();
  return ok;
}

}  // namespace kor::devicekey

namespace kor::tpm {

// getentropy refuses more than 256 bytes per call, so 600 bytes are fetched as 256, 256 and 88.
void random_bytes(std::uint8_t* out, size_t len) {
  while (len > 0) {
    size_t n = len > 256 ? 256 : len;
    if (::getentropy(out, n) != 0) {
      std::fprintf(stderr, "random: %s\n", std::strerror(errno));
      // There is no return value to report a failure, and going on would leave callers with bytes
      // that are not random.
      std::abort();
    }
    out += n;
    len -= n;
  }
}

// Eight random bytes become 16 hex digits, giving 64 random bits per id.
std::string random_id() {
  std::uint8_t b[8];
  random_bytes(b, sizeof b);
  return hex_encode(b, sizeof b);
}

}  // namespace kor::tpm
