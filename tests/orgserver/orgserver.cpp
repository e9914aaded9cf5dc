/*
 * Runs an in-process HTTPS server whose own certificate authority vouches for both the server and
 * its client devices. The constructor settles the authority and identity before building the TLS
 * context from them, then installs the guard and the routes; start() binds and serves on a thread,
 * and stop() wakes waiting handlers before joining it. A request is logged first, then under
 * "/v1/" it is matched by its certificate's common name to a recorded device before a route sees
 * it. Handlers and test code share one state behind a single non-recursive mutex.
 */
#include "orgserver.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>

#include "credentials.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

namespace kor::orgserver {

namespace {

// Returns the first common name of the subject as UTF-8, or nullopt when there is none or it
// cannot be converted. The certificate is only borrowed.
std::optional<std::string> common_name(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return std::nullopt;
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  unsigned char* utf8 = nullptr;
  // OpenSSL allocates the buffer, so the text is copied by its length and the buffer then freed.
  int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

Json default_policies() {
  return Json{{"screen_capture_protection", true}, {"idle_lock_minutes", 0},
              {"message_retention_days", 0},       {"allow_ephemeral", true},
              {"watermark", false},                {"allow_external_clipboard", true},
              {"max_upload_mb", 512},              {"allow_downloads", true}};
}

}  // namespace

OrgServer::OrgServer(Options options) : options_(std::move(options)) {
  if (options_.ca) {
    ca_ = std::move(*options_.ca);
    options_.ca.reset();
  } else {
    ca_ = testpki::Authority::make_root("Korvale Test Organisation CA");
  }
  // A supplied identity replaces only what the server presents; device certificates are still
  // checked against ca_.
  if (options_.identity) {
    identity_ = std::move(*options_.identity);
    options_.identity.reset();
  } else {
    identity_.key = testpki::make_p256();
    testpki::CertSpec spec;
    spec.common_name = options_.name;
    spec.dns_names = {options_.name};
    spec.usage = testpki::Usage::ServerAuth;
    identity_.chain.push_back(ca_.issue(spec, identity_.key.get()));
    // The chain is leaf first: setup_tls takes the front as the server's certificate and sends the
    // rest as its chain.
    identity_.chain.push_back(testpki::copy(ca_.cert.get()));
  }
  state_.policies = default_policies();
  // 24 random bytes encode to 32 base64 characters, with no padding needed.
  state_.messaging.turn_secret = base64::encode_url(random_bytes(24));

  // The callback runs inside this constructor, so ca_ and identity_ must be complete by now. A
  // false return from it shows up as is_valid() being false.
  server_ = std::make_unique<httplib::SSLServer>([this](SSL_CTX& ctx) { return setup_tls(ctx); });
  if (!server_->is_valid()) throw Error("the test server's TLS setup failed: " + ossl::last_error());
  server_->set_tcp_nodelay(true);  // answers go out whole, not held for the client's ACK
  server_->set_keep_alive_timeout(2);
  server_->set_read_timeout(10);
  server_->set_write_timeout(10);
  server_->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    refuse(res, 500, "internal", std::nullopt, what);
  });
  add_api_guard();
  add_all_routes(*this);
}

OrgServer::~OrgServer() { stop(); }

bool OrgServer::setup_tls(SSL_CTX& ctx) {
  SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
  if (options_.tls12_only) SSL_CTX_set_max_proto_version(&ctx, TLS1_2_VERSION);
  // Set before the certificate and key are loaded, because OpenSSL checks them against the level
  // in force and would reject a weak key.
  if (options_.security_level >= 0) SSL_CTX_set_security_level(&ctx, options_.security_level);
  if (SSL_CTX_use_certificate(&ctx, identity_.chain.front().get()) != 1) return false;
  // add1 takes a reference of its own, so identity_ keeps owning its certificates.
  for (size_t i = 1; i < identity_.chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(&ctx, identity_.chain[i].get()) != 1) return false;
  }
  if (SSL_CTX_use_PrivateKey(&ctx, identity_.key.get()) != 1) return false;
  // Ask for a device certificate and check it against the authority; a
  // client without one still gets through TLS and is refused by the API.
  X509_STORE* store = SSL_CTX_get_cert_store(&ctx);
  if (X509_STORE_add_cert(store, ca_.cert.get()) != 1) return false;
  SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, nullptr);
  // Resumed sessions keep the device certificate they were made with.
  static const unsigned char kSessionContext[] = "kor-orgserver";
  // With peer verification on, OpenSSL fails attempts to resume a session if no context id is set.
  // The length leaves out the terminating NUL.
  if (SSL_CTX_set_session_id_context(&ctx, kSessionContext, sizeof kSessionContext - 1) != 1) return false;
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(ca_.cert.get())));
  // The context takes ownership of the list, so it is not freed here.
  SSL_CTX_set_client_CA_list(&ctx, names);
  if (!options_.client_sigalgs.empty() &&
      SSL_CTX_set1_client_sigalgs_list(&ctx, options_.client_sigalgs.c_str()) != 1)
    return false;
  return true;
}

void OrgServer::add_api_guard() {
  // Runs before route matching. Unhandled lets the request go on to its route; Handled ends it
  // with the refusal already written.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    std::optional<std::string> device = device_of(req);
    {
      std::lock_guard lock(state_.mu);
      // Recorded ahead of the checks, so refused requests appear in seen() too. The block ends the
      // lock before the second one below, which would otherwise deadlock.
      SeenRequest seen{req.method, req.path, device, req.get_header_value("User-Agent"), std::nullopt};
      if (req.has_header("Authorization")) seen.authorization = req.get_header_value("Authorization");
      state_.seen.push_back(std::move(seen));
    }
    // A prefix test: "/v1/x" is guarded, while "/v10/x" and "/v1" go straight to routing.
    if (req.path.rfind("/v1/", 0) != 0) return httplib::Server::HandlerResponse::Unhandled;
    if (!device) {
      refuse(res, 401, "device_certificate_required", std::nullopt, "the API needs the device certificate");
      return httplib::Server::HandlerResponse::Handled;
    }
    std::lock_guard lock(state_.mu);
    // Only the presence of the id counts; the device's status is not looked at here.
    if (!state_.devices.contains(*device)) {
      refuse(res, 403, "unknown_device");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server_->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // Fills in only empty 404 answers, so a handler's own 404 body keeps its error code.
    if (res.status == 404 && res.body.empty()) refuse(res, 404, "not_found");
  });
}

// Does nothing while a thread is already held. Binding happens on the caller's thread, so a
// failure throws here and port_ is known before serving begins. The wait for the accept loop is
// bounded: 6000 rounds of 10 ms, about 60 s.
void OrgServer::start() {
  if (thread_.joinable()) return;
  int port = options_.port;
  if (port == 0) {
    port = server_->bind_to_any_port(options_.host);
    if (port < 0) throw Error("the test server cannot bind to " + options_.host);
  } else if (!server_->bind_to_port(options_.host, port)) {
    throw Error("the test server cannot bind to " + options_.host + ":" + std::to_string(port));
  }
  port_ = static_cast<std::uint16_t>(port);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() before the accept loop runs would be lost: wait for it.
  for (int i = 0; i < 6000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void OrgServer::stop() {
  if (!thread_.joinable()) return;
  {
    // Long polls answer at once instead of holding the shutdown.
    std::lock_guard lock(state_.mu);
    // Set under the mutex the waiters use, so none can check the flag and then miss the wake-up.
    // The lock is dropped before join(), since handlers still finishing may need it.
    state_.messaging.closing = true;
    state_.messaging.changed.notify_all();
  }
  server_->stop();
  thread_.join();
}

// Only the public point is needed, so the private key stays with the caller. The device is
// recorded after issuing, so an exception there leaves no entry behind.
std::string OrgServer::issue_device_certificate(const Bytes& public_point, const std::string& device_id,
                                                const std::string& status) {
  testpki::CertSpec spec;
  spec.common_name = device_id;
  spec.usage = testpki::Usage::ClientAuth;
  ossl::X509Ptr cert = testpki::issue_for_point(spec, public_point, ca_.cert.get(), ca_.key.get());
  add_device(device_id, status);
  return testpki::cert_pem(cert.get());
}

void OrgServer::add_device(const std::string& device_id, const std::string& status) {
  std::lock_guard lock(state_.mu);
  // A known id is updated in place: its status changes, while its user and names stay. The caller
  // must not hold the state's mutex.
  Device& d = state_.devices[device_id];
  d.id = device_id;
  d.status = status;
}

std::vector<SeenRequest> OrgServer::seen() {
  std::lock_guard lock(state_.mu);
  return state_.seen;
}

void OrgServer::reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void OrgServer::refuse(httplib::Response& res, int status, const std::string& code, std::optional<std::string> field,
                       std::optional<std::string> reason) {
  // All three keys are present in every refusal, with null for what is absent: "unknown_device"
  // alone gives {"error":"unknown_device","field":null,"reason":null}.
  Json body{{"error", code}, {"field", field ? Json(*field) : Json(nullptr)},
            {"reason", reason ? Json(*reason) : Json(nullptr)}};
  reply(res, status, body);
}

std::optional<std::string> OrgServer::device_of(const httplib::Request& req) {
  if (req.ssl == nullptr) return std::nullopt;
  // The handshake already checked the certificate against the authority.
  X509* cert = SSL_get0_peer_certificate(req.ssl);
  // Both tests are needed, because OpenSSL also reports X509_V_OK when the client sent no
  // certificate.
  if (cert == nullptr || SSL_get_verify_result(req.ssl) != X509_V_OK) return std::nullopt;
  return common_name(cert);
}

}  // namespace kor::orgserver
