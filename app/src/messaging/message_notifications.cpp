// Desktop notifications of new messages, unless the main window is in front,
// and of missed calls.
#include "state/logs.hpp"
#include "messaging/messenger_start.hpp"
#include "state/notice_text.hpp"
#include "state/prefs.hpp"

namespace kor::lib {

namespace {

constexpr size_t kPreviewChars = 140;

std::string preview(const messenger::NewMessageNotice& n, bool french) {
  if (n.message_kind == "file") {
    if (!n.body.empty()) return notice_field(n.body, kPreviewChars);
    return "\xF0\x9F\x93\x8E " + notice_field(n.file_name.value_or(""), kNoticeNameChars);
  }
  if (n.message_kind == "undecryptable")
    return french ? "Message impossible \xC3\xA0 d\xC3\xA9" "chiffrer" : "Message that could not be decrypted";
  return notice_field(n.body, kPreviewChars);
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
    const std::string name = notice_field(n.sender_name, kNoticeNameChars);
    std::string sender = n.verified ? name : name + " (" + unverified_mark(french) + ")";
    std::string title =
        n.kind == "channel" ? "#" + notice_field(n.name, kNoticeNameChars) + " \xC2\xB7 " + sender : sender;
    std::string body = prefs.notification_preview && n.verified ? preview(n, french)
                       : french                                 ? "Nouveau message"
                                                                : "New message";
    send_notification(app, title, body, first && prefs.sounds);
    first = false;
  }
}

void notify_missed_call(App& app, const messenger::CallNotice& call) {
  Prefs prefs = load_prefs(app.shell);
  if (!prefs.notifications || app.core.dnd.load()) return;
  const bool french = prefs.language == "fr";
  // Named like a message of the conversation; what a message would preview
  // is only who called, which even a hidden preview shows.
  const std::string from = notice_field(call.from, kNoticeNameChars);
  std::string title =
      call.kind == "channel" ? "#" + notice_field(call.title, kNoticeNameChars) + " \xC2\xB7 " + from : from;
  std::string body = (french ? "Appel manqu\xC3\xA9 de " : "Missed call from ") + from;
  send_notification(app, title, body, prefs.sounds);
}

}  // namespace kor::lib
