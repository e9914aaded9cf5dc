/*
 * Each action here works on the users, devices and sessions in the organisation's State, and takes
 * the state's mutex while it touches them. Enrollment data belongs to the enrollment service, so
 * calls to that service are made with the mutex released. install() puts the same actions behind
 * HTTP: a request passes the administrator check, has its text members read from the JSON body,
 * runs one method, and gets the result back as JSON or as a refusal with a status and code.
 */
#include "administration.hpp"

#include <openssl/rand.h>

#include "util/error.hpp"

namespace kor::orgserver {

namespace {

// Compares against plain ASCII ranges, so the locale has no say and each byte of a multi-byte
// character is refused. The limit of 32 therefore counts bytes and characters alike.
bool valid_username(const std::string& name) {
  if (name.empty() || name.size() > 32) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      return false;
  return true;
}

// Sixteen characters that read unambiguously.
std::string initial_password() {
  // Leaves out i, l, o, I, O, 0 and 1, which leaves 23 lower-case letters, 24 capitals and 8
  // digits: 55 characters.
  static const char* kAlphabet = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  unsigned char r[16];
  // Without this check the password would be built from unfilled bytes. add_user() calls this
  // before it creates the account, so a throw leaves no user behind.
  if (RAND_bytes(r, sizeof r) != 1) throw Error("random");
  std::string out;
  // The 55 must stay equal to the length of kAlphabet: a larger number could index past its last
  // character, a smaller one would leave some unused. A byte of 200 gives 200 % 55 = 35, the
  // letter "N".
  for (unsigned char b : r) out += kAlphabet[b % 55];
  return out;
}

}  // namespace

std::string counted(size_t n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::vector<UserRow> Administration::users() {
  State& st = api_.state();
  std::lock_guard lock(st.mu);
  std::vector<UserRow> rows;
  for (const auto& [id, u] : st.users) {
    UserRow row{u.username, u.display_name, u.can_admin, 0};
    // Devices are matched by user name, not by the key of the user map, and pending ones count
    // too.
    for (const auto& [did, d] : st.devices) row.devices += d.username == u.username && d.status != "revoked" ? 1 : 0;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<DeviceRow> Administration::devices() {
  // Fetched before st.mu is taken, because the service takes its own lock first and the
  // organisation's second; the opposite order here could deadlock. The two lists are thus read at
  // different moments, and a device without an enrollment entry keeps an empty hostname.
  std::vector<EnrolledDevice> enrolled = enroll_.enrolled();
  State& st = api_.state();
  std::lock_guard lock(st.mu);
  std::vector<DeviceRow> rows;
  for (const auto& [id, d] : st.devices) {
    DeviceRow row{id, d.username, "", d.status, std::nullopt};
    for (const auto& e : enrolled)
      if (e.device_id == id) {
        row.hostname = e.hostname;
        // The hostname is filled in for every status, the code only while pending. "locked" exists
        // only in the returned row: the stored status stays "pending".
        if (d.status != "pending") continue;
        // No code approves it any more: it is shown so, without one.
        if (e.wrong_codes >= kCodeTries)
          row.status = "locked";
        else
          row.verification_code = e.verification_code;
      }
    rows.push_back(std::move(row));
  }
  return rows;
}

AdminResult Administration::add_user(const std::string& username) {
  if (!valid_username(username))
    return {false, "a user name has 1 to 32 letters, digits, \".\", \"_\" or \"-\"", "invalid_username"};
  {
    State& st = api_.state();
    std::lock_guard lock(st.mu);
    for (const auto& [id, u] : st.users)
      if (u.username == username) return {false, "the user " + username + " exists already", "user_exists"};
  }
  std::string password = initial_password();
  std::string id = api_.add_user(username, username, password);
  State& st = api_.state();
  std::lock_guard lock(st.mu);
  // The id returned by the call above is the key of the new account in st.users.
  st.users[id].password_must_change = true;
  return {true, password, ""};
}

AdminResult Administration::link(const std::string& username) {
  bool known = false;
  {
    // The block ends the lock before mint_link() calls into the enrollment service.
    State& st = api_.state();
    std::lock_guard lock(st.mu);
    for (const auto& [id, u] : st.users) known = known || u.username == username;
  }
  if (!known) return {false, "no user is named " + username, "unknown_user"};
  return {true, enroll_.mint_link(username), ""};
}

// Returns false only for an unknown id. Revoking a device twice succeeds again, since its entry
// stays in the map as "revoked", where devices() still lists it.
bool Administration::revoke(const std::string& device_id) {
  {
    State& st = api_.state();
    std::lock_guard lock(st.mu);
    auto it = st.devices.find(device_id);
    if (it == st.devices.end()) return false;
    it->second.status = "revoked";
    // Done under the same lock as the status change, so no other holder of st.mu finds the device
    // revoked with its sessions still open.
    std::erase_if(st.sessions, [&](const auto& s) { return s.second.device_id == device_id; });
    st.messaging.give_up_places_of(device_id);
  }
  // (The service takes its own lock, then the organisation's: not under st.mu.)
  enroll_.revoked(device_id);
  return true;
}

// The handlers keep `this` and a reference to `api`, so both must outlive the serving of requests.
void Administration::install(OrgServer& api) {
  using Req = httplib::Request;
  using Res = httplib::Response;
  auto guarded = [&api](auto handler) {
    return [&api, handler](const Req& req, Res& res) {
      if (!admin_of(api, req)) return OrgServer::refuse(res, 403, "admin_required");
      handler(req, res);
    };
  };
  // The text member `key` of a JSON object body, if it has one.
  auto text = [](const Req& req, const char* key) -> std::optional<std::string> {
    // With exceptions turned off, malformed JSON gives a discarded value that is not an object, so
    // it ends as nullopt just like a missing or non-text member.
    Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return std::nullopt;
    return body[key].get<std::string>();
  };
  auto& http = api.http();
  http.Get("/v1/admin/api/users", guarded([this](const Req&, Res& res) {
             Json list = Json::array();
             for (const auto& u : users())
               list.push_back(Json{{"username", u.username}, {"display_name", u.display_name},
                                   {"can_admin", u.can_admin}, {"devices", u.devices}});
             OrgServer::reply(res, 200, list);
           }));
  http.Get("/v1/admin/api/devices", guarded([this](const Req& req, Res& res) {
             const std::optional<std::string> own = OrgServer::device_of(req);
             Json list = Json::array();
             for (const auto& d : devices())
               list.push_back(Json{{"id", d.id}, {"username", d.username}, {"hostname", d.hostname},
                                   {"status", d.status}, {"current", own == d.id}});
             OrgServer::reply(res, 200, list);
           }));
  http.Post("/v1/admin/api/users", guarded([this, text](const Req& req, Res& res) {
              auto name = text(req, "username");
              if (!name) return OrgServer::refuse(res, 400, "invalid_request", std::string("username"));
              AdminResult r = add_user(*name);
              // Both refusals of add_user(), a malformed name and a taken one, answer 409; the
              // code tells them apart.
              if (!r.ok) return OrgServer::refuse(res, 409, r.code, std::string("username"), r.text);
              OrgServer::reply(res, 200, Json{{"password", r.text}});
            }));
  http.Post("/v1/admin/api/invite", guarded([this, text](const Req& req, Res& res) {
              auto name = text(req, "username");
              if (!name) return OrgServer::refuse(res, 400, "invalid_request", std::string("username"));
              AdminResult r = link(*name);
              if (!r.ok) return OrgServer::refuse(res, 404, "unknown_user", std::string("username"), r.text);
              OrgServer::reply(res, 200, Json{{"link", r.text}});
            }));
  http.Post("/v1/admin/api/approve", guarded([this, text](const Req& req, Res& res) {
              auto device = text(req, "device");
              auto code = text(req, "code");
              // A missing member counts as a wrong code without reaching approve_device().
              const Approval done = device && code ? approve_device(*device, *code) : Approval::wrong_code;
              if (done == Approval::locked)
                return OrgServer::refuse(res, 429, "too_many_codes", std::string("code"), kLockedSentence);
              if (done != Approval::approved)
                return OrgServer::refuse(res, 404, "unknown_code", std::string("code"),
                                         "that device is not waiting with that code");
              OrgServer::reply(res, 200, Json::object());
            }));
  http.Post("/v1/admin/api/revoke", guarded([this, text](const Req& req, Res& res) {
              auto device = text(req, "device");
              // The first test matters: two empty optionals compare equal, so a request naming no
              // device could otherwise be answered "own_device". Only this route spares the
              // caller's device; revoke() itself does not look.
              if (device && device == OrgServer::device_of(req))
                return OrgServer::refuse(res, 409, "own_device", std::string("device"),
                                         "this is the device you are using: revoking it would lock you out");
              if (!device || !revoke(*device))
                return OrgServer::refuse(res, 404, "unknown_device", std::string("device"), "no device has that id");
              OrgServer::reply(res, 200, Json::object());
            }));
}

}  // namespace kor::orgserver
