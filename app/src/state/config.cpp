/*
 * Supplies the application's fixed settings and the version handling behind them. The first call
 * of app_config builds one shared object, taking its version from the installed bundle if the
 * executable lies in one and from the compiled constant otherwise. Both sources pass through
 * parse_version and Version::text, so the stored version has one normal form. csp_text turns the
 * policy's list form into a single line.
 */
#include "state/config.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "util/error.hpp"

namespace kor::lib {

namespace {

constexpr const char* kCompiledVersion = "0.2.41";

}  // namespace

std::optional<std::string> installed_bundle_version(const std::filesystem::path& executable) {
  std::error_code ec;
  // Symbolic links are resolved first: "/proc/self/exe" is itself a link, and the folder checks
  // below need the real location.
  std::filesystem::path exe = std::filesystem::canonical(executable, ec);
  if (ec) return std::nullopt;
  std::filesystem::path contents = exe.parent_path().parent_path();
  if (exe.parent_path().filename() != "MacOS" || contents.filename() != "Contents" ||
      contents.parent_path().extension() != ".app")
    return std::nullopt;
  std::ifstream in(contents / "Info.plist");
  std::stringstream text;
  text << in.rdbuf();
  const std::string plist = text.str();
  const std::string key = "<key>CFBundleShortVersionString</key>";
  size_t at = plist.find(key);
  if (at == std::string::npos) return std::nullopt;
  // Only white space may stand between the key and its "<string>" element; a value of another type
  // ends the search.
  size_t open = plist.find_first_not_of(" \t\r\n", at + key.size());
  if (open == std::string::npos || plist.compare(open, 8, "<string>") != 0) return std::nullopt;
  size_t close = plist.find("</string>", open);
  if (close == std::string::npos) return std::nullopt;
  try {
    // 8 is the length of "<string>", so the substring is exactly what lies between the tags.
    return parse_version(plist.substr(open + 8, close - open - 8)).text();
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::string Version::text() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

// Cuts the text from the right: build first, then pre, then the three numbers. The "+" must go
// first because a build may contain "-": "1.2.3+a-b" has the build "a-b" and no pre.
Version parse_version(std::string_view text) {
  Version v;
  std::string_view rest = text;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
  }
  unsigned* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = rest.find('.');
    std::string_view num = i < 2 ? rest.substr(0, dot) : rest;
    if ((i < 2 && dot == std::string_view::npos) || num.empty()) throw Error("invalid version " + std::string(text));
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), *parts[i]);
    // The end check refuses trailing characters such as "3x"; ec covers non-digits and numbers too
    // large for unsigned.
    if (ec != std::errc() || p != num.data() + num.size()) throw Error("invalid version " + std::string(text));
    if (i < 2) rest = rest.substr(dot + 1);
  }
  return v;
}

// The static local is initialised once, even with several threads calling, and the reference stays
// valid until the process ends.
const AppConfig& app_config() {
  static const AppConfig cfg = [] {
    AppConfig c;
    c.product_name = "Korvale";
    // As on a Mac, the installed bundle says which version runs: after an
    // update the relaunched program reports the version it was installed as.
    c.version = installed_bundle_version("/proc/self/exe").value_or(parse_version(kCompiledVersion).text());
    c.identifier = "app.korvale.Korvale";
    c.description = "Korvale \xE2\x80\x94 end-to-end encrypted team messaging";
    c.package_name = "korvale";
    c.deep_link_schemes = {"korvale"};
    c.main_window.label = "main";
    c.main_window.route = "index.html";
    c.main_window.title = "Korvale";
    c.main_window.width = 1200;
    c.main_window.height = 800;
    c.main_window.min_width = 380;
    c.main_window.min_height = 600;
    c.main_window.centred = true;
    c.main_window.content_protected = true;
    c.csp = {
        {"default-src", {"'self'"}},
        {"script-src", {"'self'"}},
        {"style-src", {"'self'", "'unsafe-inline'"}},
        {"img-src", {"'self'", "data:", "blob:"}},
        {"font-src", {"'self'"}},
        {"connect-src", {"ipc:", "http://korvale-bridge.localhost"}},
        {"frame-src", {"'none'"}},
        {"object-src", {"'none'"}},
        {"base-uri", {"'none'"}},
        {"form-action", {"'none'"}},
    };
    c.background_rgba[0] = 10;
    c.background_rgba[1] = 11;
    c.background_rgba[2] = 13;
    c.background_rgba[3] = 255;
    return c;
  }();
  return cfg;
}

const std::string& app_version() { return app_config().version; }

// Two entries become "default-src 'self'; script-src 'self'"; a directive without sources is
// written as its name alone.
std::string csp_text(const std::vector<std::pair<std::string, std::vector<std::string>>>& csp) {
  std::string out;
  for (const auto& [name, sources] : csp) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) out += " " + s;
  }
  return out;
}

}  // namespace kor::lib
