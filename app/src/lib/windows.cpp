/*
 * Turns events from the shell into core state and page events. Enrolment links come in from
 * setup's launch URLs or from on_deep_link_urls, and both end in handle_enroll_link. Closing the
 * call window takes two steps: a close request only starts hang_up_call, and the Destroyed event
 * that comes later clears the call state.
 */
#include "lib/windows.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include "lib/logs.hpp"
#include "lib/stage.hpp"
#include "update/checker.hpp"
#include "util/json.hpp"

namespace kor::lib {

void bring_to_front(App& app, const std::string& label) { app.shell.bring_to_front(label); }

void handle_enroll_link(App& app, const std::vector<std::string>& urls) {
  static constexpr std::string_view kPrefix = "korvale://enroll/";
  for (const auto& url : urls) {
    // Takes 17 to 4095 bytes with the exact, case-sensitive prefix, so the bare prefix passes too.
    // Only the first match in the list is used.
    if (url.size() < kPrefix.size() || url.compare(0, kPrefix.size(), kPrefix) != 0 || url.size() >= 4096)
      continue;
    app.core.enroll_link.set(url);
    app.shell.emit_all("enroll-link", Json(url));
    if (app.shell.has_window("main")) bring_to_front(app, "main");
    return;
  }
}

void on_deep_link_urls(App& app, const std::string& payload) {
  std::vector<std::string> urls;
  try {
    auto v = kor::json::parse(payload);
    if (!v.is_array()) return;
    for (const auto& u : v) {
      // One entry that is not a string drops the whole payload, earlier links included, since
      // nothing is handled until the loop is done.
      if (!u.is_string()) return;
      urls.push_back(u.get<std::string>());
    }
  } catch (const std::exception&) {
    return;
  }
  handle_enroll_link(app, urls);
}

void on_second_instance(App& app) { bring_to_front(app, "main"); }

bool on_window_event(App& app, const std::string& label, const WindowEvent& ev) {
  if (label == "call") {
    if (ev.kind == WindowEventKind::CloseRequested) {
      hang_up_call(app);
      return true;
    }
    if (ev.kind == WindowEventKind::Destroyed) {
      app.core.call.set(std::nullopt);
      app.shell.emit_all("call-state", Json(nullptr));
    }
    return false;
  }
  if (label != "main") return false;
  switch (ev.kind) {
    case WindowEventKind::DragEnter:
      app.shell.emit_all("files-drag", Json(true));
      break;
    case WindowEventKind::Drop: {
      app.shell.emit_all("files-drag", Json(false));
      auto staged = staged_from_paths(app, ev.paths);
      // A drop of folders alone stages nothing: the pages then see the drag end but get no
      // "files-dropped".
      if (!staged.empty()) app.shell.emit_all("files-dropped", to_json(staged));
      break;
    }
    case WindowEventKind::DragLeave:
      app.shell.emit_all("files-drag", Json(false));
      break;
    default:
      break;
  }
  return false;
}

void notification_permission(App& app) {
  notify_log(app, "notification permission: " + app.shell.notification_permission());
}

void setup(App& app, const std::vector<std::string>& launch_urls) {
  handle_enroll_link(app, launch_urls);
  try {
    // Runs detached with a reference to app, so app must outlive it; setup does not wait for the
    // answer.
    std::thread([&app] { notification_permission(app); }).detach();
  } catch (...) {
    std::fprintf(stderr, "failed to spawn thread\n");
    std::abort();
  }
  try {
    std::thread([] { update::remove_leftovers(); }).detach();
  } catch (...) {
    std::fprintf(stderr, "failed to spawn thread\n");
    std::abort();
  }
}

void hang_up_call(App& app) {
  if (!app.shell.has_window("call")) return;
  // The page is told first and has four seconds to end the call; then the window is closed,
  // whether or not it answered.
  app.shell.emit_to("call", "call-hangup", Json(nullptr));
  Shell* shell = &app.shell;
  std::thread([shell] {
    std::this_thread::sleep_for(std::chrono::seconds(4));
    shell->close_window("call");
  }).detach();
}

void stop_ringing(App& app) {
  // No ring tone plays in this build; only the incoming-call window closes.
  if (app.shell.has_window("incoming")) app.shell.close_window("incoming");
}

std::optional<std::string> open_call_window(App& app, const std::string& conversation, const std::string&,
                                            const std::string&, bool) {
  // The incoming window goes whatever the outcome below. Asking for the conversation already on
  // call counts as success; another one gets "call_busy".
  stop_ringing(app);
  if (app.shell.has_window("call")) {
    bring_to_front(app, "call");
    auto current = app.core.call.get();
    if (current && *current == conversation) return std::nullopt;
    return std::string("call_busy");
  }
  notify_log(app, "call window not shown: call windows are not part of this build");
  return std::string("call_window_failed");
}

}  // namespace kor::lib
