// The administration console's router: the local endpoints under "/__kor/",
// the forwarding of every other request to the server's "/admin" pages
// through the device's connection, and the WebAuthn relay.
//
// The session token is added to forwarded requests here and never reaches
// the pages; neither does the security key's PRF output, which protects the
// user's history key.
#pragma once

#include <string>

#include "admin/message.hpp"
#include "authenticator/authenticator.hpp"
#include "commands/dispatch.hpp"

namespace kor::session {
class Connection;
}

namespace kor::admin {

// The answer to one request of the "admin" window.
Response route(lib::App& app, const Request& req);

// "/__kor/appearance": the application's theme and language, which the pages
// follow ({"theme","language"}, as the preferences hold them).
Response appearance(lib::App& app);
// "/__kor/font.woff2": the application's own font for the pages.
Response app_font();

// Forwards the request to the connection's base + "/admin" + path and query.
Response forward(const session::Connection& conn, const Request& req);

// "/__kor/webauthn/get" and "/__kor/webauthn/create" with the application's
// security-key authenticator.
Response webauthn_relay(lib::App& app, const std::string& body, bool create);
// The same ceremony on a given authenticator, for the enrolled `rp_id`.
Response webauthn_relay_with(Authenticator& key, const std::string& rp_id, const std::string& body, bool create);

}  // namespace kor::admin
