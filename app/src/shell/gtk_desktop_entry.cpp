// The desktop entry that makes this executable the user's handler of the
// deep-link schemes, with the application's icon.
#include <sys/resource.h>

#include <fstream>

#include "shell/gtk_shell_internal.hpp"
#include "shell/window_icon.hpp"

namespace kor::lib {

namespace {

// An Exec argument of a desktop entry: double-quoted, with the quoting rule's
// backslashes doubled again by the file's string escapes, and "%" doubled.
std::string exec_quote(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$') out += "\\\\";
    else if (c == '\\') out += "\\\\\\";
    else if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

// Writes a file unless it already holds exactly `text`; false on failure.
bool write_if_changed(const std::filesystem::path& file, const std::string& text) {
  if (slurp(file) == text) return true;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// In the child before xdg-mime runs: the registration is a shell script of
// a dozen processes started beside the first screen, and yields the
// processor to it.
void lower_priority(gpointer) { setpriority(PRIO_PROCESS, 0, 19); }

}  // namespace

// Registers this executable as the handler of the deep-link schemes for the
// user: a desktop entry in the user's applications folder (with the
// application's icon in the user's icon theme folder), made the default for
// the schemes when xdg-mime is available. Failures are ignored.
void register_link_handler(const AppConfig& cfg) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.string().find_first_of("\r\n") != std::string::npos) return;
  const char* data = g_get_user_data_dir();
  if (!data || !*data) return;
  auto dir = std::filesystem::path(data) / "applications";
  std::filesystem::create_directories(dir, ec);
  auto icons = std::filesystem::path(data) / "icons/hicolor/scalable/apps";
  std::filesystem::create_directories(icons, ec);
  write_if_changed(icons / (cfg.identifier + ".svg"), kWindowIconSvg);
  std::string mime;
  for (const auto& s : cfg.deep_link_schemes) mime += "x-scheme-handler/" + s + ";";
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + cfg.product_name +
                      "\nComment=End-to-end encrypted team messaging\nExec=" + exec_quote(exe.string()) +
                      " %u\nIcon=" + cfg.identifier + "\nTerminal=false\nCategories=Network;InstantMessaging;\nMimeType=" +
                      mime + "\nStartupNotify=true\n";
  auto file = dir / (cfg.identifier + ".desktop");
  if (slurp(file) == entry) return;
  if (!write_if_changed(file, entry)) return;
  for (const auto& s : cfg.deep_link_schemes) {
    std::string desktop = cfg.identifier + ".desktop";
    std::string type = "x-scheme-handler/" + s;
    const gchar* argv[] = {"xdg-mime", "default", desktop.c_str(), type.c_str(), nullptr};
    g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                  lower_priority, nullptr, nullptr, nullptr);
  }
}

}  // namespace kor::lib
