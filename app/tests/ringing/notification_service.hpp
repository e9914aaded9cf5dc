// A stand-in desktop notification service on a private session bus: it owns
// org.freedesktop.Notifications, answers what libnotify asks and keeps the
// summary and body of every notification shown, and of every one the
// program withdrew (CloseNotification), for a test to read.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kor::windowtest {

// Calls are answered on thread_, which owns the bus connection and runs its main context, while
// the test reads from its own thread. The two lists are shared under mu_, and the start and stop
// signals are atomics.
class NotificationService {
 public:
  // Returns once the name is owned, once setup has failed, or after 20 seconds. It does not report
  // failure itself, so the caller has to check ready().
  explicit NotificationService(const std::string& bus_address)
      : address_(bus_address), ctx_(g_main_context_new()) {
    thread_ = std::thread([this] { serve(); });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ready_.load() && !failed_.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~NotificationService() {
    // Set before the wakeup, so the loop sees it when its iteration returns. A wakeup sent while
    // nothing is waiting makes the next iteration return at once, so it is not lost. The context
    // is released after the join, since serve() uses it to the end.
    stop_ = true;
    g_main_context_wakeup(ctx_);
    thread_.join();
    g_main_context_unref(ctx_);
  }
  // The running thread and the registered object hold a pointer to this instance, so it cannot be
  // copied.
  NotificationService(const NotificationService&) = delete;
  NotificationService& operator=(const NotificationService&) = delete;

  bool ready() const { return ready_.load(); }
  // "summary|body" of every notification shown so far, in order.
  std::vector<std::string> shown() const {
    // Returns a copy made under the lock, as a call may append to the list at the same moment.
    std::lock_guard lock(mu_);
    return shown_;
  }
  // "summary|body" of every notification the program withdrew, in order.
  std::vector<std::string> withdrawn() const {
    std::lock_guard lock(mu_);
    return withdrawn_;
  }

 private:
  // The signatures must agree with on_call: the argument positions it reads and the types of its
  // replies. GDBus checks calls and replies against this description.
  static constexpr const char* kInterface =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
      "<arg type='u' direction='out'/></method>"
      "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
      "</interface></node>";

  // Runs on the service thread. The instance arrives through the user data given at registration.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<NotificationService*>(self_ptr);
    const std::string m = method;
    if (m == "Notify") {
      const gchar *summary = nullptr, *body = nullptr;
      // Arguments 3 and 4 of Notify are the summary and the body, after the program name, the id
      // to replace and the icon. "&s" borrows the text from params, so it is copied into a
      // std::string below.
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      guint32 id;
      {
        std::lock_guard lock(self->mu_);
        self->shown_.push_back(std::string(summary ? summary : "") + "|" + (body ? body : ""));
        // The size after appending serves as the id: the first notification gets 1, the second 2.
        // The id to replace is not read, so an update is recorded as a further entry.
        id = static_cast<guint32>(self->shown_.size());
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (m == "CloseNotification") {
      guint32 id = 0;
      g_variant_get_child(params, 0, "u", &id);
      {
        std::lock_guard lock(self->mu_);
        // Ids start at 1 and the list at 0, so id 2 names shown_[1]. Zero and ids not given out
        // are ignored, yet the caller still gets its reply.
        if (id >= 1 && id <= self->shown_.size()) self->withdrawn_.push_back(self->shown_[id - 1]);
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (m == "GetCapabilities") {
      // The list must end in nullptr, since "^as" counts the strings up to it.
      const gchar* caps[] = {"body", "sound", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "stand-in", "test", "1", "1.2"));
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  // Body of the service thread. Each setup step runs only if the one before succeeded, so a
  // failure falls through to the cleanup, which releases just what was made.
  void serve() {
    // Has to come before the object is registered: GDBus delivers calls to the context that is the
    // thread default at that time, and this is the one iterated below.
    g_main_context_push_thread_default(ctx_);
    GError* err = nullptr;
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    GDBusNodeInfo* node = conn ? g_dbus_node_info_new_for_xml(kInterface, &err) : nullptr;
    guint object = 0;
    if (node) {
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      object = g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications", node->interfaces[0], &vtable,
                                                 this, nullptr, &err);
    }
    // The name is requested after the object is registered, so a client that sees the name finds
    // the methods in place. Flag 4 means do not queue: if another owner has the name, the reply
    // differs from 1 and setup fails.
    GVariant* owned = object ? g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                           "org.freedesktop.DBus", "RequestName",
                                                           g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                                           &err)
                             : nullptr;
    if (owned) {
      guint32 reply = 0;
      g_variant_get(owned, "(u)", &reply);
      g_variant_unref(owned);
      if (reply == 1) ready_ = true;  // the primary owner
    }
    // Ends the constructor's wait early instead of letting it run to its limit.
    if (!ready_) failed_ = true;
    g_clear_error(&err);
    while (ready_ && !stop_.load()) g_main_context_iteration(ctx_, TRUE);
    if (object) g_dbus_connection_unregister_object(conn, object);
    if (node) g_dbus_node_info_unref(node);
    if (conn) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    g_main_context_pop_thread_default(ctx_);
  }

  std::string address_;
  GMainContext* ctx_;
  std::atomic<bool> ready_{false}, failed_{false}, stop_{false};
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  // Entries are only appended. Removing one would shift the ids already handed to the program.
  std::vector<std::string> shown_;
  std::vector<std::string> withdrawn_;
  std::thread thread_;
};

}  // namespace kor::windowtest
