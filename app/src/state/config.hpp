// The compiled-in description of the application: names, version, the main
// window, the content security policy and the deep-link scheme.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"

namespace kor::lib {

struct Version {
  unsigned major = 0, minor = 0, patch = 0;
  std::string pre;    // after "-"
  std::string build;  // after "+"
  std::string text() const;
};
// Parses "major.minor.patch[-pre][+build]"; throws kor::Error otherwise.
Version parse_version(std::string_view text);

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::string package_name;
  std::vector<std::string> deep_link_schemes;
  WindowSpec main_window;
  // Directive name and its sources, in order.
  std::vector<std::pair<std::string, std::vector<std::string>>> csp;
  // Background of the window before the page paints (#0A0B0D).
  unsigned char background_rgba[4];
};

const AppConfig& app_config();
// The short version of the bundle `executable` runs from
// (<name>.app/Contents/MacOS/<program>), read from its Info.plist as the
// system reads it; nullopt outside a bundle or without a valid version.
std::optional<std::string> installed_bundle_version(const std::filesystem::path& executable);
// The running version, "0.2.41": that of the installed bundle when the
// program runs from one, else the compiled-in one.
const std::string& app_version();
// The policy text with each directive's extra sources appended.
std::string csp_text(const std::vector<std::pair<std::string, std::vector<std::string>>>& csp);

// The application's own origin, from which the embedded front end is served.
inline constexpr std::string_view kAppScheme = "korapp";
inline constexpr std::string_view kAppOrigin = "korapp://localhost";
// Whether the address is a page of that origin ("korapp://localhost/...").
inline bool is_app_address(std::string_view url) {
  return url.size() > kAppOrigin.size() && url.substr(0, kAppOrigin.size()) == kAppOrigin &&
         url[kAppOrigin.size()] == '/';
}

}  // namespace kor::lib
