// Desktop notifications through libnotify, and what the notification
// service offers.
#include <libnotify/notify.h>

#include "shell/gtk_shell_internal.hpp"

namespace kor::lib {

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

}  // namespace kor::lib
