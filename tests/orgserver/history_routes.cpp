// History endpoints: the user's history record (the key id, the key's wraps
// per security-key credential and the encrypted backup with its stamp). The
// server only stores what the devices send: it never sees a key.
//
// Every endpoint needs a session (401 "unauthenticated"). A wrap or backup
// for another key id than the registered one, and a second different key id,
// are refused with 409 "history_key_mismatch"; malformed bodies with 400
// "invalid_request"; a backup above the limit with 413 "too_large".
#include <cctype>

#include "auth_common.hpp"
#include "orgserver.hpp"

namespace kor::orgserver {

namespace {

using Req = httplib::Request;
using Res = httplib::Response;

constexpr std::size_t kBackupLimit = std::size_t{32} << 20;

bool is_key_id(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) return false;
  return true;
}

// Runs f(request, response, state, history of the caller) with the state locked.
template <class F>
httplib::Server::Handler for_user(OrgServer& server, F f) {
  return guarded([&server, f](const Req& req, Res& res) {
    auto user = server.session_user(req);
    if (!user) return OrgServer::refuse_unauthenticated(res);
    State& st = server.state();
    std::lock_guard lock(st.mu);
    f(req, res, st, st.history[*user]);
  });
}

void registered(const HistoryRecord& h, const std::string& key_id) {
  if (!is_key_id(key_id)) throw Refusal{400, "invalid_request", "key_id"};
  if (h.key_id != key_id) throw Refusal{409, "history_key_mismatch", "key_id"};
}

}  // namespace

void add_history_routes(OrgServer& server) {
  auto& http = server.http();
  http.Get("/v1/me/history", for_user(server, [](const Req&, Res& res, State&, HistoryRecord& h) {
             Json wraps = Json::array();
             for (const auto& [credential, wrapped] : h.wraps)
               wraps.push_back(Json{{"credential_id", credential}, {"wrapped", wrapped}});
             Json out{{"key_id", h.key_id.empty() ? Json(nullptr) : Json(h.key_id)}, {"wraps", wraps}};
             out["backup_updated"] = h.backup ? Json(h.backup_updated) : Json(nullptr);
             out["backup_key_id"] = h.backup ? Json(h.backup_key_id) : Json(nullptr);
             OrgServer::reply(res, 200, out);
           }));
  http.Put("/v1/me/history/key", for_user(server, [](const Req& req, Res& res, State&, HistoryRecord& h) {
             std::string id = text_of(body_of(req), "key_id");
             if (!is_key_id(id)) throw Refusal{400, "invalid_request", "key_id"};
             if (!h.key_id.empty() && h.key_id != id) throw Refusal{409, "history_key_mismatch", "key_id"};
             h.key_id = id;
             res.status = 204;
           }));
  http.Put(R"(/v1/me/history/wraps/([A-Za-z0-9_-]+))",
           for_user(server, [](const Req& req, Res& res, State&, HistoryRecord& h) {
             Json body = body_of(req);
             registered(h, text_of(body, "key_id"));
             std::string wrapped = text_of(body, "wrapped");
             if (wrapped.empty() || wrapped.size() > 256) throw Refusal{400, "invalid_request", "wrapped"};
             h.wraps[req.matches[1]] = wrapped;
             res.status = 204;
           }));
  http.Get("/v1/me/history/backup", for_user(server, [](const Req&, Res& res, State&, HistoryRecord& h) {
             if (!h.backup) throw Refusal{404, "not_found", std::nullopt};
             res.status = 200;
             res.set_content(*h.backup, "application/octet-stream");
           }));
  http.Put("/v1/me/history/backup", for_user(server, [](const Req& req, Res& res, State& st, HistoryRecord& h) {
             registered(h, req.get_param_value("key_id"));
             if (req.body.size() > kBackupLimit) throw Refusal{413, "too_large", std::nullopt};
             h.backup = req.body;
             h.backup_key_id = h.key_id;
             h.backup_updated = ++st.history_stamps;
             ++h.uploads;
             res.status = 204;
           }));
}

}  // namespace kor::orgserver
