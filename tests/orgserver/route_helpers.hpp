// What several route files share: the request body as a JSON object, the
// conversation named by the path's first capture for one of its members
// (each writes the refusal itself and answers nothing when it refused), and
// who an MLS external commit or GroupInfo speaks for.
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

// The credential identity of the joiner of an external commit (standard
// base64 of a public MLSMessage); none for anything else.
std::optional<std::string> external_joiner(const std::string& commit);
// The credential identity of the member that signed a GroupInfo (standard
// base64 of an MLSMessage with its ratchet tree), checked against the
// signer's key in that tree; none when it does not verify.
std::optional<std::string> group_info_signer(const std::string& group_info);

// Where an MLS message (standard base64) belongs: the group id and epoch of
// a GroupInfo, or of the framing of a public or private message; none for
// anything that does not decode.
struct GroupPlace {
  std::string group_id;
  std::int64_t epoch = 0;
};
std::optional<GroupPlace> group_place(const std::string& message);

}  // namespace kor::orgserver
