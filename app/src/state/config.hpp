// The compiled-in description of the application: names, version, the main
// window, the content security policy and the deep-link scheme.
#pragma once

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
// The running version, "0.2.41".
const std::string& app_version();
// The policy text with each directive's extra sources appended.
std::string csp_text(const std::vector<std::pair<std::string, std::vector<std::string>>>& csp);

// The application's own origin, from which the embedded front end is served.
inline constexpr std::string_view kAppScheme = "korapp";
inline constexpr std::string_view kAppOrigin = "korapp://localhost";

}  // namespace kor::lib
