#include "lib/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>

#include "admin/window.hpp"
#include "lib/bridge.hpp"
#include "lib/dispatch.hpp"
#include "lib/media_access.hpp"
#include "lib/window_icon.hpp"
#include "lib/windows.hpp"
#include "util/error.hpp"

namespace kor::lib {

struct GtkShell::Window {
  GtkShell* shell = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  bool fullscreen = false;
  bool dragging = false;
  bool probe = false;
  std::function<bool(const std::string&)> allow_navigation;
};

namespace {

// Runs a closure on the GTK main loop.
gboolean run_closure(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  delete fn;
  return G_SOURCE_REMOVE;
}

std::string page_origin(WebKitWebView* view) {
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  if (!uri) return std::string(kAppOrigin);
  std::string u = uri;
  auto scheme_end = u.find("://");
  if (scheme_end == std::string::npos) return std::string(kAppOrigin);
  auto host_end = u.find('/', scheme_end + 3);
  return u.substr(0, host_end);
}

bool is_local_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri) return false;
  std::string prefix = std::string(kAppOrigin) + "/";
  return std::string(uri).rfind(prefix, 0) == 0;
}

void finish_with(WebKitURISchemeRequest* request, const AssetResponse& r) {
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  soup_message_headers_append(headers, "Content-Type", r.content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Hands an administration console answer back to its web view: exactly the
// given headers (a 403 carries none).
void finish_admin(WebKitURISchemeRequest* request, const admin::Response& r) {
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) {
    if (name == "content-type") webkit_uri_scheme_response_set_content_type(response, value.c_str());
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The request of the console's web view as the router sees it. Bodies larger
// than the bound are cut off at it (the server refuses what it cannot read).
admin::Request admin_request_of(WebKitURISchemeRequest* request) {
  constexpr gsize kMaxBody = 16u << 20;
  admin::Request req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  req.uri = uri ? uri : "";
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, h);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&it, &name, &value)) req.headers.emplace_back(name, value);
  }
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
    char buf[16384];
    for (;;) {
      gssize n = g_input_stream_read(body, buf, sizeof buf, nullptr, nullptr);
      if (n <= 0) break;
      req.body.append(buf, static_cast<size_t>(n));
      if (req.body.size() >= kMaxBody) break;
    }
    g_object_unref(body);
  }
  return req;
}

gboolean decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* w = static_cast<GtkShell::Window*>(data);
  if (!w->allow_navigation) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* target = webkit_navigation_action_get_request(action);
    const char* uri = target ? webkit_uri_request_get_uri(target) : nullptr;
    if (!uri || !w->allow_navigation(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- signal trampolines ----

void startup_cb(GApplication*, gpointer self) { static_cast<GtkShell*>(self)->on_startup(); }

int command_line_cb(GApplication*, GApplicationCommandLine* cl, gpointer self) {
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cl, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  return static_cast<GtkShell*>(self)->on_command_line(args, g_application_command_line_get_is_remote(cl));
}

void scheme_cb(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<GtkShell*>(self)->on_scheme_request(request);
}

void admin_scheme_cb(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<GtkShell*>(self)->on_admin_scheme_request(request);
}

void script_message_cb(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* w = static_cast<GtkShell::Window*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  w->shell->on_script_message(w, message);
}

gboolean delete_cb(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<GtkShell::Window*>(data);
  return w->shell->on_delete(w) ? TRUE : FALSE;
}

void destroy_cb(GtkWidget*, gpointer data) {
  auto* w = static_cast<GtkShell::Window*>(data);
  w->shell->on_destroy(w);
}

gboolean window_state_cb(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
  auto* w = static_cast<GtkShell::Window*>(data);
  w->fullscreen = (ev->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

void load_changed_cb(WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
  auto* w = static_cast<GtkShell::Window*>(data);
  if (ev == WEBKIT_LOAD_STARTED) w->shell->on_load_started(w);
}

gboolean permission_cb(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  // Capture as the window's label allows; every other permission is refused.
  auto* w = static_cast<GtkShell::Window*>(data);
  bool allow = false;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    MediaRequest asked;
    asked.microphone = webkit_user_media_permission_is_for_audio_device(media);
    asked.camera = webkit_user_media_permission_is_for_video_device(media);
    asked.display = webkit_user_media_permission_is_for_display_device(media);
    allow = media_request_allowed(w->label, is_local_page(view), asked);
  }
  if (allow) webkit_permission_request_allow(request);
  else webkit_permission_request_deny(request);
  return TRUE;
}

gboolean drag_motion_cb(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data) {
  auto* w = static_cast<GtkShell::Window*>(data);
  if (!w->dragging) {
    w->dragging = true;
    w->shell->on_drag(w, static_cast<int>(WindowEventKind::DragEnter), {});
  }
  return FALSE;
}

void drag_leave_cb(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto* w = static_cast<GtkShell::Window*>(data);
  // A drop is also preceded by a leave; the drop itself reports the end.
  g_idle_add(
      [](gpointer d) -> gboolean {
        auto* win = static_cast<GtkShell::Window*>(d);
        if (win->dragging) {
          win->dragging = false;
          win->shell->on_drag(win, static_cast<int>(WindowEventKind::DragLeave), {});
        }
        return G_SOURCE_REMOVE;
      },
      w);
}

void drag_data_cb(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint, gpointer user) {
  auto* w = static_cast<GtkShell::Window*>(user);
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return;
  std::vector<std::filesystem::path> paths;
  for (gchar** u = uris; *u; ++u) {
    gchar* file = g_filename_from_uri(*u, nullptr, nullptr);
    if (file) {
      paths.emplace_back(file);
      g_free(file);
    }
  }
  g_strfreev(uris);
  w->dragging = false;
  w->shell->on_drag(w, static_cast<int>(WindowEventKind::Drop), std::move(paths));
}

void title_cb(GObject*, GParamSpec*, gpointer data) {
  auto* w = static_cast<GtkShell::Window*>(data);
  w->shell->on_title(w);
}

}  // namespace

GtkShell::GtkShell(AppContext context) : ctx_(std::move(context)), main_thread_(std::this_thread::get_id()) {
  if (const char* probe = std::getenv("KORVALE_TEST_PROBE"); probe && *probe) test_probe_ = probe;
}

GtkShell::~GtkShell() {
  if (gapp_) g_object_unref(gapp_);
}

void GtkShell::attach(App& app) {
  app_ = &app;
  bridge_ = std::make_unique<Bridge>(app, [this](const std::string& label, const std::string& script) {
    run_on_main([this, label, script] {
      if (Window* w = find(label))
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    });
  });
}

template <class F>
auto GtkShell::on_main(F&& f) -> decltype(f()) {
  using R = decltype(f());
  if (on_main_thread()) return f();
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
  auto fut = task->get_future();
  run_on_main([task] { (*task)(); });
  return fut.get();
}

void GtkShell::run_on_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_closure, new std::function<void()>(std::move(fn)), nullptr);
}

int GtkShell::run(int argc, char** argv) {
  const std::string id = ctx_.config->identifier;
  auto make = [&](GApplicationFlags flags) {
    gapp_ = gtk_application_new(id.c_str(), flags);
    g_signal_connect(gapp_, "startup", G_CALLBACK(startup_cb), this);
    g_signal_connect(gapp_, "command-line", G_CALLBACK(command_line_cb), this);
  };
  make(G_APPLICATION_HANDLES_COMMAND_LINE);
  GError* err = nullptr;
  if (!g_application_register(G_APPLICATION(gapp_), nullptr, &err)) {
    // No session bus: run alone rather than not at all.
    std::fprintf(stderr, "korvale: single-instance handling unavailable: %s\n", err ? err->message : "unknown");
    g_clear_error(&err);
    g_object_unref(gapp_);
    make(static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_NON_UNIQUE));
  }
  return g_application_run(G_APPLICATION(gapp_), argc, argv);
}

namespace {

// An Exec argument of a desktop entry: double-quoted, with the quoting rule's
// backslashes doubled again by the file's string escapes, and "%" doubled.
std::string exec_quote(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$') out += "\\\\";
    else if (c == '\\') out += "\\\\\\";
    else if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

// The window icon over its read-only pixels (lent, not copied).
GdkPixbuf* window_icon() {
  return gdk_pixbuf_new_from_data(kWindowIconRgba, GDK_COLORSPACE_RGB, TRUE, 8, kWindowIconSize, kWindowIconSize,
                                  kWindowIconSize * 4, nullptr, nullptr);
}

// Writes a file unless it already holds exactly `text`; false on failure.
bool write_if_changed(const std::filesystem::path& file, const std::string& text) {
  if (slurp(file) == text) return true;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// Registers this executable as the handler of the deep-link schemes for the
// user: a desktop entry in the user's applications folder (with the
// application's icon in the user's icon theme folder), made the default for
// the schemes when xdg-mime is available. Failures are ignored.
void register_link_handler(const AppConfig& cfg) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.string().find_first_of("\r\n") != std::string::npos) return;
  const char* data = g_get_user_data_dir();
  if (!data || !*data) return;
  auto dir = std::filesystem::path(data) / "applications";
  std::filesystem::create_directories(dir, ec);
  auto icons = std::filesystem::path(data) / "icons/hicolor/scalable/apps";
  std::filesystem::create_directories(icons, ec);
  write_if_changed(icons / (cfg.identifier + ".svg"), kWindowIconSvg);
  std::string mime;
  for (const auto& s : cfg.deep_link_schemes) mime += "x-scheme-handler/" + s + ";";
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + cfg.product_name +
                      "\nComment=End-to-end encrypted team messaging\nExec=" + exec_quote(exe.string()) +
                      " %u\nIcon=" + cfg.identifier + "\nTerminal=false\nCategories=Network;InstantMessaging;\nMimeType=" +
                      mime + "\nStartupNotify=true\n";
  auto file = dir / (cfg.identifier + ".desktop");
  if (slurp(file) == entry) return;
  if (!write_if_changed(file, entry)) return;
  for (const auto& s : cfg.deep_link_schemes) {
    std::string desktop = cfg.identifier + ".desktop";
    std::string type = "x-scheme-handler/" + s;
    const gchar* argv[] = {"xdg-mime", "default", desktop.c_str(), type.c_str(), nullptr};
    g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                  nullptr, nullptr, nullptr, nullptr);
  }
}

}  // namespace

void GtkShell::on_startup() {
  started_ = true;
  register_link_handler(*ctx_.config);
  notify_ready_ = notify_init(ctx_.config->product_name.c_str());
  // Every window shows the application's icon.
  GdkPixbuf* icon = window_icon();
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);
  web_context_ = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(web_context_, std::string(kAppScheme).c_str(), scheme_cb, this, nullptr);
  webkit_web_context_register_uri_scheme(web_context_, "koradmin", admin_scheme_cb, this, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(sm, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_secure(sm, "koradmin");
  if (auto err = create_window(ctx_.config->main_window)) {
    std::fprintf(stderr, "error while running Korvale: %s\n", err->c_str());
    std::exit(1);
  }
}

int GtkShell::on_command_line(const std::vector<std::string>& args, bool remote) {
  std::vector<std::string> urls;
  for (size_t i = 1; i < args.size(); ++i) {
    for (const auto& scheme : ctx_.config->deep_link_schemes)
      if (args[i].rfind(scheme + "://", 0) == 0) urls.push_back(args[i]);
  }
  if (!app_) return 0;
  if (!remote) {
    setup(*app_, urls);
  } else {
    on_second_instance(*app_);
    // Links reach a running program through a second launch.
    if (!urls.empty()) {
      Json list = Json::array();
      for (const auto& u : urls) list.push_back(u);
      on_deep_link_urls(*app_, list.dump());
    }
  }
  return 0;
}

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  AssetResponse r =
      serve_asset(ctx_.assets, uri ? uri : "", kAppOrigin, page_origin(view), ctx_.config->csp);
  finish_with(request, r);
}

void GtkShell::on_admin_scheme_request(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  std::string label;
  for (const auto& [l, w] : windows_) {
    if (w->view == view) label = l;
  }
  if (!app_) {
    finish_admin(request, admin::Response{503, {}, {}});
    return;
  }
  // The responder may run on any thread; the answer is handed over on the
  // main loop, which keeps the request alive until then.
  g_object_ref(request);
  admin::Responder respond = [this, request](admin::Response r) {
    run_on_main([request, r = std::move(r)] {
      finish_admin(request, r);
      g_object_unref(request);
    });
  };
  admin::on_scheme_request(*app_, label, admin_request_of(request), std::move(respond));
}

GtkShell::Window* GtkShell::find(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

std::optional<std::string> GtkShell::create_window(const WindowSpec& spec) {
  if (!started_) return std::string("the shell is not running");
  if (find(spec.label)) return std::string("a window labelled " + spec.label + " already exists");
  auto w = std::make_unique<Window>();
  w->shell = this;
  w->label = spec.label;
  w->ucm = webkit_user_content_manager_new();
  for (const auto& src : ctx_.init_scripts) {
    WebKitUserScript* s = webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->ucm, s);
    webkit_user_script_unref(s);
  }
  // Test hook: "probe.js" runs in the window "main", "probe-<label>.js" (when
  // the test put one there) in another window.
  std::filesystem::path probe_file;
  if (!test_probe_.empty())
    probe_file = std::filesystem::path(test_probe_) / (spec.label == "main" ? std::string("probe.js")
                                                                           : "probe-" + spec.label + ".js");
  if (!probe_file.empty() && (spec.label == "main" || std::filesystem::is_regular_file(probe_file))) {
    std::string probe = slurp(probe_file);
    WebKitUserScript* s = webkit_user_script_new(probe.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->ucm, s);
    webkit_user_script_unref(s);
    w->probe = true;
  }
  g_signal_connect(w->ucm, "script-message-received::kor", G_CALLBACK(script_message_cb), w.get());
  webkit_user_content_manager_register_script_message_handler(w->ucm, "kor");

  w->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", w->ucm, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_webrtc(settings, TRUE);
  webkit_settings_set_enable_webaudio(settings, TRUE);
  const auto& bg = ctx_.config->background_rgba;
  GdkRGBA color{bg[0] / 255.0, bg[1] / 255.0, bg[2] / 255.0, bg[3] / 255.0};
  webkit_web_view_set_background_color(w->view, &color);
  g_signal_connect(w->view, "permission-request", G_CALLBACK(permission_cb), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(load_changed_cb), w.get());
  g_signal_connect(w->view, "drag-motion", G_CALLBACK(drag_motion_cb), w.get());
  g_signal_connect(w->view, "drag-leave", G_CALLBACK(drag_leave_cb), w.get());
  g_signal_connect(w->view, "drag-data-received", G_CALLBACK(drag_data_cb), w.get());
  if (w->probe) g_signal_connect(w->view, "notify::title", G_CALLBACK(title_cb), w.get());
  w->allow_navigation = spec.allow_navigation;
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(decide_policy_cb), w.get());

  w->window = gtk_application_window_new(gapp_);
  gtk_window_set_title(GTK_WINDOW(w->window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window), spec.width, spec.height);
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = spec.min_width;
    hints.min_height = spec.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (spec.centred) gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);
  if (spec.position) gtk_window_move(GTK_WINDOW(w->window), spec.position->first, spec.position->second);
  gtk_window_set_resizable(GTK_WINDOW(w->window), spec.resizable);
  gtk_window_set_decorated(GTK_WINDOW(w->window), spec.decorated);
  gtk_window_set_keep_above(GTK_WINDOW(w->window), spec.always_on_top);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  g_signal_connect(w->window, "delete-event", G_CALLBACK(delete_cb), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(destroy_cb), w.get());
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(window_state_cb), w.get());

  Window* raw = w.get();
  windows_[spec.label] = std::move(w);
  std::string uri = spec.start_url.empty() ? std::string(kAppOrigin) + "/" + spec.route : spec.start_url;
  webkit_web_view_load_uri(raw->view, uri.c_str());
  gtk_widget_show_all(raw->window);
  if (spec.content_protected) set_content_protection(spec.label, true);
  return std::nullopt;
}

void GtkShell::on_script_message(Window* w, const std::string& message) {
  if (!bridge_) return;
  bridge_->on_message(w->label, is_local_page(w->view), message);
}

bool GtkShell::on_delete(Window* w) {
  if (!app_) return false;
  return on_window_event(*app_, w->label, WindowEvent{WindowEventKind::CloseRequested, {}});
}

void GtkShell::on_destroy(Window* w) {
  std::string label = w->label;
  if (bridge_) bridge_->forget_window(label);
  auto it = windows_.find(label);
  if (it != windows_.end() && it->second.get() == w) {
    // The record is released once GTK is done with its signal handlers.
    Window* owned = it->second.release();
    windows_.erase(it);
    run_on_main([owned] {
      g_object_unref(owned->ucm);
      delete owned;
    });
  }
  if (app_) on_window_event(*app_, label, WindowEvent{WindowEventKind::Destroyed, {}});
}

void GtkShell::on_load_started(Window* w) {
  // A new page: the listeners of the old one are gone.
  if (bridge_) bridge_->forget_window(w->label);
}

void GtkShell::on_drag(Window* w, int kind, std::vector<std::filesystem::path> paths) {
  if (!app_) return;
  on_window_event(*app_, w->label, WindowEvent{static_cast<WindowEventKind>(kind), std::move(paths)});
}

void GtkShell::on_title(Window* w) {
  // Test hook: the probe script reports through the page title; the shell
  // keeps the report and a picture of the window, then ends the program.
  const char* title = webkit_web_view_get_title(w->view);
  if (!title || std::string(title).rfind("probe-done", 0) != 0) return;
  std::string report = title;
  std::filesystem::path dir = test_probe_;
  auto* ctx = new std::pair<GtkShell*, std::string>(this, report);
  webkit_web_view_get_snapshot(
      w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* c = static_cast<std::pair<GtkShell*, std::string>*>(data);
        std::filesystem::path d = c->first->test_probe_;
        GError* err = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &err);
        if (surface) {
          cairo_surface_write_to_png(surface, (d / "screenshot.png").c_str());
          cairo_surface_destroy(surface);
        } else {
          std::fprintf(stderr, "korvale: snapshot failed: %s\n", err ? err->message : "unknown");
          g_clear_error(&err);
        }
        std::ofstream(d / "report.txt") << c->second << "\n";
        g_application_quit(G_APPLICATION(c->first->gapp_));
        delete c;
      },
      ctx);
}

// ---- the Shell interface ----

bool GtkShell::has_window(const std::string& label) {
  return on_main([&] { return find(label) != nullptr; });
}

std::optional<std::string> GtkShell::open_window(const WindowSpec& spec) {
  return on_main([&] { return create_window(spec); });
}

void GtkShell::bring_to_front(const std::string& label) {
  on_main([&] {
    if (Window* w = find(label)) {
      gtk_window_deiconify(GTK_WINDOW(w->window));
      gtk_widget_show(w->window);
      gtk_window_present(GTK_WINDOW(w->window));
    }
  });
}

bool GtkShell::close_window(const std::string& label) {
  return on_main([&] {
    Window* w = find(label);
    if (!w) return false;
    gtk_widget_destroy(w->window);
    return true;
  });
}

std::optional<Display> GtkShell::primary_display() {
  return on_main([&]() -> std::optional<Display> {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    GdkRectangle r{};
    gdk_monitor_get_geometry(monitor, &r);
    int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    return Display{r.x * scale, r.y * scale, r.width * scale, r.height * scale, static_cast<double>(scale)};
  });
}

std::optional<bool> GtkShell::is_fullscreen(const std::string& label) {
  return on_main([&]() -> std::optional<bool> {
    Window* w = find(label);
    if (!w) return std::nullopt;
    return w->fullscreen;
  });
}

std::optional<std::string> GtkShell::set_fullscreen(const std::string& label, bool on) {
  return on_main([&]() -> std::optional<std::string> {
    Window* w = find(label);
    if (!w) return std::string("no window labelled " + label);
    if (on) gtk_window_fullscreen(GTK_WINDOW(w->window));
    else gtk_window_unfullscreen(GTK_WINDOW(w->window));
    return std::nullopt;
  });
}

std::optional<bool> GtkShell::is_focused(const std::string& label) {
  return on_main([&]() -> std::optional<bool> {
    Window* w = find(label);
    if (!w) return std::nullopt;
    return gtk_window_is_active(GTK_WINDOW(w->window)) != FALSE;
  });
}

std::optional<bool> GtkShell::is_minimized(const std::string& label) {
  return on_main([&]() -> std::optional<bool> {
    Window* w = find(label);
    GdkWindow* gw = w ? gtk_widget_get_window(w->window) : nullptr;
    if (!gw) return std::nullopt;
    return (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}

std::optional<bool> GtkShell::is_visible(const std::string& label) {
  return on_main([&]() -> std::optional<bool> {
    Window* w = find(label);
    if (!w) return std::nullopt;
    return gtk_widget_is_visible(w->window) != FALSE;
  });
}

void GtkShell::set_content_protection(const std::string&, bool) {
  // X11 and Wayland offer applications no way to keep a window out of
  // screenshots or recordings; there is nothing to switch here.
}

void GtkShell::emit_all(const std::string& event, const Json& payload) {
  if (bridge_) bridge_->emit_all(event, payload);
}

void GtkShell::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  if (bridge_) bridge_->emit_to(label, event, payload);
}

namespace {

struct DialogWait {
  std::promise<std::optional<std::vector<std::filesystem::path>>> done;
};

void dialog_response_cb(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* wait = static_cast<DialogWait*>(data);
  std::optional<std::vector<std::filesystem::path>> result;
  if (response == GTK_RESPONSE_ACCEPT) {
    result.emplace();
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      gchar* path = g_file_get_path(G_FILE(f->data));
      if (path) {
        result->emplace_back(path);
        g_free(path);
      }
    }
    g_slist_free_full(files, g_object_unref);
  }
  wait->done.set_value(std::move(result));
  g_object_unref(dialog);
}

}  // namespace

std::optional<std::vector<std::filesystem::path>> GtkShell::pick_files(bool multiple,
                                                                       const std::vector<FileFilter>& filters) {
  if (on_main_thread()) return std::nullopt;  // would wait on itself
  DialogWait wait;
  auto fut = wait.done.get_future();
  run_on_main([&, multiple, filters] {
    Window* parent = find("main");
    GtkFileChooserNative* d = gtk_file_chooser_native_new(
        nullptr, parent ? GTK_WINDOW(parent->window) : nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(d), multiple);
    for (const auto& f : filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(d), filter);
    }
    g_signal_connect(d, "response", G_CALLBACK(dialog_response_cb), &wait);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
  });
  return fut.get();
}

std::optional<std::filesystem::path> GtkShell::save_dialog(const std::string& suggested_name) {
  if (on_main_thread()) return std::nullopt;
  DialogWait wait;
  auto fut = wait.done.get_future();
  run_on_main([&, suggested_name] {
    Window* parent = find("main");
    GtkFileChooserNative* d = gtk_file_chooser_native_new(
        nullptr, parent ? GTK_WINDOW(parent->window) : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(d), TRUE);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), suggested_name.c_str());
    g_signal_connect(d, "response", G_CALLBACK(dialog_response_cb), &wait);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
  });
  auto picked = fut.get();
  if (!picked || picked->empty()) return std::nullopt;
  return picked->front();
}

std::optional<std::string> GtkShell::post_notification(const std::string& title, const std::string& body,
                                                       bool sound) {
  return on_main([&]() -> std::optional<std::string> {
    if (!notify_ready_ && !(notify_ready_ = notify_init(ctx_.config->product_name.c_str())))
      return std::string("the notification service cannot be reached");
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    if (sound) notify_notification_set_hint(n, "sound-name", g_variant_new_string("message-new-instant"));
    else notify_notification_set_hint(n, "suppress-sound", g_variant_new_boolean(TRUE));
    GError* err = nullptr;
    bool shown = notify_notification_show(n, &err);
    std::optional<std::string> failure;
    if (!shown) failure = err ? err->message : "the notification was not shown";
    g_clear_error(&err);
    g_object_unref(n);
    return failure;
  });
}

std::string GtkShell::notification_permission() {
  return on_main([&]() -> std::string {
    if (!notify_ready_ && !(notify_ready_ = notify_init(ctx_.config->product_name.c_str())))
      return "failed: the notification service cannot be reached";
    char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
    if (!notify_get_server_info(&name, &vendor, &version, &spec)) return "failed: no notification server answers";
    std::string out = std::string("granted by ") + (name ? name : "?") + " " + (version ? version : "?") + " (" +
                      (vendor ? vendor : "?") + ", spec " + (spec ? spec : "?") + "); capabilities:";
    g_free(name);
    g_free(vendor);
    g_free(version);
    g_free(spec);
    GList* caps = notify_get_server_caps();
    for (GList* c = caps; c; c = c->next) out += std::string(" ") + static_cast<const char*>(c->data);
    g_list_free_full(caps, g_free);
    return out;
  });
}

std::filesystem::path GtkShell::data_dir() {
  const char* base = g_get_user_data_dir();
  if (!base || !*base) throw Error("the data folder of the user cannot be determined");
  return std::filesystem::path(base) / ctx_.config->identifier;
}

std::filesystem::path GtkShell::config_dir() {
  const char* base = g_get_user_config_dir();
  if (!base || !*base) throw Error("the configuration folder of the user cannot be determined");
  return std::filesystem::path(base) / ctx_.config->identifier;
}

}  // namespace kor::lib
