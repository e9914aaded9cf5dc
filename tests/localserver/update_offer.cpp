/*
 * Makes a signed release of an application bundle, one patch version above the bundle's own, and
 * puts it into the server's state as the macOS update. The version read from Info.plist is raised
 * and handed with both private keys to the release maker. Building touches no server state, so the
 * lock is held only while the finished release is stored.
 */
#include "update_offer.hpp"

#include <charconv>
#include <ctime>
#include <stdexcept>

#include "util/atomic_file.hpp"

namespace kor::localserver {

namespace fs = std::filesystem;

std::string next_patch_version(std::string_view version) {
  std::uint32_t parts[3] = {0, 0, 0};
  const char* p = version.data();
  const char* end = version.data() + version.size();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') throw std::invalid_argument("not a version: " + std::string(version));
      ++p;
    }
    // digits only: from_chars alone would also take a sign
    if (p == end || *p < '0' || *p > '9') throw std::invalid_argument("not a version: " + std::string(version));
    auto [next, ec] = std::from_chars(p, end, parts[i]);
    // A number above 4294967295 does not fit and ends here as out of range.
    if (ec != std::errc()) throw std::invalid_argument("not a version: " + std::string(version));
    p = next;
  }
  // Text after the third number is refused, and so is the largest patch number, which plus one
  // would wrap to 0.
  if (p != end || parts[2] == UINT32_MAX) throw std::invalid_argument("not a version: " + std::string(version));
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2] + 1);
}

std::string bundle_version(const fs::path& bundle) {
  const std::string plist = fsx::read_file(bundle / "Contents/Info.plist");
  const std::string key = "<key>CFBundleShortVersionString</key>";
  size_t at = plist.find(key);
  // A failed search passes npos on, so the one check below covers all three.
  size_t open = at == std::string::npos ? at : plist.find("<string>", at + key.size());
  size_t close = open == std::string::npos ? open : plist.find("</string>", open);
  if (close == std::string::npos) throw std::runtime_error("no version in " + (bundle / "Contents/Info.plist").string());
  // 8 is the length of "<string>": with open at 100 and close at 113, five characters from 108 are
  // taken, such as "1.4.9".
  return plist.substr(open + 8, close - open - 8);
}

release::MadeRelease make_update_offer(const fs::path& bundle, const fs::path& work) {
  release::ReleaseOptions o;
  o.version = next_patch_version(bundle_version(bundle));
  o.release_private_pem = fsx::read_file(KOR_RELEASE_PRIVATE_KEY);
  o.bundle_private_pem = fsx::read_file(KOR_BUNDLE_PRIVATE_KEY);
  // published now, so a release offered after a restart is never older than one seen before
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char published[32];
  std::strftime(published, sizeof published, "%Y-%m-%dT%H:%M:%SZ", &utc);
  o.published = published;
  o.notes = "A test release made by the local server from this build.";
  return release::make_release(bundle, o, work);
}

void offer_update(orgserver::State& state, const release::MadeRelease& made) {
  std::lock_guard lock(state.mu);
  state.update_answers["macos"] = made.answer;
  state.update_files["macos"] = {{made.file, made.archive}};
}

}  // namespace kor::localserver
