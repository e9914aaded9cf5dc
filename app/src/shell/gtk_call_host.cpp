// The windows the shell shows through the call host: the "call" window when
// this web engine has no WebRTC. The host's page is treated as the window of
// that label in every way: the bridge's messages and events, the window
// events, the capture rules and the test hook.
#include <cstdio>
#include <fstream>

#include "shell/call_host.hpp"
#include "shell/gtk_shell_internal.hpp"
#include "shell/media_access.hpp"
#include "shell/windows.hpp"
#include "util/base64.hpp"

namespace kor::lib {

namespace {

// Tells pages that the call window can call even where this web view cannot.
constexpr const char* kCallHostScript =
    "Object.defineProperty(window, '__KOR_CALL_HOST__', { value: true, writable: false, configurable: false });";

void evaluated_cb(GObject* source, GAsyncResult* result, gpointer data) {
  auto* known = static_cast<std::optional<bool>*>(data);
  GError* err = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &err);
  if (value) {
    *known = jsc_value_to_boolean(value) != FALSE;
    g_object_unref(value);
  }
  g_clear_error(&err);
}

}  // namespace

const char* GtkShell::call_host_script() const { return call_host_ ? kCallHostScript : nullptr; }

void GtkShell::learn_webrtc(Window* w) {
  // Asked once, of the first page of the application: the answer does not
  // change while the program runs.
  if (webrtc_asked_ || !is_local_page(w->view)) return;
  webrtc_asked_ = true;
  static const char kScript[] = "typeof RTCPeerConnection === 'function'";
  webkit_web_view_evaluate_javascript(w->view, kScript, -1, "korvale-probe", nullptr, nullptr, evaluated_cb,
                                      &webrtc_);
}

bool GtkShell::hosts(const WindowSpec& spec) const {
  // The in-process window where the web view has WebRTC, the host where it
  // has none (or has not said yet: Debian's does not).
  return spec.label == "call" && call_host_ && !webrtc_.value_or(false);
}

GtkShell::Hosted* GtkShell::find_hosted(const std::string& label) {
  auto it = hosted_.find(label);
  return it == hosted_.end() ? nullptr : it->second.get();
}

std::optional<std::string> GtkShell::start_host(const std::string& label, Hosted& hosted) {
  Hosted* raw = &hosted;
  // Until it is the window of its label, a host prepared ahead is only
  // served its files: whatever else it says is not heard.
  return CallHostProcess::start(
      *call_host_,
      [this, label, raw](CallHostProcess& process, HostFrame frame) {
        // Files are served here, off the main loop: the table never changes.
        if (frame["t"] == "get") return serve_host_file(process, frame);
        run_on_main([this, label, raw, frame = std::move(frame)] {
          if (find_hosted(label) == raw) on_host_frame(label, frame);
        });
      },
      [this, label, raw] {
        run_on_main([this, label, raw] {
          if (find_hosted(label) == raw) end_hosted(label);
          else if (prepared_.get() == raw) discard_prepared_window(label);
        });
      },
      hosted.process);
}

HostFrame GtkShell::host_page_frame(const char* kind, const std::string& label, const std::string& route) {
  HostFrame scripts = HostFrame::array();
  for (const auto& s : ctx_.init_scripts) scripts.push_back(s);
  HostFrame frame{{"t", kind},
                  {"label", label},
                  {"url", std::string(kAppOrigin) + "/" + route},
                  {"scripts", scripts},
                  {"receiver", Bridge::call_body()}};
  if (!test_probe_.empty()) {
    std::filesystem::path probe = std::filesystem::path(test_probe_) / ("probe-" + label + ".js");
    if (std::filesystem::is_regular_file(probe)) frame["probe"] = slurp(probe);
  }
  return frame;
}

void GtkShell::prepare_window(const WindowSpec& spec, std::chrono::milliseconds limit) {
  on_main([&] {
    if (!started_ || prepared_ || !hosts(spec) || find(spec.label) || find_hosted(spec.label)) return;
    auto hosted = std::make_unique<Hosted>();
    if (auto err = start_host(spec.label, *hosted)) {
      std::fprintf(stderr, "korvale: the call host was not made ready: %s\n", err->c_str());
      return;
    }
    // The page's code loads; it shows nothing and asks for nothing until
    // the window opens with its route.
    hosted->process->send(host_page_frame("prepare", spec.label, "index.html#standby"));
    prepared_ = std::move(hosted);
    prepared_label_ = spec.label;
    auto seconds = static_cast<guint>(std::max<std::int64_t>(1, (limit.count() + 999) / 1000));
    prepared_timer_ = g_timeout_add_seconds(
        seconds,
        [](gpointer self) -> gboolean {
          auto* shell = static_cast<GtkShell*>(self);
          shell->prepared_timer_ = 0;
          shell->discard_prepared_window(shell->prepared_label_);
          return G_SOURCE_REMOVE;
        },
        this);
  });
}

void GtkShell::discard_prepared_window(const std::string& label) {
  on_main([&] {
    if (!prepared_ || prepared_label_ != label) return;
    if (prepared_timer_) g_source_remove(prepared_timer_);
    prepared_timer_ = 0;
    CallHostProcess::finish(std::move(prepared_->process), std::chrono::milliseconds(2000));
    prepared_.reset();
    prepared_label_.clear();
  });
}

std::optional<std::string> GtkShell::create_hosted_window(const WindowSpec& spec) {
  const std::string label = spec.label;
  std::unique_ptr<Hosted> hosted;
  if (prepared_ && prepared_label_ == label) {
    // The host made ready for this window becomes it.
    if (prepared_timer_) g_source_remove(prepared_timer_);
    prepared_timer_ = 0;
    hosted = std::move(prepared_);
    prepared_label_.clear();
  } else {
    hosted = std::make_unique<Hosted>();
    if (auto err = start_host(label, *hosted)) return err;
  }
  HostFrame start = host_page_frame("start", label, spec.route);
  start["title"] = spec.title;
  start["width"] = spec.width;
  start["height"] = spec.height;
  start["min_width"] = spec.min_width;
  start["min_height"] = spec.min_height;
  start["centred"] = spec.centred;
  hosted->visible = true;
  hosted->process->send(start);
  hosted_[label] = std::move(hosted);
  return std::nullopt;
}

void GtkShell::serve_host_file(CallHostProcess& process, const HostFrame& frame) {
  if (!frame.contains("id") || !frame["id"].is_number_unsigned()) return;
  std::string url = frame.value("url", "");
  std::string origin = frame.value("origin", std::string(kAppOrigin));
  AssetResponse r = with_policy_in_page(serve_asset(ctx_.assets, url, kAppOrigin, origin, ctx_.config->csp));
  process.send(HostFrame{{"t", "asset"},
                         {"id", frame["id"]},
                         {"status", r.status},
                         {"type", r.content_type},
                         {"body", base64::encode_std(r.body)}});
}

void GtkShell::on_host_frame(const std::string& label, const HostFrame& frame) {
  Hosted* hosted = find_hosted(label);
  const std::string kind = frame["t"].get<std::string>();
  auto flag = [&](const char* key) { return frame.contains(key) && frame[key].is_boolean() && frame[key].get<bool>(); };
  auto text = [&](const char* key) {
    return frame.contains(key) && frame[key].is_string() ? frame[key].get<std::string>() : std::string();
  };
  if (kind == "message") {
    if (bridge_) bridge_->on_message(label, flag("local"), text("text"));
  } else if (kind == "load") {
    if (bridge_) bridge_->forget_window(label);
  } else if (kind == "ask") {
    MediaRequest asked{flag("microphone"), flag("camera"), flag("display")};
    bool allow = media_request_allowed(label, is_app_address(text("origin") + "/"), asked);
    hosted->process->send(HostFrame{{"t", "permission"}, {"id", frame.value("id", 0)}, {"allow", allow}});
  } else if (kind == "state") {
    hosted->focused = flag("focused");
    hosted->minimized = flag("minimized");
    hosted->visible = flag("visible");
    hosted->fullscreen = flag("fullscreen");
  } else if (kind == "title") {
    on_hosted_title(text("text"));
  } else if (kind == "snapshot") {
    on_hosted_snapshot();
  } else if (kind == "close") {
    if (!app_ || !on_window_event(*app_, label, WindowEvent{WindowEventKind::CloseRequested, {}})) close_window(label);
  }
}

void GtkShell::on_hosted_title(const std::string& title) {
  // The test hook as for the shell's own windows, without the picture.
  if (test_probe_.empty()) return;
  if (title.rfind("probe-note ", 0) == 0) {
    std::ofstream(std::filesystem::path(test_probe_) / "notes.txt", std::ios::app) << title.substr(11) << "\n";
  } else if (title.rfind("probe-done", 0) == 0) {
    // The host keeps a picture of its window first.
    hosted_report_ = title;
    send_hosted("call", HostFrame{{"t", "snapshot"}, {"path", (std::filesystem::path(test_probe_) / "screenshot.png").string()}});
  }
}

void GtkShell::on_hosted_snapshot() {
  if (test_probe_.empty() || hosted_report_.empty()) return;
  std::ofstream(std::filesystem::path(test_probe_) / "report.txt") << hosted_report_ << "\n";
  g_application_quit(G_APPLICATION(gapp_));
}

void GtkShell::end_hosted(const std::string& label) {
  auto it = hosted_.find(label);
  if (it == hosted_.end()) return;
  std::unique_ptr<Hosted> hosted = std::move(it->second);
  hosted_.erase(it);
  CallHostProcess::finish(std::move(hosted->process), std::chrono::milliseconds(2000));
  if (bridge_) bridge_->forget_window(label);
  if (app_) on_window_event(*app_, label, WindowEvent{WindowEventKind::Destroyed, {}});
}

void GtkShell::send_hosted(const std::string& label, const HostFrame& frame) {
  if (Hosted* h = find_hosted(label)) h->process->send(frame);
}

void GtkShell::deliver_hosted(const std::string& label, const Bridge::PageCall& call) {
  send_hosted(label, HostFrame{{"t", "call"}, {"receiver", call.receiver}, {"json", call.arguments}});
}

std::optional<bool> GtkShell::hosted_state(const std::string& label, bool Hosted::*field) {
  Hosted* h = find_hosted(label);
  if (!h) return std::nullopt;
  return h->*field;
}

void GtkShell::find_call_host() {
  call_host_ = call_host_program();
  if (!call_host_) std::fprintf(stderr, "korvale: no call host in the program; calls need WebRTC in the web view\n");
}

}  // namespace kor::lib
