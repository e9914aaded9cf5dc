// First setup of a new server: the server proves that it knows the setup
// code and binds that proof to its certificate authority; then the owner
// account is created over TLS pinned to that authority.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/netaddr.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/secret.hpp"

namespace kor::firstsetup {

// The proof's fixed PBKDF2 salt (16 ASCII characters) and HMAC label (19);
// the server uses the same two texts.
inline constexpr std::string_view kProofSalt = "korvale-setup-v1";
inline constexpr std::string_view kProofLabel = "korvale-setup-proof";
inline constexpr std::uint16_t kDefaultPort = 8790;
inline constexpr std::uint64_t kMinIterations = 200000;
inline constexpr std::uint64_t kMaxIterations = 20000000;

// Reads "a.b.c.d:port" or "[v6]:port" (the port as plain decimal digits);
// nothing for any other text.
std::optional<net::SocketAddress> parse_socket_addr(std::string_view text);

struct SetupHello {
  std::string rp_id;
  std::string fingerprint;  // 64 lower-case hexadecimal digits
  std::string version;
  std::string server_name;
  std::vector<std::string> auth_levels;
  net::SocketAddress address;
  std::uint32_t password_min = 14;
  bool resuming = false;
};

// The result of a successful check together with the code as typed. The
// code's buffer is zeroed when released (SecretString).
struct PendingSetup {
  SetupHello hello;
  SecretString code;
};

inline SecretString secret_string(std::string_view s) { return SecretString(s.begin(), s.end()); }

struct Owner {
  std::string display_name;
  std::string username;
  std::string email;
  std::string password;
  std::string language;
  std::string auth_level;
};

// ASCII letters and digits of `code` in order, letters upper-cased.
SecretString normalize_code(std::string_view code);
// The text of a JSON string, nothing for any other kind of value.
std::optional<std::string> json_str(const json::Json& v);
// The string elements of a JSON array, in order; empty for a non-array.
std::vector<std::string> string_list(const json::Json& v);
// ApiError "console_unreachable", field "address", reason "<addr>: <message>".
Error console_unreachable(const net::SocketAddress& addr, const std::string& message);

// The text to resolve for an address as typed: trimmed, leading "https://"
// and trailing "/" removed, the default port added where none is named.
// Error: ApiError "invalid_address" (field "address").
std::string address_text(std::string_view typed);
// Resolves such a text to the first IPv4 address, or the first address when
// there is no IPv4 one. Error: ApiError "address_not_found" (field "address").
net::SocketAddress resolve(const std::string& text);

// HMAC-SHA-256 under PBKDF2-HMAC-SHA-256(normalised code, salt, iterations)
// over label | nonce | authority hash.
Bytes expected_proof(std::string_view normalized_code, std::uint32_t iterations, const Bytes& nonce,
                     const Bytes& ca_hash);

// Checks a hello answer against the nonce and the normalised code and makes
// the SetupHello (answer, nonce and certificate are not kept).
SetupHello verify_hello(const json::Json& answer, const Bytes& nonce, std::string_view normalized_code,
                        const net::SocketAddress& address);

// The owner request body.
json::Json owner_body(const PendingSetup& setup, const Owner& owner);

// Blocking: asks the server at `address` for its hello and verifies its proof.
SetupHello check(std::string_view address, std::string_view code);
// Blocking: creates the owner account; gives the owner's enrollment link.
std::string create_owner(const PendingSetup& setup, const Owner& owner);

}  // namespace kor::firstsetup
