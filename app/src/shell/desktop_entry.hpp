// Desktop entries as freedesktop.org desktops read them, written without the
// toolkit: the quoting of an Exec argument, and the user's autostart entry
// that starts the program at login.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kor::lib {

// An Exec argument of a desktop entry: double-quoted, with the quoting rule's
// backslashes doubled again by the file's string escapes, and "%" doubled.
std::string desktop_exec_quote(const std::string& path);

// The user's autostart folder: $XDG_CONFIG_HOME/autostart when that is an
// absolute path, else $HOME/.config/autostart; empty when neither is known.
// The arguments are the two variables' values (null when unset).
std::filesystem::path autostart_folder(const char* xdg_config_home, const char* home);

// The entry that starts `program` at login.
std::string autostart_entry(const std::string& product_name, const std::string& identifier,
                            const std::filesystem::path& program);

// Writes `<identifier>.desktop` into `folder` (created) for `program`, unless
// it already holds that text; removes it when `on` is false. An error text
// on failure (a program path a desktop entry cannot carry, a file that
// cannot be written or removed).
std::optional<std::string> set_autostart(const std::filesystem::path& folder, const std::string& product_name,
                                         const std::string& identifier, const std::filesystem::path& program, bool on);

}  // namespace kor::lib
