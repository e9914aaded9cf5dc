// The history key of a user and the encryption around it: the key id, the
// copy of the key wrapped for a security key (the wrapping key comes from the
// key's hmac-secret output), the encrypted backup blob ("KVH1"), and the
// sealed key file "history.secret" of the profile folder.
//
// Everything is AES-256-GCM with a fresh random 12-byte nonce per sealing;
// the associated data binds a wrap to its user and credential and a backup
// to its user and key id, so that nothing is used before it is
// authenticated. Key material lives in zeroing buffers.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.hpp"
#include "util/json.hpp"
#include "util/secret.hpp"

namespace kor::history {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::uint8_t kWrapVersion = 1;
inline constexpr std::size_t kWrappedBytes = 1 + kNonceBytes + kKeyBytes + kTagBytes;  // 61
inline constexpr std::string_view kBackupMagic = "KVH1";

// The history key with its id (64 lower-case hexadecimal characters).
struct Stored {
  std::string id;
  SecretBytes key;
};

// The result of one history pass. `state` is "ok", "no_key" or "locked";
// `restored` counts the messages the pass took from the backup;
// `key_protects` tells whether the sign-in carries a security-key secret.
struct HistoryStatus {
  std::string state = "ok";
  std::uint64_t restored = 0;
  bool key_protects = false;

  // {"state", "restored", "key_protects"}, in this order.
  json::OrderedJson to_json() const;
  bool operator==(const HistoryStatus&) const = default;
};

// A new random key with its id. Error: "random".
Stored new_key();
// The record for 32 key bytes (the id is computed); other lengths are refused
// with "history key of {} bytes".
Stored key_id(SecretBytes key);

// The AES-256-GCM sealing of this module. seal: the nonce and the ciphertext
// followed by its tag; errors "random" and "encryption". open: the plaintext,
// or "the history could not be decrypted" (also for input shorter than a tag).
struct Sealed {
  std::array<std::uint8_t, kNonceBytes> nonce{};
  Bytes ciphertext;  // with the tag at its end
};
Sealed seal(const SecretBytes& key, std::string_view ad, const std::uint8_t* plaintext, std::size_t len);
SecretBytes open(const SecretBytes& key, std::string_view ad, const std::uint8_t* nonce, const std::uint8_t* ciphertext,
                 std::size_t len);

// HKDF-SHA-256 of the security key's 32-byte hmac-secret output, salted with
// the user id. Error: "hmac-secret of {} bytes".
SecretBytes wrapping_key(const SecretBytes& prf, std::string_view user_id);

// The key wrapped for a credential: URL-safe base64 (no padding) of
// version 1 | nonce | encrypted key | tag.
std::string wrap_key(const Stored& key, const SecretBytes& prf, std::string_view user_id,
                     std::string_view credential_id);
// The key bytes out of a wrap. Errors: "invalid base64url", "unknown wrapped
// history key" (too short or another version), "hmac-secret of {} bytes",
// "this security key does not open the history key", "history key of {}
// bytes". The caller compares the key's id with the one it expects.
Stored unwrap_key(std::string_view wrapped, const SecretBytes& prf, std::string_view user_id,
                  std::string_view credential_id);

// The backup blob: "KVH1" | nonce | encrypted backup text | tag.
Bytes seal_backup(const Stored& key, std::string_view user_id, std::string_view text);
// Errors: "unknown history backup" (shorter than 16 bytes, or another magic),
// "the history could not be decrypted".
SecretBytes open_backup(const Stored& key, std::string_view user_id, const Bytes& blob);

// ---- "history.secret" ----
// The JSON of the key file: {"id", "key"} in either order (other keys are
// ignored) or the array [id, key]; "key" is URL-safe base64 of 32 bytes and
// the id must be the key's. Throws kor::Error for anything else.
Stored parse_key_file(std::string_view text);
// The key of the profile folder's "history.secret"; nothing when the file is
// missing, cannot be opened, or does not hold a valid key.
std::optional<Stored> read_key_file(const std::filesystem::path& profile_dir);
// Writes "history.secret" sealed with the folder's secrets key.
void write_key_file(const Stored& key, const std::filesystem::path& profile_dir);

}  // namespace kor::history
