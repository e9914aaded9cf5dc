// Sign-in on the test organisation server: the sign-in state, password and
// quick sign-in, the second factor by security key or TOTP code, the first
// credential of an account, and sign-out.
//
//   GET  /v1/auth/state
//   POST /v1/auth/login              {password}
//   POST /v1/auth/login/quick        {}
//   POST /v1/auth/login/totp         {token, code}
//   POST /v1/auth/login/key          {token, credential}
//   POST /v1/auth/setup/totp/begin   {setup_token, password}
//   POST /v1/auth/setup/totp/finish  {setup_token, code}
//   POST /v1/auth/setup/begin        {setup_token, password, attachment}
//   POST /v1/auth/setup/finish       {setup_token, token, name, credential}
//   POST /v1/auth/logout             (session)
#include <algorithm>

#include "auth_common.hpp"
#include "util/base64.hpp"

namespace kor::orgserver {

namespace {

// Wrong codes one sign-in challenge takes: the first four leave it usable, the fifth erases it,
// and a sixth try with the same token gets challenge_expired, so the user has to give the password
// again.
constexpr int kTotpAttempts = 5;

// The one level that signs in with codes; any other level string falls through to security keys.
bool totp_level(const AuthPolicy& p) { return p.level == "password_totp"; }

// The setup step for an account that still lacks its second factor (or its
// password).
Json setup_step(State& st, const User& user, const std::string& device_id, bool needs_password) {
  // The server keeps the method and the owed password in the challenge, so the later setup calls
  // read them from there and not from the client.
  Challenge c;
  c.kind = "setup";
  c.user_id = user.id;
  c.device_id = device_id;
  c.method = totp_level(st.auth) ? "totp" : "key";
  c.needs_password = needs_password;
  Json step{{"status", "setup_required"}, {"method", c.method}, {"needs_password", needs_password}};
  // The move comes last because the answer above still reads c.method.
  step["setup_token"] = add_challenge(st, std::move(c));
  return step;
}

// Starts a security key sign-in. The random challenge goes to the client inside the options and
// stays here under the token, where login/key reads it back to verify the signed reply.
Json key_step(State& st, const User& user, const std::string& device_id, const std::string& rp_id,
              bool offer_setup) {
  Challenge c;
  c.kind = "key";
  c.user_id = user.id;
  c.device_id = device_id;
  c.challenge = new_token();
  Json step{{"status", "key_required"},
            {"options", request_options(c.challenge, rp_id, user)},
            {"history_salt", base64::encode_url(user.history_salt)}};
  step["token"] = add_challenge(st, std::move(c));
  // With registration open, the client may enrol another key instead of using one it has. The
  // password path passes that flag on, while quick sign-in passes false, so a setup token is not
  // handed out there before a password has been given.
  if (offer_setup) {
    Challenge s;
    s.kind = "setup";
    s.user_id = user.id;
    s.device_id = device_id;
    s.method = "key";
    step["setup_token"] = add_challenge(st, std::move(s));
  }
  return step;
}

// What follows a correct password.
Json second_factor(State& st, const User& user, const std::string& device_id, const std::string& rp_id) {
  // The level decides the factor, not what the account happens to own: under password_totp a user
  // with keys but no TOTP secret is still sent to set up TOTP. The password is already proven
  // here, hence needs_password is false.
  if (totp_level(st.auth)) {
    if (!user.totp_secret) return setup_step(st, user, device_id, false);
    Challenge c;
    c.kind = "totp";
    c.user_id = user.id;
    c.device_id = device_id;
    return Json{{"status", "totp_required"}, {"token", add_challenge(st, std::move(c))}};
  }
  if (user.keys.empty()) return setup_step(st, user, device_id, false);
  return key_step(st, user, device_id, rp_id, user.registration_open);
}

// An account that is both locked and disabled is reported as locked.
void refuse_locked(const User& user) {
  if (user.locked) throw Refusal{403, "account_locked", std::nullopt};
  if (user.disabled) throw Refusal{403, "user_disabled", std::nullopt};
}

// The password chosen during setup, checked against the organisation's rules.
PasswordHash new_password(const AuthPolicy& policy, const std::string& password) {
  // size() counts bytes, so a non-ASCII character in UTF-8 adds more than one to the length.
  if (password.size() < policy.password_min) throw Refusal{400, "password_too_short", "password"};
  return hash_password(password, policy.pbkdf2_iterations);
}

User& user_of(State& st, const Challenge& c) {
  auto it = st.users.find(c.user_id);
  if (it == st.users.end()) throw Refusal{401, "challenge_expired", "token"};
  refuse_locked(it->second);
  return it->second;
}

// Puts what the setup step collected into the account.
void commit_setup(User& user, Challenge& setup) {
  // Filled in by the begin step when the account owed a password; otherwise the existing password
  // stays. The value is moved out, so the setup challenge is spent afterwards and callers erase
  // it.
  if (setup.new_password) {
    user.password = std::move(setup.new_password);
    user.password_must_change = false;
  }
}

}  // namespace

// The handlers keep a reference to the server, which must outlive them, and their own copy of
// rp_id. Most report failure by throwing Refusal through guarded, which also releases the state
// lock on the way out; logout isn't wrapped and writes its refusal itself.
void add_auth_routes(OrgServer& server) {
  auto& http = server.http();
  const std::string rp_id = server.name();

  http.Get("/v1/auth/state", guarded([&server, rp_id](const httplib::Request& req, httplib::Response& res) {
    State& st = server.state();
    std::lock_guard lock(st.mu);
    const User& u = account_of(st, req);
    const AuthPolicy& p = st.auth;
    // Two fields differ from the stored flags: registration_open is also true while the account
    // has no key, and passwordless is false under password_totp, matching the refusal in
    // login/quick.
    OrgServer::reply(res, 200,
                     Json{{"username", u.username},
                          {"display_name", u.display_name},
                          {"has_password", u.password.has_value()},
                          {"key_count", u.keys.size()},
                          {"registration_open", u.registration_open || u.keys.empty()},
                          {"rp_id", rp_id},
                          {"allowed_authenticators", p.level},
                          {"password_min", p.password_min},
                          {"min_keys", p.min_keys},
                          {"has_totp", u.totp_secret.has_value()},
                          {"password_must_change", u.password_must_change},
                          {"platform_allowed", p.level == "fido2_or_windows_hello"},
                          {"passwordless", p.passwordless && !totp_level(p)}});
  }));

  http.Post("/v1/auth/login", guarded([&server, rp_id](const httplib::Request& req, httplib::Response& res) {
    // The body is parsed before the lock is taken, so a malformed request is turned away without
    // touching the shared state.
    Json body = body_of(req);
    std::string password = text_of(body, "password");
    State& st = server.state();
    std::lock_guard lock(st.mu);
    // The request names no user: the account is the one whose username the device was registered
    // with.
    User& u = account_of(st, req);
    // Comes before the password check, so a locked account gets the same answer for a right and a
    // wrong password.
    refuse_locked(u);
    const std::string device = *OrgServer::device_of(req);
    // The client signals this case by sending an empty password; the setup step then carries
    // needs_password, and the begin call has to supply one.
    if (!u.password) {
      // An account without a password sets one up first.
      if (!password.empty()) throw Refusal{401, "invalid_credentials", "password"};
      return OrgServer::reply(res, 200, setup_step(st, u, device, true));
    }
    if (!password_matches(*u.password, password)) {
      // The count belongs to the account, so tries from several devices add up. With max_failures
      // at 5, the fifth wrong password sets the lock but still answers invalid_credentials; the
      // next request gets account_locked.
      if (++u.failed_logins >= st.auth.max_failures) u.locked = true;
      throw Refusal{401, "invalid_credentials", "password"};
    }
    // A correct password clears the count, so it measures failures in a row. Wrong TOTP codes are
    // counted on their challenge instead.
    u.failed_logins = 0;
    OrgServer::reply(res, 200, second_factor(st, u, device, rp_id));
  }));

  http.Post("/v1/auth/login/quick", guarded([&server, rp_id](const httplib::Request& req, httplib::Response& res) {
    State& st = server.state();
    std::lock_guard lock(st.mu);
    User& u = account_of(st, req);
    refuse_locked(u);
    // password_totp overrides the passwordless setting, since quick sign-in rests on a security
    // key alone.
    if (!st.auth.passwordless || totp_level(st.auth)) throw Refusal{403, "passwordless_disabled", std::nullopt};
    if (u.keys.empty()) throw Refusal{403, "no_security_key", std::nullopt};
    OrgServer::reply(res, 200, key_step(st, u, *OrgServer::device_of(req), rp_id, false));
  }));

  http.Post("/v1/auth/login/totp", guarded([&server](const httplib::Request& req, httplib::Response& res) {
    Json body = body_of(req);
    std::string token = text_of(body, "token");
    std::string code = text_of(body, "code");
    State& st = server.state();
    std::lock_guard lock(st.mu);
    const std::string device = *OrgServer::device_of(req);
    // Found rather than taken, because a mistyped code must leave the challenge in place for
    // another try.
    Challenge& c = find_challenge(st, token, "totp", device);
    User& u = user_of(st, c);
    if (!u.totp_secret) throw Refusal{403, "no_totp", std::nullopt};
    // The last accepted time step is passed in and replaced on success, so the check knows which
    // step was already used.
    std::optional<std::int64_t> step = totp_check(*u.totp_secret, code, st.now_ms(), u.totp_last_step);
    if (!step) {
      // c refers to the entry being erased and must not be used after this line.
      if (++c.attempts >= kTotpAttempts) st.challenges.erase(token);
      throw Refusal{401, "invalid_totp", "code"};
    }
    u.totp_last_step = *step;
    // A correct code spends the challenge. u stays valid because it lives in st.users, not in the
    // challenge table.
    st.challenges.erase(token);
    OrgServer::reply(res, 200, session_answer(st, u, device));
  }));

  http.Post("/v1/auth/login/key", guarded([&server, rp_id](const httplib::Request& req, httplib::Response& res) {
    Json body = body_of(req);
    std::string token = text_of(body, "token");
    State& st = server.state();
    std::lock_guard lock(st.mu);
    const std::string device = *OrgServer::device_of(req);
    // Taken before verification, so a challenge allows a single attempt: after a failed assertion
    // the client has to start the sign-in again. c is a copy and outlives the erased entry.
    Challenge c = take_challenge(st, token, "key", device);
    User& u = user_of(st, c);
    // A missing credential becomes a null Json, leaving the refusal to the verifier.
    SecurityKey& key = verify_assertion(body.value("credential", Json()), c.challenge, rp_id, u);
    key.last_used_ms = st.now_ms();
    OrgServer::reply(res, 200, session_answer(st, u, device));
  }));

  http.Post("/v1/auth/setup/totp/begin", guarded([&server](const httplib::Request& req, httplib::Response& res) {
    Json body = body_of(req);
    std::string setup_token = text_of(body, "setup_token");
    std::string password = text_of(body, "password");
    State& st = server.state();
    std::lock_guard lock(st.mu);
    // The setup token stays valid through begin, so the client may call it again, for example
    // after a password that was too short.
    Challenge& c = find_challenge(st, setup_token, "setup", *OrgServer::device_of(req));
    User& u = user_of(st, c);
    if (!totp_level(st.auth)) throw Refusal{403, "totp_not_allowed", std::nullopt};
    // Kept in the challenge for now; the account's password changes only once finish has accepted
    // a code.
    if (c.needs_password) c.new_password = new_password(st.auth, password);
    // The key offered before, while it may still be in the person's app.
    if (!u.totp_pending || u.totp_pending_until_ms <= st.now_ms()) u.totp_pending = random_bytes(20);
    // Each begin pushes the deadline out again. If totp_pending_ms were 600000, a second begin
    // five minutes after the first would return the same secret and keep it for ten more minutes,
    // so an entry already scanned goes on working.
    u.totp_pending_until_ms = st.now_ms() + st.auth.totp_pending_ms;
    Bytes secret = *u.totp_pending;
    // Finish checks the code against this copy, the secret this setup has shown, not against
    // whatever is pending on the account by then.
    c.totp_secret = secret;
    const std::string text = base32_encode(secret);
    const std::string issuer = "Korvale Test";
    OrgServer::reply(res, 200,
                     Json{{"secret", text},
                          {"uri", "otpauth://totp/Korvale%20Test:" + u.username + "?secret=" + text +
                                      "&issuer=Korvale%20Test&algorithm=SHA1&digits=6&period=30"},
                          {"issuer", issuer},
                          {"account", u.username}});
  }));

  http.Post("/v1/auth/setup/totp/finish", guarded([&server](const httplib::Request& req, httplib::Response& res) {
    Json body = body_of(req);
    std::string setup_token = text_of(body, "setup_token");
    std::string code = text_of(body, "code");
    State& st = server.state();
    std::lock_guard lock(st.mu);
    const std::string device = *OrgServer::device_of(req);
    Challenge& c = find_challenge(st, setup_token, "setup", device);
    User& u = user_of(st, c);
    // The secret is stored by setup/totp/begin, so that call has to come first.
    if (!c.totp_secret) throw Refusal{409, "totp_not_started", std::nullopt};
    if (c.needs_password && !c.new_password) throw Refusal{400, "password_required", "password"};
    // A new secret has no used step yet; -1 lies below any real time step.
    std::optional<std::int64_t> step = totp_check(*c.totp_secret, code, st.now_ms(), -1);
    if (!step) throw Refusal{401, "invalid_totp", "code"};
    // The account is first changed here, after the code has proved that the app holds the secret.
    // Clearing the pending secret makes a later setup draw a fresh one.
    u.totp_secret = *c.totp_secret;
    u.totp_last_step = *step;
    u.totp_pending.reset();
    commit_setup(u, c);
    // Erased last, because c is a reference into the table and commit_setup still reads it.
    st.challenges.erase(setup_token);
    OrgServer::reply(res, 200, session_answer(st, u, device));
  }));

  http.Post("/v1/auth/setup/begin", guarded([&server, rp_id](const httplib::Request& req, httplib::Response& res) {
    Json body = body_of(req);
    std::string setup_token = text_of(body, "setup_token");
    std::string password = text_of(body, "password");
    std::string attachment = text_of(body, "attachment");
    State& st = server.state();
    std::lock_guard lock(st.mu);
    const std::string device = *OrgServer::device_of(req);
    Challenge& setup = find_challenge(st, setup_token, "setup", device);
    User& u = user_of(st, setup);
    // Refused before the user is asked to touch anything; check_key_policy applies the same rule
    // again at finish.
    if (attachment == "platform" && st.auth.level != "fido2_or_windows_hello")
      throw Refusal{403, "key_kind_not_allowed", "attachment"};
    if (setup.needs_password) setup.new_password = new_password(st.auth, password);
    Challenge c;
    c.kind = "setup_key";
    c.user_id = u.id;
    c.device_id = device;
    c.challenge = new_token();
    // Ties the key challenge to this setup, so finish can reject a pair of tokens from different
    // setups.
    c.setup_token = setup_token;
    c.attachment = attachment;
    // Must be built before c is moved into the table below.
    Json options = creation_options(c.challenge, rp_id, u, attachment);
    OrgServer::reply(res, 200, Json{{"options", options}, {"token", add_challenge(st, std::move(c))}});
  }));

  http.Post("/v1/auth/setup/finish", guarded([&server, rp_id](const httplib::Request& req, httplib::Response& res) {
    Json body = body_of(req);
    std::string setup_token = text_of(body, "setup_token");
    std::string token = text_of(body, "token");
    std::string name = text_of(body, "name");
    State& st = server.state();
    std::lock_guard lock(st.mu);
    const std::string device = *OrgServer::device_of(req);
    Challenge& setup = find_challenge(st, setup_token, "setup", device);
    // The key challenge is spent even if a later check fails, while the setup token survives, so
    // the client can retry from setup/begin without signing in again.
    Challenge c = take_challenge(st, token, "setup_key", device);
    // A match also proves that setup/begin ran for this setup, so a password it owed has been
    // collected by now.
    if (c.setup_token != setup_token) throw Refusal{401, "challenge_expired", "token"};
    User& u = user_of(st, setup);
    Registration reg = verify_registration(body.value("credential", Json()), c.challenge, rp_id);
    // Whether the key is a platform one comes from the attachment stored at begin, not from this
    // request.
    check_key_policy(st.auth, reg, c.attachment == "platform");
    // Comes before the password is committed: a key refused as a duplicate leaves the account's
    // password as it was.
    add_key(st, u, reg, name, c.attachment == "platform");
    commit_setup(u, setup);
    st.challenges.erase(setup_token);
    OrgServer::reply(res, 200, session_answer(st, u, device));
  }));

  http.Post("/v1/auth/logout", [&server](const httplib::Request& req, httplib::Response& res) {
    if (!server.session_user(req)) return OrgServer::refuse_unauthenticated(res);
    std::string token = *OrgServer::session_token(req);
    State& st = server.state();
    std::lock_guard lock(st.mu);
    // Looked up again, since the session may have gone between the check above and taking the
    // lock.
    auto it = st.sessions.find(token);
    if (it != st.sessions.end()) {
      if (auto d = st.devices.find(it->second.device_id); d != st.devices.end()) d->second.user_id.reset();
      st.sessions.erase(it);
    }
    // These tables are keyed by session token too and are cleared even if the session itself was
    // already gone.
    st.verified_until.erase(token);
    st.admin_until.erase(token);
    res.status = 204;
  });
}

// ---- shared helpers ----

Json body_of(const httplib::Request& req) {
  // With exceptions turned off, broken JSON yields a discarded value, which is not an object, so
  // syntax errors and bodies such as a bare array get the same 400.
  Json body = Json::parse(req.body, nullptr, false);
  if (!body.is_object()) throw Refusal{400, "invalid_request", std::nullopt};
  return body;
}

std::string text_of(const Json& body, const char* key) {
  auto it = body.find(key);
  // An empty string passes, which login depends on for accounts without a password. A number or
  // null is refused like a missing field, and the refusal names the key.
  if (it == body.end() || !it->is_string()) throw Refusal{400, "invalid_request", std::string(key)};
  return it->get<std::string>();
}

User& account_of(State& st, const httplib::Request& req) {
  // at() throws for an unknown device instead of adding an empty one as operator[] would.
  const Device& d = st.devices.at(*OrgServer::device_of(req));
  if (d.status != "active") throw Refusal{403, "device_not_active", std::nullopt};
  // A device records a username, not a user id, so the users are scanned. Locked and disabled
  // accounts are returned too; sign-in handlers call refuse_locked themselves.
  for (auto& [id, u] : st.users)
    if (u.username == d.username) return u;
  throw Refusal{404, "unknown_user", std::nullopt};
}

Json session_answer(State& st, const User& signed_in, const std::string& device_id) {
  // When answer_as_user is set, the session, the device binding and the reply all use that user
  // instead of the one who signed in. The id must exist, as at() throws otherwise.
  const User& user = st.auth.answer_as_user ? st.users.at(*st.auth.answer_as_user) : signed_in;
  std::string token = new_token();
  st.sessions[token] = Session{token, user.id, device_id, st.now_ms() + st.auth.session_ms};
  st.devices[device_id].user_id = user.id;
  return Json{{"session_token", token},
              {"user", {{"id", user.id}, {"username", user.username}, {"display_name", user.display_name}}}};
}

std::string add_challenge(State& st, Challenge c) {
  // Drop what has run out, so the table does not grow without end.
  const std::int64_t now = st.now_ms();
  // This sweep may drop any expired entry, so a reference from find_challenge must not be used
  // after a call to add_challenge.
  std::erase_if(st.challenges, [now](const auto& e) { return e.second.expires_ms <= now; });
  // A setup spans several requests and has its own lifetime. For the others, a challenge added at
  // 1000 with challenge_ms 60000 expires at 61000 and is already refused at that exact
  // millisecond.
  c.expires_ms = now + (c.kind == "setup" ? st.auth.setup_ms : st.auth.challenge_ms);
  std::string token = new_token();
  st.challenges[token] = std::move(c);
  return token;
}

Challenge& find_challenge(State& st, const std::string& token, const std::string& kind, const std::string& device_id) {
  auto it = st.challenges.find(token);
  // An unknown token, a wrong kind and another device's token give one answer, so the caller can't
  // tell them apart. The entry stays for its rightful device.
  if (it == st.challenges.end() || it->second.kind != kind || it->second.device_id != device_id)
    throw Refusal{401, "challenge_expired", "token"};
  if (it->second.expires_ms <= st.now_ms()) {
    st.challenges.erase(it);
    throw Refusal{401, "challenge_expired", "token"};
  }
  return it->second;
}

Challenge take_challenge(State& st, const std::string& token, const std::string& kind, const std::string& device_id) {
  // Copied before the erase; if the lookup throws, there is nothing to hand out.
  Challenge c = find_challenge(st, token, kind, device_id);
  st.challenges.erase(token);
  return c;
}

void check_key_policy(const AuthPolicy& policy, const Registration& reg, bool platform) {
  if (platform && policy.level != "fido2_or_windows_hello") throw Refusal{403, "key_kind_not_allowed", std::nullopt};
  if (policy.level == "yubikey_only") {
    // The model list below means something only if the key's model id is attested, so attestation
    // is checked first. Other levels accept keys without it.
    if (!reg.attested) throw Refusal{400, "key_attestation_required", "credential"};
    if (std::find(policy.approved_models.begin(), policy.approved_models.end(), reg.aaguid) ==
        policy.approved_models.end())
      throw Refusal{403, "key_model_not_allowed", "credential"};
  }
}

// Judges a key that is already stored, so a policy change takes effect on old keys: a platform key
// stops being allowed once the level leaves fido2_or_windows_hello. Attestation isn't looked at,
// as the stored key has no record of it.
bool key_allowed(const AuthPolicy& policy, const SecurityKey& key) {
  if (key.platform && policy.level != "fido2_or_windows_hello") return false;
  if (policy.level == "yubikey_only")
    return std::find(policy.approved_models.begin(), policy.approved_models.end(), key.aaguid) !=
           policy.approved_models.end();
  return true;
}

SecurityKey& add_key(State& st, User& user, const Registration& reg, const std::string& name, bool platform) {
  // Checks this user's own keys, not those of other accounts.
  for (const auto& k : user.keys)
    if (k.credential_id == reg.credential_id) throw Refusal{409, "key_already_registered", "credential"};
  SecurityKey k;
  k.id = hex_encode(random_bytes(8));
  k.name = name.empty() ? "Security key" : name;
  k.credential_id = reg.credential_id;
  k.public_point = reg.public_point;
  k.sign_count = reg.sign_count;
  k.aaguid = reg.aaguid;
  k.platform = platform;
  k.prf = reg.prf;
  k.created_ms = st.now_ms();
  user.keys.push_back(std::move(k));
  // Points into user.keys, so use it before the list changes again.
  return user.keys.back();
}

std::size_t keys_required(const AuthPolicy& policy, const User& user) {
  // A TOTP secret replaces keys entirely at this level. In all other cases at least one key is
  // needed, even with min_keys 0; min_keys 2 gives 2.
  if (policy.level == "password_totp" && user.totp_secret) return 0;
  return std::max<std::size_t>(policy.min_keys, 1);
}

}  // namespace kor::orgserver
