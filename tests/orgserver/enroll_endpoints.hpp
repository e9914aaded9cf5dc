// Device enrollment on the test organisation server: enrollment links for a
// user, the enrollment endpoint POST /enroll/v1/enroll (served by a second
// server at the enrollment port, sharing the organisation's authority), the
// pending approval with its verification code, and the first-setup endpoints
// GET /api/v1/setup/app/hello and POST /api/v1/setup/app.
//
// The WireGuard side is the tests' business: the service calls `add_peer`
// for the temporary peer of each new link and for every enrolled device once
// it is approved, so that a pending device is not answered at all. The
// owner's device enrolled with the first-setup link is approved at once.
//
// Device ids are never handed out twice: the counter is part of what
// `save` returns and `restore` takes back after a restart.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orgserver.hpp"

namespace kor::orgserver {

struct EnrollNetwork {
  std::vector<std::string> endpoints;  // the server's WireGuard endpoints
  std::string server_key;              // its public key (base64)
  std::string gateway;                 // its address inside the tunnel
  // A fresh address inside the tunnel for a client.
  std::function<std::string()> next_address;
  // Makes (public key, psk, address) a peer of the server's WireGuard.
  std::function<void(const std::string& public_key, const std::string& psk, const std::string& address)> add_peer;
};

// Knobs for the failure tests.
struct EnrollFaults {
  std::optional<std::string> refuse;     // refuse every enrollment with this code (HTTP 403)
  std::optional<std::string> ca_pem;     // answer this authority instead of the real one
  std::optional<std::string> drop_key;   // leave this member out of the answer
  std::function<void()> while_answering;  // runs before an enrollment is answered
};

struct EnrolledDevice {
  std::string device_id;
  std::string user;
  std::string hostname;
  std::string os;
  std::string key_storage;
  std::string client_version;
  std::string wg_public_key;
  std::string address;
  std::optional<std::string> verification_code;  // six digits while pending
  std::string common_name;  // of the certificate request
  std::string psk;          // of the device's WireGuard peer
  bool approved = false;    // its peer is on the server's WireGuard
  int wrong_codes = 0;      // codes tried for it that were not its own
  bool refused = false;     // pending, never to be approved: its peer is on the server to hear so
};

// What an approval by code did. After kCodeTries wrong codes for a pending
// device no code approves it any more, its own neither: a six-digit code
// cannot be found by asking again and again. It is then revoked and its
// person enrolls again with a new link. `paused`: the console takes no code
// for a while (see approve_code).
enum class Approval { approved, wrong_code, locked, paused };
constexpr int kCodeTries = 5;
// After kCodeTries codes at the console that were meant for no pending
// device, the console takes no code for this long.
constexpr std::int64_t kConsolePauseSecs = 60;
// The administrator's sentence for a device that no code approves any more.
inline constexpr const char* kLockedSentence =
    "too many wrong codes were tried for this device: it can no longer be approved; revoke it and send its person a "
    "new enrollment link";

class EnrollService {
 public:
  // `api` is the organisation server whose authority issues the device
  // certificates and which learns about every enrolled device.
  EnrollService(OrgServer& api, EnrollNetwork net);

  // A link for `user`; `expires` in seconds since 1970 (0: never). The
  // temporary peer of the link is added to the WireGuard server at once. The
  // device enrolled with a link `approved_at_once` needs no approval.
  std::string mint_link(const std::string& user, std::int64_t expires = 0, bool approved_at_once = false);

  // Adds POST /enroll/v1/enroll to `server` (which must present a chain that
  // ends with the same authority as `api`).
  void install(OrgServer& server);
  // Adds the two first-setup endpoints to `server`, for setup code `code`
  // (normalised or typed) and a PBKDF2 cost of `iterations`.
  void install_setup(OrgServer& server, const std::string& code, std::uint32_t iterations = 200000);

  // Approves the pending device `device_id` only if `verification_code` is
  // its code; a wrong code counts against that device (see Approval).
  Approval approve_device(const std::string& device_id, const std::string& verification_code);
  // Approves the pending device that shows `verification_code`. A code that
  // is no pending device's counts only against the devices it could have
  // been meant for: those whose code it is with one slip (one digit wrong, or
  // two neighbouring digits swapped). A code meant for none counts against
  // the console: after kCodeTries of them in a row it takes no code for
  // kConsolePauseSecs (`paused`, also for the right code), so that guessing
  // stays slow and no other person's device is locked by it. `locked`: the
  // code is that of a device no code approves any more, or this try used up
  // a device's last one.
  Approval approve_code(const std::string& verification_code);
  // Seconds until the console takes codes again; 0 when it does.
  std::int64_t console_pause_left();
  // The clock of the console's pause, in seconds (tests set it).
  std::function<std::int64_t()> now_secs;
  // approve_code, approved or not.
  bool approve(const std::string& verification_code) { return approve_code(verification_code) == Approval::approved; }
  // Approves every pending device; answers how many.
  int approve_all();
  // The device `device_id` was revoked: one still waiting for approval is
  // let onto the server's WireGuard, where every request of it is refused
  // ("device_not_active"), so that its person learns it will not be approved
  // rather than wait for an answer that never comes. The same is done for a
  // pending device once no code approves it any more.
  void revoked(const std::string& device_id);

  // The service's links, devices, owner and device counter, and back (after
  // a restart: the peers of the WireGuard server are the caller's to restore).
  Json save();
  void restore(const Json& saved);

  std::vector<EnrolledDevice> enrolled();
  EnrollFaults& faults() { return faults_; }
  // The owner made by the first setup, if any (username).
  std::optional<std::string> owner();
  // Hello answers may be altered before they are sent (forgery tests).
  std::function<void(Json&)> edit_hello;

  // Options for a second OrgServer at the enrollment port that shares `api`'s
  // authority and name.
  static Options enrollment_server_options(OrgServer& api, const std::string& host, int port);

 private:
  struct Link {
    std::string user;
    std::int64_t expires = 0;
    bool used = false;
    bool approved_at_once = false;
  };

  // A device id the organisation server has never seen. mu_ held.
  std::string new_device_id();
  // A six-digit code no pending device holds. mu_ held.
  std::string new_verification_code();
  // Whether the organisation still has the device waiting (not revoked).
  bool still_pending(const std::string& device_id);
  // Puts the device's peer on the WireGuard server and the device in the
  // organisation as active. mu_ held.
  void activate(EnrolledDevice& d);
  // Puts the peer of a pending device that will not be approved on the
  // WireGuard server, once (see revoked). mu_ held.
  void let_hear_refusal(EnrolledDevice& d);

  OrgServer& api_;
  EnrollNetwork net_;
  EnrollFaults faults_;
  std::mutex mu_;
  std::map<std::string, Link> links_;  // by the base64url secret
  std::vector<EnrolledDevice> devices_;
  std::optional<std::string> owner_;
  int next_device_ = 1;
  // Codes at the console meant for no device, since the last pause.
  int console_wrong_ = 0;
  std::int64_t console_paused_until_ = 0;
};

// Standard base64 of a fresh X25519 key pair (private, public) and of a
// 32-byte pre-shared key.
std::pair<std::string, std::string> wg_key_pair();
std::string wg_psk();

}  // namespace kor::orgserver
