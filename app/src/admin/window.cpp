/*
 * Opens the administration window and answers its requests on threads of their own, with a cap on
 * how many run at once. on_scheme_request takes a slot; its thread runs serve_request and then
 * gives the slot back. The threads are detached and hold `app` by reference, so `app` must outlive
 * them; wait_for_requests tells whether they have all finished within a limit.
 */
#include "admin/window.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "admin/router.hpp"
#include "shell/windows.hpp"

namespace kor::admin {

namespace {

// Guards in_flight; flight_cv is signalled after each decrease.
std::mutex flight_mu;
std::condition_variable flight_cv;
int in_flight = 0;

bool enter_flight() {
  std::lock_guard l(flight_mu);
  if (in_flight >= kMaxRequestsInFlight) return false;
  ++in_flight;
  return true;
}

void leave_flight() {
  {
    std::lock_guard l(flight_mu);
    --in_flight;
  }
  // Signalled after the lock is released, so a woken waiter can take it at once.
  flight_cv.notify_all();
}

}  // namespace

std::optional<std::string> open_window(lib::App& app) {
  if (app.shell.has_window("admin")) {
    lib::bring_to_front(app, "admin");
    return std::nullopt;
  }
  lib::WindowSpec spec;
  spec.label = "admin";
  spec.title = "Korvale \u2014 Administration";
  spec.start_url = "koradmin://localhost/";
  spec.width = 1280;
  spec.height = 860;
  spec.min_width = 900;
  spec.min_height = 600;
  spec.allow_navigation = allow_navigation;
  return app.shell.open_window(spec);
}

void close_window(lib::App& app) {
  if (app.shell.has_window("admin")) app.shell.close_window("admin");
}

bool allow_navigation(const std::string& url) { return url.rfind("koradmin:", 0) == 0; }

void on_scheme_request(lib::App& app, const std::string& label, Request req, Responder respond) {
  if (label != "admin") {
    respond(Response{403, {}, {}});
    return;
  }
  if (!enter_flight()) {
    respond(error_response(503, "busy"));
    return;
  }
  try {
    // `respond` is copied, not moved, because the handler below still needs it when no thread
    // could be started.
    std::thread([&app, req = std::move(req), respond]() mutable {
      serve_request(app, req, respond);
      leave_flight();
    }).detach();
  } catch (const std::system_error&) {
    // The thread never ran, so its slot has to be given back here or it would be lost for good.
    leave_flight();
    respond(error_response(503, "busy"));
  }
}

void serve_request(lib::App& app, const Request& req, const Responder& respond) {
  Response r;
  try {
    r = route(app, req);
  } catch (const std::exception&) {
    // An exception that left the thread would end the whole program, so it becomes a plain 502.
    r = response(502, "text/plain", "");
  }
  respond(std::move(r));
}

bool wait_for_requests(std::chrono::milliseconds limit) {
  std::unique_lock l(flight_mu);
  // Returns true at once when nothing is running, and false if requests are still open at the
  // limit.
  return flight_cv.wait_for(l, limit, [] { return in_flight == 0; });
}

}  // namespace kor::admin
