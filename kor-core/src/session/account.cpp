// The signed-in user's account: session information and profile, the
// step-up proofs, password, security keys, avatar and sign-out.
#include "session/connection.hpp"
#include "session/signin.hpp"
#include "util/error.hpp"

namespace kor::session {

namespace {

// Gives null both for a missing member and for a value that is not an object, so callers can read
// an unexpected answer without checking its shape first.
json::Json member_or_null(const json::Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? json::Json(nullptr) : *it;
}

bool is_key_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_user_id_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

}  // namespace

// The id becomes part of a request path. The accepted characters exclude slash, dot, percent and
// question mark, so it stays a single path segment.
void check_key_id(const std::string& id) {
  if (id.empty()) throw Error("invalid key id");
  for (char c : id)
    if (!is_key_id_char(c)) throw Error("invalid key id");
}

void check_user_id(const std::string& id) {
  if (id.empty()) throw Error("invalid user id");
  for (char c : id)
    if (!is_user_id_char(c)) throw Error("invalid user id");
}

// Uses client_ directly instead of get, so no Authorization header is added and no token has to be
// set.
json::Json Connection::get_session() const { return read_answer(client_.send(request("GET", "/session"))); }

Profile Connection::profile() const { return Profile::from_session(get_session()); }

void Connection::admin_access(const std::optional<std::string>& code, Authenticator& authenticator) const {
  // An empty code counts as no code and leads to the authenticator exchange.
  if (code && !code->empty()) {
    post_ok("/admin-access/totp", json::Json{{"code", *code}});
    return;
  }
  json::Json begin = post("/admin-access/begin", json::Json::object());
  json::Json method = member_or_null(begin, "method");
  // No code was given if this point is reached, so a server that asks for one cannot be answered
  // here. The error is raised before the authenticator is used.
  if (method.is_string() && method.get<std::string>() == "totp") throw ApiError::make("totp_required", "code");
  json::Json credential = authenticator.get_assertion(member_or_null(begin, "options"));
  post_ok("/admin-access/finish", json::Json{{"token", member_or_null(begin, "token")}, {"credential", credential}});
}

void Connection::verify(const std::string& password, const std::optional<std::string>& code,
                        Authenticator& authenticator) const {
  json::Json begin = post("/me/verify/begin", json::Json{{"password", password}, {"code", code.value_or("")}});
  // An answer that already carries "until" ends the step-up without a key assertion.
  if (begin.is_object() && begin.contains("until")) return;
  json::Json credential = authenticator.get_assertion(member_or_null(begin, "options"));
  post("/me/verify/finish", json::Json{{"token", member_or_null(begin, "token")}, {"credential", credential}});
}

void Connection::change_password(const std::string& new_password) const {
  put_ok("/me/password", json::Json{{"new", new_password}});
}

void Connection::register_key(const std::string& name, bool platform, Authenticator& authenticator) const {
  json::Json begin = post("/me/keys/register/begin", json::Json{{"platform", platform}});
  json::Json options = member_or_null(begin, "options");
  // Null, which also stands for missing options, passes on to request_prf. Other values that are
  // not objects are refused before the authenticator is asked for a credential.
  if (!options.is_null() && !options.is_object()) throw Error("unexpected answer from the server");
  json::Json credential = authenticator.make_credential(request_prf(options));
  read_prf(credential);
  post("/me/keys/register/finish",
       json::Json{{"token", member_or_null(begin, "token")}, {"name", name}, {"credential", credential}});
}

json::Json Connection::my_keys() const { return get("/me/keys"); }

void Connection::remove_key(const std::string& id) const {
  check_key_id(id);
  delete_("/me/keys/" + id);
}

// Returns the "avatar_at" string of the answer, or nullopt when that member is missing or not a
// string. A refused upload throws instead.
std::optional<std::string> Connection::upload_avatar(std::string bytes) const {
  json::Json answer = put_bytes("/me/avatar", std::move(bytes));
  json::Json at = member_or_null(answer, "avatar_at");
  if (at.is_string()) return at.get<std::string>();
  return std::nullopt;
}

void Connection::remove_avatar() const { delete_("/me/avatar"); }

Bytes Connection::avatar(const std::string& user_id) const {
  check_user_id(user_id);
  std::optional<Bytes> bytes = get_bytes("/users/" + user_id + "/avatar");
  // get_bytes reports a 404 as nullopt, which becomes an error here. Other refusals have already
  // thrown their ApiError.
  if (!bytes) throw Error("not_found");
  return std::move(*bytes);
}

// Clears the local sign-in state even when the server cannot be told, and returns that failure
// instead of throwing it. The request comes first because post_ok needs the token that is cleared
// afterwards. Without a token no request is made. The pinned user stays.
std::optional<Error> Connection::logout() {
  std::optional<Error> unconfirmed;
  if (token()) {
    try {
      post_ok("/auth/logout", json::Json::object());
    } catch (const Error& e) {
      unconfirmed = e;
    } catch (const std::exception& e) {
      unconfirmed = Error::from(e);
    }
  }
  set_token(std::nullopt);
  set_user(std::nullopt);
  set_prf(std::nullopt);
  return unconfirmed;
}

}  // namespace kor::session
