// Sealed secret files ("KVS1").
//
// Layout: "KVS1" | ephemeral P-256 public point (65) | nonce (12) |
// AES-256-GCM ciphertext (n) | tag (16); 97 + n bytes, the magic as the
// additional data. The AES key is HKDF-SHA-256 over the ECDH secret between
// the ephemeral key and the secrets key of the file's folder, whose blob lives
// unsealed in "secrets.se" beside the file (mode 0600).
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "tpm/devicekey.hpp"
#include "util/bytes.hpp"
#include "util/secret.hpp"

namespace kor::devicekey {

constexpr size_t kSealedOverhead = 97;

// The secrets key of `path`'s folder, created with "secrets.se" when that
// file does not exist. Two threads creating it at once end with one key.
std::shared_ptr<SecureEnclaveKey> secrets_key(const std::filesystem::path& path);

// Seals `plaintext` to a 65-byte recipient point; the complete file bytes.
// Errors: "random", "ephemeral key", "invalid recipient key", "encryption failed".
Bytes seal(const Bytes& recipient_public, const std::uint8_t* plaintext, size_t len);

// Seals many files to one recipient: the ephemeral key agreement is made
// once and every file gets a fresh random nonce under the key it gave (a
// new agreement after kMaxUses files keeps random nonces far from
// colliding). The file layout is the one of seal(). Safe to share between
// threads.
class Sealer {
 public:
  // Errors: those of seal().
  explicit Sealer(Bytes recipient_public);
  Sealer(const Sealer&) = delete;
  Sealer& operator=(const Sealer&) = delete;

  Bytes seal(const std::uint8_t* plaintext, size_t len);

  static constexpr std::uint32_t kMaxUses = 1u << 20;

 private:
  void agree();

  const Bytes recipient_;
  std::mutex mu_;
  Bytes eph_pub_;
  SecretBytes key_;
  std::uint32_t uses_ = 0;
};

// HKDF-SHA-256 (fixed salt) of the shared secret with `info`, 32 bytes.
SecretBytes sealing_key(const std::uint8_t* shared, size_t shared_len, const std::uint8_t* info, size_t info_len);

// Why an open fails its authentication (a wrong key, a changed byte, a
// truncated file). On a Mac the secrets key is bound to its Secure Enclave;
// elsewhere it is a software key in "secrets.se", and a copy of the folder
// opens anywhere, so the text names the folder's key, not the machine.
extern const char kUndecryptable[];

// Opens sealed bytes with an agreement key. Errors: "not a sealed file",
// the key's agreement errors, kUndecryptable.
SecretBytes open_with(const SecureEnclaveKey& key, const Bytes& sealed);

// Opens many sealed blobs with one agreement key, agreeing once for each
// run of blobs that share an ephemeral point (those of one Sealer do).
// Errors: those of open_with. Not for sharing between threads.
class Opener {
 public:
  explicit Opener(const SecureEnclaveKey& key) : key_(key) {}
  SecretBytes open(const Bytes& sealed);

 private:
  const SecureEnclaveKey& key_;
  Bytes eph_pub_;  // the point the AES key below was agreed for; empty before
  SecretBytes aes_;
};

// Bytes at the end of a sealed blob that name that one sealing: the tag of
// its authentication, which a fresh nonce makes different at every seal.
constexpr size_t kSealedTagSize = 16;

// Seals and replaces the file atomically (mode 0600) with fsx::replace_file:
// every write goes through its own temporary sibling, so concurrent writers
// never tear the file (the last rename wins whole), and the temporaries of
// killed writers are removed on the next write.
void write_sealed(const std::filesystem::path& path, const std::uint8_t* plaintext, size_t len);
inline void write_sealed(const std::filesystem::path& path, const Bytes& plaintext) {
  write_sealed(path, plaintext.data(), plaintext.size());
}
template <class A>
void write_sealed(const std::filesystem::path& path, const std::vector<std::uint8_t, A>& plaintext) {
  write_sealed(path, plaintext.data(), plaintext.size());
}
// The same with a sealer the caller made once (from secrets_key) and keeps
// for many writes.
void write_sealed(Sealer& sealer, const std::filesystem::path& path, const std::uint8_t* plaintext, size_t len);

// Reads and opens a sealed file. Errors: "reading <path>: ..." or
// "decrypting <path>: <cause>".
SecretBytes open_sealed(const std::filesystem::path& path);

}  // namespace kor::devicekey
