// Users and sessions of the test server, in their simplest form: users are
// added by the tests, and a session is opened for a user on a device without
// a sign-in ceremony.
#include <chrono>
#include <random>

#include "orgserver.hpp"

namespace kor::orgserver {

namespace {

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string random_hex(size_t bytes) {
  static thread_local std::random_device rd;
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    unsigned v = rd() & 0xFF;
    out.push_back(kHex[v >> 4]);
    out.push_back(kHex[v & 15]);
  }
  return out;
}

constexpr std::int64_t kSessionMs = 12 * 3600 * 1000;

}  // namespace

std::string OrgServer::add_user(const std::string& username, const std::string& display_name, const std::string&,
                                bool can_admin) {
  std::lock_guard lock(state_.mu);
  std::string id = "u-" + random_hex(8);
  state_.users[id] = User{id, username, display_name, can_admin};
  return id;
}

std::string OrgServer::open_session(const std::string& user_id, const std::string& device_id) {
  std::lock_guard lock(state_.mu);
  std::string token = random_hex(24);
  state_.sessions[token] = State::Session{token, user_id, device_id, now_ms() + kSessionMs};
  state_.devices[device_id].user_id = user_id;
  return token;
}

std::optional<std::string> OrgServer::session_user(const httplib::Request& req) {
  const std::string prefix = "KorSession ";
  std::string header = req.get_header_value("Authorization");
  if (header.rfind(prefix, 0) != 0) return std::nullopt;
  std::string token = header.substr(prefix.size());
  std::optional<std::string> device = device_of(req);
  std::lock_guard lock(state_.mu);
  auto it = state_.sessions.find(token);
  if (it == state_.sessions.end() || it->second.expires_ms <= now_ms() || !device || *device != it->second.device_id)
    return std::nullopt;
  return it->second.user_id;
}

}  // namespace kor::orgserver
