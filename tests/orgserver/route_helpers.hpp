// What several route files share: the request body as a JSON object, and
// the conversation named by the path's first capture for one of its members.
// Each writes the refusal itself and answers nothing when it refused.
#pragma once

#include <httplib.h>

#include <optional>
#include <string>

#include "orgserver.hpp"

namespace kor::orgserver {

// The body as a JSON object, or 400 "bad_request" written.
std::optional<Json> object_body(const httplib::Request& req, httplib::Response& res);

// The path's conversation when `user` is a member; otherwise nullptr with
// 404 "not_found" or 403 "not_member" written.
Conversation* member_conversation(State& st, const httplib::Request& req, httplib::Response& res,
                                  const std::string& user);

}  // namespace kor::orgserver
