// Users and signed-in sessions of the test organisation server.
#include <chrono>

#include "credentials.hpp"
#include "orgserver.hpp"
#include "util/bytes.hpp"

namespace kor::orgserver {

namespace {
// The trailing space belongs to the prefix, so "KorSession abc" yields the token "abc".
constexpr const char* kScheme = "KorSession ";

// Ids of users: 32 lower-case hexadecimal digits in UUID form.
std::string new_user_id() {
  // 16 random bytes give 32 digits, cut into groups of 8, 4, 4, 4 and 12.
  std::string hex = hex_encode(random_bytes(16));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}
}  // namespace

std::int64_t State::now_ms() const {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // The offset shifts the server's clock for everything that asks it: moved ahead by 60000, a
  // session with 30 seconds left has expired.
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count() + clock_offset_ms;
}

std::string OrgServer::add_user(const std::string& username, const std::string& display_name,
                                const std::string& password, bool can_admin) {
  User u;
  u.id = new_user_id();
  u.username = username;
  u.display_name = display_name;
  u.can_admin = can_admin;
  u.history_salt = random_bytes(32);
  std::lock_guard lock(state_.mu);
  // An empty password stores no hash. The hashing runs under the lock because the iteration count
  // is read from the shared state.
  if (!password.empty()) u.password = hash_password(password, state_.auth.pbkdf2_iterations);
  // Copied first, since the user is moved into the map on the next line and the id is still needed
  // for the return.
  std::string id = u.id;
  state_.users[id] = std::move(u);
  return id;
}

std::string OrgServer::open_session(const std::string& user_id, const std::string& device_id) {
  std::string token = new_token();
  std::lock_guard lock(state_.mu);
  state_.sessions[token] = Session{token, user_id, device_id, state_.now_ms() + state_.auth.session_ms};
  // Creates the device if it is not known yet and otherwise replaces its user, while its earlier
  // sessions stay in the map.
  Device& d = state_.devices[device_id];
  d.id = device_id;
  d.user_id = user_id;
  return token;
}

std::optional<std::string> OrgServer::session_token(const httplib::Request& req) {
  if (!req.has_header("Authorization")) return std::nullopt;
  std::string value = req.get_header_value("Authorization");
  if (value.rfind(kScheme, 0) != 0) return std::nullopt;
  return value.substr(std::string(kScheme).size());
}

// Checks in turn that the session exists, has not expired and belongs to this device, and that its
// user still exists. It takes the state lock itself, after both values are read from the request.
std::optional<std::string> OrgServer::session_user(const httplib::Request& req) {
  std::optional<std::string> token = session_token(req);
  std::optional<std::string> device = device_of(req);
  if (!token || !device) return std::nullopt;
  std::lock_guard lock(state_.mu);
  auto it = state_.sessions.find(*token);
  if (it == state_.sessions.end()) return std::nullopt;
  // An expired session stays known, so that its holder hears
  // "session_expired" rather than "unauthenticated".
  if (it->second.expires_ms <= state_.now_ms()) return std::nullopt;
  // A token counts only on the device it was opened for.
  if (it->second.device_id != *device) return std::nullopt;
  auto user = state_.users.find(it->second.user_id);
  // Disabling a user takes effect on the next request, without removing any session.
  if (user == state_.users.end() || user->second.disabled) return std::nullopt;
  return it->second.user_id;
}

void OrgServer::refuse_unauthenticated(httplib::Response& res) {
  refuse(res, 401, "unauthenticated", std::nullopt, "sign in first");
}

}  // namespace kor::orgserver
