// The desktop entries of this executable: the user's handler of the
// deep-link schemes, with the application's icon, and the start at login.
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>

#include "shell/desktop_entry.hpp"
#include "shell/gtk_shell_internal.hpp"
#include "shell/window_icon.hpp"

namespace kor::lib {

namespace {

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
                      "\nComment=End-to-end encrypted team messaging\nExec=" + desktop_exec_quote(exe.string()) +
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

std::optional<std::string> GtkShell::set_open_at_login(bool on) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ec.message();
  return set_autostart(autostart_folder(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")), ctx_.config->product_name,
                       ctx_.config->identifier, exe, on);
}

}  // namespace kor::lib
