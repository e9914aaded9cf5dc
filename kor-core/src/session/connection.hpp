// The enrolled device's connection to its organisation's server: a running
// tunnel with a local listener for the server's HTTPS port, two HTTPS clients
// that trust only the enrolled authority and present the device certificate,
// the base URL of the API and the sign-in state of the current user.
//
// The tunnel itself lives in kor-tunnel, which builds on this library; the
// connection reaches it through TunnelLink, and whoever opens a connection
// passes a TunnelStarter (the program's kor_tunnel_link.hpp makes the one over
// kor-tunnel).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "enroll/devicestate.hpp"
#include "session/answer.hpp"
#include "session/http.hpp"
#include "session/netaddr.hpp"
#include "session/signin.hpp"
#include "authenticator/authenticator.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/secret.hpp"

namespace kor::session {

inline constexpr std::uint16_t kApiPort = 443;
inline constexpr std::uint16_t kRelayPort = 3478;
inline constexpr std::uint64_t kHandshakeWaitSecs = 10;
inline constexpr long kClientTimeoutSecs = 30;
inline constexpr long kWaitClientTimeoutSecs = 40;
inline constexpr long kUploadTimeoutSecs = 300;

// What the connection asks of a tunnel.
struct TunnelRequest {
  std::vector<std::string> endpoints;
  std::string server_key;
  SecretString private_key;
  SecretString preshared_key;
  std::vector<std::uint16_t> tcp_ports;
  std::vector<std::uint16_t> udp_ports;
  net::Ipv4Addr address;
  net::Ipv4Addr gateway;
};

// A running tunnel. Destroying it stops the tunnel thread and waits for it.
class TunnelLink {
 public:
  virtual ~TunnelLink() = default;
  // Waits up to `seconds` for the first completed handshake.
  virtual bool wait_connected(std::uint64_t seconds) = 0;
  // For each forwarded server TCP port: the port and its local listener.
  virtual std::vector<std::pair<std::uint16_t, net::SocketAddress>> tcp() const = 0;
  // For each relayed server UDP port: the port and a local relay socket.
  virtual std::vector<std::pair<std::uint16_t, net::SocketAddress>> udp() const = 0;
};

// Starts a tunnel; throws the tunnel's error.
using TunnelStarter = std::function<std::unique_ptr<TunnelLink>(const TunnelRequest&)>;

// The signed-in user.
struct SessionUser {
  std::string id;
  std::string username;
  std::string display_name;
  bool operator==(const SessionUser&) const = default;
  // All three strings are required; other keys are ignored.
  static SessionUser from_json(const json::Json& v);
};

// The key sign-in secret: the credential of the last security-key sign-in
// and its PRF output (wiped when released).
struct KeyPrf {
  std::string credential_id;
  SecretBytes output;
};

class Connection {
 public:
  // Loads "device.json" and the sealed WireGuard secrets of `profile_dir`,
  // starts the tunnel (TCP 443, UDP 3478), waits up to 10 s for its
  // handshake, loads the device key and builds the two clients. The tunnel
  // is stopped again when a later step fails. Throws kor::Error.
  static std::shared_ptr<Connection> open(const std::filesystem::path& profile_dir, const TunnelStarter& start);

  // Stops the tunnel first, then releases the clients and the session.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const enroll::DeviceState& device() const { return device_; }
  const TunnelLink& tunnel() const { return *tunnel_; }
  const HttpClient& client() const { return client_; }
  const HttpClient& wait_client() const { return wait_client_; }
  const std::string& base() const { return base_; }

  // ---- sign-in state; each behind its own lock, copied out or replaced ----
  std::optional<std::string> token() const;
  void set_token(std::optional<std::string> token);
  std::optional<SessionUser> user() const;
  void set_user(std::optional<SessionUser> user);
  // The user id this device is pinned to ("user_id" of its record, or the
  // one pinned since the record was read); none before the first sign-in.
  std::optional<std::string> pinned_user() const;
  void pin_user(const std::string& user_id);
  // A copy of the key sign-in secret (the copy wipes itself too).
  std::optional<KeyPrf> prf() const;
  void set_prf(std::optional<KeyPrf> prf);

  // ---- signing in (no session header on any of these) ----
  // POST without the session header, the answer read as JSON.
  json::Json post_public(std::string_view path, const json::Json& body) const;
  LoginStep login(const std::string& password) const;
  LoginStep login_quick() const;
  void login_totp(const std::string& token, const std::string& code);
  // The assertion with `options`; the session, then the key sign-in secret.
  void login_key(const std::string& token, const json::Json& options, Authenticator& authenticator);
  TotpSecret totp_setup_begin(const std::string& setup_token, const std::optional<std::string>& password,
                              bool needs_password) const;
  void totp_setup_finish(const std::string& setup_token, const std::string& code);
  // The first security key of an account; `platform` chooses the attachment.
  void setup_key(const std::string& setup_token, const std::optional<std::string>& password, bool needs_password,
                 const std::string& key_name, std::optional<bool> platform, Authenticator& authenticator);
  // Stores the token and user of a session answer and empties the key
  // sign-in secret; "no session" without a token, "account_mismatch" when
  // the answer's user is not the one this device is pinned to. Nothing
  // changes on failure.
  SessionUser adopt_session(const json::Json& answer);

  // ---- the signed-in account ----
  // GET /session without the session header.
  json::Json get_session() const;
  Profile profile() const;
  // The administrator step-up: a TOTP code, or a security-key assertion
  // ("totp_required" when the server wants a code and none was given).
  void admin_access(const std::optional<std::string>& code, Authenticator& authenticator) const;
  // The fresh proof of presence for sensitive changes.
  void verify(const std::string& password, const std::optional<std::string>& code,
              Authenticator& authenticator) const;
  void change_password(const std::string& new_password) const;
  void register_key(const std::string& name, bool platform, Authenticator& authenticator) const;
  json::Json my_keys() const;
  void remove_key(const std::string& id) const;
  // The new avatar stamp, if the server gave one.
  std::optional<std::string> upload_avatar(std::string bytes) const;
  void remove_avatar() const;
  // The user's avatar; the bare error "not_found" when there is none.
  Bytes avatar(const std::string& user_id) const;
  // Signs out: tells the server, then clears token, user and key sign-in
  // secret in any case. Returns the error when the server did not confirm
  // the sign-out of a session this connection held (nothing when it did, or
  // when no session was held).
  std::optional<Error> logout();

  // ---- requests ----
  // A request for base + path (path begins with "/" and carries any query).
  HttpRequest request(std::string method, std::string_view path) const;
  // Adds "Authorization: KorSession <token>"; "not signed in" without a token.
  HttpRequest authorize(HttpRequest req) const;

  // The helpers below add the session header and send with `client`.
  json::Json get(std::string_view path) const;
  json::Json post(std::string_view path, const json::Json& body) const;
  // Raw upload ("application/octet-stream"), 300 s for this request.
  json::Json put_bytes(std::string_view path, std::string bytes) const;
  void post_ok(std::string_view path, const json::Json& body) const;
  void put_ok(std::string_view path, const json::Json& body) const;
  void delete_(std::string_view path) const;
  // nullopt for 404, the body for 2xx, the ApiError otherwise.
  std::optional<Bytes> get_bytes(std::string_view path) const;

  Connection(enroll::DeviceState device, std::unique_ptr<TunnelLink> tunnel, HttpClient client,
             HttpClient wait_client, std::string base);

 private:
  HttpResponse send_authorized(HttpRequest req) const;

  enroll::DeviceState device_;
  std::unique_ptr<TunnelLink> tunnel_;
  HttpClient client_;
  HttpClient wait_client_;
  std::string base_;
  mutable std::mutex token_mu_;
  std::optional<std::string> token_;
  mutable std::mutex user_mu_;
  std::optional<SessionUser> user_;
  std::optional<std::string> pinned_user_;  // under user_mu_
  mutable std::mutex prf_mu_;
  std::optional<KeyPrf> prf_;
};

}  // namespace kor::session
