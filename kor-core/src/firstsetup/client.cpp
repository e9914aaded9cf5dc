// The two requests of the first setup.
#include "firstsetup/firstsetup.hpp"

#include <openssl/rand.h>

#include "session/http.hpp"
#include "util/base64.hpp"

namespace kor::firstsetup {

namespace {
constexpr long kHelloTimeoutSecs = 20;

// What made a request fail (connection refused, timed out, a certificate not
// trusted), without the request's own context: the user needs the cause, not
// the URL that was tried.
std::string cause_of(const Error& e) {
  // The first entry is the request's own context and is skipped: a chain of "request", "connect",
  // "refused" gives "connect: refused". A chain with one entry has no cause below it, so the full
  // text is used.
  const std::vector<std::string>& chain = e.chain();
  if (chain.size() < 2) return e.full();
  std::string out;
  for (size_t i = 1; i < chain.size(); ++i) {
    if (i > 1) out += ": ";
    out += chain[i];
  }
  return out;
}
}  // namespace

SetupHello check(std::string_view address, std::string_view code) {
  SecretString normalized = normalize_code(code);
  // Checked before any network use, so a mistyped code fails at once.
  if (normalized.size() != 12) throw ApiError::make("invalid_code", "code");
  net::SocketAddress addr = resolve(address_text(address));

  // Drawn anew for each call, sent in the URL and handed to verify_hello together with the code,
  // so the answer can be checked against this very request.
  Bytes nonce(32);
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) throw Error("no randomness");
  const std::string nonce_text = base64::encode_url(nonce);

  session::install_tls_provider();
  // No fingerprint is known yet at this point, so the judgement rests on verify_hello;
  // create_owner then pins the fingerprint from the hello.
  session::HttpClient client = session::any_certificate_client(kHelloTimeoutSecs);
  session::HttpRequest req;
  req.url = "https://" + addr.to_string() + "/api/v1/setup/app/hello?nonce=" + nonce_text;
  session::HttpResponse answer;
  try {
    answer = client.send(req);
  } catch (const Error& e) {
    throw console_unreachable(addr, cause_of(e));
  }
  json::Json value = session::read_answer<json::Json>(answer);
  return verify_hello(value, nonce, std::string_view(normalized.data(), normalized.size()), addr);
}

std::string create_owner(const PendingSetup& setup, const Owner& owner) {
  session::ServerTarget target{setup.hello.rp_id, setup.hello.address};
  session::HttpClient client = session::pinned_client(setup.hello.fingerprint, target);
  session::HttpRequest req;
  req.method = "POST";
  req.url = "https://" + setup.hello.rp_id + ":" + std::to_string(setup.hello.address.port) + "/api/v1/setup/app";
  req.header("X-Korvale", "1");
  req.header("Content-Type", "application/json");
  json::Json body = owner_body(setup, owner);
  req.body = json::dump(body);
  // dump has copied the code into the request text, so the tree's copy can go now. The request
  // text itself is wiped after sending, on success and on an Error alike.
  wipe(body["code"].get_ref<std::string&>());
  session::HttpResponse answer;
  try {
    answer = client.send(req);
  } catch (const Error& e) {
    wipe(*req.body);
    // API and key errors pass unchanged so that callers can still tell them apart; others are
    // reduced to their cause.
    if (e.api_error() || e.key_error()) throw;
    throw Error(cause_of(e));
  }
  wipe(*req.body);
  json::Json value = session::read_answer<json::Json>(answer);
  // An answer that is no object or has no usable "link" ends in the error below.
  if (auto link = value.is_object() && value.contains("link") ? json_str(value["link"]) : std::nullopt) return *link;
  throw Error("no enrollment link in the answer");
}

}  // namespace kor::firstsetup
