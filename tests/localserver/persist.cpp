/*
 * Converts the server's state to JSON and back, and keeps it with the keys, peers and setup code
 * in one file, state.json, in the data folder. On the way out the caller puts the result of
 * state_to_json into a Saved and passes that to save; on the way in it calls load, then
 * state_from_json. Enrollment and messaging pass through load and save as ready-made JSON.
 */
#include "persist.hpp"

#include <fstream>
#include <sstream>

#include "util/atomic_file.hpp"
#include "util/base64.hpp"

namespace kor::localserver {

namespace fs = std::filesystem;
using orgserver::Json;

namespace {

// Raw bytes need not be valid UTF-8, which JSON strings must be, so binary fields are stored as
// base64.
std::string b64(const Bytes& b) { return base64::encode_std(b); }
// A value that is not a string gives empty bytes instead of an error.
Bytes unb64(const Json& v) { return v.is_string() ? base64::decode_std(v.get<std::string>()) : Bytes(); }

Json key_json(const orgserver::SecurityKey& k) {
  return Json{{"id", k.id},          {"name", k.name},          {"credential_id", b64(k.credential_id)},
              {"public_point", b64(k.public_point)}, {"sign_count", k.sign_count}, {"aaguid", b64(k.aaguid)},
              {"platform", k.platform}, {"prf", k.prf},          {"created_ms", k.created_ms},
              {"last_used_ms", k.last_used_ms}};
}

// Reads the fields key_json writes, and the names must match. Each one is required: at() throws
// when it is absent, so a field added to both needs a default here if files without it are still
// to load.
orgserver::SecurityKey key_of(const Json& j) {
  orgserver::SecurityKey k;
  k.id = j.at("id");
  k.name = j.at("name");
  k.credential_id = unb64(j.at("credential_id"));
  k.public_point = unb64(j.at("public_point"));
  k.sign_count = j.at("sign_count");
  k.aaguid = unb64(j.at("aaguid"));
  k.platform = j.at("platform");
  k.prf = j.at("prf");
  k.created_ms = j.at("created_ms");
  k.last_used_ms = j.at("last_used_ms");
  return k;
}

}  // namespace

// Takes no lock itself; the caller holds the state's mutex, as main does around this call.
Json state_to_json(const orgserver::State& st) {
  Json users = Json::array();
  for (const auto& [id, u] : st.users) {
    Json keys = Json::array();
    for (const auto& k : u.keys) keys.push_back(key_json(k));
    Json j{{"id", u.id},
           {"username", u.username},
           {"display_name", u.display_name},
           {"can_admin", u.can_admin},
           {"password_must_change", u.password_must_change},
           {"totp_last_step", u.totp_last_step},
           {"keys", keys},
           {"registration_open", u.registration_open},
           {"failed_logins", u.failed_logins},
           {"locked", u.locked},
           {"disabled", u.disabled},
           {"history_salt", b64(u.history_salt)},
           {"avatar_at", u.avatar_at}};
    // Password, TOTP secret and avatar are written only when set, so a missing key means "none" to
    // state_from_json.
    if (u.password)
      j["password"] = Json{{"salt", b64(u.password->salt)}, {"hash", b64(u.password->hash)},
                           {"iterations", u.password->iterations}};
    if (u.totp_secret) j["totp_secret"] = b64(*u.totp_secret);
    if (u.avatar) j["avatar"] = b64(to_bytes(*u.avatar));
    users.push_back(std::move(j));
  }
  Json devices = Json::array();
  for (const auto& [id, d] : st.devices) {
    Json j{{"id", d.id},
           {"status", d.status},
           {"username", d.username},
           {"user_id", d.user_id ? Json(*d.user_id) : Json(nullptr)}};
    if (!d.name.empty()) j["name"] = d.name;
    devices.push_back(std::move(j));
  }
  return Json{{"users", users},
              {"devices", devices},
              {"auth", {{"level", st.auth.level},
                        {"min_keys", st.auth.min_keys},
                        {"password_min", st.auth.password_min},
                        {"passwordless", st.auth.passwordless}}}};
}

// Anything but an object, such as null, leaves `st` as it was. main sets the sign-in level before
// this call, so a saved level replaces the one from the command line and a first start keeps it.
void state_from_json(orgserver::State& st, const Json& j) {
  if (!j.is_object()) return;
  for (const auto& u : j.value("users", Json::array())) {
    orgserver::User user;
    user.id = u.at("id");
    user.username = u.at("username");
    user.display_name = u.at("display_name");
    user.can_admin = u.at("can_admin");
    user.password_must_change = u.at("password_must_change");
    user.totp_last_step = u.at("totp_last_step");
    for (const auto& k : u.at("keys")) user.keys.push_back(key_of(k));
    user.registration_open = u.at("registration_open");
    user.failed_logins = u.at("failed_logins");
    user.locked = u.at("locked");
    user.disabled = u.at("disabled");
    user.history_salt = unb64(u.at("history_salt"));
    user.avatar_at = u.at("avatar_at");
    // `u` is const, and operator[] on const JSON must not be given a missing key, hence the
    // contains() checks first.
    if (u.contains("password")) {
      const Json& p = u["password"];
      user.password = orgserver::PasswordHash{unb64(p.at("salt")), unb64(p.at("hash")), p.at("iterations")};
    }
    if (u.contains("totp_secret")) user.totp_secret = unb64(u["totp_secret"]);
    if (u.contains("avatar")) {
      Bytes a = unb64(u["avatar"]);
      user.avatar = std::string(a.begin(), a.end());
    }
    // The key is looked up before the assignment empties `user`, as std::move alone moves nothing.
    // An entry with the same id is replaced whole.
    st.users[user.id] = std::move(user);
  }
  for (const auto& d : j.value("devices", Json::array())) {
    // Unlike a user, a device is filled in place: fields not named here keep their value in an
    // existing entry or their default in a new one.
    orgserver::Device& dev = st.devices[d.at("id")];
    dev.id = d.at("id");
    dev.status = d.at("status");
    dev.username = d.at("username");
    // state_to_json writes null for a device without a user id; it is skipped here, so the field
    // stays unset.
    if (d.contains("user_id") && d["user_id"].is_string()) dev.user_id = d["user_id"].get<std::string>();
    if (d.contains("name") && d["name"].is_string()) dev.name = d["name"].get<std::string>();
  }
  if (j.contains("auth")) {
    const Json& a = j["auth"];
    st.auth.level = a.at("level");
    st.auth.min_keys = a.at("min_keys");
    st.auth.password_min = a.at("password_min");
    st.auth.passwordless = a.at("passwordless");
  }
}

// Gives nullopt when the file can't be opened, which main takes as a first start. A file that
// opens but doesn't parse, or lacks a required field, throws instead, so main ends with an error
// and doesn't overwrite it with fresh keys.
std::optional<Saved> load(const fs::path& dir) {
  std::ifstream in(dir / "state.json");
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  Json j = Json::parse(text.str());
  Saved s;
  s.ca_cert_pem = j.at("ca_cert");
  s.ca_key_pem = j.at("ca_key");
  s.wg_private = j.at("wg_private");
  s.wg_public = j.at("wg_public");
  s.subnet = j.at("subnet");
  s.next_client = j.at("next_client");
  for (const auto& p : j.at("peers")) s.peers.push_back(Peer{p.at("public_key"), p.at("psk"), p.at("address")});
  s.setup_code = j.at("setup_code");
  s.state = j.at("state");
  // These two may be absent and then load as null; the fields read with at() above may not.
  s.enrollment = j.value("enrollment", Json());
  s.messaging = j.value("messaging", Json());
  return s;
}

// `last` is the text of the previous write, held by the caller between calls. main calls this
// about twice a second, and the comparison keeps an unchanged state from being written again. It
// starts empty there, so the first call writes.
void save(const fs::path& dir, const Saved& s, std::string& last) {
  Json peers = Json::array();
  for (const auto& p : s.peers)
    peers.push_back(Json{{"public_key", p.public_key}, {"psk", p.psk}, {"address", p.address}});
  Json j{{"ca_cert", s.ca_cert_pem}, {"ca_key", s.ca_key_pem}, {"wg_private", s.wg_private},
         {"wg_public", s.wg_public}, {"subnet", s.subnet},      {"next_client", s.next_client},
         {"peers", peers},           {"setup_code", s.setup_code}, {"state", s.state},
         {"enrollment", s.enrollment}, {"messaging", s.messaging}};
  fs::create_directories(dir);
  // Narrowed to the owner before the file is written, since it holds private keys. `replace` also
  // takes away group and other rights that an existing folder had.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  std::string text = j.dump(2);
  if (text == last) return;
  fsx::write_atomic(dir / "state.json", text, 0600, fsx::tmp_sibling(dir / "state.json"));
  // Updated only after the write: if that throws, the old text stays and the next call tries
  // again.
  last = std::move(text);
}

}  // namespace kor::localserver
