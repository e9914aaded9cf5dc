// What the sign-in and account routes share: request reading, refusals
// thrown as values, the account of the calling device, sessions and the
// key policy of the organisation's authentication level.
#pragma once

#include <string>

#include "credentials.hpp"
#include "orgserver.hpp"

namespace kor::orgserver {

// A handler whose Refusal becomes the error answer.
template <class F>
httplib::Server::Handler guarded(F f) {
  return [f](const httplib::Request& req, httplib::Response& res) {
    try {
      f(req, res);
    } catch (const Refusal& r) {
      OrgServer::refuse(res, r.status, r.code, r.field);
    }
  };
}

// The JSON object of a request body ("invalid_request" otherwise).
Json body_of(const httplib::Request& req);
// A string member of a request body ("invalid_request" naming the key).
std::string text_of(const Json& body, const char* key);

// The user the calling device was enrolled for; the state must be locked.
User& account_of(State& st, const httplib::Request& req);
// Opens a session and answers it as {"session_token", "user"}; locked state.
Json session_answer(State& st, const User& user, const std::string& device_id);
// A new pending step; locked state. Returns its token.
std::string add_challenge(State& st, Challenge c);
// The pending step of `token` of the given kind for this device; refused
// with "challenge_expired" when it is unknown, used up or too old. With
// `take` it is removed (single use).
Challenge& find_challenge(State& st, const std::string& token, const std::string& kind, const std::string& device_id);
Challenge take_challenge(State& st, const std::string& token, const std::string& kind, const std::string& device_id);

// Refuses a new key that the organisation's level does not accept.
void check_key_policy(const AuthPolicy& policy, const Registration& reg, bool platform);
// Whether a registered key meets the level.
bool key_allowed(const AuthPolicy& policy, const SecurityKey& key);
// Adds a verified key to the account and returns it.
SecurityKey& add_key(State& st, User& user, const Registration& reg, const std::string& name, bool platform);
// The key policy in force: at least this many accepted keys must stay.
std::size_t keys_required(const AuthPolicy& policy, const User& user);

}  // namespace kor::orgserver
