/*
 * Runs the primitives of the WireGuard handshake and transport on OpenSSL: BLAKE2s hashing, HMAC,
 * key derivation, X25519 and ChaCha20-Poly1305. The one-shot functions and AeadKey meet in
 * seal_with and open_with, which take a key for a fresh context or null for one that already holds
 * its key. HChaCha20 is written out by hand here, and the 24-byte-nonce functions use it to derive
 * a subkey for the same two helpers. Failures of hashing, randomness or setup throw, while
 * sealing, opening and dh report theirs as false, so a bad datagram or peer key is an ordinary
 * result.
 */
#include "crypto.hpp"

#include <cstring>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "util/error.hpp"
#include "util/ossl.hpp"
#include "util/secret.hpp"

namespace kor::wg::crypto {
namespace {

// Fetched on first use and kept for the life of the process, which spares each hash a provider
// lookup. A throw leaves the static uninitialised, so the next call tries again.
const EVP_MD* blake2s() {
  static const EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    if (!m) throw Error("BLAKE2s-256 is not available: " + ossl::last_error());
    return m;
  }();
  return md;
}

EVP_MAC* blake2s_mac() {
  static EVP_MAC* m = [] {
    EVP_MAC* x = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    if (!x) throw Error("BLAKE2SMAC is not available: " + ossl::last_error());
    return x;
  }();
  return m;
}

// Four zero bytes, then the counter in little-endian order: counter 0x0102 gives 02 at out[4], 01
// at out[5] and zeros elsewhere.
void nonce12(std::uint64_t counter, std::uint8_t out[12]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

// Writes len bytes of ciphertext and then the tag, so out needs room for len + kTagLen. With a
// null key the context keeps its cipher and key and takes just the new nonce. OpenSSL counts in
// int, so lengths must fit one.
bool seal_with(EVP_CIPHER_CTX* ctx, const Key* key, const std::uint8_t nonce[12], const std::uint8_t* plain,
               std::size_t len, ConstBytes ad, std::uint8_t* out) {
  int n = 0;
  if (EVP_EncryptInit_ex(ctx, key ? EVP_chacha20_poly1305() : nullptr, nullptr, key ? key->data() : nullptr,
                         nonce) != 1)
    return false;
  // A null output pointer marks these bytes as associated data: authenticated, not written out.
  // They have to go in before the text.
  if (!ad.empty() && EVP_EncryptUpdate(ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1) return false;
  if (len && EVP_EncryptUpdate(ctx, out, &n, plain, static_cast<int>(len)) != 1) return false;
  if (EVP_EncryptFinal_ex(ctx, out + len, &n) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagLen, out + len) == 1;
}

// The plaintext reaches out before the tag is checked, so on false the caller must discard
// whatever out holds.
bool open_with(EVP_CIPHER_CTX* ctx, const Key* key, const std::uint8_t nonce[12], const std::uint8_t* sealed,
               std::size_t len, ConstBytes ad, std::uint8_t* out) {
  // Also keeps the subtraction below from wrapping. A length of exactly kTagLen is valid and opens
  // to an empty plaintext.
  if (len < kTagLen) return false;
  std::size_t plain = len - kTagLen;
  int n = 0;
  if (EVP_DecryptInit_ex(ctx, key ? EVP_chacha20_poly1305() : nullptr, nullptr, key ? key->data() : nullptr,
                         nonce) != 1)
    return false;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagLen, const_cast<std::uint8_t*>(sealed + plain)) != 1)
    return false;
  if (!ad.empty() && EVP_DecryptUpdate(ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1) return false;
  if (plain && EVP_DecryptUpdate(ctx, out, &n, sealed, static_cast<int>(plain)) != 1) return false;
  return EVP_DecryptFinal_ex(ctx, out + plain, &n) == 1;
}

// c must lie in 1 to 31, since a shift by 32 is undefined; quarter uses 16, 12, 8 and 7.
inline std::uint32_t rotl(std::uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }
inline void quarter(std::uint32_t* x, int a, int b, int c, int d) {
  x[a] += x[b]; x[d] ^= x[a]; x[d] = rotl(x[d], 16);
  x[c] += x[d]; x[b] ^= x[c]; x[b] = rotl(x[b], 12);
  x[a] += x[b]; x[d] ^= x[a]; x[d] = rotl(x[d], 8);
  x[c] += x[d]; x[b] ^= x[c]; x[b] = rotl(x[b], 7);
}
inline std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline void store32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// The parts are hashed as one run with no separators, so {"ab", "c"} and {"a", "bc"} give the same
// hash; callers need parts whose boundaries are unambiguous.
Hash hash(std::initializer_list<ConstBytes> parts) {
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  Hash out{};
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), blake2s(), nullptr) != 1) throw Error("BLAKE2s: " + ossl::last_error());
  for (auto p : parts)
    if (!p.empty() && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) throw Error("BLAKE2s failed");
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) throw Error("BLAKE2s failed");
  return out;
}

Hash hmac(ConstBytes key, std::initializer_list<ConstBytes> parts) {
  // 64 bytes is the block size of BLAKE2s. A shorter key is padded with the zeros already here, a
  // longer one is replaced by its hash.
  std::array<std::uint8_t, 64> k{};
  if (key.size() > k.size()) {
    Hash h = hash({key});
    std::memcpy(k.data(), h.data(), h.size());
    wipe(h.data(), h.size());
  } else {
    std::memcpy(k.data(), key.data(), key.size());
  }
  std::array<std::uint8_t, 64> ipad, opad;
  for (std::size_t i = 0; i < 64; ++i) {
    ipad[i] = k[i] ^ 0x36;
    opad[i] = k[i] ^ 0x5c;
  }
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  Hash inner{};
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), blake2s(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), ipad.data(), ipad.size()) != 1)
    throw Error("HMAC-BLAKE2s failed");
  for (auto p : parts)
    if (!p.empty() && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) throw Error("HMAC-BLAKE2s failed");
  if (EVP_DigestFinal_ex(ctx.get(), inner.data(), &len) != 1) throw Error("HMAC-BLAKE2s failed");
  Hash out = hash({opad, inner});
  wipe(k.data(), k.size());
  wipe(ipad.data(), ipad.size());
  wipe(opad.data(), opad.size());
  wipe(inner.data(), inner.size());
  return out;
}

// BLAKE2s in its own keyed mode, not HMAC.
Mac mac(ConstBytes key, ConstBytes data) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(blake2s_mac());
  if (!ctx) throw Error("BLAKE2SMAC failed");
  // The output size is part of BLAKE2's parameters, so this tag is not the first 16 bytes of a
  // 32-byte one; it has to be set at init.
  size_t size = 16;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  Mac out{};
  size_t outlen = 0;
  bool ok = EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
            EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
            EVP_MAC_final(ctx, out.data(), &outlen, out.size()) == 1 && outlen == out.size();
  EVP_MAC_CTX_free(ctx);
  if (!ok) throw Error("BLAKE2SMAC failed: " + ossl::last_error());
  return out;
}

// HKDF: t0 is extracted from the input, then out[0] = HMAC(t0, 1), out[1] = HMAC(t0, out[0] || 2)
// and so on. The one-byte index limits out to 255 entries. Both inputs are consumed before out is
// written, so out may overlap the chaining key.
void kdf(const Hash& chaining_key, ConstBytes input, std::span<Hash> out) {
  Hash t0 = hmac(chaining_key, {input});
  Hash prev{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint8_t idx = static_cast<std::uint8_t>(i + 1);
    if (i == 0)
      prev = hmac(t0, {ConstBytes(&idx, 1)});
    else
      prev = hmac(t0, {prev, ConstBytes(&idx, 1)});
    out[i] = prev;
  }
  wipe(t0.data(), t0.size());
  wipe(prev.data(), prev.size());
}

void random_bytes(std::uint8_t* out, std::size_t n) {
  if (RAND_priv_bytes(out, static_cast<int>(n)) != 1) throw Error("the random source failed");
}

Key random_private_key() {
  Key k;
  random_bytes(k.data(), k.size());
  // Clamps the scalar as X25519 requires: the low three bits and the top bit are cleared and bit
  // 254 is set. A last byte of 0xff becomes 0x7f, and 0x00 becomes 0x40.
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

Key public_key(const Key& private_key) {
  ossl::Pkey pk(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  Key out{};
  size_t len = out.size();
  if (!pk || EVP_PKEY_get_raw_public_key(pk.get(), out.data(), &len) != 1 || len != out.size())
    throw Error("X25519 failed: " + ossl::last_error());
  return out;
}

// False means shared must not be used, whether a key was refused, the derivation failed or the
// result was zero.
bool dh(const Key& private_key, const Key& public_key, Key& shared) {
  ossl::Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  ossl::Pkey pub(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), public_key.size()));
  if (!priv || !pub) return false;
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  size_t len = shared.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), pub.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size()) {
    ossl::last_error();
    return false;
  }
  // A peer key of small order gives zero whatever the private key is. ORing the bytes reads all of
  // them, with no early exit that depends on the secret.
  std::uint8_t acc = 0;
  for (auto b : shared) acc |= b;
  return acc != 0;
}

// The caller must not use a counter twice under one key: that would repeat the keystream and break
// the authentication.
bool aead_seal(const Key& key, std::uint64_t counter, ConstBytes plain, ConstBytes ad, std::uint8_t* out) {
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::uint8_t n[12];
  nonce12(counter, n);
  return ctx && seal_with(ctx.get(), &key, n, plain.data(), plain.size(), ad, out);
}

bool aead_open(const Key& key, std::uint64_t counter, ConstBytes sealed, ConstBytes ad, std::uint8_t* out) {
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::uint8_t n[12];
  nonce12(counter, n);
  return ctx && open_with(ctx.get(), &key, n, sealed.data(), sealed.size(), ad, out);
}

Key hchacha20(const Key& key, const std::uint8_t nonce16[16]) {
  std::uint32_t x[16];
  x[0] = 0x61707865;
  x[1] = 0x3320646e;
  x[2] = 0x79622d32;
  x[3] = 0x6b206574;
  for (int i = 0; i < 8; ++i) x[4 + i] = load32(key.data() + 4 * i);
  for (int i = 0; i < 4; ++i) x[12 + i] = load32(nonce16 + 4 * i);
  // Ten double rounds make ChaCha's 20: four quarter rounds down the columns, then four along the
  // diagonals.
  for (int r = 0; r < 10; ++r) {
    quarter(x, 0, 4, 8, 12);
    quarter(x, 1, 5, 9, 13);
    quarter(x, 2, 6, 10, 14);
    quarter(x, 3, 7, 11, 15);
    quarter(x, 0, 5, 10, 15);
    quarter(x, 1, 6, 11, 12);
    quarter(x, 2, 7, 8, 13);
    quarter(x, 3, 4, 9, 14);
  }
  // Unlike the ChaCha20 block function, the starting state is not added back; words 0 to 3 and 12
  // to 15 are the subkey as they stand.
  Key out;
  for (int i = 0; i < 4; ++i) store32(out.data() + 4 * i, x[i]);
  for (int i = 0; i < 4; ++i) store32(out.data() + 16 + 4 * i, x[12 + i]);
  wipe(x, sizeof x);
  return out;
}

// The first 16 nonce bytes select the subkey and the last 8 fill bytes 4 to 11 of the inner nonce.
// The full 24 bytes are wide enough to be drawn at random.
bool xaead_seal(const Key& key, const std::uint8_t nonce24[24], ConstBytes plain, ConstBytes ad, std::uint8_t* out) {
  Key sub = hchacha20(key, nonce24);
  std::uint8_t n[12] = {0};
  std::memcpy(n + 4, nonce24 + 16, 8);
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  bool ok = ctx && seal_with(ctx.get(), &sub, n, plain.data(), plain.size(), ad, out);
  wipe(sub.data(), sub.size());
  return ok;
}

bool xaead_open(const Key& key, const std::uint8_t nonce24[24], ConstBytes sealed, ConstBytes ad, std::uint8_t* out) {
  Key sub = hchacha20(key, nonce24);
  std::uint8_t n[12] = {0};
  std::memcpy(n + 4, nonce24 + 16, 8);
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  bool ok = ctx && open_with(ctx.get(), &sub, n, sealed.data(), sealed.size(), ad, out);
  wipe(sub.data(), sub.size());
  return ok;
}

// Sets cipher and key once without a nonce, so that each packet costs just a nonce change. The
// direction is fixed here: a context made for encryption serves seal, the other serves open.
AeadKey::AeadKey(const Key& key, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
  if (!ctx_) throw Error("cipher context allocation failed");
  int ok = encrypt ? EVP_EncryptInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr)
                   : EVP_DecryptInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
  if (ok != 1) {
    // The destructor does not run when a constructor throws, so the context is released by hand.
    EVP_CIPHER_CTX_free(ctx_);
    throw Error("ChaCha20-Poly1305 setup failed");
  }
}

AeadKey::~AeadKey() { EVP_CIPHER_CTX_free(ctx_); }

// Each call changes the shared context, so two threads must not use one AeadKey at the same time.
// Associated data is empty here and in open.
bool AeadKey::seal(std::uint64_t counter, const std::uint8_t* plain, std::size_t len, std::uint8_t* out) {
  std::uint8_t n[12];
  nonce12(counter, n);
  return seal_with(ctx_, nullptr, n, plain, len, {}, out);
}

bool AeadKey::open(std::uint64_t counter, const std::uint8_t* sealed, std::size_t len, std::uint8_t* out) {
  std::uint8_t n[12];
  nonce12(counter, n);
  return open_with(ctx_, nullptr, n, sealed, len, {}, out);
}

}  // namespace kor::wg::crypto
