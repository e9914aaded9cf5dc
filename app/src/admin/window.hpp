// The administration console's window "admin" and the entry of its
// "koradmin" scheme requests.
//
// Each request of the window's web view is served on a thread of its own so
// that network waits and security-key ceremonies never block the shell. At
// most kMaxRequestsInFlight are served at once; a request beyond that is
// answered 503 {"error":"busy"} at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "admin/message.hpp"
#include "commands/dispatch.hpp"

namespace kor::admin {

inline constexpr int kMaxRequestsInFlight = 16;

// Brings "admin" to the front when it is open, or opens it at
// "koradmin://localhost/"; the window's error text on failure.
std::optional<std::string> open_window(lib::App& app);
// Closes "admin" when it is open; errors are ignored.
void close_window(lib::App& app);
// True only for URLs of the scheme "koradmin".
bool allow_navigation(const std::string& url);

// The scheme handler: answers 403 for any web view but "admin", otherwise
// serves the request on a thread of its own and returns at once.
void on_scheme_request(lib::App& app, const std::string& label, Request req, Responder respond);
// Body of a request thread: route, then respond once.
void serve_request(lib::App& app, const Request& req, const Responder& respond);

// Waits until no request thread runs (tests, shutdown); false on time-out.
bool wait_for_requests(std::chrono::milliseconds limit);

}  // namespace kor::admin
