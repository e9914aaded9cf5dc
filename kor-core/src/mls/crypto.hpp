// The primitives of cipher suite 0x0001 (X25519, AES-128-GCM, SHA-256,
// Ed25519) and the labelled derivations built on them.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "util/bytes.hpp"
#include "util/secret.hpp"

struct evp_pkey_st;

namespace kor::mls {

constexpr std::uint16_t kCipherSuite = 0x0001;
constexpr std::uint16_t kSignatureEd25519 = 0x0807;
constexpr size_t kNh = 32;  // hash length
constexpr size_t kNk = 16;  // AEAD key length
constexpr size_t kNn = 12;  // AEAD nonce length

Bytes hash(const std::uint8_t* p, size_t n);
inline Bytes hash(const Bytes& b) { return hash(b.data(), b.size()); }
Bytes mac(const SecretBytes& key, const Bytes& data);  // HMAC-SHA-256
SecretBytes hkdf_extract(const std::uint8_t* salt, size_t salt_len, const std::uint8_t* ikm, size_t ikm_len);
inline SecretBytes hkdf_extract(const SecretBytes& salt, const SecretBytes& ikm) {
  return hkdf_extract(salt.data(), salt.size(), ikm.data(), ikm.size());
}
SecretBytes hkdf_expand(const SecretBytes& prk, const Bytes& info, size_t len);

// AES-128-GCM; open throws "decryption failed" on a bad tag.
Bytes aead_seal(const SecretBytes& key, const SecretBytes& nonce, const Bytes& aad, const std::uint8_t* pt, size_t n);
SecretBytes aead_open(const SecretBytes& key, const SecretBytes& nonce, const Bytes& aad, const Bytes& ct);

SecretBytes random_secret(size_t n);

// Ed25519 over raw 32-byte keys.
Bytes ed25519_public(const SecretBytes& priv);
Bytes ed25519_sign(const SecretBytes& priv, const Bytes& msg);
bool ed25519_verify(const Bytes& pub, const Bytes& msg, const Bytes& sig);

// An Ed25519 private key made ready for signing once, for a key that signs
// many messages. OpenSSL's copy of the key is cleared when the object goes.
class Ed25519Signer {
 public:
  // Errors: "invalid private key length", "invalid private key: ...".
  explicit Ed25519Signer(const SecretBytes& priv);
  ~Ed25519Signer();
  Ed25519Signer(const Ed25519Signer&) = delete;
  Ed25519Signer& operator=(const Ed25519Signer&) = delete;

  Bytes sign(const Bytes& msg) const;

 private:
  evp_pkey_st* key_ = nullptr;
};

// X25519 over raw 32-byte keys.
Bytes x25519_public(const SecretBytes& priv);
SecretBytes x25519(const SecretBytes& priv, const Bytes& peer_pub);

// MLS labelled operations ("MLS 1.0 " + label).
SecretBytes expand_with_label(const SecretBytes& secret, std::string_view label, const Bytes& context, size_t len);
SecretBytes derive_secret(const SecretBytes& secret, std::string_view label);
SecretBytes derive_tree_secret(const SecretBytes& secret, std::string_view label, std::uint32_t generation,
                               size_t len);
Bytes sign_with_label(const SecretBytes& priv, std::string_view label, const Bytes& content);
Bytes sign_with_label(const Ed25519Signer& key, std::string_view label, const Bytes& content);
bool verify_with_label(const Bytes& pub, std::string_view label, const Bytes& content, const Bytes& sig);
Bytes ref_hash(std::string_view label, const Bytes& value);

}  // namespace kor::mls
