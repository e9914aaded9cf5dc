#include "shell/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "bridge/bridge.hpp"
#include "commands/dispatch.hpp"
#include "shell/gtk_shell_internal.hpp"
#include "shell/window_icon.hpp"
#include "shell/windows.hpp"
#include "util/error.hpp"

namespace kor::lib {

namespace {

// Runs a closure on the GTK main loop.
gboolean run_closure(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  delete fn;
  return G_SOURCE_REMOVE;
}

void startup_cb(GApplication*, gpointer self) { static_cast<GtkShell*>(self)->on_startup(); }

void quit_cb(GSimpleAction*, GVariant*, gpointer self) { static_cast<GtkShell*>(self)->quit(); }

int command_line_cb(GApplication*, GApplicationCommandLine* cl, gpointer self) {
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cl, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  return static_cast<GtkShell*>(self)->on_command_line(args, g_application_command_line_get_is_remote(cl));
}

// The window icon over its read-only pixels (lent, not copied).
GdkPixbuf* window_icon() {
  return gdk_pixbuf_new_from_data(kWindowIconRgba, GDK_COLORSPACE_RGB, TRUE, 8, kWindowIconSize, kWindowIconSize,
                                  kWindowIconSize * 4, nullptr, nullptr);
}

}  // namespace

bool is_local_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && is_app_address(uri);
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

GtkShell::GtkShell(AppContext context) : ctx_(std::move(context)), main_thread_(std::this_thread::get_id()) {
#ifdef KOR_TEST_HOOKS
  // Test and bench builds only: a folder with page scripts that drive the
  // windows and a report the shell writes back (see add_page_scripts).
  if (const char* probe = std::getenv("KORVALE_TEST_PROBE"); probe && *probe) test_probe_ = probe;
#endif
}

GtkShell::~GtkShell() {
  for (auto& [tag, n] : tagged_notifications_) g_object_unref(n);
  if (gapp_) g_object_unref(gapp_);
}

void GtkShell::attach(App& app) {
  app_ = &app;
  bridge_ = std::make_unique<Bridge>(app, [this](const std::string& label, Bridge::PageCall call) {
    run_on_main([this, label, call = std::move(call)] {
      if (Window* w = find(label)) call_page_receiver(w->view, call);
      else deliver_hosted(label, call);
    });
  });
}

void GtkShell::run_on_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_closure, new std::function<void()>(std::move(fn)), nullptr);
}

void avoid_session_bus_autolaunch() {
  // Without a session bus GIO would try to start one for the X display on
  // every connection attempt (the toolkit's, the web engine's processes'),
  // which only delays the start: "disabled:" makes them fail at once.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  if (runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec)) return;
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
}

int GtkShell::run(int argc, char** argv, bool profile_taken) {
  const std::string id = ctx_.config->identifier;
  auto make = [&](GApplicationFlags flags) {
    gapp_ = gtk_application_new(id.c_str(), flags);
    g_signal_connect(gapp_, "startup", G_CALLBACK(startup_cb), this);
    g_signal_connect(gapp_, "command-line", G_CALLBACK(command_line_cb), this);
  };
  GError* err = nullptr;
  if (profile_taken) {
    // Only a program already listening on this session bus can take the
    // launch over: as a launcher this process never becomes one itself; its
    // registration fails when nobody listens, and leaves it local (not
    // remote) when there is no bus.
    make(static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_IS_LAUNCHER));
    if (g_application_register(G_APPLICATION(gapp_), nullptr, &err) && g_application_get_is_remote(G_APPLICATION(gapp_)))
      return g_application_run(G_APPLICATION(gapp_), argc, argv);
    g_clear_error(&err);
    std::fprintf(stderr, "Korvale is already running with this profile\n");
    return 1;
  }
  make(G_APPLICATION_HANDLES_COMMAND_LINE);
  if (!g_application_register(G_APPLICATION(gapp_), nullptr, &err)) {
    // The session bus refused: run alone rather than not at all.
    std::fprintf(stderr, "korvale: single-instance handling unavailable: %s\n", err ? err->message : "unknown");
    g_clear_error(&err);
    g_object_unref(gapp_);
    make(static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_NON_UNIQUE));
  } else if (!g_application_get_dbus_connection(G_APPLICATION(gapp_))) {
    // Without a session bus the registration succeeds with nobody to hear
    // a later launch: the profile's lock alone keeps a second program out.
    std::fprintf(stderr, "korvale: single-instance handling unavailable: no session bus\n");
  } else {
    reached_by_next_start_ = true;
  }
  return g_application_run(G_APPLICATION(gapp_), argc, argv);
}

void GtkShell::on_startup() {
  started_ = true;
  // Every window shows the application's icon.
  GdkPixbuf* icon = window_icon();
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);
  // Ctrl+Q quits from every window, whatever the page does with the key.
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(quit_cb), this);
  g_action_map_add_action(G_ACTION_MAP(gapp_), G_ACTION(quit));
  g_object_unref(quit);
  const gchar* quit_keys[] = {"<Primary>q", nullptr};
  gtk_application_set_accels_for_action(gapp_, "app.quit", quit_keys);
  // The main window's page is requested first; what can wait comes after it.
  web_context_ = new_web_context();
  find_call_host();
  register_schemes();
  if (auto err = create_window(ctx_.config->main_window)) {
    std::fprintf(stderr, "error while running Korvale: %s\n", err->c_str());
    std::exit(1);
  }
  notify_ready_ = notify_init(ctx_.config->product_name.c_str());
}

void GtkShell::on_load_finished(Window* w) {
  learn_webrtc(w);
  // The link handler is registered once the first screen is there, not on
  // the way to it; it changes files and runs xdg-mime only when the entry changed.
  if (link_handler_started_ || w->label != ctx_.config->main_window.label) return;
  link_handler_started_ = true;
  register_link_handler(*ctx_.config);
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

void GtkShell::quit() {
  run_on_main([this] {
    // A call host is a program of its own: it is ended first.
    std::vector<std::string> hosted;
    for (const auto& [label, _] : hosted_) hosted.push_back(label);
    for (const auto& label : hosted) end_hosted(label);
    g_application_quit(G_APPLICATION(gapp_));
  });
}

std::filesystem::path profile_data_dir(const std::string& identifier) {
  const char* base = g_get_user_data_dir();
  if (!base || !*base) throw Error("the data folder of the user cannot be determined");
  return std::filesystem::path(base) / identifier;
}

std::filesystem::path GtkShell::data_dir() { return profile_data_dir(ctx_.config->identifier); }

std::filesystem::path GtkShell::config_dir() {
  const char* base = g_get_user_config_dir();
  if (!base || !*base) throw Error("the configuration folder of the user cannot be determined");
  return std::filesystem::path(base) / ctx_.config->identifier;
}

}  // namespace kor::lib
