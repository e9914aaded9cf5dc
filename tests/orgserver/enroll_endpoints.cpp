/*
 * Turns enrollment links into device records and sets up the first owner. mint_link stores a
 * record under a random secret and packs that secret with tunnel settings into a link; the enroll
 * route looks the secret up, checks the certificate request and records a device that is active at
 * once or waits for its verification code. The setup routes first prove to a client that the
 * server knows the setup code, then create the owner and return a link. mu_ guards the links,
 * devices, owner and console counters; the server state has its own lock, taken inside mu_ where
 * both are held. save and restore carry the records over as JSON.
 */
#include "enroll_endpoints.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <iterator>

#include "pki.hpp"
#include "util/base64.hpp"
#include "util/bytes.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace kor::orgserver {

namespace {

// The setup proof's fixed texts, as every client uses them.
constexpr const char* kSetupSalt = "korvale-setup-v1";
constexpr const char* kSetupLabel = "korvale-setup-proof";
// The owner rules the hello announces. The proof does not cover them, so the
// owner request is checked against these again, not against what a relay
// may have told the client.
constexpr std::uint32_t kSetupPasswordMin = 12;
// Used both for the hello's list and for checking the owner request, so the levels announced and
// accepted cannot drift apart.
const char* const kSetupLevels[] = {"yubikey_only", "fido2_any", "fido2_or_windows_hello", "password_totp"};

Json setup_levels() {
  Json a = Json::array();
  for (const char* l : kSetupLevels) a.push_back(l);
  return a;
}

// Characters of a UTF-8 text (continuation bytes not counted).
std::size_t characters(const std::string& s) {
  std::size_t n = 0;
  // A continuation byte has the form 10xxxxxx. "é" is C3 A9, of which only C3 is counted.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

Bytes random_bytes(size_t n) {
  Bytes b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) throw Error("random");
  return b;
}

// Keeps ASCII letters, in upper case, and digits, so "ab-12 c" becomes "AB12C". Key derivation and
// the owner request both go through this, so separators and case make no difference.
std::string normalise(const std::string& code) {
  std::string out;
  for (char c : code) {
    if (c >= 'a' && c <= 'z') out.push_back(static_cast<char>(c - 'a' + 'A'));
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};

// The checked certificate request: its public point and common name.
std::optional<std::pair<Bytes, std::string>> read_csr(const std::string& pem) {
  ossl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<X509_REQ, ReqFree> req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  if (!req) return std::nullopt;
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
  // The request is signed with its own key; verifying that shows the sender holds the private key
  // for the point to be certified.
  if (!pub || X509_REQ_verify(req.get(), pub) != 1) return std::nullopt;
  Bytes point(65);
  size_t len = 0;
  // An uncompressed point on a 256-bit curve is exactly 65 bytes. A compressed one is shorter and
  // a larger curve does not fit, so both are refused.
  if (EVP_PKEY_get_octet_string_param(pub, "encoded-pub-key", point.data(), point.size(), &len) != 1 || len != 65)
    return std::nullopt;
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  // Starting at -1 searches from the first entry, so the first common name counts if there are
  // several.
  int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return std::nullopt;
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  // Copied by length, because an ASN.1 string may contain zero bytes.
  std::string cn(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                 static_cast<size_t>(ASN1_STRING_length(data)));
  return std::make_pair(point, cn);
}

}  // namespace

// Returns the private key first, then the public key derived from it, both in standard base64.
std::pair<std::string, std::string> wg_key_pair() {
  Bytes priv = random_bytes(32);
  ossl::Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  Bytes pub(32);
  size_t len = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1) throw Error("x25519");
  return {base64::encode_std(priv), base64::encode_std(pub)};
}

std::string wg_psk() { return base64::encode_std(random_bytes(32)); }

// now_secs is a callable member that starts out as the real clock. The console pause reads time
// through it, while link expiry asks util::now_secs directly.
EnrollService::EnrollService(OrgServer& api, EnrollNetwork net)
    : now_secs([] { return static_cast<std::int64_t>(util::now_secs()); }), api_(api), net_(std::move(net)) {}

// Builds options for a server with the same name and certificate authority as api, on another host
// and port.
Options EnrollService::enrollment_server_options(OrgServer& api, const std::string& host, int port) {
  Options o;
  o.name = api.name();
  o.host = host;
  o.port = port;
  testpki::Authority ca;
  ca.cert = testpki::copy(api.ca().cert.get());
  // Both authorities will free the key when they go, so it needs a second reference before ca.key
  // takes it.
  EVP_PKEY_up_ref(api.ca().key.get());
  ca.key.reset(api.ca().key.get());
  o.ca = std::move(ca);
  return o;
}

// An expires of 0 means the link does not run out. The link's own tunnel peer is registered here,
// so its holder has a tunnel before any device is enrolled.
std::string EnrollService::mint_link(const std::string& user, std::int64_t expires, bool approved_at_once) {
  auto [priv, pub] = wg_key_pair();
  std::string psk = wg_psk();
  std::string address = net_.next_address();
  net_.add_peer(pub, psk, address);
  Bytes secret = random_bytes(24);
  {
    std::lock_guard lock(mu_);
    // The map key is the URL form of the secret, while "s" in the link is standard base64. A
    // client must re-encode the secret for the Authorization header, or a '+' or '/' in it would
    // miss the entry.
    links_[base64::encode_url(secret)] = Link{user, expires, false, approved_at_once};
  }
  nlohmann::ordered_json j;
  j["v"] = 1;
  j["s"] = base64::encode_std(secret);
  j["ca"] = api_.ca_fingerprint();
  j["e"] = net_.endpoints;
  j["k"] = net_.server_key;
  j["p"] = priv;
  j["q"] = psk;
  j["a"] = address;
  j["g"] = net_.gateway;
  j["u"] = user;
  j["n"] = "Korvale Test";
  j["r"] = api_.name();
  j["x"] = expires;
  return "korvale://enroll/kve1." + base64::encode_url(to_bytes(j.dump()));
}

void EnrollService::install(OrgServer& server) {
  server.http().Post("/enroll/v1/enroll", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string auth = req.get_header_value("Authorization");
    const std::string scheme = "KorEnroll ";
    // Held for the whole request, so two requests with the same link cannot both find it unused.
    std::lock_guard lock(mu_);
    // rfind with position 0 is a prefix test; a missing or different scheme ends as an unknown
    // link.
    auto link = auth.rfind(scheme, 0) == 0 ? links_.find(auth.substr(scheme.size())) : links_.end();
    if (link == links_.end()) return OrgServer::refuse(res, 401, "invalid_link");
    // Tested before expiry, so a link that is both used and expired answers link_used.
    if (link->second.used) return OrgServer::refuse(res, 409, "link_used");
    if (link->second.expires > 0 && link->second.expires < static_cast<std::int64_t>(util::now_secs()))
      return OrgServer::refuse(res, 410, "link_expired");
    if (faults_.refuse) return OrgServer::refuse(res, 403, *faults_.refuse);
    // Runs with mu_ held, after the link was accepted and before the body is read.
    if (faults_.while_answering) faults_.while_answering();

    Json body = Json::parse(req.body, nullptr, false);
    // The first missing or non-string field is named in the refusal. A body that is no JSON object
    // fails on csr_pem.
    for (const char* k : {"csr_pem", "hostname", "os", "client_version", "wg_public_key", "key_storage"})
      if (!body.is_object() || !body.contains(k) || !body[k].is_string())
        return OrgServer::refuse(res, 400, "invalid_request", std::string(k));
    auto csr = read_csr(body["csr_pem"].get<std::string>());
    if (!csr) return OrgServer::refuse(res, 400, "invalid_csr", std::string("csr_pem"));

    EnrolledDevice d;
    d.device_id = new_device_id();
    d.user = link->second.user;
    d.hostname = body["hostname"];
    d.os = body["os"];
    d.key_storage = body["key_storage"];
    d.client_version = body["client_version"];
    d.wg_public_key = body["wg_public_key"];
    d.common_name = csr->second;
    d.address = net_.next_address();
    d.psk = wg_psk();
    const bool at_once = link->second.approved_at_once;
    if (!at_once) d.verification_code = new_verification_code();
    // The certificate is issued as pending even for a device approved at once; activate changes
    // the status below.
    std::string cert = api_.issue_device_certificate(csr->first, d.device_id, "pending");
    {
      State& st = api_.state();
      std::lock_guard state_lock(st.mu);
      st.devices[d.device_id].username = d.user;
      st.devices[d.device_id].name = d.hostname;
    }
    // Must come before push_back, which stores a copy: a later call would leave the stored device
    // unapproved.
    if (at_once) activate(d);
    // Set only after the certificate is issued, so a refusal above leaves the link usable for
    // another try.
    link->second.used = true;
    devices_.push_back(d);

    Json answer{{"device_id", d.device_id},
                {"status", at_once ? "active" : "pending"},
                {"verification_code", d.verification_code ? Json(*d.verification_code) : Json(nullptr)},
                {"certificate_pem", cert},
                {"ca_pem", faults_.ca_pem ? *faults_.ca_pem : api_.ca_pem()},
                {"address", d.address},
                {"psk", d.psk},
                {"server_key", net_.server_key},
                {"gateway", net_.gateway},
                {"key_protection", "software"}};
    // Applied last, to the answer alone; the device is already recorded and the link used.
    if (faults_.drop_key) answer.erase(*faults_.drop_key);
    OrgServer::reply(res, 200, answer);
  });
}

void EnrollService::install_setup(OrgServer& server, const std::string& code, std::uint32_t iterations) {
  const std::string norm = normalise(code);
  // The proof key depends on the code and the cost alone: derived once here,
  // so that a hello is answered without the derivation's delay.
  std::array<unsigned char, 32> key{};
  // The 16 is the length of kSetupSalt without its terminating zero and must change along with
  // that text.
  if (PKCS5_PBKDF2_HMAC(norm.data(), static_cast<int>(norm.size()), reinterpret_cast<const unsigned char*>(kSetupSalt),
                        16, static_cast<int>(iterations), EVP_sha256(), static_cast<int>(key.size()), key.data()) != 1)
    throw Error("deriving the setup proof key");
  // key and iterations are captured by value because the route outlives this call; server is
  // captured by reference.
  server.http().Get("/api/v1/setup/app/hello", [this, &server, key, iterations](const httplib::Request& req,
                                                                                 httplib::Response& res) {
    {
      std::lock_guard lock(mu_);
      if (owner_) return OrgServer::refuse(res, 409, "already_set_up");
    }
    Bytes nonce;
    try {
      // A failed decode leaves nonce empty, so the length test below refuses it along with wrong
      // sizes.
      nonce = base64::decode(req.get_param_value("nonce"), base64::Alphabet::UrlSafe, base64::Padding::None);
    } catch (const std::exception&) {
    }
    if (nonce.size() != 32) return OrgServer::refuse(res, 400, "invalid_nonce", std::string("nonce"));
    Bytes ca_der = testpki::cert_der(server.ca().cert.get());
    Bytes ca_hash(32);
    SHA256(ca_der.data(), ca_der.size(), ca_hash.data());
    // The MAC covers the 19-byte label, the 32-byte nonce and the 32-byte hash of the CA
    // certificate, 83 bytes in all. The nonce ties the proof to this request, and the hash ties it
    // to this CA: a swapped certificate would not match.
    Bytes msg = to_bytes(kSetupLabel);
    msg.insert(msg.end(), nonce.begin(), nonce.end());
    msg.insert(msg.end(), ca_hash.begin(), ca_hash.end());
    Bytes proof(32);
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), proof.data(), &len);
    Json answer{{"kdf", {{"alg", "pbkdf2-sha256"}, {"salt", kSetupSalt}, {"iterations", iterations}}},
                {"ca_pem", server.ca_pem()},
                {"proof", base64::encode_url(proof)},
                {"rp_id", server.name()},
                {"server_name", "Korvale Test"},
                {"version", "1.0.0"},
                {"password_min", kSetupPasswordMin},
                {"auth_levels", setup_levels()},
                {"resuming", false}};
    // Runs after the proof is computed, so its changes to the answer are not reflected in the
    // proof.
    if (edit_hello) edit_hello(answer);
    OrgServer::reply(res, 200, answer);
  });

  server.http().Post("/api/v1/setup/app", [this, norm](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("X-Korvale") != "1") return OrgServer::refuse(res, 403, "forbidden");
    Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("code") || !body["code"].is_string() ||
        normalise(body["code"].get<std::string>()) != norm)
      return OrgServer::refuse(res, 403, "invalid_code", std::string("code"));
    for (const char* k : {"username", "display_name", "email", "password", "language", "theme"})
      if (!body.contains(k) || !body[k].is_string()) return OrgServer::refuse(res, 400, "invalid_request", std::string(k));
    // Counts characters, not bytes: six two-byte letters are 12 bytes but only 6 characters, and
    // are refused.
    if (characters(body["password"]) < kSetupPasswordMin)
      return OrgServer::refuse(res, 400, "password_too_short", std::string("password"));
    // The level is optional; without it the server's current level stays as it is.
    if (body.contains("auth_level")) {
      const Json& level = body["auth_level"];
      if (!level.is_string() ||
          std::find(std::begin(kSetupLevels), std::end(kSetupLevels), level.get<std::string>()) == std::end(kSetupLevels))
        return OrgServer::refuse(res, 400, "invalid_auth_level", std::string("auth_level"));
    }
    const std::string username = body["username"];
    {
      std::lock_guard lock(mu_);
      if (owner_) return OrgServer::refuse(res, 409, "already_set_up");
      // The owner is claimed under the lock before the account is made, so of two simultaneous
      // requests only one goes on. The lock ends here because mint_link takes mu_ itself.
      owner_ = username;
    }
    api_.add_user(username, body["display_name"], body["password"], true);
    if (body.contains("auth_level")) {
      State& st = api_.state();
      std::lock_guard lock(st.mu);
      st.auth.level = body["auth_level"];
    }
    // Nobody else could approve the owner's first device.
    OrgServer::reply(res, 200, Json{{"link", mint_link(username, 0, true)}});
  });
}

// Call with mu_ held, which guards next_device_. Ids already in the server state are skipped: with
// the counter at 1 and dev-1 present, the result is dev-2 and the counter moves to 3.
std::string EnrollService::new_device_id() {
  State& st = api_.state();
  std::lock_guard lock(st.mu);
  for (;;) {
    std::string id = "dev-" + std::to_string(next_device_++);
    if (!st.devices.contains(id)) return id;
  }
}

// Call with mu_ held, since it reads devices_. A code held by an unapproved device is drawn again,
// because approve_code finds a device by its code alone.
std::string EnrollService::new_verification_code() {
  for (;;) {
    Bytes r = random_bytes(4);
    std::uint32_t n = (std::uint32_t(r[0]) << 24 | std::uint32_t(r[1]) << 16 | std::uint32_t(r[2]) << 8 | r[3]) % 1000000;
    std::string code = std::to_string(n);
    // Pads to six digits: 42 becomes "000042".
    code.insert(0, 6 - code.size(), '0');
    bool taken = false;
    for (const auto& d : devices_) taken = taken || (!d.approved && d.verification_code == code);
    if (!taken) return code;
  }
}

// Call with mu_ held. Opens the tunnel for the device, marks the record approved and sets the
// server's status to active. d must be the stored record, or be stored afterwards.
void EnrollService::activate(EnrolledDevice& d) {
  net_.add_peer(d.wg_public_key, d.psk, d.address);
  d.approved = true;
  api_.add_device(d.device_id, "active");
}

// A waiting device has no tunnel peer yet. This adds it without approving the device, so it can
// connect and learn the outcome. An approved device already has its peer, and the refused flag
// keeps a second call from adding it again.
void EnrollService::let_hear_refusal(EnrolledDevice& d) {
  if (d.approved || d.refused) return;
  d.refused = true;
  net_.add_peer(d.wg_public_key, d.psk, d.address);
}

void EnrollService::revoked(const std::string& device_id) {
  std::lock_guard lock(mu_);
  for (auto& d : devices_)
    if (d.device_id == device_id) let_hear_refusal(d);
}

// The server state decides, not devices_: a record stays here unapproved even when its status has
// changed elsewhere. Takes st.mu, so the caller must not hold that lock.
bool EnrollService::still_pending(const std::string& device_id) {
  State& st = api_.state();
  std::lock_guard lock(st.mu);
  auto it = st.devices.find(device_id);
  return it != st.devices.end() && it->second.status == "pending";
}

namespace {

// Whether `typed` is `code` with one slip of the hand: one digit wrong, or
// two neighbouring digits swapped.
bool one_slip_from(const std::string& typed, const std::string& code) {
  if (typed.size() != code.size() || typed == code) return false;
  std::vector<size_t> differ;
  for (size_t i = 0; i < code.size(); ++i)
    if (typed[i] != code[i]) differ.push_back(i);
  if (differ.size() == 1) return true;
  // For the code 123456, typing 123465 passes as a swap of neighbours and 123457 as one wrong
  // digit. Typing 123654 does not: its two differing digits are not adjacent.
  return differ.size() == 2 && differ[1] == differ[0] + 1 && typed[differ[0]] == code[differ[1]] &&
         typed[differ[1]] == code[differ[0]];
}

}  // namespace

std::int64_t EnrollService::console_pause_left() {
  std::lock_guard lock(mu_);
  return std::max<std::int64_t>(0, console_paused_until_ - now_secs());
}

// For a console where only the code is typed, so a wrong code names no device. A near miss is
// charged to the devices it resembles, and anything else to the console itself.
Approval EnrollService::approve_code(const std::string& verification_code) {
  std::lock_guard lock(mu_);
  if (console_paused_until_ > now_secs()) return Approval::paused;
  for (auto& d : devices_)
    if (!d.approved && d.verification_code && *d.verification_code == verification_code &&
        still_pending(d.device_id)) {
      // Even the right code no longer helps once the device's tries are used up.
      if (d.wrong_codes >= kCodeTries) return Approval::locked;
      activate(d);
      console_wrong_ = 0;
      return Approval::approved;
    }
  bool meant = false, used_up = false;
  // One entry can resemble several waiting codes, and each such device loses a try. Devices
  // already out of tries are passed over.
  for (auto& d : devices_)
    if (!d.approved && d.verification_code && d.wrong_codes < kCodeTries &&
        one_slip_from(verification_code, *d.verification_code) && still_pending(d.device_id)) {
      meant = true;
      if (++d.wrong_codes >= kCodeTries) {
        used_up = true;
        let_hear_refusal(d);
      }
    }
  if (used_up) return Approval::locked;
  // Only codes that resemble no waiting device count here. The try that reaches kCodeTries starts
  // the pause and clears the count, so counting begins afresh afterwards. A successful approval
  // clears it as well.
  if (!meant && ++console_wrong_ >= kCodeTries) {
    console_wrong_ = 0;
    console_paused_until_ = now_secs() + kConsolePauseSecs;
    return Approval::paused;
  }
  return Approval::wrong_code;
}

// The device is named, so each wrong code counts against it, however far off. The console's pause
// and count play no part.
Approval EnrollService::approve_device(const std::string& device_id, const std::string& verification_code) {
  std::lock_guard lock(mu_);
  for (auto& d : devices_) {
    // Devices approved at once carry no code and are skipped. An unknown or no longer pending
    // device falls through to wrong_code, the same answer as a mistyped code.
    if (d.device_id != device_id || d.approved || !d.verification_code || !still_pending(d.device_id)) continue;
    if (d.wrong_codes >= kCodeTries) return Approval::locked;
    if (*d.verification_code == verification_code) {
      activate(d);
      return Approval::approved;
    }
    if (++d.wrong_codes < kCodeTries) return Approval::wrong_code;
    // The last allowed try has just failed: the answer is locked already now, not at the next
    // attempt.
    let_hear_refusal(d);
    return Approval::locked;
  }
  return Approval::wrong_code;
}

// Looks at neither codes nor used tries, only at whether the server still lists the device as
// pending. Returns how many were activated.
int EnrollService::approve_all() {
  std::lock_guard lock(mu_);
  int n = 0;
  for (auto& d : devices_)
    if (!d.approved && still_pending(d.device_id)) {
      activate(d);
      ++n;
    }
  return n;
}

// The result holds link secrets and preshared keys in plain form, so it must be stored
// accordingly.
Json EnrollService::save() {
  std::lock_guard lock(mu_);
  Json links = Json::array();
  for (const auto& [secret, l] : links_)
    links.push_back(Json{{"secret", secret}, {"user", l.user}, {"expires", l.expires}, {"used", l.used},
                         {"approved_at_once", l.approved_at_once}});
  Json devices = Json::array();
  for (const auto& d : devices_) {
    devices.push_back(Json{{"device_id", d.device_id},
                           {"user", d.user},
                           {"hostname", d.hostname},
                           {"os", d.os},
                           {"key_storage", d.key_storage},
                           {"client_version", d.client_version},
                           {"wg_public_key", d.wg_public_key},
                           {"address", d.address},
                           {"verification_code", d.verification_code ? Json(*d.verification_code) : Json(nullptr)},
                           {"common_name", d.common_name},
                           {"psk", d.psk},
                           {"approved", d.approved}});
    // Written only when set; restore reads a missing entry as zero tries or not refused.
    if (d.wrong_codes > 0) devices.back()["wrong_codes"] = d.wrong_codes;
    if (d.refused) devices.back()["refused"] = true;
  }
  return Json{{"next_device", next_device_},
              {"owner", owner_ ? Json(*owner_) : Json(nullptr)},
              {"links", links},
              {"devices", devices}};
}

// Adds to what is already held: devices are appended, and a link with the same secret is replaced.
// Anything but an object is ignored. Tunnel peers are not registered again here.
void EnrollService::restore(const Json& saved) {
  if (!saved.is_object()) return;
  std::lock_guard lock(mu_);
  next_device_ = saved.value("next_device", 1);
  if (saved.contains("owner") && saved["owner"].is_string()) owner_ = saved["owner"].get<std::string>();
  // at() throws when a member is missing, so an incomplete record stops the restore with the
  // earlier ones already in place.
  for (const auto& l : saved.value("links", Json::array()))
    links_[l.at("secret")] = Link{l.at("user"), l.at("expires"), l.at("used"), l.at("approved_at_once")};
  for (const auto& j : saved.value("devices", Json::array())) {
    EnrolledDevice d;
    d.device_id = j.at("device_id");
    d.user = j.at("user");
    d.hostname = j.at("hostname");
    d.os = j.at("os");
    d.key_storage = j.at("key_storage");
    d.client_version = j.at("client_version");
    d.wg_public_key = j.at("wg_public_key");
    d.address = j.at("address");
    if (j.at("verification_code").is_string()) d.verification_code = j["verification_code"].get<std::string>();
    d.common_name = j.at("common_name");
    d.psk = j.at("psk");
    d.approved = j.at("approved");
    // Looked up with find, because save leaves these two out at their defaults.
    if (auto w = j.find("wrong_codes"); w != j.end() && w->is_number_integer()) d.wrong_codes = w->get<int>();
    if (auto r = j.find("refused"); r != j.end() && r->is_boolean()) d.refused = r->get<bool>();
    devices_.push_back(std::move(d));
  }
}

// Returns a copy made under the lock, so the caller can read it while requests go on changing the
// records.
std::vector<EnrolledDevice> EnrollService::enrolled() {
  std::lock_guard lock(mu_);
  return devices_;
}

std::optional<std::string> EnrollService::owner() {
  std::lock_guard lock(mu_);
  return owner_;
}

}  // namespace kor::orgserver
