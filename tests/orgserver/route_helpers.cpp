#include "route_helpers.hpp"

#include <algorithm>

namespace kor::orgserver {

std::optional<Json> object_body(const httplib::Request& req, httplib::Response& res) {
  try {
    Json b = Json::parse(req.body);
    if (b.is_object()) return b;
  } catch (const std::exception&) {
  }
  OrgServer::refuse(res, 400, "bad_request");
  return std::nullopt;
}

Conversation* member_conversation(State& st, const httplib::Request& req, httplib::Response& res,
                                  const std::string& user) {
  auto it = st.messaging.conversations.find(req.matches[1]);
  if (it == st.messaging.conversations.end()) {
    OrgServer::refuse(res, 404, "not_found");
    return nullptr;
  }
  const auto& members = it->second.members;
  if (std::find(members.begin(), members.end(), user) == members.end()) {
    OrgServer::refuse(res, 403, "not_member");
    return nullptr;
  }
  return &it->second;
}

}  // namespace kor::orgserver
