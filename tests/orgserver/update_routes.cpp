// GET /v1/client/update?platform=P: the release offered for the platform
// (204 when none); GET /v1/client/update/files/<name>?platform=P: its
// archive. Neither needs a signed-in user, only the device certificate.
#include "orgserver.hpp"

namespace kor::orgserver {

// Both handlers answer from maps in the shared state, keyed by platform, and hold the lock until
// the response is filled in because they read the entries in place.
void add_update_routes(OrgServer& server) {
  server.http().Get("/v1/client/update", [&server](const httplib::Request& req, httplib::Response& res) {
    State& st = server.state();
    std::lock_guard lock(st.mu);
    auto it = st.update_answers.find(req.get_param_value("platform"));
    if (it == st.update_answers.end()) {
      res.status = 204;
      return;
    }
    OrgServer::reply(res, 200, it->second);
  });
  // The pattern admits no slash, so the name is a single path segment: "app-1.2.zip" matches and
  // "a/b" does not. It serves as a key into the map, not as a path on disk.
  server.http().Get(R"(/v1/client/update/files/([A-Za-z0-9._-]+))",
                    [&server](const httplib::Request& req, httplib::Response& res) {
                      State& st = server.state();
                      std::lock_guard lock(st.mu);
                      auto p = st.update_files.find(req.get_param_value("platform"));
                      if (p != st.update_files.end()) {
                        auto f = p->second.find(req.matches[1].str());
                        if (f != p->second.end()) {
                          res.status = 200;
                          res.set_content(f->second, "application/zip");
                          return;
                        }
                      }
                      // An unknown platform and an unknown file name both end here with the same
                      // answer.
                      OrgServer::refuse(res, 404, "not_found");
                    });
}

}  // namespace kor::orgserver
