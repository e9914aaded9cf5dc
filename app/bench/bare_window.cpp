// The bare reference window (see bare_window.hpp).
#include "bare_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/gtk_shell.hpp"

namespace kor::bench {

namespace {

// The welcome screen's colours, title and the size of its text block.
constexpr const char* kPage =
    "<!doctype html><html><head><meta charset='utf-8'><title>Korvale</title><style>"
    "html,body{margin:0;height:100%;background:#0a0b0d;color:#e8eaed;font-family:sans-serif}"
    "main{display:flex;flex-direction:column;justify-content:center;align-items:center;height:100%}"
    "h1{font-size:26px;font-weight:600;margin:0 0 12px}p{font-size:15px;color:#9aa0a6;margin:0 0 24px}"
    "div{width:360px;height:40px;border-radius:8px;background:#3b6cf6}"
    "</style></head><body><main><h1>Connect this device to your organisation</h1>"
    "<p>Paste the enrollment link that your administrator sent you.</p><div></div></main></body></html>";

}  // namespace

int run_bare_window(int argc, char** argv) {
  // The engine paints the way it paints the program's pages.
  kor::lib::paint_on_cpu_without_gpu();
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Korvale");
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

}  // namespace kor::bench
