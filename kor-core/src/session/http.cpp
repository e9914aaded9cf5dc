/*
 * Builds HTTPS clients with different rules for trusting a server and sends blocking requests
 * through libcurl. The public builders turn certificates, a fingerprint or nothing into a
 * verifier, wrap it in a TlsConfig and pass that to http_client, which fills the shared Impl. Each
 * send borrows a curl handle from the Impl's pool, sets every option afresh, lets callbacks
 * collect header fields and body into the response, and returns the handle on success or throw.
 * Threads share the pool under its mutex, while the settings beside it are written before the
 * client exists and only read afterwards.
 */
#include "session/http.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <curl/curl.h>

#include <cctype>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "session/tls.hpp"
#include "util/error.hpp"

namespace kor::session {

namespace {

// TLS 1.2 suites with forward secrecy only, so that every handshake carries
// a signature by the server's certificate key. TLS 1.3 suites are OpenSSL's.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";

// Limits the handles kept for reuse, not the requests in flight: a ninth concurrent send gets its
// own handle, which is freed on return if eight are already idle.
constexpr size_t kIdleHandles = 8;

void global_init() {
  static std::once_flag once;
  // If the initialisation throws, call_once leaves the flag unset, so the next client builder
  // tries again.
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw Error("initialising the HTTP client failed");
  });
}

bool is_dns_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Checks the form of a name without resolving it. One trailing dot is tolerated, then 1 to 253
// characters must split into labels of 1 to 63, with no hyphen at either end of a label. "a..b"
// fails on its empty label and "host.12" on its numeric last label.
bool is_dns_name(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return false;
  bool all_numeric_last = true;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    // Reset for each label, so after the loop the flag describes the last one alone: "10.example"
    // passes, "example.10" does not.
    all_numeric_last = true;
    for (char c : label) {
      if (!is_dns_label_char(c)) return false;
      if (c < '0' || c > '9') all_numeric_last = false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A name whose last label is all digits would read as an IPv4 address.
  return !all_numeric_last;
}

// Collects the answer body up to the client's limit; a longer body stops
// the transfer (libcurl then fails with a write error).
struct BodySink {
  std::string* body;
  std::size_t limit;
  bool too_large = false;
};

size_t write_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t len = size * n;
  // The body never grows past the limit, so this subtraction cannot wrap, whereas adding len to
  // the size could. With a limit of 10 and 8 bytes held, a chunk of 3 is refused because 3 > 2.
  if (len > sink->limit - sink->body->size()) {
    sink->too_large = true;
    // Reporting fewer bytes than were delivered is how a callback tells libcurl to abort. The flag
    // lets send() tell this abort from other write errors.
    return 0;
  }
  sink->body->append(data, len);
  return len;
}

// One header line of the answer. A new status line (after an interim 1xx
// answer) starts the list again, so only the final answer's fields remain.
size_t read_header(char* data, size_t size, size_t n, void* user) {
  auto& headers = *static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    headers.clear();
    return size * n;
  }
  auto colon = line.find(':');
  // The blank line that ends the header block lands here, as does a line without a field name;
  // both are skipped without failing the request.
  if (colon == std::string_view::npos || colon == 0) return size * n;
  std::string name(line.substr(0, colon));
  for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  headers.emplace_back(std::move(name), std::string(value));
  return size * n;
}

// libcurl calls this while setting up a connection's TLS context, before the handshake. A
// configuration that cannot be applied ends the transfer instead of letting it continue with
// libcurl's defaults.
CURLcode ssl_ctx_callback(CURL*, void* ssl_ctx, void* user) {
  auto* config = static_cast<const TlsConfig*>(user);
  return config->apply(static_cast<SSL_CTX*>(ssl_ctx)) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

struct Slist {
  curl_slist* list = nullptr;
  ~Slist() { curl_slist_free_all(list); }
  void add(const std::string& s) {
    // curl_slist_append copies the string and leaves the old list intact on failure, so the result
    // is checked before it replaces the head and the destructor can still free what was there.
    curl_slist* next = curl_slist_append(list, s.c_str());
    if (next == nullptr) throw Error("out of memory");
    list = next;
  }
};

}  // namespace

ServerName server_name(const ServerTarget& t) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, t.name.c_str(), buf) == 1 || inet_pton(AF_INET6, t.name.c_str(), buf) == 1)
    return ServerName{t.name, true};
  if (is_dns_name(t.name)) return ServerName{t.name, false};
  throw Error("invalid server name " + t.name);
}

std::string base_url(const ServerTarget& t) {
  return "https://" + t.name + ":" + std::to_string(t.addr.port) + "/v1";
}

void install_tls_provider() {}

// The state that copies of a client share. The mutex guards the idle list alone. Handles must not
// move between Impls: a kept-alive connection was verified under this Impl's TLS configuration and
// would be reused without a new check.
struct HttpClient::Impl {
  std::shared_ptr<const TlsConfig> tls;
  std::string connect_to;  // "name::ip:" or empty
  long timeout_secs = 30;
  std::size_t max_answer_bytes = kMaxApiAnswerBytes;
  std::mutex mu;
  std::vector<CURL*> idle;

  ~Impl() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }

  CURL* take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        // Takes the most recently returned handle, whose kept-alive connection is the likeliest to
        // be still open.
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    CURL* h = curl_easy_init();
    if (h == nullptr) throw Error("initialising the HTTP client failed");
    return h;
  }

  void give_back(CURL* h) {
    std::lock_guard lock(mu);
    if (idle.size() < kIdleHandles) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }
};

HttpResponse HttpClient::send(const HttpRequest& req) const {
  if (!impl_) throw Error("no HTTP client");
  // Keeps the pool and the TLS configuration alive for this request.
  std::shared_ptr<Impl> keep = impl_;
  Impl& c = *keep;
  CURL* h = c.take();
  // Returns the handle on every exit, including the throws below. It is declared after keep, so it
  // runs while the pool still exists.
  struct Return {
    Impl& c;
    CURL* h;
    ~Return() { c.give_back(h); }
  } give_back{c, h};

  // Clears the options of the previous request, which point at that call's dead stack objects, but
  // keeps the handle's live connections and TLS sessions for reuse.
  curl_easy_reset(h);
  char errbuf[CURL_ERROR_SIZE] = {};
  HttpResponse out;
  // libcurl does not copy these lists, so they must live until curl_easy_perform returns.
  Slist headers, connect_to;
  for (const auto& [name, value] : req.headers) headers.add(name + ": " + value);
  // No "Expect: 100-continue" round trip before bodies.
  headers.add("Expect:");
  if (!c.connect_to.empty()) connect_to.add(c.connect_to);

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Without this, libcurl may use signals for timeouts, which is unsafe in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // An empty proxy string overrides proxy environment variables; leaving the option unset would
  // let libcurl read them.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSecs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, req.timeout_secs.value_or(c.timeout_secs));
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  if (connect_to.list) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.list);
  // Certificates are checked by the client's own verifier (tls.hpp), not by
  // libcurl's store and host-name check.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_CIPHER_LIST, kTls12Ciphers);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, ssl_ctx_callback);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<TlsConfig*>(c.tls.get()));
  // A request can lower the client's limit but not raise it: with a client limit of 64 MiB, asking
  // for 1 MiB gives 1 MiB and asking for 128 MiB still gives 64 MiB.
  const std::size_t limit = std::min(c.max_answer_bytes, req.max_answer_bytes.value_or(c.max_answer_bytes));
  BodySink sink{&out.body, limit};
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // An announced length above the limit is refused before the body is read.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, read_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &out.headers);
  if (req.body) {
    // The size is set explicitly because the body may contain zero bytes, and POSTFIELDS keeps a
    // pointer, not a copy, into the caller's request. Setting it selects POST, so other methods
    // only replace the verb.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (req.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  TlsNote note;
  CURLcode rc = curl_easy_perform(h);
  // Tested before the general error so that the caller sees the size limit rather than libcurl's
  // write error. The two conditions cover a body that outgrew the limit while arriving and a
  // length announced as too large.
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    out.body.clear();
    out.body.shrink_to_fit();
    throw Error("sending the request to " + req.url,
                Error("the answer is larger than " + std::to_string(limit) + " bytes"));
  }
  if (rc != CURLE_OK) {
    std::string message = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    // The note's text, when there is one, becomes the innermost cause, below libcurl's own message
    // and the request's URL.
    Error cause = note.text().empty() ? Error(message) : Error(message, Error(note.text()));
    throw Error("sending the request to " + req.url, cause);
  }
  // An HTTP error status is no failure here: a 404 or 500 is returned with its body, and judging
  // it is left to the caller.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  out.status = static_cast<std::uint16_t>(status);
  return out;
}

HttpClient http_client(std::shared_ptr<const TlsConfig> tls, const std::optional<ServerTarget>& target,
                       long timeout_secs, std::size_t max_answer_bytes) {
  global_init();
  auto impl = std::make_shared<HttpClient::Impl>();
  impl->tls = std::move(tls);
  impl->timeout_secs = timeout_secs;
  impl->max_answer_bytes = max_answer_bytes;
  if (target) {
    std::string host = target->name.find(':') != std::string::npos ? "[" + target->name + "]" : target->name;
    impl->connect_to = host + "::" + target->addr.host_text() + ":";
  }
  return HttpClient(std::move(impl));
}

HttpClient api_client(const std::string& ca_pem, const std::string& cert_pem, devicekey::DeviceKeyRef key,
                      const ServerTarget& target, long timeout_secs, std::size_t max_answer_bytes) {
  install_tls_provider();
  Bytes ca_der;
  try {
    ca_der = devicekey::pem_decode(ca_pem, "CERTIFICATE");
  } catch (const Error& e) {
    throw Error("invalid CA certificate", e);
  }
  std::vector<ossl::X509Ptr> anchors;
  // The enrolled authority is the sole anchor, so the system's certificate store plays no part in
  // this client's trust.
  anchors.push_back(x509_from_der(ca_der));
  auto inner = std::make_shared<const WebPkiVerifier>(anchors);
  Bytes cert_der;
  try {
    cert_der = devicekey::pem_decode(cert_pem, "CERTIFICATE");
  } catch (const Error& e) {
    throw Error("invalid device certificate", e);
  }
  auto tls_key = std::make_shared<const TlsKey>(std::move(key));
  ServerName name = server_name(target);
  auto verifier = std::make_shared<const GatewayVerifier>(std::move(inner), std::move(name));
  // The device certificate is handed to the server as it is.
  auto identity = std::make_shared<const ClientIdentity>(x509_from_der(cert_der), std::move(tls_key));
  return http_client(std::make_shared<const TlsConfig>(std::move(verifier), std::move(identity)), target,
                     timeout_secs, max_answer_bytes);
}

HttpClient pinned_client(const std::string& fingerprint, const ServerTarget& target, std::size_t max_answer_bytes) {
  install_tls_provider();
  ServerName name = server_name(target);
  auto verifier = std::make_shared<const PinnedVerifier>(fingerprint, std::move(name));
  // The null identity means that this client presents no device certificate.
  return http_client(std::make_shared<const TlsConfig>(std::move(verifier), nullptr), target, kPinnedTimeoutSecs,
                     max_answer_bytes);
}

HttpClient any_certificate_client(long timeout_secs, std::size_t max_answer_bytes) {
  install_tls_provider();
  return http_client(std::make_shared<const TlsConfig>(std::make_shared<const AnyCertificate>(), nullptr),
                     std::nullopt, timeout_secs, max_answer_bytes);
}

}  // namespace kor::session
