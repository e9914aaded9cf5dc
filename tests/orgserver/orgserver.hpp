// The organisation server of the tests: one HTTPS server with in-memory
// state, its own certificate authority (made at start-up, or loaded), which
// issues the server's certificate and the devices' certificates.
//
// The API under "/v1/" requires a device certificate issued by that
// authority for a device the server knows; refusals carry the error body
// {"error", "field", "reason"}. Endpoints live in route files, each adding
// its handlers through an add_*_routes(OrgServer&) function called from
// add_all_routes (routes.cpp); handlers use the helpers below and keep their
// data in State.
#pragma once

#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "pki.hpp"
#include "util/bytes.hpp"

namespace kor::orgserver {

using Json = nlohmann::json;

struct Device {
  std::string id;
  std::string status = "active";  // "pending", "active", "disabled", …
  // The user signed in on this device, if any (an id into State::users).
  std::optional<std::string> user_id;
  // The account the device was enrolled for (a username), if known.
  std::string username;
  // The name the device was enrolled under, if known.
  std::string name;
};

// A salted PBKDF2-HMAC-SHA-256 password hash.
struct PasswordHash {
  Bytes salt;
  Bytes hash;
  std::uint32_t iterations = 0;
};

// A registered security key (WebAuthn credential, ES256).
struct SecurityKey {
  std::string id;  // the key's id in the account API
  std::string name;
  Bytes credential_id;
  Bytes public_point;  // 65-byte uncompressed P-256 point
  std::uint32_t sign_count = 0;
  Bytes aaguid;
  bool platform = false;
  bool prf = false;  // hmac-secret enabled at registration
  std::int64_t created_ms = 0;
  std::int64_t last_used_ms = 0;
};

struct User {
  std::string id;
  std::string username;
  std::string display_name;
  bool can_admin = false;
  std::optional<PasswordHash> password;
  bool password_must_change = false;
  std::optional<Bytes> totp_secret;  // 20 bytes, RFC 6238 with SHA-1
  std::int64_t totp_last_step = -1;  // a used code's step is never taken again
  // The key of a second-factor setup not finished yet, until when it is
  // offered again: a person whose setup ran out while the authenticator app
  // was being installed finds the key already scanned at the next sign-in.
  std::optional<Bytes> totp_pending;
  std::int64_t totp_pending_until_ms = 0;
  std::vector<SecurityKey> keys;
  bool registration_open = false;    // may register a key at sign-in
  int failed_logins = 0;
  bool locked = false;
  bool disabled = false;
  Bytes history_salt;                // the hmac-secret salt of this account
  std::optional<std::string> avatar;
  std::string avatar_at;
};

// A signed-in session, bound to the device it was opened on.
struct Session {
  std::string token, user_id, device_id;
  std::int64_t expires_ms;
};

// A pending step of a ceremony: the token the client holds, what it is for
// and what the step carries.
struct Challenge {
  std::string kind;  // "key", "totp", "setup", "setup_key", "verify", "admin", "register"
  std::string user_id;
  std::string device_id;
  std::string challenge;  // WebAuthn challenge, URL-safe base64
  std::int64_t expires_ms = 0;
  int attempts = 0;
  std::string method;                       // setup: "key" or "totp"
  bool needs_password = false;              // setup
  std::optional<PasswordHash> new_password; // setup: chosen at begin, kept at finish
  std::optional<Bytes> totp_secret;         // setup: the secret shown at begin
  std::string setup_token;                  // setup_key: the setup step it belongs to
  std::string attachment;                   // setup_key and register
};

// The organisation's sign-in rules.
struct AuthPolicy {
  // "yubikey_only", "fido2_any", "fido2_or_windows_hello" or "password_totp".
  std::string level = "fido2_any";
  std::uint32_t min_keys = 1;
  std::uint32_t password_min = 12;
  bool passwordless = true;
  // Key models (AAGUIDs) accepted under "yubikey_only".
  std::vector<Bytes> approved_models;
  std::uint32_t pbkdf2_iterations = 100000;
  std::int64_t challenge_ms = 120000;
  // A pending first setup of the second factor lasts this long: time for a
  // person to install an authenticator app and scan its key.
  std::int64_t setup_ms = 15LL * 60 * 1000;
  // The key of an unfinished setup is offered again for this long.
  std::int64_t totp_pending_ms = 24LL * 3600 * 1000;
  std::int64_t session_ms = 12LL * 3600 * 1000;
  std::int64_t proof_ms = 300000;  // a fresh proof of presence lasts this long
  int max_failures = 5;             // wrong passwords before the account locks
  // The hostile switch: session answers open the session for this user id
  // and name it, whoever signed in.
  std::optional<std::string> answer_as_user;
};

// A request as the server saw it, for the tests to look at.
struct SeenRequest {
  std::string method;
  std::string path;
  std::optional<std::string> device_id;  // from the client certificate
  std::string user_agent;
  std::optional<std::string> authorization;
};

// Messaging: conversations with their members, MLS group bookkeeping and
// encrypted messages, the change feed and presence (messaging_routes.cpp).
struct StoredMessage {
  std::int64_t seq = 0;
  std::string kind;  // "application" or "commit"
  std::string sender_user;
  std::string sender_device;
  std::string payload;  // standard base64, as posted
};

// Calls (call_routes.cpp): one call per conversation. The server stands in
// for a media server: it answers each joining offer itself and queues a new
// offer for every other participant when somebody joins or leaves.
struct CallMember {
  std::string id;      // the participant id
  std::string user;
  std::string device;
  std::string answer;  // the last answer this participant sent
  std::vector<std::string> offers;  // waiting for its signal poll
};

struct ActiveCall {
  std::string id;
  std::string kind;  // "audio" or "video", from the first offer
  std::string started_by;
  std::int64_t started_ms = 0;
  std::int64_t answered_ms = 0;  // 0: nobody answered yet
  std::vector<CallMember> participants;
  int offers_made = 0;
};

struct Conversation {
  std::string id;
  std::string kind;
  std::string name;
  std::string topic;
  std::string created_by;
  std::vector<std::string> members;  // user ids, in joining order
  std::map<std::string, std::int64_t> read_seq;
  std::int64_t epoch = -1;  // no group yet
  std::string group_info;   // standard base64 of the last published GroupInfo
  std::set<std::string> group_devices;
  std::vector<std::string> pending_removals;
  std::vector<StoredMessage> messages;
  std::int64_t last_seq = 0;
  std::int64_t changed_at = 0;  // change-feed version of the last change
  std::optional<ActiveCall> call;
  Json last_call;  // the last ended call's summary, or null
  // The group changes taken, oldest first: the group as it was before each
  // and whose change it was. The changes of a member who has been removed
  // since and whom nobody followed, and joins that no member but the joiner
  // followed, are set aside by a member's commit made before them
  // (messaging_routes.cpp).
  struct GroupStep {
    std::int64_t epoch = 0;  // before the change
    std::string group_info;
    std::set<std::string> group_devices;
    std::string user;  // who committed
    std::set<std::string> followers;  // users who posted in the group after it
    bool external = false;  // a device's join by external commit
  };
  std::vector<GroupStep> steps;
};

struct Messaging {
  std::int64_t version = 0;
  std::map<std::string, Conversation> conversations;
  // user id -> conversation id -> version at which the user left it
  std::map<std::string, std::map<std::string, std::int64_t>> left;
  std::map<std::string, std::string> presence;  // the status each user chose
  // user id -> when the user's client last made a messaging request; a
  // signed-in client polls the change feed, so it is seen at least every
  // long_poll_ms
  std::map<std::string, std::int64_t> seen_ms;
  std::int64_t online_window_ms = 60000;
  std::condition_variable changed;  // waits with State::mu
  // How long a waiting sync is held: well below the client's 40 s limit, so
  // an idle poll ends with an answer, not with the client's timeout.
  std::int64_t long_poll_ms = 25000;
  bool closing = false;
  int next_id = 1;
  // Test controls: refuse the next N posts with "epoch_conflict", and hold
  // group creations until released.
  int refuse_message_posts = 0;
  int refuse_commits = 0;
  int refuse_group_info_puts = 0;  // with 503 "unavailable"
  bool hold_group_posts = false;
  int held_group_posts = 0;
  // Keep the next N posted messages aside and cut their answers off (the
  // poster cannot tell whether they were stored); a test stores them late.
  int hold_message_posts = 0;
  std::vector<std::pair<std::string, StoredMessage>> held_messages;  // conversation id, message without seq
  // A server stuck on one page: the message list ignores `after`.
  bool list_ignores_after = false;
  // The older way: each start of a direct conversation makes a new one, even
  // for a pair that has one.
  bool second_directs = false;
  // The hostile switch: the change feed tells these devices that they are
  // in no group, and GET group-info answers with the GroupInfo given here
  // (conversation id -> standard base64) in place of the published one;
  // the conversation's GroupInfos and commits are then taken unchecked.
  std::set<std::string> denied_devices;
  std::map<std::string, std::string> forged_group_infos;
  // The hostile switch: external commits and GroupInfos are taken without
  // checking that they speak for the device that posts them.
  bool unchecked_joins = false;
  // The hostile switch: GroupInfos and commits are taken without checking
  // that they are of the conversation's group and follow its epoch.
  bool unchecked_groups = false;
  // A member's commit at an epoch the group has left is taken after all
  // when no change since stands (see the commits route). Off, the server
  // does as the documented API says: the first commit posted at an epoch
  // is the epoch's, and any later one conflicts.
  bool set_aside_changes = true;
  // Only these devices get the forged GroupInfo when any are named; the
  // others keep getting the published one.
  std::set<std::string> forged_for;
  // The hostile switch: the message page serves this message in place of
  // the stored one of (conversation id, seq), under the stored seq: once,
  // or as many times as `bad_copy_serves` says.
  std::map<std::pair<std::string, std::int64_t>, StoredMessage> bad_copies;
  std::map<std::pair<std::string, std::int64_t>, int> bad_copy_serves;
  // Calls: participants per call, how long a signal poll waits, the TURN
  // relay's shared secret and how long its credentials last.
  int next_call = 1;
  size_t call_capacity = 8;
  // Test control: user id -> how many of the user's next joins are refused
  // with "call_full", whoever joined before.
  std::map<std::string, int> refuse_call_joins;
  std::int64_t signal_wait_ms = 25000;
  std::string turn_secret;
  std::int64_t turn_ttl_s = 86400;
  // Makes the server's SDP answer to an offer, and its renegotiation offers
  // (argument: how many it made before); tests may replace them.
  std::function<std::string(const std::string& offer)> answer_for;
  std::function<std::string(int n)> offer_for;
  // A server without a media unit of its own can still let two devices
  // call (call_relay.cpp): the first joiner gets a stand-in answer that
  // connects nowhere, the second joiner's offer goes to the first as a
  // renegotiation offer, and the first one's answer is the second's join
  // answer; the media then flows between the two through the TURN relay.
  // A third joiner gets the placeholders.
  bool relay_two_party_calls = false;

  // A revoked device gives up its place in every group: each conversation
  // whose group holds it lists it for removal, which the members' devices
  // commit (State::mu held).
  void give_up_places_of(const std::string& device);
};

// A user's history record (history_routes.cpp): the registered key id, the
// key wrapped per security-key credential, and the encrypted backup.
struct HistoryRecord {
  std::string key_id;
  std::map<std::string, std::string> wraps;  // credential id -> wrapped key
  std::optional<std::string> backup;
  std::string backup_key_id;
  std::int64_t backup_updated = 0;
  int uploads = 0;
};

// Attachments: encrypted objects announced with their length, filled chunk
// by chunk and read back by byte range (attachment_routes.cpp). The bytes
// live in files of a private folder, removed with the server.
struct AttachmentObject {
  std::string conversation;
  std::uint64_t length = 0;
  std::int64_t expires_ms = 0;  // 0: never
  std::string path;             // the object's file
};

struct Attachments {
  std::string dir;  // made on first use
  bool keep_files = false;  // the folder outlives the server (set with `dir`)
  std::map<std::string, AttachmentObject> objects;
  int next_id = 1;
  // Test control: answer the next N range reads with 503 "unavailable".
  int refuse_reads = 0;
  Attachments() = default;
  Attachments(const Attachments&) = delete;
  Attachments& operator=(const Attachments&) = delete;
  ~Attachments();
};

// Everything the server keeps. Lock `mu` while touching any member.
struct State {
  std::mutex mu;
  std::map<std::string, Device> devices;
  std::map<std::string, User> users;
  std::map<std::string, Session> sessions;  // by token
  std::map<std::string, Challenge> challenges;  // by token
  // Proofs of presence and administrator access, by session token: until when.
  std::map<std::string, std::int64_t> verified_until;
  std::map<std::string, std::int64_t> admin_until;
  AuthPolicy auth;
  // Added to the wall clock: tests move the server's time forward.
  std::int64_t clock_offset_ms = 0;
  std::int64_t now_ms() const;
  Json policies;
  std::string client_updates = "user";
  // Releases offered per platform: the answer {"release", "signature"} and
  // the archives by file name (update_routes.cpp).
  std::map<std::string, Json> update_answers;
  std::map<std::string, std::map<std::string, std::string>> update_files;
  std::vector<SeenRequest> seen;
  Messaging messaging;
  std::map<std::string, HistoryRecord> history;  // by user id
  std::int64_t history_stamps = 0;
  Attachments attachments;
};

// The certificate chain and key the server presents, leaf first.
struct Identity {
  std::vector<ossl::X509Ptr> chain;
  ossl::Pkey key;
};

struct Options {
  // The server's DNS name: in its certificate and in the clients' URLs.
  std::string name = "korvale.test";
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  // The authority; made at start-up when absent.
  std::optional<testpki::Authority> ca;
  // Presented instead of the certificate the authority issues for `name`.
  std::optional<Identity> identity;
  // Signature schemes offered in the certificate request (OpenSSL list form,
  // e.g. "ECDSA+SHA384"); OpenSSL's defaults when empty.
  std::string client_sigalgs;
  // Speak TLS 1.2 only.
  bool tls12_only = false;
  // OpenSSL security level of the server's own context (so that it can
  // present weak keys); OpenSSL's default when negative.
  int security_level = -1;
};

class OrgServer {
 public:
  explicit OrgServer(Options options = {});
  ~OrgServer();
  OrgServer(const OrgServer&) = delete;
  OrgServer& operator=(const OrgServer&) = delete;

  // Binds and serves on a thread of its own; returns once it accepts
  // connections. Throws kor::Error when it cannot bind.
  void start();
  void stop();
  std::uint16_t port() const { return port_; }
  const std::string& name() const { return options_.name; }

  const testpki::Authority& ca() const { return ca_; }
  std::string ca_pem() const { return testpki::cert_pem(ca_.cert.get()); }
  std::string ca_fingerprint() const { return testpki::fingerprint(ca_.cert.get()); }

  // Issues a device certificate (common name = the device id) for a 65-byte
  // P-256 public point and records the device with `status`.
  std::string issue_device_certificate(const Bytes& public_point, const std::string& device_id,
                                       const std::string& status = "active");
  void add_device(const std::string& device_id, const std::string& status = "active");

  State& state() { return state_; }
  std::vector<SeenRequest> seen();
  httplib::Server& http() { return *server_; }

  // ---- accounts and sessions (sessions.cpp) ----
  // Adds a user with a password (none when empty); returns the user id.
  std::string add_user(const std::string& username, const std::string& display_name, const std::string& password,
                       bool can_admin = false);
  // Opens a session for the user on the device; returns its token.
  std::string open_session(const std::string& user_id, const std::string& device_id);
  // The user of the request's valid "Authorization: KorSession <token>",
  // when the session belongs to the calling device. Locks the state itself.
  std::optional<std::string> session_user(const httplib::Request& req);
  // The session token of the request's header, if it has one.
  static std::optional<std::string> session_token(const httplib::Request& req);
  static void refuse_unauthenticated(httplib::Response& res);

  // ---- helpers for route handlers ----
  static void reply(httplib::Response& res, int status, const Json& body);
  static void refuse(httplib::Response& res, int status, const std::string& code,
                     std::optional<std::string> field = std::nullopt, std::optional<std::string> reason = std::nullopt);
  // The device id of the request's client certificate, if any.
  static std::optional<std::string> device_of(const httplib::Request& req);

 private:
  bool setup_tls(SSL_CTX& ctx);
  void add_api_guard();

  Options options_;
  testpki::Authority ca_;
  Identity identity_;
  State state_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

// Route files.
void add_all_routes(OrgServer& server);
void add_session_routes(OrgServer& server);
void add_admin_routes(OrgServer& server);
// The signed-in administrator of the request, if any (admin_routes.cpp).
std::optional<User> admin_of(OrgServer& server, const httplib::Request& req);
void add_auth_routes(OrgServer& server);
void add_account_routes(OrgServer& server);
void add_messaging_routes(OrgServer& server);
void add_update_routes(OrgServer& server);
void add_history_routes(OrgServer& server);
void add_call_routes(OrgServer& server);
// The sync description of a conversation's call and last call (null when none).
Json call_json(const Conversation& c);
// The join answer of `participant` (just added to the conversation's call)
// under relay_two_party_calls; waits with `lock` (on the state's mutex) for
// the first joiner's answer. nullopt when that does not come.
std::optional<std::string> relay_join(Messaging& m, std::unique_lock<std::mutex>& lock, const std::string& conversation,
                                      const std::string& participant, const std::string& offer);
// An answer to `offer` that accepts its media sections but names no address
// to reach (a stand-in until a real answer replaces it).
std::string stand_in_answer(const std::string& offer);
// Time-limited TURN credentials of the shared-secret scheme: user name
// "<expiry in s>:<user>", password base64(HMAC-SHA1(secret, user name)).
std::pair<std::string, std::string> turn_credentials(const std::string& secret, const std::string& user,
                                                     std::int64_t expires_s);
void add_attachment_routes(OrgServer& server);

}  // namespace kor::orgserver
