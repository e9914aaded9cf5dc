// The values of signing in: the sign-in state the server reports, the step
// it asks for after a password or quick sign-in, a new TOTP secret, and the
// PRF output a security key returned with its credential.
//
// The flows themselves are operations of Connection (connection.hpp); they
// are written in signin.cpp and account.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "util/json.hpp"
#include "util/secret.hpp"

namespace kor::session {

class Connection;

// The answer of GET /auth/state, handed to the front end unchanged.
struct AuthState {
  std::string username;
  std::string display_name;
  bool has_password = false;
  std::uint32_t key_count = 0;
  bool registration_open = false;
  std::string rp_id;
  std::string allowed_authenticators;
  std::uint32_t password_min = 0;
  std::uint32_t min_keys = 0;
  bool has_totp = false;
  bool password_must_change = false;
  std::optional<bool> platform_allowed;
  bool passwordless = false;

  static AuthState from_json(const json::Json& v);
  // The 13 keys in declared order; platform_allowed null when absent.
  json::OrderedJson to_json() const;
};

// What the server asks for next.
struct LoginStep {
  struct Key {
    json::Json options;  // WebAuthn request options, "korPrf" added for a history salt
    std::string token;
    std::optional<std::string> setup_token;
  };
  struct Totp {
    std::string token;
  };
  struct Setup {
    std::string setup_token;
    std::string method = "key";
    bool needs_password = false;
  };
  std::variant<Key, Totp, Setup> value;
};

// A new authenticator-app secret.
struct TotpSecret {
  std::string secret;
  std::string uri;
  std::string issuer;
  std::string account;

  static TotpSecret from_json(const json::Json& v);
  json::OrderedJson to_json() const;
};

// The PRF output taken out of a credential (wiped over its whole capacity).
struct PrfResult {
  std::optional<SecretBytes> prf;
};

// Reads a login answer; "unexpected answer from the server" for an unknown
// status, or for a key step with a history salt whose options are neither
// absent, null nor an object.
LoginStep parse_login_step(json::Json answer);

// A copy of creation options that asks the key to enable its PRF.
json::Json request_prf(const json::Json& options);

// Removes "korPrf" and "korPrfEnabled" from the top of a credential; a
// "korPrf" that is URL-safe base64 becomes the result.
PrfResult read_prf(json::Json& credential);

// The signed-in user's profile, read from "user" of GET /session.
struct Profile {
  std::string user_id;
  std::string display_name;
  std::optional<std::string> avatar_at;
  bool can_admin = false;

  static Profile from_session(const json::Json& session);
};

// GET /auth/state without the session header.
AuthState auth_state(const Connection& conn);

// The account operations' local id checks ("invalid key id", "invalid user id").
void check_key_id(const std::string& id);
void check_user_id(const std::string& id);

}  // namespace kor::session
