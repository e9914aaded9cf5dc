// Desktop notifications of new messages, unless the main window is in front.
#include "state/logs.hpp"
#include "messaging/messenger_start.hpp"
#include "state/prefs.hpp"
#include "util/utf8.hpp"

namespace kor::lib {

namespace {

constexpr size_t kPreviewChars = 140;

std::string preview(const messenger::NewMessageNotice& n, bool french) {
  if (n.message_kind == "file") {
    if (!n.body.empty()) return n.body;
    return "\xF0\x9F\x93\x8E " + n.file_name.value_or("");
  }
  if (n.message_kind == "undecryptable")
    return french ? "Message impossible \xC3\xA0 d\xC3\xA9" "chiffrer" : "Message that could not be decrypted";
  std::string body = utf8::lossy(n.body);
  if (utf8::length(body) > kPreviewChars) return utf8::prefix(body, kPreviewChars) + "\xE2\x80\xA6";
  return body;
}

std::string unverified_mark(bool french) {
  return french ? "exp\xC3\xA9" "diteur non v\xC3\xA9rifi\xC3\xA9" : "unverified sender";
}

}  // namespace

bool main_window_in_front(App& app) {
  if (!app.shell.has_window("main")) return false;
  if (app.shell.is_focused("main") != true) return false;
  if (app.shell.is_minimized("main") == true) return false;
  return app.shell.is_visible("main") != false;
}

void notify_new_messages(App& app, const std::vector<messenger::NewMessageNotice>& notices) {
  if (notices.empty() || main_window_in_front(app)) return;
  Prefs prefs = load_prefs(app.shell);
  if (!prefs.notifications || app.core.dnd.load()) return;
  const bool french = prefs.language == "fr";
  if (notices.size() >= 4) {
    std::string count = std::to_string(notices.size());
    send_notification(app, "Korvale", french ? count + " nouveaux messages" : count + " new messages", prefs.sounds);
    return;
  }
  bool first = true;
  for (const auto& n : notices) {
    // A sender that is not the device it claims to be is named with the
    // mark, and what it wrote is not shown outside the conversation.
    std::string sender = n.verified ? n.sender_name : n.sender_name + " (" + unverified_mark(french) + ")";
    std::string title = n.kind == "channel" ? "#" + n.name + " \xC2\xB7 " + sender : sender;
    std::string body = prefs.notification_preview && n.verified ? preview(n, french)
                       : french                                 ? "Nouveau message"
                                                                : "New message";
    send_notification(app, title, body, first && prefs.sounds);
    first = false;
  }
}

}  // namespace kor::lib
