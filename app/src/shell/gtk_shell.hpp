// The desktop shell on GTK 3 and WebKitGTK: one GtkApplication (single
// instance over D-Bus), windows by label each with its own web view, the
// application's own scheme serving the embedded front end, the command
// bridge, file dialogs and libnotify notifications.
//
// gtk_shell.cpp starts the application and its single instance;
// gtk_windows.cpp holds the windows and their operations; gtk_schemes.cpp the
// URI schemes; gtk_page_scripts.cpp the page scripts and the bridge;
// gtk_page_guard.cpp navigation and permissions; gtk_dialogs.cpp and
// gtk_notifications.cpp the dialogs and notifications; gtk_desktop_entry.cpp
// the deep-link handler registration; gtk_web_engine.cpp the web engine's
// cache, memory and painting settings.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/assets.hpp"
#include "bridge/bridge.hpp"
#include "shell/call_host.hpp"
#include "state/config.hpp"
#include "shell/shell.hpp"

typedef struct _NotifyNotification NotifyNotification;

namespace kor::lib {
/** Where a save dialog opens: the user's Downloads folder, else the home folder. */
std::filesystem::path save_dialog_folder();
}  // namespace kor::lib

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace kor::lib {

class Bridge;
struct App;

// Everything the shell is built with.
struct AppContext {
  const AppConfig* config = nullptr;
  AssetTable assets;
  std::vector<std::string> init_scripts;  // run in every page before its own scripts
};

// Keeps GIO from trying to start a session bus when the user has none; to be
// called first, before any thread starts.
void avoid_session_bus_autolaunch();

// The profile's data folder: the user's data folder (XDG_DATA_HOME) with
// the application's identifier. Throws when the user's folder is unknown.
std::filesystem::path profile_data_dir(const std::string& identifier);

// Has the web engine paint pages on the CPU when the machine has no GPU for
// it (its GPU painting would run on a software rasterizer); to be called
// before any thread starts.
void paint_on_cpu_without_gpu();

// Has the web process's script engine collect its whole heap each time it
// collects, so that pages a screen let go are freed soon, and leave out its
// top compiler tier, which costs memory a page of events gains little from;
// to be called before any thread starts.
void set_script_engine_options();

class GtkShell : public Shell {
 public:
  explicit GtkShell(AppContext context);
  ~GtkShell() override;

  // Connects the program: the command layer and the window-event rules.
  void attach(App& app);
  // Runs the event loop; `launch_urls` receives the deep links of this
  // launch once the shell is up. Returns the exit code. When another
  // program holds the profile (`profile_taken`), this launch is handed to
  // it over the session bus where it listens there, and otherwise ends
  // with "Korvale is already running with this profile" and code 1.
  int run(int argc, char** argv, bool profile_taken);

  bool has_window(const std::string& label) override;
  std::optional<std::string> open_window(const WindowSpec& spec) override;
  void bring_to_front(const std::string& label) override;
  bool set_route(const std::string& label, const std::string& route, const std::string& title) override;
  bool close_window(const std::string& label) override;
  void hide_window(const std::string& label) override;
  bool reached_by_next_start() override { return reached_by_next_start_; }
  void quit() override;
  std::optional<std::string> set_open_at_login(bool on) override;
  void prepare_window(const WindowSpec& spec, std::chrono::milliseconds limit) override;
  void discard_prepared_window(const std::string& label) override;
  std::optional<bool> is_fullscreen(const std::string& label) override;
  std::optional<std::string> set_fullscreen(const std::string& label, bool on) override;
  std::optional<bool> is_focused(const std::string& label) override;
  std::optional<bool> is_minimized(const std::string& label) override;
  std::optional<bool> is_visible(const std::string& label) override;
  void set_content_protection(const std::string& label, bool on) override;
  std::optional<Display> primary_display() override;
  void emit_all(const std::string& event, const Json& payload) override;
  void emit_to(const std::string& label, const std::string& event, const Json& payload) override;
  std::optional<std::vector<std::filesystem::path>> pick_files(bool multiple,
                                                               const std::vector<FileFilter>& filters) override;
  std::optional<std::filesystem::path> save_dialog(const std::string& suggested_name) override;
  std::optional<std::string> post_notification(const std::string& title, const std::string& body,
                                               bool sound) override;
  std::optional<std::string> post_tagged_notification(const std::string& tag, const std::string& title,
                                                      const std::string& body, bool sound) override;
  void withdraw_notification(const std::string& tag) override;
  std::string notification_permission() override;
  void run_on_main(std::function<void()> fn) override;
  std::filesystem::path data_dir() override;
  std::filesystem::path config_dir() override;

  // Internal callbacks of the toolkit.
  struct Window;
  void on_startup();
  int on_command_line(const std::vector<std::string>& args, bool remote);
  void on_scheme_request(WebKitURISchemeRequest* request);
  void on_admin_scheme_request(WebKitURISchemeRequest* request);
  void on_script_message(Window* w, const std::string& message);
  bool on_delete(Window* w);
  void on_destroy(Window* w);
  void on_load_started(Window* w);
  void on_load_finished(Window* w);
  void on_drag(Window* w, int kind, std::vector<std::filesystem::path> paths);
  void on_title(Window* w);
  struct Hosted;

 private:
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  template <class F>
  auto on_main(F&& f) -> decltype(f());
  Window* find(const std::string& label);
  std::optional<std::string> create_window(const WindowSpec& spec);
  // Shows the window kShownWithoutPageAfter from now unless its page did.
  void show_unless_page_does(const std::string& label, const Window* window);
  void register_schemes();                  // gtk_schemes.cpp
  void add_page_scripts(Window* w);         // gtk_page_scripts.cpp
  void watch_probe_report(Window* w);       // gtk_page_scripts.cpp
  void guard_page(Window* w);               // gtk_page_guard.cpp
  // gtk_call_host.cpp: the windows shown by the call host.
  void find_call_host();
  const char* call_host_script() const;
  void learn_webrtc(Window* w);
  bool hosts(const WindowSpec& spec) const;
  Hosted* find_hosted(const std::string& label);
  std::optional<std::string> start_host(const std::string& label, Hosted& hosted);
  HostFrame host_page_frame(const char* kind, const std::string& label, const std::string& route);
  std::optional<std::string> create_hosted_window(const WindowSpec& spec);
  void serve_host_file(CallHostProcess& process, const HostFrame& frame);
  void on_host_frame(const std::string& label, const HostFrame& frame);
  void on_hosted_title(const std::string& title);
  void on_hosted_snapshot();
  void end_hosted(const std::string& label);
  void send_hosted(const std::string& label, const HostFrame& frame);
  void deliver_hosted(const std::string& label, const Bridge::PageCall& call);
  std::optional<bool> hosted_state(const std::string& label, bool Hosted::*field);

  AppContext ctx_;
  App* app_ = nullptr;
  std::unique_ptr<Bridge> bridge_;
  GtkApplication* gapp_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>> windows_;
  std::map<std::string, std::unique_ptr<Hosted>> hosted_;
  // The host made ready ahead of its window (not a window yet), its label
  // and the timer that ends it.
  std::unique_ptr<Hosted> prepared_;
  std::string prepared_label_;
  unsigned prepared_timer_ = 0;  // a GLib source
  std::optional<std::filesystem::path> call_host_;
  // Whether the web view offers WebRTC: unknown until a page has said.
  std::optional<bool> webrtc_;
  bool webrtc_asked_ = false;
  std::string hosted_report_;  // the test hook's report, written once the host's picture is
  std::thread::id main_thread_;
  bool started_ = false;
  bool notify_ready_ = false;
  bool link_handler_started_ = false;
  bool reached_by_next_start_ = false;  // registered as the one instance on a session bus
  std::optional<bool> notify_actions_;  // whether the notification service offers actions
  std::map<std::string, NotifyNotification*> tagged_notifications_;  // each holds a reference
  std::string test_probe_;  // folder of the test hook, empty outside tests
};

}  // namespace kor::lib
