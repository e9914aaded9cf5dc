#include "shell/windows.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include "state/logs.hpp"
#include "state/prefs.hpp"
#include "state/theme_colours.hpp"
#include "messaging/ring.hpp"
#include "messaging/stage.hpp"
#include "update/checker.hpp"
#include "util/json.hpp"

namespace kor::lib {

void bring_to_front(App& app, const std::string& label) { app.shell.bring_to_front(label); }

void handle_enroll_link(App& app, const std::vector<std::string>& urls) {
  static constexpr std::string_view kPrefix = "korvale://enroll/";
  for (const auto& url : urls) {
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
    case WindowEventKind::CloseRequested:
      // Kept running, the program stays connected for messages and calls;
      // a later start, the desktop entry or a notification shows the window
      // again. Without a session bus nothing could: closing then quits.
      if (read_prefs_unsanitized(app.shell).minimize_to_tray && app.shell.reached_by_next_start()) {
        app.shell.hide_window("main");
        return true;
      }
      break;
    case WindowEventKind::DragEnter:
      app.shell.emit_all("files-drag", Json(true));
      break;
    case WindowEventKind::Drop: {
      app.shell.emit_all("files-drag", Json(false));
      auto staged = staged_from_paths(app, ev.paths);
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

void apply_open_at_login(App& app, bool on) {
  if (auto err = app.shell.set_open_at_login(on))
    std::fprintf(stderr, "korvale: the start at login could not be %s: %s\n", on ? "set up" : "removed", err->c_str());
}

void setup(App& app, const std::vector<std::string>& launch_urls) {
  handle_enroll_link(app, launch_urls);
  // The entry follows the program when it moved (an update, another folder).
  if (read_prefs_unsanitized(app.shell).start_at_login) apply_open_at_login(app, true);
  try {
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
  app.shell.emit_to("call", "call-hangup", Json(nullptr));
  Shell* shell = &app.shell;
  std::thread([shell] {
    std::this_thread::sleep_for(std::chrono::seconds(4));
    shell->close_window("call");
  }).detach();
}

void stop_ringing(App& app, bool keep_prepared_call) {
  ring::stop();
  app.shell.withdraw_notification(kIncomingCallNotice);
  app.core.ringing.set(std::nullopt);
  app.core.incoming.set(std::nullopt);
  // The window in waiting for the next call stays.
  if (!app.core.incoming_standby.get() && app.shell.has_window("incoming")) app.shell.close_window("incoming");
  if (!keep_prepared_call) app.shell.discard_prepared_window("call");
}

void answered_elsewhere(App& app, const std::string& conversation) {
  if (app.core.incoming.get() != std::optional<std::string>(conversation)) return;
  ring::stop();
  app.shell.withdraw_notification(kIncomingCallNotice);
  app.core.ringing.set(std::nullopt);
  app.core.incoming.set(std::nullopt);
  app.shell.discard_prepared_window("call");
  // The window says so a moment, then goes, unless another call took it.
  Core* core = &app.core;
  Shell* shell = &app.shell;
  std::thread([core, shell] {
    std::this_thread::sleep_for(kAnsweredElsewhereShown);
    if (!core->incoming.get()) shell->close_window("incoming");
  }).detach();
}

std::string fragment_encode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {

WindowSpec call_window_spec(const std::string& conversation, const std::string& title, const std::string& kind,
                            bool video) {
  WindowSpec spec;
  spec.label = "call";
  spec.route = "index.html#call&c=" + fragment_encode(conversation) + "&t=" + fragment_encode(title) +
               "&k=" + fragment_encode(kind) + "&v=" + (video ? "1" : "0");
  spec.title = title.empty() ? "Korvale" : title + " \xC2\xB7 Korvale";
  spec.width = 1024;
  spec.height = 680;
  spec.min_width = 480;
  spec.min_height = 360;
  spec.centred = true;
  spec.content_protected = true;
  return spec;
}

std::optional<std::string> open_new_call_window(App& app, const std::string& conversation, const std::string& title,
                                                const std::string& kind, bool video) {
  if (app.shell.has_window("call")) {
    bring_to_front(app, "call");
    auto current = app.core.call.get();
    if (current && *current == conversation) return std::nullopt;
    return std::string("call_busy");
  }
  if (auto err = app.shell.open_window(call_window_spec(conversation, title, kind, video))) {
    notify_log(app, "call window not shown: " + *err);
    return std::string("call_window_failed");
  }
  app.core.call.set(conversation);
  return std::nullopt;
}

}  // namespace

namespace {

// What the window "incoming" looks like and is titled with: the theme's
// colour and the language of the preferences.
std::string incoming_look(const Prefs& prefs) { return prefs.theme + (prefs.language == "fr" ? "|fr" : "|"); }

WindowSpec incoming_window_spec(App& app, const std::string& route, const Prefs& prefs) {
  WindowSpec spec;
  spec.label = "incoming";
  spec.route = route;
  spec.title = prefs.language == "fr" ? "Appel entrant" : "Incoming call";
  spec.width = kIncomingWidth;
  spec.height = kIncomingHeight;
  spec.resizable = false;
  spec.decorated = false;
  spec.always_on_top = true;
  spec.centred = false;
  // From its first frame the window is of the page's colour, never the
  // toolkit's light background.
  spec.background = theme_surface(prefs.theme);
  // Shown once its buttons answer (the page asks with "call_show").
  spec.shown_by_page = true;
  if (auto d = app.shell.primary_display(); d && d->scale > 0) {
    spec.position = std::pair{static_cast<int>(d->x / d->scale + d->width / d->scale - kIncomingWidth - 24),
                              static_cast<int>(d->y / d->scale + d->height / d->scale - kIncomingHeight - 72)};
  }
  return spec;
}

}  // namespace

void prepare_incoming_window(App& app) {
  if (app.core.incoming.get() || app.core.incoming_standby.get() || app.shell.has_window("incoming")) return;
  const Prefs prefs = load_prefs(app.shell);
  WindowSpec spec = incoming_window_spec(app, "index.html#standby", prefs);
  spec.shown_by_page = false;
  spec.hidden = true;
  // A page in waiting costs little beside the main window's.
  spec.process_of = "main";
  // Marked first: a ring stopped meanwhile leaves the window in waiting.
  app.core.incoming_standby.set(incoming_look(prefs));
  if (app.shell.open_window(spec)) app.core.incoming_standby.set(std::nullopt);
}

void drop_incoming_window(App& app) {
  if (!app.core.incoming_standby.take()) return;
  app.shell.close_window("incoming");
}

void open_incoming_window(App& app, const std::string& conversation, const std::string& from, const std::string& kind,
                          const std::string& title, bool french) {
  Prefs prefs = load_prefs(app.shell);
  prefs.language = french ? "fr" : "en";
  const std::string route = "index.html#incoming&c=" + fragment_encode(conversation) + "&f=" + fragment_encode(from) +
                            "&k=" + fragment_encode(kind) + "&t=" + fragment_encode(title);
  WindowSpec spec = incoming_window_spec(app, route, prefs);
  // The window in waiting takes the call when it looks as the preferences
  // say now; otherwise a fresh window does.
  auto standby = app.core.incoming_standby.take();
  if (standby && *standby == incoming_look(prefs) && app.shell.set_route("incoming", route, spec.title)) {
    app.core.incoming.set(conversation);
  } else {
    if (app.shell.has_window("incoming")) app.shell.close_window("incoming");
    if (auto err = app.shell.open_window(spec)) {
      notify_log(app, "incoming call window not shown: " + *err);
      append_call_log(app, "incoming: window not shown: " + *err);
      return;
    }
    app.core.incoming.set(conversation);
  }
  // The call window gets ready while it rings, so that an answer only has to
  // show it; it lasts no longer than a ring.
  if (!app.shell.has_window("call"))
    app.shell.prepare_window(call_window_spec(conversation, title, kind, false), ring::Settings{}.timeout);
}

std::optional<std::string> open_call_window(App& app, const std::string& conversation, const std::string& title,
                                            const std::string& kind, bool video) {
  stop_ringing(app, true);
  std::optional<std::string> err = open_new_call_window(app, conversation, title, kind, video);
  // A call window made ready for the ring is this one now, or not needed.
  app.shell.discard_prepared_window("call");
  return err;
}

}  // namespace kor::lib
