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
<meta name="color-scheme" content="dark light">
<link rel="stylesheet" href="style.css"><script src="app.js" defer></script></head>
<body><main>
<header><h1>Administration</h1><button id="close" type="button" class="ghost">Close</button></header>
<p id="status" class="muted">Loading…</p>
<section id="users-section" hidden>
  <h2>Users</h2>
  <form id="add-user"><label for="new-user">New user</label>
    <input id="new-user" name="username" autocomplete="off" required maxlength="32" pattern="[A-Za-z0-9._\-]+">
    <button type="submit">Add user</button></form>
  <p id="user-result" class="result" hidden></p>
  <table><thead><tr><th>User</th><th>Name</th><th>Devices</th><th></th></tr></thead><tbody id="users"></tbody></table>
  <div id="invite" class="invite" hidden><h3 id="invite-title">Enrollment link</h3>
    <p class="muted">Send this link to the person; it works once. Their app then shows a 6-digit code to approve below.</p>
    <textarea id="invite-link" aria-labelledby="invite-title" readonly rows="3"></textarea>
    <button id="copy" type="button">Copy the link</button></div>
</section>
<section id="devices-section" hidden>
  <h2>Devices</h2>
  <table><thead><tr><th>Device</th><th>User</th><th>Computer</th><th>State</th><th></th></tr></thead><tbody id="devices"></tbody></table>
</section>
<p><a href="webauthn">Confirm with a security key</a></p>
</main></body></html>
)";

constexpr const char* kScript = R"(
const $ = (id) => document.getElementById(id);
const count = (n, one, many) => n + ' ' + (n === 1 ? one : many);
const post = (path, body) => fetch(path, {method: 'POST', headers: {'content-type': 'application/json'},
                                          body: JSON.stringify(body)})
  .then(r => r.json().then(j => { if (!r.ok) throw new Error(j.reason || j.error || r.status); return j; }));
function cell(row, text) { const td = document.createElement('td'); td.textContent = text; row.appendChild(td); return td; }
function button(td, text, action) {
  const b = document.createElement('button'); b.type = 'button'; b.textContent = text;
  b.addEventListener('click', action); td.appendChild(b); return b;
}
function say(text, bad) { const p = $('user-result'); p.hidden = false; p.textContent = text; p.classList.toggle('bad', !!bad); }
function invite(username) {
  post('api/invite', {username}).then(j => {
    $('invite').hidden = false; $('invite-title').textContent = 'Enrollment link for ' + username;
    $('invite-link').value = j.link; $('invite-link').select();
  }).catch(e => say('No link: ' + e.message, true));
}
function load() {
  fetch('api/overview').then(r => r.json()).then(o => {
    $('status').textContent = count(o.devices, 'device', 'devices') + ', ' + count(o.users, 'user', 'users');
    document.title = 'Administration: ready';
  }).catch(e => { $('status').textContent = 'Failed: ' + e; });
  fetch('api/users').then(r => { if (!r.ok) throw new Error(r.status); return r.json(); }).then(list => {
    $('users-section').hidden = false; const body = $('users'); body.replaceChildren();
    for (const u of list) {
      const row = document.createElement('tr');
      cell(row, u.username + (u.can_admin ? ' (administrator)' : '')); cell(row, u.display_name);
      cell(row, count(u.devices, 'device', 'devices'));
      button(cell(row, ''), 'Invite', () => invite(u.username));
      body.appendChild(row);
    }
  }).catch(e => { $('status').textContent = 'Failed to list the users: ' + e.message; });
  fetch('api/devices').then(r => { if (!r.ok) throw new Error(r.status); return r.json(); }).then(list => {
    $('devices-section').hidden = false; const body = $('devices'); body.replaceChildren();
    for (const d of list) {
      const row = document.createElement('tr');
      cell(row, d.id); cell(row, d.username); cell(row, d.hostname || '—');
      cell(row, d.status + (d.verification_code ? ', code ' + d.verification_code : ''));
      const actions = cell(row, '');
      if (d.status === 'pending') button(actions, 'Approve', () => {
        const code = window.prompt('The 6-digit code shown by the device ' + d.id + ':');
        if (code) post('api/approve', {code: code.replace(/\D/g, '')}).then(load).catch(e => window.alert(e.message));
      });
      if (d.current) {
        const own = document.createElement('span'); own.className = 'muted'; own.textContent = 'this device';
        actions.appendChild(own);
      } else if (d.status !== 'revoked') button(actions, 'Revoke', () => {
        if (window.confirm('Revoke ' + d.id + '? It can no longer reach the server.'))
          post('api/revoke', {device: d.id}).then(load).catch(e => window.alert(e.message));
      }).classList.add('danger');
      body.appendChild(row);
    }
  }).catch(e => { $('status').textContent = 'Failed to list the devices: ' + e.message; });
}
$('add-user').addEventListener('submit', (ev) => {
  ev.preventDefault(); const name = $('new-user').value.trim();
  post('api/users', {username: name}).then(j => {
    say('Added ' + name + '. Initial password (to change at the first sign-in): ' + j.password);
    $('new-user').value = ''; load(); invite(name);
  }).catch(e => say(e.message, true));
});
$('copy').addEventListener('click', () => {
  $('invite-link').select();
  (navigator.clipboard ? navigator.clipboard.writeText($('invite-link').value) : Promise.reject())
    .catch(() => document.execCommand('copy'));
});
$('close').addEventListener('click', () => fetch('/__kor/close', {method: 'POST'}));
fetch('/__kor/activity', {method: 'POST'});
load();
)";

constexpr const char* kStyle = R"(:root { color-scheme: dark light;
  --bg: #0A0B0D; --surface: #121418; --border: #23272E; --text: #ECEEF1; --muted: #A1A8B3;
  --accent: #1F6FEB; --accent-text: #6DA3FF; --danger: #F5767A; }
@media (prefers-color-scheme: light) { :root {
  --bg: #F5F6F8; --surface: #FFFFFF; --border: #E1E4EA; --text: #12151A; --muted: #555D6B;
  --accent: #1F5FD6; --accent-text: #1F5FD6; --danger: #C0262C; } }
body { margin: 0; background: var(--bg); color: var(--text);
  font: 14px/1.5 system-ui, -apple-system, "Segoe UI", sans-serif; }
main { max-width: 960px; margin: 0 auto; padding: 1.5rem 2rem; }
header { display: flex; align-items: center; justify-content: space-between; }
h1 { font-size: 1.5rem; margin: 0; color: var(--text); }
h2 { font-size: 1.1rem; margin: 1.8rem 0 .6rem; color: var(--text); }
h3 { font-size: 1rem; margin: 0 0 .4rem; color: var(--text); }
.muted { color: var(--muted); }
a { color: var(--accent-text); text-decoration: none; }
a:hover { text-decoration: underline; }
table { width: 100%; border-collapse: collapse; background: var(--surface); border: 1px solid var(--border);
  border-radius: 8px; overflow: hidden; }
th, td { text-align: left; padding: .5rem .75rem; border-bottom: 1px solid var(--border); }
th { color: var(--muted); font-weight: 600; font-size: .85rem; }
button { font: inherit; padding: .35rem .9rem; border-radius: 6px; border: 1px solid var(--accent);
  background: var(--accent); color: #FFFFFF; cursor: pointer; margin-right: .4rem; }
button.ghost { background: transparent; color: var(--text); border-color: var(--border); }
button.danger { background: transparent; color: var(--danger); border-color: var(--danger); }
input, textarea { font: inherit; color: var(--text); background: var(--surface); border: 1px solid var(--border);
  border-radius: 6px; padding: .35rem .6rem; }
textarea { width: 100%; box-sizing: border-box; font-family: ui-monospace, monospace; font-size: .85rem; }
form { display: flex; gap: .6rem; align-items: center; margin-bottom: .8rem; }
.invite { margin-top: 1rem; padding: 1rem; background: var(--surface); border: 1px solid var(--border); border-radius: 8px; }
.result { padding: .5rem .75rem; border-radius: 6px; background: var(--surface); border: 1px solid var(--border); }
.result.bad { color: var(--danger); }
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

void serve(httplib::Response& res, const char* type, const char* body) {
  res.set_header("Cache-Control", "no-cache");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Content-Security-Policy", kPageCsp);
  res.set_content(body, type);
}

}  // namespace

std::optional<User> admin_of(OrgServer& server, const httplib::Request& req) {
  std::optional<std::string> user_id = server.session_user(req);
  if (!user_id) return std::nullopt;
  State& st = server.state();
  std::lock_guard lock(st.mu);
  auto it = st.users.find(*user_id);
  if (it == st.users.end() || !it->second.can_admin) return std::nullopt;
  return it->second;
}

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
