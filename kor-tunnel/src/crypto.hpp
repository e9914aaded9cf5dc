// Cryptographic primitives of the WireGuard protocol, on OpenSSL 3.
//
// BLAKE2s-256 as HASH, HMAC over BLAKE2s for the key derivation, keyed
// BLAKE2s with 16 bytes of output as MAC, X25519 for DH, ChaCha20-Poly1305
// as AEAD and XChaCha20-Poly1305 (through HChaCha20) for cookie replies.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

#include <openssl/evp.h>

namespace kor::wg::crypto {

using Key = std::array<std::uint8_t, 32>;
using Hash = std::array<std::uint8_t, 32>;
using Mac = std::array<std::uint8_t, 16>;
using ConstBytes = std::span<const std::uint8_t>;

constexpr std::size_t kTagLen = 16;

// BLAKE2s-256 over the concatenation of the parts.
Hash hash(std::initializer_list<ConstBytes> parts);
// HMAC (RFC 2104) with BLAKE2s-256, block size 64.
Hash hmac(ConstBytes key, std::initializer_list<ConstBytes> parts);
// Keyed BLAKE2s with a 16-byte output.
Mac mac(ConstBytes key, ConstBytes data);
// The protocol's KDF_n: n outputs from the chaining key and the input.
void kdf(const Hash& chaining_key, ConstBytes input, std::span<Hash> out);

// X25519.
Key random_private_key();
Key public_key(const Key& private_key);
// Fails (returns false) when the shared secret is all zeros or the operation fails.
bool dh(const Key& private_key, const Key& public_key, Key& shared);

// ChaCha20-Poly1305 with the nonce 0^32 || little-endian counter.
// seal writes plain.size() + 16 bytes; open writes sealed.size() - 16 bytes.
bool aead_seal(const Key& key, std::uint64_t counter, ConstBytes plain, ConstBytes ad, std::uint8_t* out);
bool aead_open(const Key& key, std::uint64_t counter, ConstBytes sealed, ConstBytes ad, std::uint8_t* out);

// HChaCha20 (draft-irtf-cfrg-xchacha): the 32-byte subkey for a 16-byte nonce.
Key hchacha20(const Key& key, const std::uint8_t nonce16[16]);
// XChaCha20-Poly1305 with a 24-byte nonce.
bool xaead_seal(const Key& key, const std::uint8_t nonce24[24], ConstBytes plain, ConstBytes ad, std::uint8_t* out);
bool xaead_open(const Key& key, const std::uint8_t nonce24[24], ConstBytes sealed, ConstBytes ad, std::uint8_t* out);

void random_bytes(std::uint8_t* out, std::size_t n);

// A ChaCha20-Poly1305 key kept set up in a cipher context, for transport data.
class AeadKey {
 public:
  AeadKey(const Key& key, bool encrypt);
  ~AeadKey();
  AeadKey(const AeadKey&) = delete;
  AeadKey& operator=(const AeadKey&) = delete;
  bool seal(std::uint64_t counter, const std::uint8_t* plain, std::size_t len, std::uint8_t* out);
  bool open(std::uint64_t counter, const std::uint8_t* sealed, std::size_t len, std::uint8_t* out);

 private:
  EVP_CIPHER_CTX* ctx_;
};

}  // namespace kor::wg::crypto
