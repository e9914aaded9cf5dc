// The organisation server of the tests: one HTTPS server with in-memory
// state, its own certificate authority (made at start-up, or loaded), which
// issues the server's certificate and the devices' certificates.
//
// The API under "/v1/" requires a device certificate issued by that
// authority for a device the server knows; refusals carry the error body
// {"error", "field", "reason"}. Endpoints live in route files, each adding
// its handlers through an add_*_routes(OrgServer&) function called from
// add_all_routes (routes.cpp); handlers use the helpers below and keep their
// data in State.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "pki.hpp"

namespace kor::orgserver {

using Json = nlohmann::json;

struct Device {
  std::string id;
  std::string status = "active";  // "pending", "active", "disabled", …
  // The user signed in on this device, if any (an id into State::users).
  std::optional<std::string> user_id;
};

struct User {
  std::string id;
  std::string username;
  std::string display_name;
  bool can_admin = false;
};

// A request as the server saw it, for the tests to look at.
struct SeenRequest {
  std::string method;
  std::string path;
  std::optional<std::string> device_id;  // from the client certificate
  std::string user_agent;
  std::optional<std::string> authorization;
};

// Everything the server keeps. Lock `mu` while touching any member.
struct State {
  std::mutex mu;
  std::map<std::string, Device> devices;
  std::map<std::string, User> users;
  Json policies;
  std::string client_updates = "user";
  // Releases offered per platform: the answer {"release", "signature"} and
  // the archives by file name (update_routes.cpp).
  std::map<std::string, Json> update_answers;
  std::map<std::string, std::map<std::string, std::string>> update_files;
  std::vector<SeenRequest> seen;
};

// The certificate chain and key the server presents, leaf first.
struct Identity {
  std::vector<ossl::X509Ptr> chain;
  ossl::Pkey key;
};

struct Options {
  // The server's DNS name: in its certificate and in the clients' URLs.
  std::string name = "korvale.test";
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  // The authority; made at start-up when absent.
  std::optional<testpki::Authority> ca;
  // Presented instead of the certificate the authority issues for `name`.
  std::optional<Identity> identity;
  // Signature schemes offered in the certificate request (OpenSSL list form,
  // e.g. "ECDSA+SHA384"); OpenSSL's defaults when empty.
  std::string client_sigalgs;
  // Speak TLS 1.2 only.
  bool tls12_only = false;
  // OpenSSL security level of the server's own context (so that it can
  // present weak keys); OpenSSL's default when negative.
  int security_level = -1;
};

class OrgServer {
 public:
  explicit OrgServer(Options options = {});
  ~OrgServer();
  OrgServer(const OrgServer&) = delete;
  OrgServer& operator=(const OrgServer&) = delete;

  // Binds and serves on a thread of its own; returns once it accepts
  // connections. Throws kor::Error when it cannot bind.
  void start();
  void stop();
  std::uint16_t port() const { return port_; }
  const std::string& name() const { return options_.name; }

  const testpki::Authority& ca() const { return ca_; }
  std::string ca_pem() const { return testpki::cert_pem(ca_.cert.get()); }
  std::string ca_fingerprint() const { return testpki::fingerprint(ca_.cert.get()); }

  // Issues a device certificate (common name = the device id) for a 65-byte
  // P-256 public point and records the device with `status`.
  std::string issue_device_certificate(const Bytes& public_point, const std::string& device_id,
                                       const std::string& status = "active");
  void add_device(const std::string& device_id, const std::string& status = "active");

  State& state() { return state_; }
  std::vector<SeenRequest> seen();
  httplib::Server& http() { return *server_; }

  // ---- helpers for route handlers ----
  static void reply(httplib::Response& res, int status, const Json& body);
  static void refuse(httplib::Response& res, int status, const std::string& code,
                     std::optional<std::string> field = std::nullopt, std::optional<std::string> reason = std::nullopt);
  // The device id of the request's client certificate, if any.
  static std::optional<std::string> device_of(const httplib::Request& req);

 private:
  bool setup_tls(SSL_CTX& ctx);
  void add_api_guard();

  Options options_;
  testpki::Authority ca_;
  Identity identity_;
  State state_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

// Route files.
void add_all_routes(OrgServer& server);
void add_session_routes(OrgServer& server);
void add_admin_routes(OrgServer& server);
void add_update_routes(OrgServer& server);

}  // namespace kor::orgserver
