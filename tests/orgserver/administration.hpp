// What an administrator of the test organisation does: list the users and
// devices, add a user with an initial password, make an enrollment link for a
// user, approve a pending device by its code and revoke a device. The local
// server's terminal and its administration pages both act through it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "enroll_endpoints.hpp"
#include "orgserver.hpp"

namespace kor::orgserver {

struct UserRow {
  std::string username;
  std::string display_name;
  bool can_admin = false;
  int devices = 0;  // not counting revoked ones
};

struct DeviceRow {
  std::string id;
  std::string username;
  std::string hostname;
  // "pending", "active", "revoked", or "locked": pending, but too many
  // wrong codes were tried for it for any code to approve it.
  std::string status;
  std::optional<std::string> verification_code;  // while pending
};

// The outcome of an action: a refusal's text, or what it made.
struct AdminResult {
  bool ok = false;
  std::string text;  // the refusal, or the password or link made
  std::string code;  // the refusal's error code for the pages
};

class Administration {
 public:
  Administration(OrgServer& api, EnrollService& enroll) : api_(api), enroll_(enroll) {}

  std::vector<UserRow> users();
  std::vector<DeviceRow> devices();
  // A user named `username` (letters, digits, ".", "_", "-"; up to 32) with
  // a fresh initial password to change at the first sign-in: the password.
  AdminResult add_user(const std::string& username);
  // An enrollment link for an existing user.
  AdminResult link(const std::string& username);
  Approval approve(const std::string& verification_code) { return enroll_.approve_code(verification_code); }
  // Seconds until approve() takes a code again (0: it does).
  std::int64_t console_pause_left() { return enroll_.console_pause_left(); }
  // Approves the pending device `device_id` only if `verification_code` is
  // its code; after kCodeTries wrong codes for it, none does.
  Approval approve_device(const std::string& device_id, const std::string& verification_code) {
    return enroll_.approve_device(device_id, verification_code);
  }
  int approve_all() { return enroll_.approve_all(); }
  // Revokes a device: the server refuses it from then on and its sessions end.
  bool revoke(const std::string& device_id);

  // The same under the administration pages of `api` (a signed-in
  // administrator only): GET /v1/admin/api/users and /devices, POST
  // /v1/admin/api/users {username}, /invite {username}, /approve {device,
  // code} and /revoke {device}. The device list gives no verification code:
  // the administrator types the one the person reads from their device. It
  // marks the caller's own device
  // ("current"), which the pages do not revoke: an administrator would lock
  // themselves out with the device they are using.
  void install(OrgServer& api);

 private:
  OrgServer& api_;
  EnrollService& enroll_;
};

// "1 device", "2 devices".
std::string counted(size_t n, const std::string& one, const std::string& many);

}  // namespace kor::orgserver
