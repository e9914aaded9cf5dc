// Which window may invoke which command. The program's own commands and the
// shell's event commands are granted to the pages of the embedded front end
// in the windows "main", "call" and "incoming"; every other window (the
// administration console among them) and every remote page gets nothing.
//
// The grants come from permission manifests: every command has an "allow-"
// and a "deny-" permission, and named sets list the permissions they grant.
// They are resolved once into the table the check reads.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kor::lib {

// The shell's own commands, named in the shell's scheme ("shell:" + module
// + "." + command), which never collides with the program's plain names.
inline constexpr std::string_view kEventListen = "shell:event.listen";
inline constexpr std::string_view kEventUnlisten = "shell:event.unlisten";
inline constexpr std::string_view kEventEmit = "shell:event.emit";
inline constexpr std::string_view kEventEmitTo = "shell:event.emit_to";

// One permission names the commands it allows and those it denies.
struct Permission {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// The permissions and named sets of one module.
struct Manifest {
  std::map<std::string, Permission, std::less<>> permissions;
  std::map<std::string, std::vector<std::string>, std::less<>> sets;
};

// "allow-" / "deny-" + the command name with underscores as hyphens.
std::string allow_permission(std::string_view command);
std::string deny_permission(std::string_view command);

// The program's manifest: an allow and a deny permission per command and
// the set "app-commands" of the allow permissions, in its declared order.
const Manifest& app_manifest();
// The shell's event module: its four commands, all in its set "default".
const Manifest& shell_event_manifest();
// The program's permission set, in its declared order.
const std::vector<std::string>& app_commands_set();

// The commands the named sets grant: every permission they list adds what
// it allows, and a command that any of them denies is not granted.
std::set<std::string, std::less<>> resolve_grants(const std::vector<const Manifest*>& manifests,
                                                  const std::vector<std::string>& set_names);

// True when the shell lets this window's page invoke the command.
bool window_may_invoke(std::string_view command, std::string_view window, bool local_page);
// True when the name belongs to the shell's own scheme.
bool is_shell_command(std::string_view command);

}  // namespace kor::lib
