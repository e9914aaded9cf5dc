// Software stand-in for the Secure Enclave: same entry points, same result
// codes and buffer rules. Blob layout: "KSE1", one kind byte (0 signing,
// 1 agreement), then the PKCS#8 DER of the P-256 private key.
#include "kor_secure_enclave.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

// Makes, restores and uses P-256 keys through OpenSSL behind a C interface that carries each key
// as a byte blob. kor_se_create writes a new key into a blob; the other key functions pass the
// blob to restore, which checks it before the key is used, then work in a local buffer and copy
// the result out once its size fits. Failures travel as a Failure to report, which writes the text
// and returns the code. No key outlives its call, but OpenSSL's per-thread error queue does, so
// platform_error empties it after reading.
#define KOR_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Four bytes with no terminating zero, so it must be compared and copied by length, not as a
// string.
const unsigned char kMagic[4] = {'K', 'S', 'E', '1'};
// Four magic bytes plus the kind byte; the DER starts at this offset.
constexpr size_t kHeader = 5;

// Lets every early return release its OpenSSL object. A context holds its own reference to its
// key, so the order in which the two are destroyed does not matter.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Filled in by restore and peer_key only when they return null, so read it only then; code is
// uninitialised before that.
struct Failure {
  int32_t code;
  std::string text;
};

// The platform's description of the last failure, like a framework error text.
Failure platform_error(const char* what) {
  std::string text = what;
  // Takes the oldest queued error, usually the root cause; later entries tend to be its
  // consequences.
  unsigned long e = ERR_get_error();
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += " (";
    text += buf;
    text += ")";
  }
  // Drops the remaining entries, otherwise a later failure on this thread would be described with
  // them.
  ERR_clear_error();
  return {1, text};
}

int32_t report(const Failure& f, uint8_t* err_out, intptr_t err_cap) {
  if (err_out != nullptr && err_cap >= 1) {
    size_t n = f.text.size();
    // Leaves one byte for the terminating zero: with capacity 8, a 40-byte text is cut to 7 bytes
    // and the zero goes to index 7.
    if (n > static_cast<size_t>(err_cap - 1)) n = static_cast<size_t>(err_cap - 1);
    std::memcpy(err_out, f.text.data(), n);
    err_out[n] = 0;
  }
  return f.code;
}

bool public_point(EVP_PKEY* key, uint8_t out[65]) {
  size_t len = 0;
  // The first call passes no buffer and only asks for the length. 65 is one format byte plus 32
  // bytes each for X and Y; a compressed point would have 33 and is refused.
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &len) != 1 || len != 65)
    return false;
  return EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out, 65, &len) == 1 && len == 65;
}

// Rebuilds the key from its blob; kind 0 is a signing key, anything else agreement.
Pkey restore(int32_t kind, const uint8_t* blob, intptr_t blob_len, Failure* fail) {
  // Folds every nonzero kind to 1, as kor_se_create does when it stores the byte: a key made with
  // kind 7 is stored as 1 and restores with any nonzero kind.
  uint8_t want = kind == 0 ? 0 : 1;
  // The length test comes before the comparison because both memcmp and the read of blob[4] below
  // need the full header to be present.
  if (blob == nullptr || blob_len < static_cast<intptr_t>(kHeader) || std::memcmp(blob, kMagic, 4) != 0) {
    *fail = {1, "the key blob is not a key of this device"};
    return nullptr;
  }
  if (blob[4] != want) {
    *fail = {1, "the key blob holds another kind of key"};
    return nullptr;
  }
  const unsigned char* p = blob + kHeader;
  Pkey key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(blob_len - kHeader)));
  // d2i_AutoPrivateKey moves p past the DER it consumed, so p must land exactly on the blob's end.
  // A valid key followed by one extra byte is refused, which means callers must pass the exact
  // length and not their buffer's capacity.
  if (!key || p != blob + blob_len || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) {
    *fail = platform_error("the key blob is damaged");
    return nullptr;
  }
  // The type check above accepts any EC curve, so the curve is told apart by name; OpenSSL reports
  // P-256 as prime256v1.
  char group[64] = {0};
  size_t glen = 0;
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen) != 1 ||
      std::strcmp(group, "prime256v1") != 0) {
    *fail = {1, "the key blob does not hold a P-256 key"};
    return nullptr;
  }
  // The public point kept beside the private key must be its own: with a
  // stranger's point, whatever is sealed to it could never be opened again.
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_check(check.get()) != 1) {
    *fail = platform_error("the key blob is damaged: its public key does not belong to its private key");
    return nullptr;
  }
  return key;
}

Pkey peer_key(const uint8_t* point65, Failure* fail) {
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point65, 65)) {
    *fail = platform_error("invalid peer public key");
    return nullptr;
  }
  // Copies the pushed values into an array that no smart pointer owns, hence the explicit free
  // once the import has run.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld.get());
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  bool ok = params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
            EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) == 1;
  OSSL_PARAM_free(params);
  // Takes ownership before ok is tested, so the early return cannot leak a key.
  Pkey key(raw);
  if (!ok) {
    *fail = platform_error("invalid peer public key");
    return nullptr;
  }
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // Checks only the public half, since a peer key has no private part for EVP_PKEY_check to
  // compare.
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    *fail = platform_error("invalid peer public key: the point is not on the curve");
    return nullptr;
  }
  return key;
}

}  // namespace

KOR_EXPORT int32_t kor_se_available(void) { return 1; }

KOR_EXPORT int32_t kor_se_hardware_backed(void) { return 0; }

KOR_EXPORT int32_t kor_se_create(int32_t kind, uint8_t* blob_out, intptr_t blob_cap, intptr_t* blob_len_out,
                                 uint8_t* public_out65, uint8_t* err_out, intptr_t err_cap) {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) return report(platform_error("creating the key failed"), err_out, err_cap);
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(EVP_PKEY2PKCS8(key.get()),
                                                                              PKCS8_PRIV_KEY_INFO_free);
  unsigned char* der = nullptr;
  int der_len = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der) : -1;
  // Also covers a failed conversion to PKCS#8, for which der_len was set to -1.
  if (der_len <= 0) return report(platform_error("creating the key failed"), err_out, err_cap);
  std::vector<uint8_t> blob(kHeader + static_cast<size_t>(der_len));
  std::memcpy(blob.data(), kMagic, 4);
  blob[4] = kind == 0 ? 0 : 1;
  std::memcpy(blob.data() + kHeader, der, static_cast<size_t>(der_len));
  // The DER holds the private key, so it is wiped as well as freed; the blob copy is wiped below
  // before any return.
  OPENSSL_clear_free(der, static_cast<size_t>(der_len));

  uint8_t pub[65];
  bool pub_ok = public_point(key.get(), pub);
  auto len = static_cast<intptr_t>(blob.size());
  // Written before the capacity test so that a caller without room learns the size. Each call
  // makes a new key, so the retry yields a different one.
  if (blob_len_out != nullptr) *blob_len_out = len;
  bool blob_ok = blob_out != nullptr && blob_cap >= len;
  if (blob_ok) std::memcpy(blob_out, blob.data(), blob.size());
  // The outputs are filled independently: with too small a blob buffer the point is still written,
  // but it belongs to a key that is then discarded. Use neither output unless the result is 0.
  if (pub_ok && public_out65 != nullptr) std::memcpy(public_out65, pub, 65);
  OPENSSL_cleanse(blob.data(), blob.size());
  if (!blob_ok || !pub_ok || public_out65 == nullptr)
    return report({2, "key buffer too small (" + std::to_string(len) + " bytes)"}, err_out, err_cap);
  return 0;
}

KOR_EXPORT int32_t kor_se_public(int32_t kind, const uint8_t* blob, intptr_t blob_len, uint8_t* public_out65,
                                 uint8_t* err_out, intptr_t err_cap) {
  Failure fail;
  Pkey key = restore(kind, blob, blob_len, &fail);
  if (!key) return report(fail, err_out, err_cap);
  uint8_t pub[65];
  if (!public_point(key.get(), pub) || public_out65 == nullptr)
    return report({2, "unexpected public key size"}, err_out, err_cap);
  std::memcpy(public_out65, pub, 65);
  return 0;
}

KOR_EXPORT int32_t kor_se_sign(const uint8_t* blob, intptr_t blob_len, const uint8_t* msg, intptr_t msg_len,
                               uint8_t* sig_out, intptr_t sig_cap, intptr_t* sig_len_out, uint8_t* err_out,
                               intptr_t err_cap) {
  Failure fail;
  // Asks for kind 0, so an agreement blob is refused with code 1 before anything is signed.
  Pkey key = restore(0, blob, blob_len, &fail);
  if (!key) return report(fail, err_out, err_cap);
  if (msg == nullptr && msg_len != 0) return report({1, "no message"}, err_out, err_cap);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  // A DER signature for P-256 takes at most 72 bytes: 2 for the sequence header and twice 2 + 33
  // for the integers.
  unsigned char sig[80];
  size_t sig_len = sizeof sig;
  // Gives an empty message a non-null address; with length 0 the byte itself is not signed.
  static const uint8_t empty = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), sig, &sig_len, msg ? msg : &empty, static_cast<size_t>(msg_len)) != 1)
    return report(platform_error("signing failed"), err_out, err_cap);
  // Reported even when the buffer is too small. The DER length varies between signatures, so a
  // retry should offer 72 bytes, not just this length.
  if (sig_len_out != nullptr) *sig_len_out = static_cast<intptr_t>(sig_len);
  if (sig_out == nullptr || sig_cap < static_cast<intptr_t>(sig_len))
    return report({2, "signature buffer too small"}, err_out, err_cap);
  std::memcpy(sig_out, sig, sig_len);
  return 0;
}

KOR_EXPORT int32_t kor_se_sign_digest(const uint8_t* blob, intptr_t blob_len, const uint8_t* digest32,
                                      uint8_t* sig_out, intptr_t sig_cap, intptr_t* sig_len_out, uint8_t* err_out,
                                      intptr_t err_cap) {
  Failure fail;
  Pkey key = restore(0, blob, blob_len, &fail);
  if (!key) return report(fail, err_out, err_cap);
  if (digest32 == nullptr) return report({1, "no digest"}, err_out, err_cap);
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  unsigned char sig[80];
  size_t sig_len = sizeof sig;
  // EVP_PKEY_sign does not hash its input. Naming SHA-256 ties the operation to a 32-byte digest,
  // and the result verifies like one from kor_se_sign over the same message.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_sign(ctx.get(), sig, &sig_len, digest32, 32) != 1)
    return report(platform_error("signing failed"), err_out, err_cap);
  if (sig_len_out != nullptr) *sig_len_out = static_cast<intptr_t>(sig_len);
  if (sig_out == nullptr || sig_cap < static_cast<intptr_t>(sig_len))
    return report({2, "signature buffer too small"}, err_out, err_cap);
  std::memcpy(sig_out, sig, sig_len);
  return 0;
}

KOR_EXPORT int32_t kor_se_agree(const uint8_t* blob, intptr_t blob_len, const uint8_t* peer_public65,
                                uint8_t* secret_out32, uint8_t* err_out, intptr_t err_cap) {
  Failure fail;
  Pkey key = restore(1, blob, blob_len, &fail);
  if (!key) return report(fail, err_out, err_cap);
  if (peer_public65 == nullptr) return report({1, "invalid peer public key"}, err_out, err_cap);
  Pkey peer = peer_key(peer_public65, &fail);
  if (!peer) return report(fail, err_out, err_cap);
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  unsigned char secret[66];
  // Capacity on the way in, actual length on the way out; a P-256 secret is 32 bytes.
  size_t len = sizeof secret;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret, &len) != 1)
    return report(platform_error("key agreement failed"), err_out, err_cap);
  if (len != 32 || secret_out32 == nullptr) {
    OPENSSL_cleanse(secret, sizeof secret);
    return report({2, "unexpected shared secret size"}, err_out, err_cap);
  }
  std::memcpy(secret_out32, secret, 32);
  // Removes the stack copy, leaving the caller's buffer as the one to look after.
  OPENSSL_cleanse(secret, sizeof secret);
  return 0;
}
