// Which window may invoke which command. The program's own commands and the
// shell's event commands are granted to the pages of the embedded front end
// in the windows "main", "call" and "incoming"; every other window (the
// administration console among them) and every remote page gets nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kor::lib {

// The shell's own commands, named in the shell's scheme.
inline constexpr std::string_view kEventListen = "plugin:event|listen";
inline constexpr std::string_view kEventUnlisten = "plugin:event|unlisten";
inline constexpr std::string_view kEventEmit = "plugin:event|emit";
inline constexpr std::string_view kEventEmitTo = "plugin:event|emit_to";

// "allow-" + the command name with underscores as hyphens.
std::string allow_permission(std::string_view command);
// The program's permission set, in its declared order.
const std::vector<std::string>& app_commands_set();

// True when the shell lets this window's page invoke the command.
bool window_may_invoke(std::string_view command, std::string_view window, bool local_page);
// True when the name belongs to the shell's own scheme.
bool is_shell_command(std::string_view command);

}  // namespace kor::lib
