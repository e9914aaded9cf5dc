/*
 * Wraps OpenSSL in functions that take and return byte buffers, and builds the labelled MLS
 * operations on them. A labelled derivation serialises its length, label and context with Writer,
 * then runs through hkdf_expand to an HMAC context kept per thread. Labelled signing and verifying
 * share one serialiser, so both sides work on identical bytes. The cipher and the verification
 * keys are shared between threads, the keys behind a lock. Failures throw Error, except that a
 * signature that does not verify gives false.
 */
#include "mls/crypto.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <map>
#include <mutex>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "mls/codec.hpp"
#include "util/error.hpp"
#include "util/ossl.hpp"

namespace kor::mls {

namespace {

[[noreturn]] void fail(const char* what) { throw Error(std::string(what) + ": " + ossl::last_error()); }

ossl::Pkey raw_private(int type, const SecretBytes& priv) {
  if (priv.size() != 32) throw Error("invalid private key length");
  ossl::Pkey k(EVP_PKEY_new_raw_private_key(type, nullptr, priv.data(), priv.size()));
  if (!k) fail("invalid private key");
  return k;
}
ossl::Pkey raw_public(int type, const Bytes& pub) {
  if (pub.size() != 32) throw Error("invalid public key length");
  ossl::Pkey k(EVP_PKEY_new_raw_public_key(type, nullptr, pub.data(), pub.size()));
  if (!k) fail("invalid public key");
  return k;
}
Bytes public_of(const ossl::Pkey& k) {
  Bytes out(32);
  size_t len = out.size();
  // len goes in as the room in out and comes back as the size written, so anything but 32 is a
  // failure.
  if (EVP_PKEY_get_raw_public_key(k.get(), out.data(), &len) != 1 || len != 32) fail("public key");
  return out;
}

}  // namespace

Bytes hash(const std::uint8_t* p, size_t n) {
  Bytes out(32);
  unsigned len = 0;
  if (EVP_Digest(p, n, out.data(), &len, EVP_sha256(), nullptr) != 1) fail("hash");
  return out;
}

namespace {

// HMAC-SHA-256 on a context made once per thread: every derivation of a
// message would otherwise pay for building one. After each use the context
// is keyed with zeros, so no state derived from a secret outlives the call.
class Hmac {
 public:
  // A failure here leaves ctx_ null instead of throwing, and compute reports it when the context
  // is used. The context holds its own reference to the algorithm, so alg can be freed at once.
  Hmac() {
    EVP_MAC* alg = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (alg) ctx_ = EVP_MAC_CTX_new(alg);
    EVP_MAC_free(alg);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (ctx_ && EVP_MAC_CTX_set_params(ctx_, params) != 1) {
      EVP_MAC_CTX_free(ctx_);
      ctx_ = nullptr;
    }
  }
  ~Hmac() { EVP_MAC_CTX_free(ctx_); }
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;

  struct Part {
    const std::uint8_t* data;
    size_t size;
  };

  // HMAC(key, parts...) into out[0..32).
  void compute(const std::uint8_t* key, size_t key_len, std::initializer_list<Part> parts, std::uint8_t* out) {
    static const std::uint8_t zeros[32] = {};
    size_t len = 0;
    // EVP_MAC_init takes a null key to mean that the earlier key stays. An empty key may have a
    // null data pointer, so the zeros stand in as a non-null address while the length remains 0.
    bool ok = ctx_ && EVP_MAC_init(ctx_, key_len ? key : zeros, key_len, nullptr) == 1;
    for (const Part& p : parts)
      if (ok && p.size) ok = EVP_MAC_update(ctx_, p.data, p.size) == 1;
    ok = ok && EVP_MAC_final(ctx_, out, &len, 32) == 1 && len == 32;
    // This comes before the error check so that a failed computation also leaves the context keyed
    // with zeros.
    if (ctx_) EVP_MAC_init(ctx_, zeros, sizeof zeros, nullptr);
    if (!ok) fail("hmac");
  }

 private:
  EVP_MAC_CTX* ctx_ = nullptr;
};

// One context per thread needs no lock, but the reference must not be passed to another thread.
Hmac& hmac() {
  thread_local Hmac h;
  return h;
}

}  // namespace

Bytes mac(const SecretBytes& key, const Bytes& data) {
  Bytes out(32);
  hmac().compute(key.data(), key.size(), {{data.data(), data.size()}}, out.data());
  return out;
}

SecretBytes hkdf_extract(const std::uint8_t* salt, size_t salt_len, const std::uint8_t* ikm, size_t ikm_len) {
  // An empty salt is a string of zeros of the hash length.
  static const std::uint8_t zeros[32] = {};
  SecretBytes out(32);
  // The salt is the HMAC key and the input keying material is the message, not the other way
  // round.
  if (salt_len == 0) hmac().compute(zeros, sizeof zeros, {{ikm, ikm_len}}, out.data());
  else hmac().compute(salt, salt_len, {{ikm, ikm_len}}, out.data());
  return out;
}

SecretBytes hkdf_expand(const SecretBytes& prk, const Bytes& info, size_t len) {
  // The block counter is a single byte starting at 1, so at most 255 blocks of 32 bytes, 8160 in
  // all, can be made.
  if (len > 255 * kNh) throw Error("hkdf: output too long");
  SecretBytes out(len);
  std::uint8_t block[32];
  for (size_t done = 0, i = 1; done < len; ++i) {
    // T(i) = HMAC(PRK, T(i-1) | info | i)
    const std::uint8_t counter = static_cast<std::uint8_t>(i);
    // block is both the first input and the output, which works because compute takes in every
    // part before it writes the result. For len 48, the first round copies 32 bytes; the second
    // hashes those 32, info and the byte 2, and copies 16.
    hmac().compute(prk.data(), prk.size(),
                   {{block, i > 1 ? sizeof block : 0}, {info.data(), info.size()}, {&counter, 1}}, block);
    size_t n = std::min(sizeof block, len - done);
    std::copy(block, block + n, out.begin() + static_cast<long>(done));
    done += n;
  }
  wipe(block, sizeof block);
  return out;
}

namespace {
// Fetched once: fetching an algorithm is far slower than using it.
const EVP_CIPHER* aes_128_gcm() {
  // Initialising a local static is thread-safe in C++, so threads that arrive together still fetch
  // once.
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  return c;
}
}  // namespace

// Returns n bytes of ciphertext followed by the 16-byte tag, the layout aead_open splits again.
// The caller must never use a nonce twice with the same key, since GCM loses its protection then.
Bytes aead_seal(const SecretBytes& key, const SecretBytes& nonce, const Bytes& aad, const std::uint8_t* pt, size_t n) {
  if (key.size() != kNk || nonce.size() != kNn) throw Error("invalid AEAD key or nonce");
  ossl::CipherCtx c(EVP_CIPHER_CTX_new());
  Bytes out(n + 16);
  int len = 0, fin = 0;
  if (!c || EVP_EncryptInit_ex2(c.get(), aes_128_gcm(), key.data(), nonce.data(), nullptr) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(c.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(c.get(), out.data(), &len, pt, static_cast<int>(n)) != 1 ||
      EVP_EncryptFinal_ex(c.get(), out.data() + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + n) != 1)
    fail("encryption");
  return out;
}

SecretBytes aead_open(const SecretBytes& key, const SecretBytes& nonce, const Bytes& aad, const Bytes& ct) {
  if (key.size() != kNk || nonce.size() != kNn) throw Error("invalid AEAD key or nonce");
  // Without this check the subtraction below would wrap around for input shorter than a tag.
  if (ct.size() < 16) throw Error("decryption failed");
  size_t n = ct.size() - 16;
  ossl::CipherCtx c(EVP_CIPHER_CTX_new());
  SecretBytes out(n);
  int len = 0, fin = 0;
  // An empty plaintext may leave out.data() null, and a null output makes EVP_DecryptUpdate treat
  // its input as associated data. dummy gives it a real address; nothing is written there when n
  // is 0.
  std::uint8_t dummy = 0;
  if (!c || EVP_DecryptInit_ex2(c.get(), aes_128_gcm(), key.data(), nonce.data(), nullptr) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(c.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(c.get(), n ? out.data() : &dummy, &len, ct.data(), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(ct.data() + n)) != 1 ||
      EVP_DecryptFinal_ex(c.get(), (n ? out.data() : &dummy) + len, &fin) != 1) {
    ossl::last_error();
    // A wrong key or nonce, altered associated data and altered ciphertext all give this one
    // message. The throw also discards out, so plaintext that failed the tag check never reaches
    // the caller.
    throw Error("decryption failed");
  }
  return out;
}

SecretBytes random_secret(size_t n) {
  SecretBytes out(n);
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) fail("random");
  return out;
}

Bytes ed25519_public(const SecretBytes& priv) { return public_of(raw_private(EVP_PKEY_ED25519, priv)); }

namespace {
Bytes sign_with_key(EVP_PKEY* k, const Bytes& msg) {
  ossl::MdCtx c(EVP_MD_CTX_new());
  Bytes sig(64);
  size_t len = sig.size();
  // No digest is named because Ed25519 hashes the message itself, which is also why the message
  // goes in whole through the one-shot call.
  if (!c || EVP_DigestSignInit(c.get(), nullptr, nullptr, nullptr, k) != 1 ||
      EVP_DigestSign(c.get(), sig.data(), &len, msg.data(), msg.size()) != 1)
    fail("signing");
  return sig;
}
}  // namespace

Bytes ed25519_sign(const SecretBytes& priv, const Bytes& msg) {
  // The temporary key lives until the end of the full expression, so the raw pointer stays valid
  // throughout the signing.
  return sign_with_key(raw_private(EVP_PKEY_ED25519, priv).get(), msg);
}

// release passes ownership to key_, which the destructor frees. Copying is disabled because two
// objects would free the same key.
Ed25519Signer::Ed25519Signer(const SecretBytes& priv) : key_(raw_private(EVP_PKEY_ED25519, priv).release()) {}

Ed25519Signer::~Ed25519Signer() { EVP_PKEY_free(key_); }

Bytes Ed25519Signer::sign(const Bytes& msg) const { return sign_with_key(key_, msg); }

namespace {

// Verification keys made once: a member's key checks every message the
// member sends. Public keys only; the set is emptied when it grows past
// what groups of this device can hold, so no peer can make it grow forever.
class VerifyKeys {
 public:
  // `pub` holds 32 bytes.
  ossl::Pkey get(const Bytes& pub) {
    std::array<std::uint8_t, 32> raw;
    // The copy has no bound of its own; ed25519_verify checks the length before calling.
    std::copy(pub.begin(), pub.end(), raw.begin());
    std::lock_guard lock(mu_);
    auto it = keys_.find(raw);
    if (it == keys_.end()) {
      ossl::Pkey k(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
      // A key OpenSSL refuses is returned as null and not stored.
      if (!k) return k;
      if (keys_.size() >= kMaxKeys) keys_.clear();
      it = keys_.emplace(raw, std::move(k)).first;
    }
    // The caller gets its own reference, so a key in use survives when another thread empties the
    // map after the lock is released.
    if (EVP_PKEY_up_ref(it->second.get()) != 1) return ossl::Pkey();
    return ossl::Pkey(it->second.get());
  }

 private:
  static constexpr size_t kMaxKeys = 4096;
  std::mutex mu_;
  std::map<std::array<std::uint8_t, 32>, ossl::Pkey> keys_;
};

}  // namespace

bool ed25519_verify(const Bytes& pub, const Bytes& msg, const Bytes& sig) {
  // Wrong sizes count as a failed verification, not as an error, so callers have only one result
  // to handle.
  if (pub.size() != 32 || sig.size() != 64) return false;
  static VerifyKeys* keys = new VerifyKeys;  // lives until exit, for verifiers on any thread
  ossl::Pkey k = keys->get(pub);
  if (!k) {
    ossl::last_error();
    return false;
  }
  ossl::MdCtx c(EVP_MD_CTX_new());
  bool ok = c && EVP_DigestVerifyInit(c.get(), nullptr, nullptr, nullptr, k.get()) == 1 &&
            EVP_DigestVerify(c.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  if (!ok) ossl::last_error();
  return ok;
}

Bytes x25519_public(const SecretBytes& priv) { return public_of(raw_private(EVP_PKEY_X25519, priv)); }

SecretBytes x25519(const SecretBytes& priv, const Bytes& peer_pub) {
  auto k = raw_private(EVP_PKEY_X25519, priv);
  auto p = raw_public(EVP_PKEY_X25519, peer_pub);
  ossl::PkeyCtx c(EVP_PKEY_CTX_new(k.get(), nullptr));
  SecretBytes out(32);
  size_t len = out.size();
  if (!c || EVP_PKEY_derive_init(c.get()) != 1 || EVP_PKEY_derive_set_peer(c.get(), p.get()) != 1 ||
      EVP_PKEY_derive(c.get(), out.data(), &len) != 1 || len != 32)
    fail("key agreement");
  // An all-zero result means a small-order peer key.
  std::uint8_t acc = 0;
  // All 32 bytes are combined without an early exit, so the time taken does not depend on where
  // the secret has a non-zero byte.
  for (auto b : out) acc |= b;
  if (acc == 0) throw Error("key agreement: invalid public key");
  return out;
}

namespace {
Bytes label_bytes(std::string_view label) {
  std::string full = "MLS 1.0 ";
  full += label;
  return Bytes(full.begin(), full.end());
}
}  // namespace

SecretBytes expand_with_label(const SecretBytes& secret, std::string_view label, const Bytes& context, size_t len) {
  Writer w;
  // The output length is part of the input, so asking for 16 or 32 bytes gives unrelated results,
  // not one a prefix of the other. For len 32, label "exp" and an empty context, the bytes are 00
  // 20, then 0b and "MLS 1.0 exp", then 00. A length too big for 16 bits is refused by
  // hkdf_expand.
  w.u16(static_cast<std::uint16_t>(len));
  w.vec(label_bytes(label));
  w.vec(context);
  return hkdf_expand(secret, w.bytes(), len);
}

SecretBytes derive_secret(const SecretBytes& secret, std::string_view label) {
  return expand_with_label(secret, label, {}, kNh);
}

SecretBytes derive_tree_secret(const SecretBytes& secret, std::string_view label, std::uint32_t generation,
                               size_t len) {
  Writer w;
  // The generation becomes a four-byte context, so 5 is 00 00 00 05 and each generation gives its
  // own output.
  w.u32(generation);
  return expand_with_label(secret, label, w.bytes(), len);
}

namespace {
// The length prefixes fix where label ends and content begins, so a signature made under one label
// does not verify under another.
Bytes sign_content(std::string_view label, const Bytes& content) {
  Writer w;
  w.vec(label_bytes(label));
  w.vec(content);
  return w.take();
}
}  // namespace

Bytes sign_with_label(const SecretBytes& priv, std::string_view label, const Bytes& content) {
  return ed25519_sign(priv, sign_content(label, content));
}

Bytes sign_with_label(const Ed25519Signer& key, std::string_view label, const Bytes& content) {
  return key.sign(sign_content(label, content));
}

bool verify_with_label(const Bytes& pub, std::string_view label, const Bytes& content, const Bytes& sig) {
  return ed25519_verify(pub, sign_content(label, content), sig);
}

Bytes ref_hash(std::string_view label, const Bytes& value) {
  Writer w;
  // The label goes in as given, without the prefix label_bytes adds, so the caller must pass it in
  // full.
  w.vec(Bytes(label.begin(), label.end()));
  w.vec(value);
  return hash(w.bytes());
}

}  // namespace kor::mls
