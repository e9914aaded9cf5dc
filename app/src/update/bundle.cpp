/*
 * Finds the running bundle and moves its versions about through hidden siblings in the same
 * folder. After an install's exchange the staging folder holds the previous version;
 * finish_interrupted_swap turns that into "old", restore_previous swaps "old" back in, and
 * remove_leftovers_of clears the siblings away. The names on disk are the state these steps share,
 * so once "old" is deleted restore_previous has nothing to put back.
 */
#include "update/bundle.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "util/error.hpp"
#include "util/utf8.hpp"

namespace kor::update {

namespace fs = std::filesystem;

// Links are resolved first, so the levels are counted from the real file:
// /Apps/Korvale.app/Contents/MacOS/korvale climbs through MacOS and Contents to Korvale.app.
fs::path app_bundle(const fs::path& executable) {
  std::error_code ec;
  fs::path exe = fs::canonical(executable, ec);
  if (ec) throw Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  fs::path p = exe;
  for (int i = 0; i < 3; ++i) {
    // The root is its own parent, so a path with too few levels ends here.
    if (!p.has_parent_path() || p.parent_path() == p) throw Error("Korvale does not run from an app");
    p = p.parent_path();
  }
  if (p.extension() != ".app") throw Error("Korvale does not run from an app (" + p.string() + ")");
  return p;
}

fs::path app_bundle() { return app_bundle("/proc/self/exe"); }

// "/Apps/Korvale.app" with "old" gives "/Apps/.Korvale.app.old"; sharing a folder lets versions
// change places by rename.
fs::path sibling_path(const fs::path& path, const std::string& suffix) {
  return path.parent_path() / ("." + path.filename().string() + "." + suffix);
}

std::string io_context(const std::string& step, const std::error_code& error, const fs::path& folder) {
  std::string err = error.message() + " (os error " + std::to_string(error.value()) + ")";
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted)
#ifdef __APPLE__
    return step + ": macOS refused (" + err +
           "). Korvale must be in a folder you can write to, such as Applications, and allowed in System Settings "
           "\u2192 Privacy & Security \u2192 App Management (" +
           folder.string() + ")";
#else
    // No settings panel grants this here: the folder's owner and mode decide.
    return step + ": the system refused (" + err + "). Korvale must be in a folder your account can write to (" +
           folder.string() + ")";
#endif
  return step + ": " + err + " (" + folder.string() + ")";
}

std::error_code exchange_paths(const fs::path& a, const fs::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
    return std::error_code(errno, std::generic_category());
  return {};
}

void sync_folder(const fs::path& dir) {
  // A relative path of one component has an empty parent, which means the current folder.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void restore_previous(const fs::path& bundle) {
  std::error_code ec;
  fs::path old = sibling_path(bundle, "old");
  fs::path failed = sibling_path(bundle, "update-failed");
  if (!fs::exists(fs::symlink_status(old, ec))) return;
  // The name is cleared first because a folder cannot be renamed onto one that is not empty.
  fs::remove_all(failed, ec);
  // If the exchange fails, the bundle and "old" both stay where they were.
  if (exchange_paths(old, bundle)) return;
  sync_folder(bundle.parent_path());
  // The rejected version now sits at the "old" name.
  fs::rename(old, failed, ec);
  if (!ec) fs::remove_all(failed, ec);
}

void finish_interrupted_swap(const fs::path& bundle, const std::string& running_version) {
  const std::string prefix = "." + bundle.filename().string() + ".update-";
  std::error_code ec;
  fs::directory_iterator it(bundle.parent_path(), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0 || name == prefix + "failed") continue;
    std::error_code step;
    // With 1.2.0 running, ".Korvale.app.update-1.2.0/Korvale.app" is what the exchange took out,
    // so it moves to "old" before its staging folder is deleted below.
    if (name == prefix + running_version && fs::exists(fs::symlink_status(it->path() / bundle.filename(), step))) {
      fs::path old = sibling_path(bundle, "old");
      fs::remove_all(old, step);
      fs::rename(it->path() / bundle.filename(), old, step);
      sync_folder(bundle.parent_path());
    }
    fs::remove_all(it->path(), step);
  }
}

void remove_leftovers_of(const fs::path& bundle) {
  fs::path parent = bundle.parent_path();
  if (parent.empty()) return;
  const std::string prefix = "." + bundle.filename().string() + ".";
  std::error_code ec;
  fs::directory_iterator it(parent, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    // The lossy text serves the comparison only; the deletion uses the path as the system gave it.
    std::string name = utf8::lossy(it->path().filename().string());
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string rest = name.substr(prefix.size());
    if (rest == "old" || (rest.size() >= 7 && rest.compare(0, 7, "update-") == 0)) {
      std::error_code rm;
      fs::remove_all(it->path(), rm);
    }
  }
}

}  // namespace kor::update
