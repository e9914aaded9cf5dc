// Desktop notifications through libnotify, and what the notification
// service offers.
#include <libnotify/notify.h>

#include <string>

#include "shell/gtk_shell_internal.hpp"

namespace kor::lib {

namespace {

// A click on the notification shows the main window (hidden or behind others).
void notification_clicked(NotifyNotification*, char*, gpointer shell) {
  static_cast<GtkShell*>(shell)->bring_to_front("main");
}

// Drops the creation reference, which is kept after a successful show so that the click handler
// stays connected.
void notification_closed(NotifyNotification* n, gpointer) { g_object_unref(n); }

// Asks the service for its capability list. A null list, as when no service answers, skips the
// loop and gives false.
bool offers_actions() {
  GList* caps = notify_get_server_caps();
  bool found = false;
  for (GList* c = caps; c; c = c->next) found = found || std::string(static_cast<const char*>(c->data)) == "actions";
  g_list_free_full(caps, g_free);
  return found;
}

}  // namespace

// The empty tag means that nothing is replaced and the notification is not remembered for
// withdrawal.
std::optional<std::string> GtkShell::post_notification(const std::string& title, const std::string& body,
                                                       bool sound) {
  return post_tagged_notification("", title, body, sound);
}

// Gives no value on success and the reason as text on failure. A non-empty tag names one slot:
// posting under it again closes the earlier notification first.
std::optional<std::string> GtkShell::post_tagged_notification(const std::string& tag, const std::string& title,
                                                              const std::string& body, bool sound) {
  return on_main([&]() -> std::optional<std::string> {
    // This already runs inside on_main, and withdraw_notification calls on_main again, so on_main
    // has to work when nested.
    if (!tag.empty()) withdraw_notification(tag);
    // Initialisation is tried again on each call until it succeeds once; after that the flag skips
    // it.
    if (!notify_ready_ && !(notify_ready_ = notify_init(ctx_.config->product_name.c_str())))
      return std::string("the notification service cannot be reached");
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    if (sound) notify_notification_set_hint(n, "sound-name", g_variant_new_string("message-new-instant"));
    else notify_notification_set_hint(n, "suppress-sound", g_variant_new_boolean(TRUE));
    // Asked once and then kept: an unset optional means not asked yet, while a stored false means
    // the service has no actions.
    if (!notify_actions_) notify_actions_ = offers_actions();
    // The notification lives until the service says it closed, to hear its click.
    if (*notify_actions_)
      notify_notification_add_action(n, "default", ctx_.config->product_name.c_str(), notification_clicked, this, nullptr);
    GError* err = nullptr;
    bool shown = notify_notification_show(n, &err);
    std::optional<std::string> failure;
    if (!shown) failure = err ? err->message : "the notification was not shown";
    g_clear_error(&err);
    if (shown) {
      g_signal_connect(n, "closed", G_CALLBACK(notification_closed), nullptr);
      // The map takes a second reference. The closed handler drops the first, so the pointer stays
      // valid for withdraw_notification even after the person has dismissed the notification.
      if (!tag.empty()) tagged_notifications_[tag] = NOTIFY_NOTIFICATION(g_object_ref(n));
    } else {
      // A notification that was not shown has no closed handler connected, so its only reference
      // is dropped here.
      g_object_unref(n);
    }
    return failure;
  });
}

// An unknown tag does nothing. The map's reference passes to `n` before the entry is erased, and
// is released after the close call.
void GtkShell::withdraw_notification(const std::string& tag) {
  on_main([&] {
    auto it = tagged_notifications_.find(tag);
    if (it == tagged_notifications_.end()) return;
    NotifyNotification* n = it->second;
    tagged_notifications_.erase(it);
    // Already closed by the person or the service: the service ignores it.
    notify_notification_close(n, nullptr);
    g_object_unref(n);
  });
}

// Builds a one-line status that starts with "granted by" or "failed:". A service "demo", version
// "1", vendor "x", spec "1.2", with the capability "body", gives "granted by demo 1 (x, spec 1.2);
// capabilities: body".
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

}  // namespace kor::lib
