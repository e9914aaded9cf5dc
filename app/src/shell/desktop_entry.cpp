/*
 * Builds the text of an autostart entry and brings the file on disk in line with the wanted state.
 * set_autostart() takes the text from autostart_entry(), which quotes the program through
 * desktop_exec_quote(). An empty folder, as autostart_folder() gives when it finds none, is
 * refused with an error text.
 */
#include "shell/desktop_entry.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "util/atomic_file.hpp"
#include "util/utf8.hpp"

namespace kor::lib {

// A reader undoes the file's escapes first and the quoting second. So /a$b is written as "/a\\$b",
// which turns into "/a\$b" and then /a$b; a single backslash becomes four.
std::string desktop_exec_quote(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$') out += "\\\\";
    else if (c == '\\') out += "\\\\\\";
    else if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

std::filesystem::path autostart_folder(const char* xdg_config_home, const char* home) {
  // A relative or empty value counts as unset, and the home folder is tried next.
  if (xdg_config_home && xdg_config_home[0] == '/') return std::filesystem::path(xdg_config_home) / "autostart";
  if (home && home[0] == '/') return std::filesystem::path(home) / ".config/autostart";
  return {};
}

std::string autostart_entry(const std::string& product_name, const std::string& identifier,
                            const std::filesystem::path& program) {
  // GIO (and so the GNOME session) looks the program up before it turns
  // "%%" back into "%": a path with "%" is started through env instead.
  const std::string path = program.string();
  // /opt/50%/kor becomes /usr/bin/env "/opt/50%%/kor", so the program looked up is env, whose path
  // has no percent sign.
  const std::string exec = (path.find('%') == std::string::npos ? "" : "/usr/bin/env ") + desktop_exec_quote(path);
  return "[Desktop Entry]\nType=Application\nName=" + product_name + "\nExec=" + exec + "\nIcon=" + identifier +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

std::optional<std::string> set_autostart(const std::filesystem::path& folder, const std::string& product_name,
                                         const std::string& identifier, const std::filesystem::path& program, bool on) {
  if (folder.empty()) return std::string("the user's configuration folder is unknown");
  const auto file = folder / (identifier + ".desktop");
  std::error_code ec;
  if (!on) {
    // Removing a file that is not there is no error, so turning autostart off twice succeeds.
    std::filesystem::remove(file, ec);
    if (ec) return ec.message();
    return std::nullopt;
  }
  // A desktop entry is UTF-8 text of single lines.
  const std::string path = program.string();
  if (!program.is_absolute() || path.find_first_of("\r\n") != std::string::npos || !kor::utf8::valid(path))
    return std::string("the program's path cannot be written in a desktop entry");
  const std::string text = autostart_entry(product_name, identifier, program);
  std::ifstream in(file, std::ios::binary);
  std::ostringstream held;
  held << in.rdbuf();
  // A file that could not be opened leaves the stream failed, which leads to a write.
  if (in && held.str() == text) return std::nullopt;
  std::filesystem::create_directories(folder, ec);
  if (ec) return ec.message();
  try {
    kor::fsx::replace_file(file, text, 0644);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace kor::lib
