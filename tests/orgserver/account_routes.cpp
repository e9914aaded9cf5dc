// The signed-in user's account on the test organisation server: the proof of
// presence, administrator access, password, security keys and avatars. Every
// route needs the session of the calling device.
//
//   POST   /v1/admin-access/totp        {code}
//   POST   /v1/admin-access/begin       {}
//   POST   /v1/admin-access/finish      {token, credential}
//   POST   /v1/me/verify/begin          {password, code}
//   POST   /v1/me/verify/finish         {token, credential}
//   PUT    /v1/me/password              {new}
//   POST   /v1/me/keys/register/begin   {platform}
//   POST   /v1/me/keys/register/finish  {token, name, credential}
//   GET    /v1/me/keys
//   DELETE /v1/me/keys/{id}
//   PUT    /v1/me/avatar                (image bytes)
//   DELETE /v1/me/avatar
//   GET    /v1/users/{id}/avatar
#include "auth_common.hpp"

namespace kor::orgserver {

namespace {

// 15 MiB (15 * 1024 * 1024); a body of exactly this size is still accepted.
constexpr std::size_t kAvatarLimit = 15728640;

// The signed-in caller: user id and session token, or the refusal.
struct Caller {
  std::string user_id;
  // Key of verified_until and admin_until, so a proof or administrator access belongs to one
  // session and not to the user's other devices.
  std::string token;
  std::string device_id;
};

// On nullopt the refusal is already written to res and the route only has to return. The token and
// device are dereferenced unchecked, which relies on a request with a session user carrying both.
std::optional<Caller> caller_of(OrgServer& server, const httplib::Request& req, httplib::Response& res) {
  std::optional<std::string> user = server.session_user(req);
  if (!user) {
    OrgServer::refuse_unauthenticated(res);
    return std::nullopt;
  }
  return Caller{*user, *OrgServer::session_token(req), *OrgServer::device_of(req)};
}

// Needs the state lock, and the reference is into st.users. at() throws when the user is no longer
// there.
User& user_at(State& st, const Caller& c) { return st.users.at(c.user_id); }

// The end time itself no longer counts: with an entry of 1000, the proof holds at 999 and is gone
// at 1000. A session without an entry has no proof.
bool fresh_proof(State& st, const Caller& c) {
  auto it = st.verified_until.find(c.token);
  return it != st.verified_until.end() && it->second > st.now_ms();
}

// Refuses by throwing, so a route must call it before it changes anything.
void need_proof(State& st, const Caller& c) {
  if (!fresh_proof(st, c)) throw Refusal{403, "verification_required", std::nullopt};
}

// A route that needs the session; the body runs with the state locked.
template <class F>
httplib::Server::Handler signed_in(OrgServer& server, F f) {
  // The lock is held until f returns, so a body reads and changes the state as one step and the
  // helpers it calls with st take no lock themselves. The server is captured by reference and must
  // outlive its handlers.
  return guarded([&server, f](const httplib::Request& req, httplib::Response& res) {
    std::optional<Caller> c = caller_of(server, req, res);
    if (!c) return;
    State& st = server.state();
    std::lock_guard lock(st.mu);
    f(req, res, st, *c);
  });
}

// Starts a key check: the kind, user and device are stored with the challenge, so that
// check_assertion can hold the answer against the same three. The client gets the options for its
// key and a token that names the stored challenge.
Json assertion_step(State& st, const User& u, const Caller& c, const std::string& kind, const std::string& rp_id) {
  Challenge ch;
  ch.kind = kind;
  ch.user_id = u.id;
  ch.device_id = c.device_id;
  ch.challenge = new_token();
  // Built before the challenge is moved into the store below.
  Json options = request_options(ch.challenge, rp_id, u);
  return Json{{"options", options}, {"token", add_challenge(st, std::move(ch))}};
}

// Verifies the assertion answering a step of `kind` taken by this caller.
void check_assertion(State& st, const Caller& c, const Json& body, const std::string& kind, const std::string& rp_id) {
  // Kind and device are given to take_challenge, while the user is compared here; another user's
  // token is answered as an expired challenge.
  Challenge ch = take_challenge(st, text_of(body, "token"), kind, c.device_id);
  if (ch.user_id != c.user_id) throw Refusal{401, "challenge_expired", "token"};
  SecurityKey& key = verify_assertion(body.value("credential", Json()), ch.challenge, rp_id, user_at(st, c));
  // Set only after verify_assertion has returned, so a refusal by exception leaves the time as it
  // was.
  key.last_used_ms = st.now_ms();
}

void check_totp(State& st, User& u, const std::string& code) {
  if (!u.totp_secret) throw Refusal{400, "no_totp", "code"};
  std::optional<std::int64_t> step = totp_check(*u.totp_secret, code, st.now_ms(), u.totp_last_step);
  if (!step) throw Refusal{401, "invalid_totp", "code"};
  // The accepted step is handed to the next totp_check as the last one used, which lets it turn
  // down a repeated code. It is stored with the user, so the administrator and presence routes
  // share it.
  u.totp_last_step = *step;
}

// The platform test comes first, so a platform key is "windows_hello" even if its model is on the
// approved list.
std::string key_kind(const AuthPolicy& policy, const SecurityKey& k) {
  if (k.platform) return "windows_hello";
  if (std::find(policy.approved_models.begin(), policy.approved_models.end(), k.aaguid) !=
      policy.approved_models.end())
    return "yubikey";
  return "fido2";
}

bool is_image(const std::string& b) {
  static const std::string png("\x89PNG\r\n\x1a\n", 8);
  // Only the leading bytes are compared, the PNG signature or the start of a JPEG; the image
  // itself is not decoded. rfind with position 0 is a starts-with test.
  return b.rfind(png, 0) == 0 || (b.size() >= 3 && b.compare(0, 3, "\xFF\xD8\xFF") == 0);
}

}  // namespace

void add_account_routes(OrgServer& server) {
  auto& http = server.http();
  // The same name has to go into the options of a begin step and the check of its finish step. The
  // handlers copy it because they outlive this function.
  const std::string rp_id = server.name();

  // ---- administrator access ----
  http.Post("/v1/admin-access/totp",
            signed_in(server, [](const httplib::Request& req, httplib::Response& res, State& st, const Caller& c) {
              User& u = user_at(st, c);
              if (!u.can_admin) throw Refusal{403, "admin_required", std::nullopt};
              check_totp(st, u, text_of(body_of(req), "code"));
              // The grant is an absolute end time, so a new code replaces the old end instead of
              // adding to it.
              st.admin_until[c.token] = st.now_ms() + st.auth.proof_ms;
              res.status = 204;
            }));
  http.Post("/v1/admin-access/begin",
            signed_in(server, [rp_id](const httplib::Request&, httplib::Response& res, State& st, const Caller& c) {
              User& u = user_at(st, c);
              if (!u.can_admin) throw Refusal{403, "admin_required", std::nullopt};
              // Under this policy a user with an authenticator app is sent to the totp route even
              // when keys exist; everyone else needs a key. The "method" field tells the client
              // which step follows.
              if (st.auth.level == "password_totp" && u.totp_secret)
                return OrgServer::reply(res, 200, Json{{"method", "totp"}});
              if (u.keys.empty()) throw Refusal{403, "admin_key_required", std::nullopt};
              Json step = assertion_step(st, u, c, "admin", rp_id);
              step["method"] = "key";
              OrgServer::reply(res, 200, step);
            }));
  http.Post("/v1/admin-access/finish",
            signed_in(server, [rp_id](const httplib::Request& req, httplib::Response& res, State& st, const Caller& c) {
              // Checked again because the right may have been withdrawn since the begin step.
              if (!user_at(st, c).can_admin) throw Refusal{403, "admin_required", std::nullopt};
              check_assertion(st, c, body_of(req), "admin", rp_id);
              st.admin_until[c.token] = st.now_ms() + st.auth.proof_ms;
              res.status = 204;
            }));

  // ---- proof of presence ----
  http.Post("/v1/me/verify/begin",
            signed_in(server, [rp_id](const httplib::Request& req, httplib::Response& res, State& st, const Caller& c) {
              Json body = body_of(req);
              User& u = user_at(st, c);
              // An account without a password gets the same refusal as a wrong password.
              if (!u.password || !password_matches(*u.password, text_of(body, "password")))
                throw Refusal{401, "invalid_credentials", "password"};
              const std::string code = text_of(body, "code");
              const bool by_app = st.auth.level == "password_totp" && u.totp_secret;
              // A code that was sent is checked whatever the policy, even if the user has keys.
              // Without one, a user who has the app but no keys under password_totp still goes to
              // check_totp, and a user with keys gets a key step. With neither, the password alone
              // completes the proof.
              if (!code.empty() || (by_app && u.keys.empty())) {
                check_totp(st, u, code);
              } else if (!u.keys.empty()) {
                // No proof is recorded yet; verify/finish does that once the key has answered.
                return OrgServer::reply(res, 200, assertion_step(st, u, c, "verify", rp_id));
              }
              std::int64_t until = st.now_ms() + st.auth.proof_ms;
              st.verified_until[c.token] = until;
              OrgServer::reply(res, 200, Json{{"until", until}});
            }));
  http.Post("/v1/me/verify/finish",
            signed_in(server, [rp_id](const httplib::Request& req, httplib::Response& res, State& st, const Caller& c) {
              check_assertion(st, c, body_of(req), "verify", rp_id);
              // Counted from the finish, not from the begin step, so time spent at the key does
              // not shorten the proof.
              std::int64_t until = st.now_ms() + st.auth.proof_ms;
              st.verified_until[c.token] = until;
              OrgServer::reply(res, 200, Json{{"until", until}});
            }));

  // ---- password ----
  http.Put("/v1/me/password",
           signed_in(server, [](const httplib::Request& req, httplib::Response& res, State& st, const Caller& c) {
             std::string next = text_of(body_of(req), "new");
             User& u = user_at(st, c);
             // A forced change follows a fresh sign-in; any other needs a fresh proof.
             if (!u.password_must_change) need_proof(st, c);
             // size() counts bytes, so a letter that takes two bytes in UTF-8 counts twice.
             if (next.size() < st.auth.password_min) throw Refusal{400, "password_too_short", "new"};
             // Only a hash is stored, so the comparison goes through password_matches and must
             // come before the new hash replaces the old one.
             if (u.password && password_matches(*u.password, next)) throw Refusal{400, "password_unchanged", "new"};
             u.password = hash_password(next, st.auth.pbkdf2_iterations);
             u.password_must_change = false;
             // The user's other devices are signed out; this one stays.
             std::erase_if(st.sessions, [&](const auto& s) {
               // The proofs and grants of a removed session are keyed by its token, so they are
               // dropped together with it. Erasing there is fine during the walk, which goes over
               // st.sessions only. With sessions A, B and C of one user and a call from A, B and C
               // go and A keeps its proof.
               bool other = s.second.user_id == c.user_id && s.first != c.token;
               if (other) {
                 st.verified_until.erase(s.first);
                 st.admin_until.erase(s.first);
               }
               return other;
             });
             res.status = 204;
           }));

  // ---- security keys ----
  http.Post("/v1/me/keys/register/begin",
            signed_in(server, [rp_id](const httplib::Request& req, httplib::Response& res, State& st, const Caller& c) {
              Json body = body_of(req);
              // The finish route asks for the proof again, so it must last until the key has been
              // registered.
              need_proof(st, c);
              bool platform = body.value("platform", false);
              // Platform authenticators are open to one policy level only; a request without the
              // field counts as a roaming key.
              if (platform && st.auth.level != "fido2_or_windows_hello")
                throw Refusal{403, "key_kind_not_allowed", "platform"};
              User& u = user_at(st, c);
              Challenge ch;
              ch.kind = "register";
              ch.user_id = u.id;
              ch.device_id = c.device_id;
              ch.challenge = new_token();
              // Kept with the challenge so that the finish route judges the key by what was asked
              // for here, not by a new claim from the client.
              ch.attachment = platform ? "platform" : "cross-platform";
              Json options = creation_options(ch.challenge, rp_id, u, ch.attachment);
              OrgServer::reply(res, 200, Json{{"options", options}, {"token", add_challenge(st, std::move(ch))}});
            }));
  http.Post("/v1/me/keys/register/finish",
            signed_in(server, [rp_id](const httplib::Request& req, httplib::Response& res, State& st, const Caller& c) {
              Json body = body_of(req);
              need_proof(st, c);
              // The order matters: challenge, owner, registration and policy are all checked
              // before add_key, so a refusal in any of them leaves the user's keys unchanged.
              Challenge ch = take_challenge(st, text_of(body, "token"), "register", c.device_id);
              if (ch.user_id != c.user_id) throw Refusal{401, "challenge_expired", "token"};
              Registration reg = verify_registration(body.value("credential", Json()), ch.challenge, rp_id);
              check_key_policy(st.auth, reg, ch.attachment == "platform");
              SecurityKey& k = add_key(st, user_at(st, c), reg, text_of(body, "name"), ch.attachment == "platform");
              OrgServer::reply(res, 200, Json{{"key", {{"id", k.id}, {"name", k.name}}}});
            }));
  http.Get("/v1/me/keys",
           signed_in(server, [](const httplib::Request&, httplib::Response& res, State& st, const Caller& c) {
             const User& u = user_at(st, c);
             // Created as an array so that a user without keys gets [] and not null. A last use of
             // 0 means never and is sent as null.
             Json keys = Json::array();
             for (const auto& k : u.keys)
               keys.push_back(Json{{"id", k.id},
                                   {"name", k.name},
                                   {"kind", key_kind(st.auth, k)},
                                   {"allowed", key_allowed(st.auth, k)},
                                   {"created_at", k.created_ms},
                                   {"last_used_at", k.last_used_ms ? Json(k.last_used_ms) : Json(nullptr)}});
             // "verified" tells the client whether a change that needs a proof would pass right
             // now.
             OrgServer::reply(res, 200,
                              Json{{"keys", keys},
                                   {"min", st.auth.min_keys},
                                   {"verified", fresh_proof(st, c)},
                                   {"platform_allowed", st.auth.level == "fido2_or_windows_hello"},
                                   {"allowed_authenticators", st.auth.level},
                                   {"has_totp", u.totp_secret.has_value()}});
           }));
  http.Delete(R"(/v1/me/keys/([A-Za-z0-9_-]+))",
              signed_in(server, [](const httplib::Request& req, httplib::Response& res, State& st, const Caller& c) {
                need_proof(st, c);
                User& u = user_at(st, c);
                const std::string id = req.matches[1];
                auto it = std::find_if(u.keys.begin(), u.keys.end(), [&](const SecurityKey& k) { return k.id == id; });
                if (it == u.keys.end()) throw Refusal{404, "not_found", std::nullopt};
                // Counts the allowed keys that would remain. With two allowed keys and two
                // required, deleting either leaves 1 and is refused; with one required it goes
                // through. A key that is not allowed never counts, yet deleting it still needs
                // enough allowed ones beside it.
                std::size_t accepted = 0;
                for (const auto& k : u.keys)
                  if (&k != &*it && key_allowed(st.auth, k)) ++accepted;
                if (accepted < keys_required(st.auth, u)) throw Refusal{409, "min_keys", std::nullopt};
                u.keys.erase(it);
                res.status = 204;
              }));

  // ---- avatars ----
  http.Put("/v1/me/avatar",
           signed_in(server, [](const httplib::Request& req, httplib::Response& res, State& st, const Caller& c) {
             if (req.body.size() > kAvatarLimit || !is_image(req.body)) throw Refusal{400, "avatar_invalid", std::nullopt};
             User& u = user_at(st, c);
             std::string stamp = std::to_string(st.now_ms());
             // The new stamp must differ from the one it replaces, even for two uploads in the
             // same millisecond. Decimal strings of equal length compare like numbers: if
             // "1700000000000" is stored and the clock gives the same value, the result is
             // "17000000000001".
             if (stamp <= u.avatar_at && stamp.size() == u.avatar_at.size()) stamp = u.avatar_at + "1";
             u.avatar = req.body;
             u.avatar_at = stamp;
             OrgServer::reply(res, 200, Json{{"avatar_at", stamp}});
           }));
  http.Delete("/v1/me/avatar",
              signed_in(server, [](const httplib::Request&, httplib::Response& res, State& st, const Caller& c) {
                User& u = user_at(st, c);
                // The image decides whether the avatar route finds anything. With the stamp
                // cleared as well, the next upload takes the plain time.
                u.avatar.reset();
                u.avatar_at.clear();
                res.status = 204;
              }));
  http.Get(R"(/v1/users/([^/]+)/avatar)",
           signed_in(server, [](const httplib::Request& req, httplib::Response& res, State& st, const Caller&) {
             auto it = st.users.find(req.matches[1]);
             // An unknown user and a user without an avatar get the same answer.
             if (it == st.users.end() || !it->second.avatar) throw Refusal{404, "not_found", std::nullopt};
             res.status = 200;
             // Sent as plain bytes because the image type is not kept at upload.
             res.set_content(*it->second.avatar, "application/octet-stream");
           }));
}

}  // namespace kor::orgserver
