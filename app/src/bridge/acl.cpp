/*
 * Builds allow and deny permissions from the command table and the shell's event names, resolves
 * two named sets into one table of granted commands, and answers each check from that table. The
 * manifests and the table are function-local statics: they are built on first use, once even when
 * threads race for them, and only read afterwards, so no lock is needed. The check looks at the
 * page's origin and the window's label before it looks at the command.
 */
#include "bridge/acl.hpp"

#include "commands/dispatch.hpp"

namespace kor::lib {

namespace {

// Only underscores change: "call_ring_stop" becomes "allow-call-ring-stop", while the colon and
// dot of "shell:event.emit_to" stay. Two commands that differ only in "_" and "-" would share one
// identifier, and the later would replace the earlier.
std::string permission_name(std::string_view prefix, std::string_view command) {
  std::string p(prefix);
  for (char c : command) p.push_back(c == '_' ? '-' : c);
  return p;
}

// The key is hyphenated but the permission keeps the command's own spelling, since that spelling
// is what resolve_grants() collects and window_may_invoke() looks up.
void add_allow_and_deny(Manifest& m, std::string_view command) {
  m.permissions[allow_permission(command)] = Permission{{std::string(command)}, {}};
  m.permissions[deny_permission(command)] = Permission{{}, {std::string(command)}};
}

}  // namespace

std::string allow_permission(std::string_view command) { return permission_name("allow-", command); }
std::string deny_permission(std::string_view command) { return permission_name("deny-", command); }

const std::vector<std::string>& app_commands_set() { return app_manifest().sets.at("app-commands"); }

const Manifest& app_manifest() {
  static const Manifest manifest = [] {
    Manifest m;
    for (const auto& e : command_table()) add_allow_and_deny(m, e.name);
    // This list is kept apart from command_table(), so a new command must be entered in both: with
    // a table entry alone it has its permissions but is not granted, and window_may_invoke()
    // refuses it.
    const char* order[] = {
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
        "member_devices", "remove_held_device", "take_back_device", "quit"};
    auto& set = m.sets["app-commands"];
    for (const char* n : order) set.push_back(allow_permission(n));
    return m;
  }();
  return manifest;
}

const Manifest& shell_event_manifest() {
  static const Manifest manifest = [] {
    Manifest m;
    for (auto n : {kEventListen, kEventUnlisten, kEventEmit, kEventEmitTo}) {
      add_allow_and_deny(m, n);
      m.sets["default"].push_back(allow_permission(n));
    }
    return m;
  }();
  return manifest;
}

// Sets of the same name in several manifests are merged. An unknown set name or permission
// identifier is skipped without an error, so a misspelt one grants nothing.
std::set<std::string, std::less<>> resolve_grants(const std::vector<const Manifest*>& manifests,
                                                  const std::vector<std::string>& set_names) {
  std::set<std::string, std::less<>> allowed, denied;
  for (const auto& set_name : set_names) {
    for (const Manifest* m : manifests) {
      auto set = m->sets.find(set_name);
      if (set == m->sets.end()) continue;
      for (const auto& id : set->second) {
        auto p = m->permissions.find(id);
        if (p == m->permissions.end()) continue;
        allowed.insert(p->second.allow.begin(), p->second.allow.end());
        denied.insert(p->second.deny.begin(), p->second.deny.end());
      }
    }
  }
  // Denials are taken out only after every set is read, so the order of sets and manifests cannot
  // bring a denied command back.
  for (const auto& d : denied) allowed.erase(d);
  return allowed;
}

namespace {

const std::set<std::string, std::less<>>& granted() {
  static const std::set<std::string, std::less<>> g =
      resolve_grants({&app_manifest(), &shell_event_manifest()}, {"app-commands", "default"});
  return g;
}

}  // namespace

bool is_shell_command(std::string_view command) { return command.rfind("shell:", 0) == 0; }

bool window_may_invoke(std::string_view command, std::string_view window, bool local_page) {
  if (!local_page) return false;
  if (window != "main" && window != "call" && window != "incoming") return false;
  // Names that are neither the shell's nor the program's reach the command
  // handler, which reports them as not found.
  if (!is_shell_command(command) && !find_command(command)) return true;
  // An unknown name that starts with "shell:" also gets here and is refused, because the table
  // lacks it; an unknown plain name has already passed above.
  return granted().count(command) != 0;
}

}  // namespace kor::lib
