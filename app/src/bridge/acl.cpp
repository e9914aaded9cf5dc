#include "bridge/acl.hpp"

#include <algorithm>
#include <set>

#include "commands/dispatch.hpp"

namespace kor::lib {

std::string allow_permission(std::string_view command) {
  std::string p = "allow-";
  for (char c : command) p.push_back(c == '_' ? '-' : c);
  return p;
}

const std::vector<std::string>& app_commands_set() {
  static const std::vector<std::string> order = [] {
    const char* names[] = {
        "app_info", "opened_link", "get_prefs", "set_prefs", "inspect_enrollment_link", "enroll", "connect",
        "auth_state", "sign_in_quick", "sign_in", "use_security_key", "sign_in_totp", "totp_setup_begin",
        "totp_setup_finish", "first_setup", "add_key_here", "sign_out", "forget_device", "conversations",
        "messages", "me", "send_message", "directory", "presence", "set_presence", "history_status",
        "create_conversation", "leave_conversation", "my_keys", "add_security_key", "verify_account",
        "change_password", "remove_security_key", "key_pin", "key_cancel", "file_policy", "pick_files",
        "stage_clipboard", "unstage", "send_file", "file_preview", "save_file", "profile", "org_policies",
        "mark_read", "notify", "call_ice", "call_key", "call_status", "call_join", "call_signal", "call_answer",
        "call_leave", "call_log", "call_accept", "call_decline", "call_ring_stop", "call_open", "call_ringing",
        "call_hangup", "call_show", "call_close", "call_fullscreen", "react", "search_messages", "edit_message",
        "delete_message", "pick_avatar", "remove_avatar", "set_avatar_image", "avatar", "open_admin",
        "setup_check", "setup_owner", "update_status", "update_check", "update_install", "accept_key_change",
        "member_devices"};
    std::vector<std::string> v;
    for (const char* n : names) v.push_back(allow_permission(n));
    return v;
  }();
  return order;
}

namespace {

const std::set<std::string, std::less<>>& granted() {
  static const std::set<std::string, std::less<>> g = [] {
    std::set<std::string, std::less<>> s;
    const auto& perms = app_commands_set();
    for (const auto& e : command_table()) {
      // Granted through the program's set only when its permission is listed.
      if (std::find(perms.begin(), perms.end(), allow_permission(e.name)) != perms.end())
        s.insert(std::string(e.name));
    }
    for (auto n : {kEventListen, kEventUnlisten, kEventEmit, kEventEmitTo}) s.insert(std::string(n));
    return s;
  }();
  return g;
}

}  // namespace

bool is_shell_command(std::string_view command) { return command.rfind("plugin:", 0) == 0; }

bool window_may_invoke(std::string_view command, std::string_view window, bool local_page) {
  if (!local_page) return false;
  if (window != "main" && window != "call" && window != "incoming") return false;
  // Names that are neither the shell's nor the program's reach the command
  // handler, which reports them as not found.
  if (!is_shell_command(command) && !find_command(command)) return true;
  return granted().count(command) != 0;
}

}  // namespace kor::lib
