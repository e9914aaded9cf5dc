/*
 * Answers a console request either here or by asking the server. route() chooses by method and
 * path: local endpoints are handled in place, and what remains goes to forward() with the current
 * connection. forward() checks the path, adds the authorisation, copies the listed headers and
 * filters the answer on its way back. Security-key requests pass through webauthn_relay, which
 * supplies the authenticator, to webauthn_relay_with, which checks the relying party and strips
 * the PRF members in both directions.
 */
#include "admin/router.hpp"

#include <memory>

#include "admin/path.hpp"
#include "admin/window.hpp"
#include "bridge/assets.hpp"
#include "commands/keydialog.hpp"
#include "session/connection.hpp"
#include "state/prefs.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace kor::admin {

namespace {

// Paths under this prefix are answered locally and do not reach the server, whatever their method.
constexpr std::string_view kLocalPrefix = "/__kor/";

Response no_content() { return response(204, "text/plain", ""); }

Response not_connected() { return error_response(503, "not_connected"); }

// The members through which a security key's PRF output or its request
// travel; the pages neither ask for it nor see it.
constexpr const char* kPrfMembers[] = {"korPrf", "korPrfEnabled"};

// The application's own font file (Latin letters), as the build named it.
constexpr std::string_view kFontPrefix = "/assets/inter-latin-wght-normal-";

}  // namespace

Response appearance(lib::App& app) {
  lib::Prefs prefs = lib::load_prefs(app.shell);
  nlohmann::ordered_json a;
  a["theme"] = prefs.theme;
  a["language"] = prefs.language;
  return json_response(200, a);
}

Response app_font() {
  lib::AssetTable table;
  table.files = lib::embedded_asset_files();
  for (const lib::AssetFile& f : table.files) {
    // The part of the file name between the prefix and ".woff2" is left open, so the font is found
    // whatever the build put there.
    if (f.path.substr(0, kFontPrefix.size()) != kFontPrefix || !f.path.ends_with(".woff2")) continue;
    std::optional<Bytes> bytes = table.lookup(f.path);
    // A listed file whose content cannot be had ends the search, and the page gets the 404.
    if (!bytes) break;
    return response(200, "font/woff2", std::string(bytes->begin(), bytes->end()));
  }
  return response(404, "text/plain", "");
}

Response route(lib::App& app, const Request& req) {
  // The query is already gone here, so "/__kor/close?x=1" still matches the close endpoint.
  const std::string path = local_path(req.uri);
  if (req.method == "POST") {
    if (path == "/__kor/close") {
      close_window(app);
      return no_content();
    }
    if (path == "/__kor/activity") {
      try {
        app.shell.emit_all("admin-activity", nullptr);
      } catch (...) {
        // The page's activity report is advisory.
      }
      return no_content();
    }
    if (path == "/__kor/webauthn/get") return webauthn_relay(app, req.body, false);
    if (path == "/__kor/webauthn/create") return webauthn_relay(app, req.body, true);
  }
  if (req.method == "GET" && path == "/__kor/appearance") return appearance(app);
  if (req.method == "GET" && path == "/__kor/font.woff2") return app_font();
  // Catches unknown local paths and known ones asked with the wrong method, such as a GET of
  // "/__kor/close". It must stay ahead of the forwarding below.
  if (path.rfind(kLocalPrefix, 0) == 0) return response(404, "text/plain", "");

  // This shared pointer keeps the connection alive until forward() returns, even if the
  // application drops its own meanwhile.
  std::shared_ptr<session::Connection> conn = app.core.connection.get();
  if (!conn) return not_connected();
  return forward(*conn, req);
}

Response forward(const session::Connection& conn, const Request& req) {
  session::HttpResponse answer;
  try {
    const std::string pq = path_and_query(req.uri);
    // The check comes before the request is built and authorised, so a refused path sends nothing.
    // Its Error is caught below and answered as 502 "unreachable".
    check_forwarded_path(pq);
    session::HttpRequest out = conn.authorize(conn.request(req.method, "/admin" + pq));
    for (const char* name : kCopiedRequestHeaders) {
      if (auto h = copy_request_header(req, name)) out.header(h->first, h->second);
    }
    if (!req.body.empty()) out.body = req.body;
    answer = conn.client().send(out);
  } catch (const Error& e) {
    return error_response(502, "unreachable", e.full());
  } catch (const std::exception& e) {
    return error_response(502, "unreachable", Error::from(e).full());
  }

  Response r;
  // A status outside 100 to 999 is replaced by 502; the filtered headers and the body are still
  // handed back.
  r.status = answer.status >= 100 && answer.status <= 999 ? answer.status : 502;
  for (auto& [name, value] : answer.headers) {
    // A header has to pass twice: by its name here, by its value in header_pair. One that fails is
    // left out and the rest of the answer stands.
    if (!passes_response_header(name)) continue;
    if (auto h = header_pair(name, value)) r.headers.push_back(std::move(*h));
  }
  r.body = std::move(answer.body);
  return r;
}

Response webauthn_relay(lib::App& app, const std::string& body, bool create) {
  std::shared_ptr<session::Connection> conn = app.core.connection.get();
  if (!conn) return not_connected();
  // The authenticator is built only for a well-formed request of our own
  // relying party; webauthn_relay_with checks both before using it.
  struct Lazy final : Authenticator {
    lib::App& app;
    AuthenticatorRef key;
    explicit Lazy(lib::App& a) : app(a) {}
    // Builds the authenticator on first use and keeps it for later calls. That first use happens
    // inside the try block of webauthn_relay_with, so a std::exception thrown while building it
    // becomes a 400 answer like a failed ceremony.
    Authenticator& get() {
      if (!key) key = lib::authenticator(app);
      return *key;
    }
    nlohmann::json make_credential(const nlohmann::json& o) override { return get().make_credential(o); }
    nlohmann::json get_assertion(const nlohmann::json& o) override { return get().get_assertion(o); }
  } lazy(app);
  // `conn` is held until the ceremony ends, so the device it belongs to stays valid while the user
  // deals with the key.
  return webauthn_relay_with(lazy, conn->device().rp_id, body, create);
}

Response webauthn_relay_with(Authenticator& key, const std::string& rp_id, const std::string& body, bool create) {
  nlohmann::json options;
  try {
    options = json::parse(body);
  } catch (const std::exception&) {
    return error_response(400, "bad_request");
  }
  // Creating is strict: rp.id must be present and equal to `rp_id`. Asserting refuses only a
  // string that differs: with `rp_id` "example.org", an rpId of "example.com" gives "wrong_rp_id",
  // while a missing or non-string one passes and is filled in below.
  bool rp_ok;
  if (create) {
    const nlohmann::json* rp = options.is_object() && options.contains("rp") ? &options["rp"] : nullptr;
    rp_ok = rp && rp->is_object() && rp->contains("id") && (*rp)["id"].is_string() &&
            (*rp)["id"].get<std::string>() == rp_id;
  } else {
    rp_ok = !options.is_object() || !options.contains("rpId") || !options["rpId"].is_string() ||
            options["rpId"].get<std::string>() == rp_id;
  }
  if (!rp_ok) return error_response(400, "wrong_rp_id");
  // A request that names no relying party is for the organisation's: the key
  // needs it named to find its credential.
  if (!create && options.is_object() && (!options.contains("rpId") || !options["rpId"].is_string())) {
    // With no enrolled relying party there is no name to fill in, so the key is not asked at all.
    if (rp_id.empty()) return error_response(400, "no_security_key");
    options["rpId"] = rp_id;
  }

  if (options.is_object()) {
    // Erasing by key does nothing when the member is absent, so no test is needed first.
    for (const char* m : kPrfMembers) options.erase(m);
  }
  try {
    nlohmann::json credential = create ? key.make_credential(options) : key.get_assertion(options);
    if (credential.is_object()) {
      for (const char* m : kPrfMembers) credential.erase(m);
    }
    // The round trip through text turns the credential into the ordered type that json_response
    // takes.
    return json_response(200, nlohmann::ordered_json::parse(credential.dump()));
  } catch (const std::exception& e) {
    const std::string text = lib::ui_error(e);
    // The text may hold a code and a detail with the byte 0x1F between them: "a", 0x1F, "b" gives
    // error "a" and detail "b". Without that byte the whole text is the code, and the detail is
    // present but empty.
    auto sep = text.find('\x1f');
    if (sep == std::string::npos) return error_response(400, text, "");
    return error_response(400, text.substr(0, sep), text.substr(sep + 1));
  }
}

}  // namespace kor::admin
