// GET /v1/session: the signed-in user of the calling device (null when none),
// the organisation's policies and the update policy.
#include "orgserver.hpp"

namespace kor::orgserver {

// The user comes from the device's record, not from a session token in the request. The lock is
// held until the reply is built, because the JSON is made from references into the state.
void add_session_routes(OrgServer& server) {
  server.http().Get("/v1/session", [&server](const httplib::Request& req, httplib::Response& res) {
    State& st = server.state();
    std::lock_guard lock(st.mu);
    // The request must carry a device that is already in the map: at() throws for an unknown one.
    const Device& device = st.devices.at(*OrgServer::device_of(req));
    Json user = nullptr;
    if (device.user_id) {
      if (auto it = st.users.find(*device.user_id); it != st.users.end()) {
        user = Json{{"id", it->second.id},
                    {"username", it->second.username},
                    {"display_name", it->second.display_name},
                    {"can_admin", it->second.can_admin}};
        // The key is present only for a user with an avatar.
        if (it->second.avatar) user["avatar_at"] = it->second.avatar_at;
      }
    }
    OrgServer::reply(res, 200,
                     Json{{"device", Json{{"id", device.id}, {"status", device.status}}},
                          {"user", user},
                          {"policies", st.policies},
                          {"client_updates", st.client_updates},
                          {"sessions", Json::array()}});
  });
}

}  // namespace kor::orgserver
