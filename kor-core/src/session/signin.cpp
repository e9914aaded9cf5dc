// Signing in: the sign-in state, the login answers, the second factor by
// security key or TOTP, the first credential of an account, and adopting the
// session the server answers with.
#include "session/signin.hpp"

#include "session/connection.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

namespace kor::session {

namespace {

// Shared by the login and setup steps for answers whose shape they cannot use.
const char* kUnexpected = "unexpected answer from the server";

// A bool member that defaults when absent or null and must be a bool otherwise.
bool bool_or(const json::Json& v, const char* key, bool fallback) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) json::wrong_type(key, "a boolean");
  return it->get<bool>();
}

// The lenient reader: a missing member, a wrong type or a non-object all give an empty string, so
// callers cannot tell these cases apart.
std::string string_or_empty(const json::Json& v, const char* key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns a copy, so the result stays valid after the source is changed or moved. Absent and null
// look the same to the caller.
json::Json member_or_null(const json::Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? json::Json(nullptr) : *it;
}

// The password a setup request carries: only when the account needs one.
std::string setup_password(const std::optional<std::string>& password, bool needs_password) {
  // An account that needs a password but was given none also sends an empty string; the decision
  // is then the server's.
  return needs_password && password ? *password : std::string();
}

// Options that are neither absent, null nor an object are not handed to a key.
void check_creation_options(const json::Json& options) {
  if (!options.is_null() && !options.is_object()) throw Error(kUnexpected);
}

}  // namespace

// ---- values ----

AuthState AuthState::from_json(const json::Json& v) {
  if (!v.is_object()) throw Error("invalid type: expected an auth state object");
  AuthState s;
  s.username = json::string_member(v, "username");
  s.display_name = json::string_member(v, "display_name");
  s.has_password = json::bool_member(v, "has_password");
  s.key_count = json::u32_member(v, "key_count");
  s.registration_open = json::bool_member(v, "registration_open");
  s.rp_id = json::string_member(v, "rp_id");
  s.allowed_authenticators = json::string_member(v, "allowed_authenticators");
  s.password_min = json::u32_member(v, "password_min");
  s.min_keys = json::u32_member(v, "min_keys");
  s.has_totp = bool_or(v, "has_totp", false);
  s.password_must_change = bool_or(v, "password_must_change", false);
  // Keeps three states: true, false and not stated. Absent and null both leave it unset, and
  // to_json writes unset back as null, so the distinction survives a round trip.
  if (auto it = v.find("platform_allowed"); it != v.end() && !it->is_null()) {
    if (!it->is_boolean()) json::wrong_type("platform_allowed", "a boolean");
    s.platform_allowed = it->get<bool>();
  }
  s.passwordless = bool_or(v, "passwordless", false);
  return s;
}

json::OrderedJson AuthState::to_json() const {
  json::OrderedJson j = json::OrderedJson::object();
  j["username"] = username;
  j["display_name"] = display_name;
  j["has_password"] = has_password;
  j["key_count"] = key_count;
  j["registration_open"] = registration_open;
  j["rp_id"] = rp_id;
  j["allowed_authenticators"] = allowed_authenticators;
  j["password_min"] = password_min;
  j["min_keys"] = min_keys;
  j["has_totp"] = has_totp;
  j["password_must_change"] = password_must_change;
  j["platform_allowed"] = platform_allowed ? json::OrderedJson(*platform_allowed) : json::OrderedJson(nullptr);
  j["passwordless"] = passwordless;
  return j;
}

TotpSecret TotpSecret::from_json(const json::Json& v) {
  if (!v.is_object()) throw Error("invalid type: expected a TOTP secret object");
  TotpSecret t;
  // Pairs each key with the field it fills. A failing member throws before t is returned, so no
  // half-filled secret reaches the caller.
  for (auto [key, out] : {std::pair{"secret", &t.secret}, {"uri", &t.uri}, {"issuer", &t.issuer},
                          {"account", &t.account}})
    *out = json::string_member(v, key);
  return t;
}

json::OrderedJson TotpSecret::to_json() const {
  json::OrderedJson j = json::OrderedJson::object();
  j["secret"] = secret;
  j["uri"] = uri;
  j["issuer"] = issuer;
  j["account"] = account;
  return j;
}

// Does not fail on missing or mistyped members: a session without a user object yields a profile
// with empty strings and the defaults of the other fields.
Profile Profile::from_session(const json::Json& session) {
  Profile p;
  json::Json user = member_or_null(session, "user");
  p.user_id = string_or_empty(user, "id");
  p.display_name = string_or_empty(user, "display_name");
  if (user.is_object()) {
    if (auto it = user.find("avatar_at"); it != user.end() && it->is_string()) p.avatar_at = it->get<std::string>();
    if (auto it = user.find("can_admin"); it != user.end() && it->is_boolean()) p.can_admin = it->get<bool>();
  }
  return p;
}

// Maps the server's status to the step the user must take next. A status outside the three handled
// here is an error, so a password login always continues with a code, a key or a setup.
LoginStep parse_login_step(json::Json answer) {
  json::Json status = member_or_null(answer, "status");
  if (!status.is_string()) throw Error(kUnexpected);
  const std::string s = status.get<std::string>();
  if (s == "totp_required") return LoginStep{LoginStep::Totp{string_or_empty(answer, "token")}};
  if (s == "setup_required") {
    LoginStep::Setup step;
    step.setup_token = string_or_empty(answer, "setup_token");
    if (auto m = member_or_null(answer, "method"); m.is_string()) step.method = m.get<std::string>();
    if (auto n = member_or_null(answer, "needs_password"); n.is_boolean()) step.needs_password = n.get<bool>();
    return LoginStep{std::move(step)};
  }
  if (s == "key_required") {
    LoginStep::Key step;
    step.options = member_or_null(answer, "options");
    // The salt travels inside the options so that the authenticator receives it along with the
    // challenge. Null options become an object first, because a member can only be added to an
    // object; other types are refused.
    if (auto salt = member_or_null(answer, "history_salt"); salt.is_string()) {
      if (step.options.is_null()) step.options = json::Json::object();
      if (!step.options.is_object()) throw Error(kUnexpected);
      step.options["korPrf"] = json::Json{{"salt", salt.get<std::string>()}};
    }
    step.token = string_or_empty(answer, "token");
    // Set only when the server sent one, so a caller can tell whether setup is also on offer at
    // this step.
    if (auto st = member_or_null(answer, "setup_token"); st.is_string()) step.setup_token = st.get<std::string>();
    return LoginStep{std::move(step)};
  }
  throw Error(kUnexpected);
}

// Asks for PRF support at registration with an empty member, whereas a login carries a salt there.
// Options must be null or an object; setup_key checks this beforehand.
json::Json request_prf(const json::Json& options) {
  json::Json out = options.is_null() ? json::Json::object() : options;
  out["korPrf"] = json::Json::object();
  return out;
}

// Moves the PRF output out of the credential and strips both PRF members. It must run before the
// credential is posted, or the secret would go to the server with it.
PrfResult read_prf(json::Json& credential) {
  PrfResult r;
  if (!credential.is_object()) return r;
  if (auto it = credential.find("korPrf"); it != credential.end()) {
    if (it->is_string()) {
      std::string& text = it->get_ref<std::string&>();
      try {
        // The decoded bytes are copied into the self-wiping container and the plain buffer is then
        // wiped.
        Bytes raw = util::base64url_decode(text);
        r.prf = SecretBytes(raw.begin(), raw.end());
        wipe(raw);
      } catch (const std::exception&) {
        // Not base64: dropped.
      }
      // Wipes the string inside the JSON value itself, also after a failed decode, and has to come
      // before the erase, which ends the reference.
      wipe(text);
    }
    credential.erase(it);
  }
  credential.erase("korPrfEnabled");
  return r;
}

AuthState auth_state(const Connection& conn) {
  return read_answer<AuthState>(conn.client().send(conn.request("GET", "/auth/state")));
}

// ---- flows ----

json::Json Connection::post_public(std::string_view path, const json::Json& body) const {
  HttpRequest r = request("POST", path);
  r.body = json::dump(body);
  r.header("Content-Type", "application/json");
  return read_answer(client_.send(std::move(r)));
}

// Reads and checks everything before the first setter runs, which is what keeps the old session
// intact on failure. With no pinned user any account is accepted, and pinning is not done here.
SessionUser Connection::adopt_session(const json::Json& answer) {
  json::Json token = member_or_null(answer, "session_token");
  if (!token.is_string()) throw Error("no session");
  json::Json user_json = member_or_null(answer, "user");
  SessionUser user = SessionUser::from_json(user_json);
  // The server's word on who signed in cannot move this device to another
  // account: its keys and messages stay those of the pinned user.
  if (std::optional<std::string> pinned = pinned_user(); pinned && *pinned != user.id)
    throw Error("account_mismatch");
  set_token(token.get<std::string>());
  set_user(user);
  // The secret belongs to the previous sign-in and must not outlive it. Callers with a new one
  // store it after this call.
  set_prf(std::nullopt);
  return user;
}

LoginStep Connection::login(const std::string& password) const {
  return parse_login_step(post_public("/auth/login", json::Json{{"password", password}}));
}

LoginStep Connection::login_quick() const {
  json::Json answer = post_public("/auth/login/quick", json::Json::object());
  json::Json status = member_or_null(answer, "status");
  // Without a password the only acceptable next step is a security key, so the other statuses that
  // parse_login_step understands are refused here.
  if (!status.is_string() || status.get<std::string>() != "key_required") throw Error(kUnexpected);
  return parse_login_step(std::move(answer));
}

void Connection::login_totp(const std::string& token, const std::string& code) {
  adopt_session(post_public("/auth/login/totp", json::Json{{"token", token}, {"code", code}}));
}

void Connection::login_key(const std::string& token, const json::Json& options, Authenticator& authenticator) {
  // The order matters: the assertion is made, its PRF output taken out, and the stripped
  // credential posted. If the server refuses, the new secret is dropped and the stored session
  // stays as it was.
  json::Json credential = authenticator.get_assertion(options);
  PrfResult prf = read_prf(credential);
  std::string credential_id = string_or_empty(credential, "id");
  adopt_session(post_public("/auth/login/key", json::Json{{"token", token}, {"credential", credential}}));
  // Runs after adopt_session because that call empties the secret. An authenticator that returned
  // no PRF output still signs in, just without a stored secret.
  if (prf.prf) set_prf(KeyPrf{std::move(credential_id), std::move(*prf.prf)});
  else set_prf(std::nullopt);
}

// First half of the TOTP setup: it returns the secret for the user's app and changes no session
// state. The same setup token then goes to totp_setup_finish with a code, and that call signs in.
TotpSecret Connection::totp_setup_begin(const std::string& setup_token, const std::optional<std::string>& password,
                                        bool needs_password) const {
  HttpRequest r = request("POST", "/auth/setup/totp/begin");
  r.body = json::dump(
      json::Json{{"setup_token", setup_token}, {"password", setup_password(password, needs_password)}});
  r.header("Content-Type", "application/json");
  return read_answer<TotpSecret>(client_.send(std::move(r)));
}

void Connection::totp_setup_finish(const std::string& setup_token, const std::string& code) {
  adopt_session(post_public("/auth/setup/totp/finish", json::Json{{"setup_token", setup_token}, {"code", code}}));
}

void Connection::setup_key(const std::string& setup_token, const std::optional<std::string>& password,
                           bool needs_password, const std::string& key_name, std::optional<bool> platform,
                           Authenticator& authenticator) {
  // An unset choice is sent as an empty string, true as "platform" and false as "cross-platform".
  std::string attachment = !platform ? "" : *platform ? "platform" : "cross-platform";
  json::Json begin = post_public("/auth/setup/begin", json::Json{{"setup_token", setup_token},
                                                                 {"password", setup_password(password, needs_password)},
                                                                 {"attachment", attachment}});
  json::Json options = member_or_null(begin, "options");
  // Must precede request_prf, which adds a member and so needs null or an object.
  check_creation_options(options);
  json::Json credential = authenticator.make_credential(request_prf(options));
  read_prf(credential);  // registration only strips the PRF members
  // Ties the finish to its begin by sending back that answer's token with the setup token. The
  // account's first key also signs the user in, so the answer is adopted like a login.
  adopt_session(post_public("/auth/setup/finish", json::Json{{"setup_token", setup_token},
                                                             {"token", member_or_null(begin, "token")},
                                                             {"name", key_name},
                                                             {"credential", credential}}));
}

}  // namespace kor::session
