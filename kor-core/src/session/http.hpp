// HTTPS clients of the program, on libcurl with OpenSSL.
//
// Three kinds of trust:
//  - api_client: trusts exactly the enrolled authority, checks the server for
//    the enrolled name (GatewayVerifier) and presents the device certificate,
//    signing the handshake through the DeviceKey, whose private key never
//    enters OpenSSL;
//  - pinned_client: trusts the authority that the server sends at the end of
//    its chain when its SHA-256 matches a pinned fingerprint (PinnedVerifier);
//  - any_certificate_client: accepts any server certificate (AnyCertificate);
//    the handshake signature is still checked, so the server must hold the key
//    of what it presents.
// Every client sends its connections for ServerTarget.name to ServerTarget.addr,
// reads no proxy settings, connects within 10 s and sends "Korvale/0.1.0".
// Every client reads answer bodies up to its own limit and fails a request
// whose answer is longer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "session/answer.hpp"
#include "session/netaddr.hpp"
#include "tpm/devicekey.hpp"

namespace kor::session {

inline constexpr const char* kUserAgent = "Korvale/0.1.0";
inline constexpr long kConnectTimeoutSecs = 10;
inline constexpr long kPinnedTimeoutSecs = 60;

// Answer body limits. The API clients of a connection: JSON answers (the
// sync answer is the largest), attachment chunks of 4 MiB + 16 bytes,
// avatars up to 15 MiB and the history backup blob.
inline constexpr std::size_t kMaxApiAnswerBytes = std::size_t{64} << 20;
// Enrollment and owner creation (the pinned client): small JSON answers.
inline constexpr std::size_t kMaxPinnedAnswerBytes = std::size_t{1} << 20;
// The first-setup hello (the any-certificate client): a small JSON answer
// with the authority's certificate.
inline constexpr std::size_t kMaxHelloAnswerBytes = std::size_t{256} << 10;

// The server name for URLs and certificate checks, with the socket address
// every connection for that name goes to.
struct ServerTarget {
  std::string name;
  net::SocketAddress addr;
};

// A checked TLS server name: a DNS name or an IP address literal.
struct ServerName {
  std::string text;
  bool is_ip = false;
};

// Error: "invalid server name {}".
ServerName server_name(const ServerTarget& t);
// "https://" + name + ":" + port of addr + "/v1".
std::string base_url(const ServerTarget& t);

// Kept for the call order of the client builders; OpenSSL initialises its
// default provider itself, once per process, so there is nothing to install.
void install_tls_provider();

class TlsConfig;  // verifier and client identity of one client (tls.hpp)

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // This request's total time limit in place of the client's.
  std::optional<long> timeout_secs;
  // This request's answer body limit, when lower than the client's.
  std::optional<std::size_t> max_answer_bytes;

  HttpRequest& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

// A blocking HTTP client. Copies share the same connections; any number of
// threads may send through one client at once.
class HttpClient {
 public:
  HttpClient() = default;
  // Sends the request and waits for the whole answer. A failure to connect,
  // a TLS failure or an exceeded time limit throws the client's error: the
  // request's URL, libcurl's message and, for a refused certificate or a
  // failed signature, the verifier's or the key's text among the causes. An
  // answer body longer than the client's limit fails with "sending the
  // request to {url}: the answer is larger than {limit} bytes", whether the
  // server announces its length or not; nothing beyond the limit is kept.
  HttpResponse send(const HttpRequest& request) const;

  explicit operator bool() const { return impl_ != nullptr; }

  struct Impl;
  explicit HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// A client with the settings above for the given TLS configuration. When
// `target` is given, its name is sent to its address (any port of the name
// goes to addr's address, the URL's port kept).
HttpClient http_client(std::shared_ptr<const TlsConfig> tls, const std::optional<ServerTarget>& target,
                       long timeout_secs, std::size_t max_answer_bytes);

// Errors: "invalid CA certificate" (cause: the PEM reader), the TLS library's
// error for a block without a usable certificate, "invalid device
// certificate" (cause: the PEM reader), "invalid server name {}".
HttpClient api_client(const std::string& ca_pem, const std::string& cert_pem, devicekey::DeviceKeyRef key,
                      const ServerTarget& target, long timeout_secs,
                      std::size_t max_answer_bytes = kMaxApiAnswerBytes);

// Pins the authority's SHA-256 (hexadecimal, either case); 60 s per request.
HttpClient pinned_client(const std::string& fingerprint, const ServerTarget& target,
                         std::size_t max_answer_bytes = kMaxPinnedAnswerBytes);

// Accepts any server certificate; no name override (the URL carries the
// address). Used only where the answer is authenticated otherwise.
HttpClient any_certificate_client(long timeout_secs, std::size_t max_answer_bytes = kMaxHelloAnswerBytes);

}  // namespace kor::session
