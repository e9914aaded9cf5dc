// What the files of the GTK shell share: the record of a window, running a
// call on the main loop, and small helpers about pages. Only the shell's own
// files include this.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "bridge/bridge.hpp"
#include "shell/gtk_shell.hpp"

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

// A window the call host shows, with its state as the host last told it.
struct GtkShell::Hosted {
  std::unique_ptr<CallHostProcess> process;
  bool focused = false;
  bool minimized = false;
  bool visible = false;
  bool fullscreen = false;
};

template <class F>
auto GtkShell::on_main(F&& f) -> decltype(f()) {
  using R = decltype(f());
  if (on_main_thread()) return f();
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
  auto fut = task->get_future();
  run_on_main([task] { (*task)(); });
  return fut.get();
}

// True when the view shows a page of the embedded front end.
bool is_local_page(WebKitWebView* view);

// The whole file, or "" when it cannot be read.
std::string slurp(const std::filesystem::path& p);

// Registers this executable as the handler of the deep-link schemes for the
// user (gtk_desktop_entry.cpp).
void register_link_handler(const AppConfig& cfg);

// Hands an answer or an event of the bridge to the receiver of the view's
// page (gtk_page_scripts.cpp).
void call_page_receiver(WebKitWebView* view, const Bridge::PageCall& call);

// The web context of every window, and the settings of each web view, for a
// single-page application (gtk_web_engine.cpp).
WebKitWebContext* new_web_context();
void set_single_page_settings(WebKitSettings* settings);

}  // namespace kor::lib
