// The organisation's administration pages under "/v1/admin", as the console
// window shows them: a page with its script and stylesheet, a JSON endpoint,
// a page that runs a security-key step through the program, and two
// endpoints for the console's tests (an echo of what arrived, and a slow
// answer). Every page needs a signed-in administrator.
#include "orgserver.hpp"

#include <chrono>
#include <thread>

namespace kor::orgserver {

namespace {

constexpr const char* kPageCsp = "default-src 'self'; script-src 'self'; style-src 'self'";

constexpr const char* kIndexPage = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Administration</title>
<link rel="stylesheet" href="style.css"><script src="app.js" defer></script></head>
<body><main><h1>Administration</h1>
<p id="status">Loading…</p>
<p><a href="webauthn">Confirm with a security key</a></p>
<button id="close" type="button">Close</button></main></body></html>
)";

constexpr const char* kScript = R"(
fetch('api/overview').then(r => r.json()).then(o => {
  document.getElementById('status').textContent = o.devices + ' devices, ' + o.users + ' users';
  document.title = 'Administration: ready';
}).catch(e => { document.getElementById('status').textContent = 'Failed: ' + e; });
document.getElementById('close').addEventListener('click', () => fetch('/__kor/close', {method: 'POST'}));
fetch('/__kor/activity', {method: 'POST'});
)";

constexpr const char* kStyle = R"(body { font-family: sans-serif; margin: 2rem; color: #1d2330; }
h1 { font-size: 1.4rem; } button { padding: .4rem 1rem; }
)";

constexpr const char* kWebauthnPage = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Confirm</title>
<script src="webauthn.js" defer></script></head>
<body><main><h1>Confirm with your security key</h1><p id="result"></p></main></body></html>
)";

constexpr const char* kWebauthnScript = R"(
const options = {challenge: 'Y29uc29sZS1jaGFsbGVuZ2U', timeout: 60000, userVerification: 'preferred'};
fetch('/__kor/webauthn/get', {method: 'POST', headers: {'content-type': 'application/json'},
                              body: JSON.stringify(options)})
  .then(r => r.json()).then(c => { document.getElementById('result').textContent = JSON.stringify(c); });
)";

// The signed-in administrator of the request, if any.
std::optional<User> admin_of(OrgServer& server, const httplib::Request& req) {
  std::optional<std::string> user_id = server.session_user(req);
  if (!user_id) return std::nullopt;
  State& st = server.state();
  std::lock_guard lock(st.mu);
  auto it = st.users.find(*user_id);
  if (it == st.users.end() || !it->second.can_admin) return std::nullopt;
  return it->second;
}

void serve(httplib::Response& res, const char* type, const char* body) {
  res.set_header("Cache-Control", "no-cache");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Content-Security-Policy", kPageCsp);
  res.set_content(body, type);
}

}  // namespace

void add_admin_routes(OrgServer& server) {
  auto& http = server.http();
  auto guarded = [&server](auto handler) {
    return [&server, handler](const httplib::Request& req, httplib::Response& res) {
      if (!admin_of(server, req)) {
        OrgServer::refuse(res, 403, "admin_required");
        return;
      }
      handler(req, res);
    };
  };
  http.Get("/v1/admin/", guarded([](const httplib::Request&, httplib::Response& res) {
             serve(res, "text/html; charset=utf-8", kIndexPage);
           }));
  http.Get("/v1/admin/app.js", guarded([](const httplib::Request&, httplib::Response& res) {
             serve(res, "text/javascript", kScript);
           }));
  http.Get("/v1/admin/style.css", guarded([](const httplib::Request&, httplib::Response& res) {
             serve(res, "text/css", kStyle);
           }));
  http.Get("/v1/admin/webauthn", guarded([](const httplib::Request&, httplib::Response& res) {
             serve(res, "text/html; charset=utf-8", kWebauthnPage);
           }));
  http.Get("/v1/admin/webauthn.js", guarded([](const httplib::Request&, httplib::Response& res) {
             serve(res, "text/javascript", kWebauthnScript);
           }));
  http.Get("/v1/admin/api/overview", guarded([&server](const httplib::Request&, httplib::Response& res) {
             State& st = server.state();
             std::lock_guard lock(st.mu);
             OrgServer::reply(res, 200, Json{{"devices", st.devices.size()}, {"users", st.users.size()}});
           }));
  // What arrived, with answer headers that the console must filter.
  auto echo = guarded([](const httplib::Request& req, httplib::Response& res) {
    Json headers = Json::object();
    for (const char* name : {"Content-Type", "X-Korvale", "Accept", "Cookie", "X-Other"}) {
      if (req.has_header(name)) headers[name] = req.get_header_value(name);
    }
    res.set_header("Set-Cookie", "admin=1");
    res.set_header("Location", "https://elsewhere.test/");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Content-Disposition", std::string("attachment; filename=\"caf\xC3\xA9.txt\""));
    res.set_header("Referrer-Policy", "no-referrer");
    OrgServer::reply(res, req.has_param("status") ? std::stoi(req.get_param_value("status")) : 200,
                     Json{{"method", req.method}, {"target", req.target}, {"headers", headers}, {"body", req.body}});
  });
  http.Get(R"(/v1/admin/echo.*)", echo);
  http.Post(R"(/v1/admin/echo.*)", echo);
  http.Delete(R"(/v1/admin/echo.*)", echo);
  http.Get("/v1/admin/slow", guarded([](const httplib::Request&, httplib::Response& res) {
             std::this_thread::sleep_for(std::chrono::milliseconds(1500));
             res.set_content("done", "text/plain");
           }));
}

}  // namespace kor::orgserver
