/*
 * Turns an enrollment link into a saved device record. enroll brings up a temporary tunnel with
 * the keys from the link, sends a certificate request and a fresh WireGuard public key through it
 * to a server pinned by the link, and stores what comes back. The signing key is on disk before
 * the request goes out and is removed if the request fails or the answer names another authority.
 * The sealed secrets and then device.json follow after the tunnel has ended; since a present
 * device.json counts as enrolled, it has to come last.
 */
#include "enroll/enrollment.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "enroll/csr.hpp"
#include "enroll/platform.hpp"
#include "tpm/devicekey.hpp"
#include "util/atomic_file.hpp"
#include "util/base64.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/ossl.hpp"

namespace kor::enroll {

namespace fs = std::filesystem;
using json::Json;
using json::optional_string_member;
using json::string_member;

namespace {

net::Ipv4Addr address_member(const Json& obj, const char* key) {
  auto a = net::Ipv4Addr::parse(string_member(obj, key));
  if (!a) throw Error(std::string("invalid value for `") + key + "`: expected an IPv4 address");
  return *a;
}

std::string join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The separator goes before every part but the first, so one part stands alone and an empty
    // list gives an empty string.
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// A fresh X25519 key pair: the private key exactly as drawn, both in
// standard base64. The raw private bytes are wiped before returning.
std::pair<SecretString, std::string> wireguard_key_pair() {
  std::uint8_t raw[32];
  tpm::random_bytes(raw, sizeof raw);
  ossl::Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw, sizeof raw));
  Bytes pub(32);
  size_t pub_len = pub.size();
  // The outcome is only noted here and acted on after the wipes, so a failure clears the private
  // bytes too. When no key was made, the && stops before key.get() is used.
  bool ok = key && EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &pub_len) == 1 && pub_len == 32;
  std::string priv_b64 = base64::encode(raw, sizeof raw, base64::Alphabet::Standard, true);
  SecretString priv(priv_b64.begin(), priv_b64.end());
  wipe(priv_b64);
  wipe(raw, sizeof raw);
  if (!ok) throw Error("making the WireGuard key failed: " + ossl::last_error());
  return {std::move(priv), base64::encode_std(pub)};
}

// Writes the key blob with mode 0600, truncating an older file.
void write_device_key(const fs::path& path, const Bytes& blob) {
  // Always throws, so nothing after a call to it runs. It takes the error number as an argument
  // because later calls may change errno.
  auto fail = [&](int err) {
    throw Error("writing " + fsx::display(path), Error(std::error_code(err, std::generic_category()).message()));
  };
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail(errno);
  size_t done = 0;
  while (done < blob.size()) {
    // write may take only part of the data: of 100 bytes with 60 taken, the next round offers the
    // remaining 40. An interrupted call wrote nothing and is simply repeated.
    ssize_t n = ::write(fd, blob.data() + done, blob.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which can overwrite errno.
      int err = errno;
      ::close(fd);
      fail(err);
    }
    done += static_cast<size_t>(n);
  }
  // close can report a write error that came late, so its result decides whether the key counts as
  // written.
  if (::close(fd) != 0) fail(errno);
}

void remove_quietly(const fs::path& p) {
  // The error_code form does not throw on a failed removal, so in enroll's cleanup the original
  // error is the one that reaches the caller.
  std::error_code ec;
  fs::remove(p, ec);
}

// Changes ASCII letters only and does not depend on the locale, which is enough for hex digits.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

json::OrderedJson EnrollRequest::to_json() const {
  json::OrderedJson j = json::OrderedJson::object();
  j["csr_pem"] = csr_pem;
  j["hostname"] = hostname;
  j["os"] = os;
  j["client_version"] = client_version;
  j["wg_public_key"] = wg_public_key;
  j["key_storage"] = key_storage;
  return j;
}

EnrollResponse EnrollResponse::from_json(const Json& v) {
  if (!v.is_object()) throw Error("invalid type: expected struct EnrollResponse");
  EnrollResponse r;
  r.device_id = string_member(v, "device_id");
  r.status = string_member(v, "status");
  r.verification_code = optional_string_member(v, "verification_code");
  r.certificate_pem = string_member(v, "certificate_pem");
  r.ca_pem = string_member(v, "ca_pem");
  r.address = address_member(v, "address");
  r.psk = string_member(v, "psk");
  r.server_key = string_member(v, "server_key");
  r.gateway = address_member(v, "gateway");
  r.key_protection = string_member(v, "key_protection");
  return r;
}

EnrollResponse request(const session::HttpClient& client, const std::string& base_url,
                       const std::string& authorization, const EnrollRequest& req) {
  session::HttpRequest http;
  http.method = "POST";
  http.url = base_url + "/enroll";
  http.header("Authorization", authorization);
  http.header("Content-Type", "application/json");
  http.body = json::dump(req.to_json());
  session::HttpResponse answer;
  try {
    answer = client.send(http);
  } catch (const Error& e) {
    throw Error("enrollment request failed", e);
  } catch (const std::exception& e) {
    throw Error("enrollment request failed", Error::from(e));
  }
  // Outside the try block, so an error the server itself reports reaches the caller without
  // "enrollment request failed" around it.
  return session::read_answer<EnrollResponse>(answer);
}

void remove_device_key(std::string_view kind, const fs::path& device_key_path) {
  if (kind == "file" || kind == "secure-enclave") remove_quietly(device_key_path);
}

DeviceState enroll(const fs::path& profile_dir, std::string_view link_text, const std::string& device_name,
                   const Progress& progress, const session::TunnelStarter& start) {
  // 1-3: the link, its expiry, and a profile that is not enrolled yet.
  EnrollmentLink link = parse_link(link_text);
  if (link.expired(util::now_secs()))
    throw Error("this enrollment link has expired; ask your administrator for a new one");
  // Must come before remove_state_files below, which would otherwise delete the record and secrets
  // of a working enrollment.
  if (DeviceState::load(profile_dir)) throw Error("this device is already enrolled");

  // 4-5: leftovers of an earlier attempt go; the folder exists.
  remove_state_files(profile_dir);
  {
    std::error_code ec;
    fsx::create_private_directories(profile_dir, ec);
    if (ec) throw Error(ec.message());
  }

  // 6-8: the temporary tunnel to the enrollment endpoint.
  progress("tunnel");
  // These keys and addresses come from the link and serve this tunnel only; the lasting ones come
  // from the new key pair and the server's answer.
  session::TunnelRequest cfg;
  cfg.endpoints = link.e;
  cfg.server_key = link.k;
  cfg.private_key.assign(link.p.begin(), link.p.end());
  cfg.preshared_key.assign(link.q.begin(), link.q.end());
  cfg.tcp_ports = {kEnrollPort};
  cfg.address = link.a;
  cfg.gateway = link.g;
  std::unique_ptr<session::TunnelLink> tun = start(cfg);
  if (!tun->wait_connected(kHandshakeWaitSecs)) {
    const std::string& first = link.e.front();
    // Takes what follows the last colon: "vpn.example.org:51820" gives "51820", and text without a
    // colon is used whole. The message lists all endpoints but names the port of the first.
    size_t colon = first.rfind(':');
    std::string port = colon == std::string::npos ? first : first.substr(colon + 1);
    throw Error("the server cannot be reached through WireGuard (" + join(link.e, ", ") +
                "); check the address and that UDP " + port + " is forwarded");
  }

  // 9-12: the pinned client to the tunnel's listener for 8443.
  std::optional<net::SocketAddress> listener;
  // Looks up the local address that the tunnel relays to the enrollment port; without one there is
  // nothing to connect to.
  for (const auto& [port, local] : tun->tcp())
    if (port == kEnrollPort) listener = local;
  if (!listener) throw Error("no enrollment relay");
  // Pairs the server's name from the link with the local relay address, so the URL can carry the
  // name while the connection enters the tunnel.
  session::ServerTarget target{link.r, *listener};
  // request adds "/enroll" to this, so the full path becomes /enroll/v1/enroll.
  const std::string base_url = "https://" + link.r + ":" + std::to_string(listener->port) + "/enroll/v1";
  session::HttpClient client = session::pinned_client(link.ca, target);
  const std::string authorization = "KorEnroll " + base64::encode_url(link.s);

  // 13-16: the device's WireGuard key pair and its signing key.
  progress("key");
  auto [wg_private, wg_public] = wireguard_key_pair();
  auto key = devicekey::SecureEnclaveKey::create(devicekey::SeKeyKind::Signing);
  const fs::path key_path = profile_dir / kDeviceKeyFile;
  write_device_key(key_path, key->blob());

  // 17-20: the certificate request and the enrollment itself. From here a
  // failure takes the new key file away again.
  progress("certificate");
  EnrollResponse answer;
  try {
    EnrollRequest req;
    req.csr_pem = certificate_request(*key, device_name);
    req.hostname = device_name;
    req.os = platform_os();
    req.wg_public_key = wg_public;
    req.key_storage = key_storage_name();
    answer = request(client, base_url, authorization, req);
  } catch (...) {
    // Without this the key file would stay behind with no record that refers to it. The bare throw
    // passes on the same exception.
    remove_quietly(key_path);
    throw;
  }

  // 21: the answer must carry the authority the link pins.
  Bytes ca_der = devicekey::pem_decode(answer.ca_pem, "CERTIFICATE");
  Bytes digest(SHA256_DIGEST_LENGTH);
  SHA256(ca_der.data(), ca_der.size(), digest.data());
  // The digest is taken over the decoded DER bytes, so line breaks in the PEM text do not matter.
  // Lowering the link's value lets it use capital hex digits.
  if (hex_encode(digest) != lower(link.ca)) {
    // The try block above has ended, so this exit has to remove the key file itself.
    remove_quietly(key_path);
    throw Error("the enrollment answer carries an unexpected certificate authority");
  }

  // 22: the temporary tunnel ends before anything else is written.
  tun.reset();

  // 23: the WireGuard secrets, sealed.
  WgSecrets secrets;
  secrets.private_key = std::move(wg_private);
  // The pre-shared key comes from the answer, not from the link's `q`, which belonged to the
  // temporary tunnel. The copy in the answer is wiped once taken over.
  secrets.psk.assign(answer.psk.begin(), answer.psk.end());
  wipe(answer.psk);
  save_wg_secrets(secrets, profile_dir);

  // 24-26: the record.
  DeviceState st;
  st.server_name = link.n;
  st.rp_id = link.r;
  st.user = link.u;
  st.device_id = answer.device_id;
  st.device_name = device_name;
  st.address = answer.address;
  st.gateway = answer.gateway;
  // The endpoints stay those of the link, since the answer carries none, while the server key and
  // both addresses come from the answer.
  st.endpoints = link.e;
  st.server_key = answer.server_key;
  st.ca_pem = answer.ca_pem;
  st.cert_pem = answer.certificate_pem;
  st.key_storage.value = KeyStorage::SecureEnclave{};
  st.key_protection = answer.key_protection;
  st.status = answer.status;
  st.verification_code = answer.verification_code;
  st.enrolled_at = static_cast<std::int64_t>(util::now_secs());
  st.save(profile_dir);
  progress("done");
  return st;
}

}  // namespace kor::enroll
