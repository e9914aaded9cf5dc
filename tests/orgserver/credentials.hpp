// The credential checks of the test organisation server: salted PBKDF2
// password hashes, TOTP codes (RFC 6238: SHA-1, 30 s steps, 6 digits), and
// WebAuthn registrations and assertions verified in full (client data, rp id
// hash, flags, sign count, ES256 signature over authenticator data and the
// client-data hash; packed and none attestation).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "orgserver.hpp"
#include "util/bytes.hpp"

namespace kor::orgserver {

// A refusal of a request: HTTP status and error code.
struct Refusal {
  int status;
  std::string code;
  std::optional<std::string> field;
};

Bytes random_bytes(std::size_t n);
// A fresh opaque token (URL-safe base64 of 24 random bytes).
std::string new_token();

PasswordHash hash_password(const std::string& password, std::uint32_t iterations);
bool password_matches(const PasswordHash& stored, const std::string& password);

// TOTP.
std::string base32_encode(const Bytes& data);
std::optional<Bytes> base32_decode(const std::string& text);
std::string totp_code(const Bytes& secret, std::int64_t step);
inline std::int64_t totp_step(std::int64_t now_ms) { return now_ms / 30000; }
// The step of a code that matches within one step of `now_ms` and lies after
// `last_step`; nothing otherwise.
std::optional<std::int64_t> totp_check(const Bytes& secret, const std::string& code, std::int64_t now_ms,
                                       std::int64_t last_step);

// WebAuthn.
struct Registration {
  Bytes credential_id;
  Bytes public_point;
  std::uint32_t sign_count = 0;
  Bytes aaguid;
  bool attested = false;  // a packed attestation statement was verified
  bool prf = false;
};
// Throws Refusal "key_verification_failed" for anything that does not verify.
Registration verify_registration(const Json& credential, const std::string& challenge, const std::string& rp_id);
// Finds the credential among `user.keys`, verifies the assertion and raises
// the key's sign count; "key_verification_failed", or "key_clone_detected"
// when the count does not rise. Returns the key used.
SecurityKey& verify_assertion(const Json& credential, const std::string& challenge, const std::string& rp_id,
                              User& user);

// WebAuthn options.
Json request_options(const std::string& challenge, const std::string& rp_id, const User& user);
Json creation_options(const std::string& challenge, const std::string& rp_id, const User& user,
                      const std::string& attachment);

}  // namespace kor::orgserver
