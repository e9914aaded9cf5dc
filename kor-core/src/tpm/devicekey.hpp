// Device signing keys and the secrets key.
//
// DeviceKey is the device's P-256 signing key as a table of operations, held
// by its users as a shared handle: SecureEnclaveKey reaches the key through
// the Secure Enclave bridge (the key lives in its blob), SoftwareKey holds a
// PKCS#8 key in memory. The same SecureEnclaveKey with the Agreement kind is
// the secrets key that seals the secret files (see sealed.hpp).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/bytes.hpp"
#include "util/secret.hpp"

struct evp_pkey_st;

namespace kor::devicekey {

enum class SeKeyKind : std::uint8_t { Signing = 0, Agreement = 1 };
std::string debug(SeKeyKind k);  // "Signing" / "Agreement"

// What keeps the keys of SecureEnclaveKey, as its errors name it (<keeper>
// below): "the Secure Enclave" on a Mac; elsewhere "the software key store",
// the stand-in that keeps them in files.
extern const char kKeyKeeper[];

class DeviceKey {
 public:
  virtual ~DeviceKey() = default;
  virtual std::string debug() const = 0;
  // The 65-byte uncompressed point (0x04, X, Y).
  virtual const Bytes& public_key() const = 0;
  // DER ECDSA P-256 signature over SHA-256(message). Throws kor::Error.
  virtual Bytes sign(const std::uint8_t* msg, size_t len) const = 0;
  Bytes sign(const Bytes& msg) const { return sign(msg.data(), msg.size()); }
  // DER ECDSA P-256 signature over an already computed SHA-256 digest (32
  // bytes), for TLS, which hands over the digest. Throws kor::Error.
  virtual Bytes sign_digest(const std::uint8_t digest[32]) const = 0;
};

using DeviceKeyRef = std::shared_ptr<const DeviceKey>;

class SecureEnclaveKey final : public DeviceKey {
 public:
  // Errors: "secure_enclave_unavailable", "creating a key in <keeper>: <text>".
  static std::shared_ptr<SecureEnclaveKey> create(SeKeyKind kind);
  // Errors: "secure_enclave_unavailable", "loading a key of <keeper>: <text>".
  static std::shared_ptr<SecureEnclaveKey> load(SeKeyKind kind, Bytes blob);

  std::string debug() const override;  // "SecureEnclaveKey(SeKey(<kind>))"
  const Bytes& public_key() const override { return public_key_; }
  // Errors: "not a signing key", "signing with <keeper>: <text>".
  Bytes sign(const std::uint8_t* msg, size_t len) const override;
  using DeviceKey::sign;
  Bytes sign_digest(const std::uint8_t digest[32]) const override;
  // Errors: "not a key-agreement key", "invalid public key",
  // "key agreement in <keeper>: <text>".
  SecretBytes agree(const Bytes& peer_public) const;

  const Bytes& blob() const { return blob_; }
  SeKeyKind kind() const { return kind_; }

  SecureEnclaveKey(Bytes blob, Bytes public_key, SeKeyKind kind)
      : blob_(std::move(blob)), public_key_(std::move(public_key)), kind_(kind) {}
  // The blob is the key as the enclave hands it out; wiped when the key goes.
  ~SecureEnclaveKey() override { wipe(blob_); }
  SecureEnclaveKey(const SecureEnclaveKey&) = delete;
  SecureEnclaveKey& operator=(const SecureEnclaveKey&) = delete;

 private:
  Bytes blob_;
  Bytes public_key_;
  SeKeyKind kind_;
};

class SoftwareKey final : public DeviceKey {
 public:
  // Parses PKCS#8 DER of a P-256 key; the parser's refusal is the error.
  static std::shared_ptr<SoftwareKey> from_pkcs8(const std::uint8_t* der, size_t len);
  ~SoftwareKey() override;
  SoftwareKey(const SoftwareKey&) = delete;
  SoftwareKey& operator=(const SoftwareKey&) = delete;

  std::string debug() const override { return "SoftwareKey"; }
  const Bytes& public_key() const override { return public_key_; }
  // Error: "signing failed".
  Bytes sign(const std::uint8_t* msg, size_t len) const override;
  using DeviceKey::sign;
  Bytes sign_digest(const std::uint8_t digest[32]) const override;

 private:
  SoftwareKey() = default;
  SecretBytes der_;
  evp_pkey_st* key_ = nullptr;
  Bytes public_key_;
};

// DER bytes of the first PEM block with `label` ("CERTIFICATE", "PRIVATE KEY").
// Errors: "PEM is not text" (cause: the UTF-8 error), "no <label> in PEM",
// "unterminated <label> in PEM", or the base64 decoder's message.
Bytes pem_decode(std::string_view text, std::string_view label);

// Verifies a DER ECDSA P-256 SHA-256 signature with a 65-byte public point.
bool verify_p256(const Bytes& public_point, const std::uint8_t* msg, size_t len, const Bytes& der_signature);

// The Secure Enclave self-test: prints its report, gives 0 or 1.
int se_selftest();

}  // namespace kor::devicekey

namespace kor::tpm {
// 16 lower-case hexadecimal characters from 8 random bytes.
std::string random_id();
// Fills a buffer from the system random source; a failing source stops the
// process with "random" and the system error.
void random_bytes(std::uint8_t* out, size_t len);
}  // namespace kor::tpm
