// The scripts of a window's page: the shell's own scripts, the command
// bridge's message handler and the events sent back to pages, and the test
// hook that runs a probe script and keeps its notes, its report and a picture.
#include <cstdio>
#include <fstream>

#include "bridge/bridge.hpp"
#include "shell/gtk_shell_internal.hpp"

namespace kor::lib {

namespace {

void script_message_cb(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* w = static_cast<GtkShell::Window*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  w->shell->on_script_message(w, message);
}

void title_cb(GObject*, GParamSpec*, gpointer data) {
  auto* w = static_cast<GtkShell::Window*>(data);
  w->shell->on_title(w);
}

}  // namespace

void call_page_receiver(WebKitWebView* view, const Bridge::PageCall& call) {
  // The JSON text never fails this (the encoder replaces broken sequences);
  // a string argument must be UTF-8.
  if (!g_utf8_validate(call.arguments.data(), static_cast<gssize>(call.arguments.size()), nullptr)) return;
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "receiver", g_variant_new_string(call.receiver.c_str()));
  g_variant_builder_add(&b, "{sv}", "json", g_variant_new_string(call.arguments.c_str()));
  GVariant* args = g_variant_ref_sink(g_variant_builder_end(&b));
  const std::string& body = Bridge::call_body();
  // No world name: the page's own world, where its init script put the receiver.
  webkit_web_view_call_async_javascript_function(view, body.c_str(), static_cast<gssize>(body.size()), args, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
  g_variant_unref(args);
}

void GtkShell::add_page_scripts(Window* w) {
  for (const auto& src : ctx_.init_scripts) {
    WebKitUserScript* s = webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->ucm, s);
    webkit_user_script_unref(s);
  }
  if (const char* src = call_host_script()) {
    WebKitUserScript* s = webkit_user_script_new(src, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->ucm, s);
    webkit_user_script_unref(s);
  }
  // Test hook: "probe.js" runs in the window "main", "probe-<label>.js" (when
  // the test put one there) in another window.
  std::filesystem::path probe_file;
  if (!test_probe_.empty())
    probe_file = std::filesystem::path(test_probe_) / (w->label == "main" ? std::string("probe.js")
                                                                           : "probe-" + w->label + ".js");
  if (!probe_file.empty() && (w->label == "main" || std::filesystem::is_regular_file(probe_file))) {
    std::string probe = slurp(probe_file);
    WebKitUserScript* s = webkit_user_script_new(probe.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->ucm, s);
    webkit_user_script_unref(s);
    w->probe = true;
  }
  g_signal_connect(w->ucm, "script-message-received::kor", G_CALLBACK(script_message_cb), w);
  webkit_user_content_manager_register_script_message_handler(w->ucm, "kor");
}

void GtkShell::watch_probe_report(Window* w) {
  g_signal_connect(w->view, "notify::title", G_CALLBACK(title_cb), w);
}

void GtkShell::on_script_message(Window* w, const std::string& message) {
  if (!bridge_) return;
  bridge_->on_message(w->label, is_local_page(w->view), message);
}

void GtkShell::on_title(Window* w) {
  // Test hook: the probe script reports through the page title; the shell
  // keeps the report and a picture of the window, then ends the program.
  // A title "probe-note TEXT" adds TEXT as a line to the hook folder's
  // notes.txt while the program goes on, for a test that acts in between.
  const char* title = webkit_web_view_get_title(w->view);
  if (title && std::string(title).rfind("probe-note ", 0) == 0) {
    std::ofstream(std::filesystem::path(test_probe_) / "notes.txt", std::ios::app) << (title + 11) << "\n";
    return;
  }
  if (!title || std::string(title).rfind("probe-done", 0) != 0) return;
  std::string report = title;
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

void GtkShell::emit_all(const std::string& event, const Json& payload) {
  if (bridge_) bridge_->emit_all(event, payload);
}

void GtkShell::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  if (bridge_) bridge_->emit_to(label, event, payload);
}

}  // namespace kor::lib
