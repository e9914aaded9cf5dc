/*
 * Connects an enrolled device to the server through a tunnel and sends the API requests over it.
 * Opening loads the device state, starts the tunnel, waits for its handshake, finds the listener
 * for the API port and builds two HTTP clients for it, one for ordinary requests and one for long
 * polls. The request helpers add the session token, send through the ordinary client and then
 * either parse the answer or check just its status. They throw until a token has been set. The
 * token and the PRF value have a mutex each, while the user and the pinned user share one.
 */
#include "session/connection.hpp"

#include "tpm/devicekey.hpp"
#include "tpm/sealed.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"

namespace kor::session {

namespace fs = std::filesystem;

namespace {

std::string joined(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// The case numbers are positions in the storage variant, so reordering its alternatives would
// select the wrong loader. Cases 0 and 2 read device.key from the profile directory; the others
// throw because the key is kept elsewhere.
devicekey::DeviceKeyRef load_device_key(const enroll::DeviceState& device, const fs::path& profile_dir) {
  const fs::path path = profile_dir / "device.key";
  switch (device.key_storage.value.index()) {
    case 0: {  // file: a sealed PKCS#8 PEM
      SecretBytes plain = devicekey::open_sealed(path);
      Bytes der;
      try {
        der = devicekey::pem_decode(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()),
                                    "PRIVATE KEY");
      } catch (const Error& e) {
        throw Error("reading " + fsx::display(path), e);
      }
      // Declared outside the try block so that the plain DER bytes can be wiped on both ways out:
      // in the handler when the import fails, and after it when the import succeeds.
      std::shared_ptr<devicekey::SoftwareKey> key;
      try {
        key = devicekey::SoftwareKey::from_pkcs8(der.data(), der.size());
      } catch (const std::exception& e) {
        wipe(der);
        throw Error(std::string("invalid device key: ") + e.what());
      }
      wipe(der);
      return key;
    }
    case 2: {  // secure-enclave: "device.key" holds the key's blob
      std::string blob = fsx::read_file(path);  // "reading <path>: <system error>"
      return devicekey::SecureEnclaveKey::load(devicekey::SeKeyKind::Signing, Bytes(blob.begin(), blob.end()));
    }
    case 1: throw Error("this agent's key is stored in a Windows key storage provider");
    default: throw Error("this device key is in an Android keystore");
  }
}

}  // namespace

SessionUser SessionUser::from_json(const json::Json& v) {
  // Null is refused here as well, so a 204 read as this type ends in "unexpected empty answer".
  if (!v.is_object()) throw Error("invalid type: expected a user object");
  SessionUser u;
  for (auto [key, out] : {std::pair{"id", &u.id}, {"username", &u.username}, {"display_name", &u.display_name}})
    *out = json::string_member(v, key);
  return u;
}

// pinned_user_ is copied from the member device_, since the parameter has been moved from by then.
// This relies on device_ being declared before pinned_user_.
Connection::Connection(enroll::DeviceState device, std::unique_ptr<TunnelLink> tunnel, HttpClient client,
                       HttpClient wait_client, std::string base)
    : device_(std::move(device)),
      tunnel_(std::move(tunnel)),
      client_(std::move(client)),
      wait_client_(std::move(wait_client)),
      base_(std::move(base)),
      pinned_user_(device_.user_id) {}

Connection::~Connection() {
  // In declared order: the tunnel stops and its thread is joined before the
  // clients and the sign-in state go.
  tunnel_.reset();
  // Goes through the setter so that the token's characters are wiped and not just released.
  set_token(std::nullopt);
  client_ = HttpClient();
  wait_client_ = HttpClient();
}

std::shared_ptr<Connection> Connection::open(const fs::path& profile_dir, const TunnelStarter& start) {
  std::optional<enroll::DeviceState> device = enroll::DeviceState::load(profile_dir);
  if (!device) throw Error("this device is not enrolled");

  std::unique_ptr<TunnelLink> tunnel;
  {
    // The inner scope destroys the loaded secrets and the request as soon as the tunnel has
    // started, while the tunnel itself outlives it.
    enroll::WgSecrets secrets = enroll::load_wg_secrets(profile_dir);
    TunnelRequest req;
    req.endpoints = device->endpoints;
    req.server_key = device->server_key;
    req.private_key = std::move(secrets.private_key);
    req.preshared_key = std::move(secrets.psk);
    req.tcp_ports = {kApiPort};
    req.udp_ports = {kRelayPort};
    req.address = device->address;
    req.gateway = device->gateway;
    tunnel = start(req);
  }
  // From here on a failure drops the tunnel (stopped and joined) on its way out.
  if (!tunnel->wait_connected(kHandshakeWaitSecs))
    throw Error("the server does not answer on " + joined(device->endpoints, ", "));
  // The tunnel lists an address for its TCP ports. The one paired with kApiPort is where both HTTP
  // clients connect, so opening fails without it.
  std::optional<net::SocketAddress> listener;
  for (const auto& [port, addr] : tunnel->tcp()) {
    if (port == kApiPort) {
      listener = addr;
      break;
    }
  }
  if (!listener) throw Error("no relay");
  ServerTarget target{device->rp_id, *listener};
  devicekey::DeviceKeyRef key = load_device_key(*device, profile_dir);
  HttpClient client = api_client(device->ca_pem, device->cert_pem, key, target, kClientTimeoutSecs);
  // The long poll carries the same sync answer as the first, ordinary sync,
  // so both clients read answers up to the same limit.
  HttpClient wait_client =
      api_client(device->ca_pem, device->cert_pem, key, target, kWaitClientTimeoutSecs, kMaxApiAnswerBytes);
  std::string base = base_url(target);
  // The device state is moved only now, after the clients have been built from its certificates
  // and rp_id.
  return std::make_shared<Connection>(std::move(*device), std::move(tunnel), std::move(client), std::move(wait_client),
                                      std::move(base));
}

// ---- sign-in state ----

std::optional<std::string> Connection::token() const {
  // Returns a copy, so the caller can go on using it after the lock is released, even if the token
  // is replaced meanwhile.
  std::lock_guard lock(token_mu_);
  return token_;
}

// Swaps the token under the lock and wipes the old one after releasing it, so readers wait just
// for the swap. Passing nullopt forgets the token.
void Connection::set_token(std::optional<std::string> token) {
  std::optional<std::string> old;
  {
    std::lock_guard lock(token_mu_);
    old = std::exchange(token_, std::move(token));
  }
  if (old) wipe(*old);
}

std::optional<SessionUser> Connection::user() const {
  std::lock_guard lock(user_mu_);
  return user_;
}

void Connection::set_user(std::optional<SessionUser> user) {
  std::lock_guard lock(user_mu_);
  user_ = std::move(user);
}

std::optional<std::string> Connection::pinned_user() const {
  std::lock_guard lock(user_mu_);
  return pinned_user_;
}

// Replaces the pin taken from the device state at construction. Only the value in memory changes;
// nothing is written to the profile here.
void Connection::pin_user(const std::string& user_id) {
  std::lock_guard lock(user_mu_);
  pinned_user_ = user_id;
}

std::optional<KeyPrf> Connection::prf() const {
  std::lock_guard lock(prf_mu_);
  return prf_;
}

void Connection::set_prf(std::optional<KeyPrf> prf) {
  std::optional<KeyPrf> old;
  {
    std::lock_guard lock(prf_mu_);
    old = std::exchange(prf_, std::move(prf));
  }
  // `old` is released here, outside the lock; SecretBytes wipes it.
}

// ---- requests ----

HttpRequest Connection::request(std::string method, std::string_view path) const {
  HttpRequest r;
  r.method = std::move(method);
  // The path is appended as it is, without escaping, so ids placed in it must be checked by the
  // caller first.
  r.url = base_ + std::string(path);
  return r;
}

// Takes one copy of the token and throws before anything is sent when there is none.
HttpRequest Connection::authorize(HttpRequest req) const {
  std::optional<std::string> token = this->token();
  if (!token) throw Error("not signed in");
  req.header("Authorization", "KorSession " + *token);
  return req;
}

HttpResponse Connection::send_authorized(HttpRequest req) const { return client_.send(authorize(std::move(req))); }

json::Json Connection::get(std::string_view path) const {
  return read_answer(send_authorized(request("GET", path)));
}

json::Json Connection::post(std::string_view path, const json::Json& body) const {
  HttpRequest r = request("POST", path);
  r.body = json::dump(body);
  r.header("Content-Type", "application/json");
  return read_answer(send_authorized(std::move(r)));
}

json::Json Connection::put_bytes(std::string_view path, std::string bytes) const {
  HttpRequest r = request("PUT", path);
  r.body = std::move(bytes);
  r.header("Content-Type", "application/octet-stream");
  // Uploads carry their own time limit, set on this request alone.
  r.timeout_secs = kUploadTimeoutSecs;
  return read_answer(send_authorized(std::move(r)));
}

// Unlike post, this ignores the body of a successful answer, so an empty or non-JSON one is
// accepted.
void Connection::post_ok(std::string_view path, const json::Json& body) const {
  HttpRequest r = request("POST", path);
  r.body = json::dump(body);
  r.header("Content-Type", "application/json");
  check_status(send_authorized(std::move(r)));
}

void Connection::put_ok(std::string_view path, const json::Json& body) const {
  HttpRequest r = request("PUT", path);
  r.body = json::dump(body);
  r.header("Content-Type", "application/json");
  check_status(send_authorized(std::move(r)));
}

void Connection::delete_(std::string_view path) const { check_status(send_authorized(request("DELETE", path))); }

std::optional<Bytes> Connection::get_bytes(std::string_view path) const {
  HttpResponse res = send_authorized(request("GET", path));
  // Must come before check_status, which would throw for a 404. This lets callers tell a missing
  // resource from other refusals. A successful answer with an empty body gives empty Bytes, not
  // nullopt.
  if (res.status == 404) return std::nullopt;
  check_status(res);
  return Bytes(res.body.begin(), res.body.end());
}

}  // namespace kor::session
