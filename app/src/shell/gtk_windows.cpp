// The shell's windows: each label's GTK window with its web view, their
// signals, and the window operations of the Shell interface.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

#include "bridge/bridge.hpp"
#include "shell/gtk_shell_internal.hpp"
#include "shell/windows.hpp"

namespace kor::lib {

namespace {

// GTK reads TRUE as "handled" and leaves the window alone. FALSE lets its default handler destroy
// the window, which then reaches destroy_cb.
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
  // Kept from the window manager's reports rather than from what set_fullscreen asked for, so
  // is_fullscreen is also right when the user or the desktop changes the state.
  w->fullscreen = (ev->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

void load_changed_cb(WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
  auto* w = static_cast<GtkShell::Window*>(data);
  if (ev == WEBKIT_LOAD_STARTED) w->shell->on_load_started(w);
  if (ev == WEBKIT_LOAD_FINISHED) w->shell->on_load_finished(w);
}

gboolean drag_motion_cb(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data) {
  auto* w = static_cast<GtkShell::Window*>(data);
  // The signal comes again with each movement of the pointer; the flag turns the whole run into
  // one DragEnter. Returning FALSE leaves the web view's own drag handling in place.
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
        // The check waits for the idle call: if drag_data_cb has cleared the flag by then, the
        // drag ended in a drop and no DragLeave is sent.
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
  // Null means the selection carries no URIs, as with dragged text. The flag stays set, so a leave
  // still waiting in the idle queue is reported as DragLeave.
  if (!uris) return;
  std::vector<std::filesystem::path> paths;
  for (gchar** u = uris; *u; ++u) {
    gchar* file = g_filename_from_uri(*u, nullptr, nullptr);
    // Only file URIs convert; an https link gives null and is skipped. A drop of links alone is
    // therefore still reported, with an empty list of paths.
    if (file) {
      paths.emplace_back(file);
      g_free(file);
    }
  }
  g_strfreev(uris);
  w->dragging = false;
  w->shell->on_drag(w, static_cast<int>(WindowEventKind::Drop), std::move(paths));
}

// Until the web view's first frame the window shows its own background:
// the toolkit's theme draws it light. The window's style and, on X, the
// window's own background (what the server paints before the toolkit
// draws) take the page's colour instead.
void paint_before_page(GtkWidget* window, const std::array<unsigned char, 3>& rgb) {
  // The filled rule takes 61 characters and its terminator, whatever the colour: {16, 32, 48}
  // becomes #102030. A longer rule needs a larger buffer, as snprintf would cut it short.
  char rule[80];
  std::snprintf(rule, sizeof rule, "window { background-color: #%02x%02x%02x; background-image: none; }", rgb[0],
                rgb[1], rgb[2]);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, rule, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context holds its own reference to the provider, so the rule lives as long as the
  // window's style.
  g_object_unref(css);
  // The GDK window exists only from "realize" on, so the colour has to outlive this call. The
  // signal connection owns it and deletes it when the handler is disconnected, at the latest with
  // the window.
  auto* colour = new GdkRGBA{rgb[0] / 255.0, rgb[1] / 255.0, rgb[2] / 255.0, 1.0};
  g_signal_connect_data(
      window, "realize",
      G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gdk_window_set_background_rgba(gtk_widget_get_window(widget), static_cast<GdkRGBA*>(data));
        G_GNUC_END_IGNORE_DEPRECATIONS
      }),
      colour, [](gpointer data, GClosure*) { delete static_cast<GdkRGBA*>(data); }, GConnectFlags{});
}

}  // namespace

// The pointer is borrowed from windows_ and good only on the main thread until the window is
// destroyed. Windows of the call host are not found here; they need find_hosted.
GtkShell::Window* GtkShell::find(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

// Builds the window in a fixed order: scripts and view, then navigation rule, then GTK window,
// then the entry in windows_, and only then the page load. Returns nothing on success and a
// message otherwise. It must run on the main thread, which open_window and on_startup see to.
std::optional<std::string> GtkShell::create_window(const WindowSpec& spec) {
  if (!started_) return std::string("the shell is not running");
  // A label is unique across both kinds of window, because the operations below look in windows_
  // first and turn to the hosted ones only when that finds nothing.
  if (find(spec.label) || find_hosted(spec.label))
    return std::string("a window labelled " + spec.label + " already exists");
  if (hosts(spec)) return create_hosted_window(spec);
  auto w = std::make_unique<Window>();
  w->shell = this;
  w->label = spec.label;
  w->ucm = webkit_user_content_manager_new();
  add_page_scripts(w.get());

  // A process_of that names no window in windows_ is no error: the view then gets the shared web
  // context like any other.
  Window* sibling = spec.process_of.empty() ? nullptr : find(spec.process_of);
  // A related view takes its sibling's context with the process.
  w->view = WEBKIT_WEB_VIEW(sibling ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", w->ucm,
                                                   "related-view", sibling->view, nullptr)
                                    : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                                   "user-content-manager", w->ucm, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  set_single_page_settings(settings);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_webrtc(settings, TRUE);
  webkit_settings_set_enable_webaudio(settings, TRUE);
  const auto& bg = ctx_.config->background_rgba;
  GdkRGBA color{bg[0] / 255.0, bg[1] / 255.0, bg[2] / 255.0, bg[3] / 255.0};
  // A colour of the window's own replaces the configured one and is always opaque, while the
  // configured one keeps its alpha. Bytes become fractions: 51 gives 0.2.
  if (spec.background) color = GdkRGBA{(*spec.background)[0] / 255.0, (*spec.background)[1] / 255.0,
                                       (*spec.background)[2] / 255.0, 1.0};
  webkit_web_view_set_background_color(w->view, &color);
  // The handlers keep the bare address of the record. It stays valid when the unique_ptr moves
  // into windows_ below, since only the ownership moves; on_destroy later delays the deletion for
  // their sake.
  g_signal_connect(w->view, "load-changed", G_CALLBACK(load_changed_cb), w.get());
  g_signal_connect(w->view, "drag-motion", G_CALLBACK(drag_motion_cb), w.get());
  g_signal_connect(w->view, "drag-leave", G_CALLBACK(drag_leave_cb), w.get());
  g_signal_connect(w->view, "drag-data-received", G_CALLBACK(drag_data_cb), w.get());
  if (w->probe) watch_probe_report(w.get());
  // A window without a rule of its own ("main", "call", "incoming") stays on
  // the application's pages: nothing else may fill a trusted window.
  w->allow_navigation = spec.allow_navigation ? spec.allow_navigation : [](const std::string& url) {
    return is_app_address(url);
  };
  guard_page(w.get());

  w->window = gtk_application_window_new(gapp_);
  gtk_window_set_title(GTK_WINDOW(w->window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window), spec.width, spec.height);
  // One positive limit is enough to set the hints; the other is then passed on as given.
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
  // This has to come before the window is first shown, because it relies on catching "realize".
  if (spec.background) paint_before_page(w->window, *spec.background);
  g_signal_connect(w->window, "delete-event", G_CALLBACK(delete_cb), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(destroy_cb), w.get());
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(window_state_cb), w.get());

  Window* raw = w.get();
  // The record is entered before the load starts, so that whatever the page sets off can find its
  // window by label. From here on w is empty and raw stands in for it.
  windows_[spec.label] = std::move(w);
  std::string uri = spec.start_url.empty() ? std::string(kAppOrigin) + "/" + spec.route : spec.start_url;
  webkit_web_view_load_uri(raw->view, uri.c_str());
  if (spec.hidden) {
    // The view is shown by itself because bring_to_front and the timer call gtk_widget_show on the
    // window, which does not reach its children; without this the window would come up empty.
    gtk_widget_show(GTK_WIDGET(raw->view));
  } else if (!spec.shown_by_page) {
    gtk_widget_show_all(raw->window);
  } else {
    // The page shows it (bring_to_front).
    gtk_widget_show(GTK_WIDGET(raw->view));
    show_unless_page_does(spec.label, raw);
  }
  if (spec.content_protected) set_content_protection(spec.label, true);
  return std::nullopt;
}

// Used for a new window and again after set_route. Each call starts a timer of its own that is not
// cancelled; it does nothing if the window is gone or already visible when it fires.
void GtkShell::show_unless_page_does(const std::string& label, const Window* window) {
  // A page that never asks to be shown does not keep its window off the
  // screen for good.
  struct Late {
    GtkShell* shell;
    std::string label;
    const Window* window;
  };
  g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(kShownWithoutPageAfter.count()),
      [](gpointer data) -> gboolean {
        auto* late = static_cast<Late*>(data);
        Window* w = late->shell->find(late->label);
        // The label is looked up afresh and the old address only compared, not followed, since the
        // window may have been closed and its label taken by another in the meantime.
        if (w && w == late->window && !gtk_widget_get_visible(w->window)) {
          gtk_widget_show(w->window);
          gtk_window_present(GTK_WINDOW(w->window));
        }
        return G_SOURCE_REMOVE;
      },
      new Late{this, label, window}, [](gpointer data) { delete static_cast<Late*>(data); });
}

// True keeps the window open. Before attach has connected the program there is nobody to ask, so
// the window closes.
bool GtkShell::on_delete(Window* w) {
  if (!app_) return false;
  return on_window_event(*app_, w->label, WindowEvent{WindowEventKind::CloseRequested, {}});
}

// Runs inside GTK's destroy signal. The label leaves windows_ before the Destroyed event goes out,
// so code handling that event no longer finds the window and can open a new one under the same
// label.
void GtkShell::on_destroy(Window* w) {
  std::string label = w->label;
  if (bridge_) bridge_->forget_window(label);
  auto it = windows_.find(label);
  if (it != windows_.end() && it->second.get() == w) {
    // The record is released once GTK is done with its signal handlers.
    Window* owned = it->second.release();
    windows_.erase(it);
    // run_on_main queues even when called on the main thread, so the record outlives the signal
    // being handled now. Only the content manager is released by hand: the view belonged to the
    // window's container and goes with it.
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
  // Here kind turns back into the WindowEventKind the drag callbacks cast to int; they pass paths
  // only with Drop.
  on_window_event(*app_, w->label, WindowEvent{static_cast<WindowEventKind>(kind), std::move(paths)});
}

// ---- the Shell interface ----

bool GtkShell::has_window(const std::string& label) {
  // on_main runs the closure directly on the main thread and otherwise waits for the loop to run
  // it, which is why capturing by reference works throughout these operations. A caller on another
  // thread must not hold a lock the main thread may want, or both wait forever.
  return on_main([&] { return find(label) != nullptr || find_hosted(label) != nullptr; });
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
    } else {
      send_hosted(label, HostFrame{{"t", "show"}});
    }
  });
}

bool GtkShell::set_route(const std::string& label, const std::string& route, const std::string& title) {
  // The route goes into a script: only the characters of a route made with
  // fragment_encode pass.
  const bool plain = std::all_of(route.begin(), route.end(), [](char c) {
    // Quotes, backslashes and spaces are refused, so the route cannot end the string literal it is
    // placed in below. The cast matters because isalnum is undefined for negative char values.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '#' || c == '&' || c == '=' || c == '%' || c == '.';
  });
  if (!plain) return false;
  return on_main([&] {
    // A page still loading may not listen yet: the caller opens a fresh one.
    Window* w = find(label);
    if (!w || webkit_web_view_is_loading(w->view)) return false;
    gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
    // With "call.html#id=7" the '#' is at 9 and the hash is "#id=7". Without a '#', find gives
    // npos, min brings it down to the length, and the hash is empty.
    const std::string hash = route.substr(std::min(route.find('#'), route.size()));
    const std::string script = "location.hash = '" + hash + "';";
    // No callback is given, so true means the script was handed to the page, not that it has run.
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    show_unless_page_does(label, w);
    return true;
  });
}

bool GtkShell::close_window(const std::string& label) {
  return on_main([&] {
    Window* w = find(label);
    if (!w) {
      if (!find_hosted(label)) return false;
      end_hosted(label);
      return true;
    }
    // Destroying skips "delete-event", so on_delete is not asked and cannot refuse. on_destroy
    // runs within this call, so the label is free on return and w must not be used afterwards.
    gtk_widget_destroy(w->window);
    return true;
  });
}

void GtkShell::hide_window(const std::string& label) {
  on_main([&] {
    // A hosted or unknown label is silently ignored.
    if (Window* w = find(label)) gtk_widget_hide(w->window);
  });
}

std::optional<Display> GtkShell::primary_display() {
  return on_main([&]() -> std::optional<Display> {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    // A display may name no primary monitor, as is usual on Wayland; the first one listed then
    // stands in.
    if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    GdkRectangle r{};
    gdk_monitor_get_geometry(monitor, &r);
    int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    // GDK measures in scaled units, and the result is in device pixels: 1920 by 1080 at scale 2
    // becomes 3840 by 2160.
    return Display{r.x * scale, r.y * scale, r.width * scale, r.height * scale, static_cast<double>(scale)};
  });
}

std::optional<bool> GtkShell::is_fullscreen(const std::string& label) {
  return on_main([&]() -> std::optional<bool> {
    Window* w = find(label);
    if (!w) return hosted_state(label, &Hosted::fullscreen);
    return w->fullscreen;
  });
}

std::optional<std::string> GtkShell::set_fullscreen(const std::string& label, bool on) {
  return on_main([&]() -> std::optional<std::string> {
    Window* w = find(label);
    if (!w && find_hosted(label)) {
      send_hosted(label, HostFrame{{"t", "fullscreen"}, {"on", on}});
      return std::nullopt;
    }
    if (!w) return std::string("no window labelled " + label);
    // This is a request to the window manager; is_fullscreen changes only once window_state_cb
    // hears of the new state.
    if (on) gtk_window_fullscreen(GTK_WINDOW(w->window));
    else gtk_window_unfullscreen(GTK_WINDOW(w->window));
    return std::nullopt;
  });
}

std::optional<bool> GtkShell::is_focused(const std::string& label) {
  return on_main([&]() -> std::optional<bool> {
    Window* w = find(label);
    if (!w) return hosted_state(label, &Hosted::focused);
    return gtk_window_is_active(GTK_WINDOW(w->window)) != FALSE;
  });
}

std::optional<bool> GtkShell::is_minimized(const std::string& label) {
  return on_main([&]() -> std::optional<bool> {
    Window* w = find(label);
    if (!w) return hosted_state(label, &Hosted::minimized);
    GdkWindow* gw = gtk_widget_get_window(w->window);
    // A window not yet realized has no GDK window and so no state to read: the answer is unknown
    // rather than false.
    if (!gw) return std::nullopt;
    return (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}

std::optional<bool> GtkShell::is_visible(const std::string& label) {
  return on_main([&]() -> std::optional<bool> {
    Window* w = find(label);
    if (!w) return hosted_state(label, &Hosted::visible);
    // A minimized window still counts as visible here, as GTK tracks showing and iconifying
    // separately.
    return gtk_widget_is_visible(w->window) != FALSE;
  });
}

void GtkShell::set_content_protection(const std::string&, bool) {
  // X11 and Wayland offer applications no way to keep a window out of
  // screenshots or recordings; there is nothing to switch here.
}

}  // namespace kor::lib
