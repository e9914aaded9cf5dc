/*
 * Turns an offered package into the running bundle. install makes the refusals and fills an
 * InstallEnv with the download, phase and exit callbacks; install_package downloads, verifies and
 * unpacks, then hands the entries to stage_and_swap. That function leaves the current bundle alone
 * until the staged one has passed its checks and been flushed to disk, and undoes the swap if a
 * later step fails. On success the guard is already waiting for this process when exit_app is
 * called.
 */
#include "update/install.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "state/config.hpp"
#include "commands/dispatch.hpp"
#include "session/connection.hpp"
#include "update/bundle.hpp"
#include "update/check.hpp"
#include "update/guard.hpp"
#include "update/state.hpp"
#include "update/tools.hpp"
#include "util/clock.hpp"
#include "util/utf8.hpp"

extern char** environ;

namespace kor::update {

namespace fs = std::filesystem;

namespace {

// Gives texts such as "No such file or directory (os error 2)".
Error io_error(const std::error_code& ec) { return Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")"); }

// Used on tool output, which usually ends in a newline that would spoil an exact comparison.
std::string trim(std::string s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.back())) s.pop_back();
  size_t b = 0;
  while (b < s.size() && ws(s[b])) ++b;
  return s.substr(b);
}

void write_file(const fs::path& p, const std::string& data, mode_t mode) {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link. The file stays
  // private to the user until fchmod sets its final mode, which the umask does not affect.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw io_error(std::error_code(errno, std::generic_category()));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    // An interrupted write is repeated; a short one advances off and the loop writes the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may overwrite it.
      int e = errno;
      ::close(fd);
      throw io_error(std::error_code(e, std::generic_category()));
    }
    off += static_cast<size_t>(n);
  }
  // On disk before the swap: a power cut must not leave empty files in the
  // bundle that is then in place.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    throw io_error(std::error_code(e, std::generic_category()));
  }
  if (::close(fd) != 0) throw io_error(std::error_code(errno, std::generic_category()));
}

// Flushes every folder of the staged tree, deepest first, then the folder
// that holds it.
void sync_tree(const fs::path& root) {
  // The walk lists a folder before the folders inside it, so going through the list backwards
  // flushes the deepest first.
  std::vector<fs::path> folders{root};
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) folders.push_back(it->path());
  for (auto f = folders.rbegin(); f != folders.rend(); ++f) sync_folder(*f);
  sync_folder(root.parent_path());
}

void start_guard(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> all{program.string()};
  all.insert(all.end(), args.begin(), args.end());
  // The pointers refer to the strings in all, which must not change before the spawn.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // With no extra entries this is the own environment without the marker variable; the guard sets
  // that one for the new version only.
  std::vector<std::string> env = child_environment({});
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session, so the guard outlives the application's end.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw io_error(std::error_code(rc, std::generic_category()));
}

}  // namespace

std::string InstallEnv::kPlutilPathValue() { return kPlutilPath; }
std::string InstallEnv::kCodesignPathValue() { return kCodesignPath; }

std::string plist_value(const std::string& plutil, const fs::path& app, const std::string& key) {
  // "raw" prints the bare value and "-o -" sends it to standard output, leaving the plist
  // unchanged. A non-zero exit is reported as a missing key.
  ToolResult r = run_tool(plutil, {"-extract", key, "raw", "-o", "-", (app / "Contents/Info.plist").string()});
  if (r.exit_code != 0) throw Error("the update's Info.plist has no " + key);
  return trim(utf8::lossy(r.out));
}

// The entry names must have been checked before: they are joined to the staging folder as they
// are, and an absolute name would replace that folder in the path.
void stage_and_swap(const ReleasePackage& package, const std::vector<ArchiveEntry>& entries, const InstallEnv& env) {
  fs::path bundle = app_bundle(env.executable);
  if (!bundle.has_parent_path()) throw Error("no folder above the app");
  fs::path folder = bundle.parent_path();
  std::string version = package.version.text();
  // Staged beside the bundle, because the exchange and the rename below need both paths on one
  // file system.
  fs::path staging = sibling_path(bundle, "update-" + version);
  std::error_code ec;
  // Clears what an earlier attempt at the same version left, so no stale file ends up in the new
  // bundle.
  fs::remove_all(staging, ec);
  ec.clear();
  fs::create_directories(staging, ec);
  if (ec) throw Error(io_context("preparing the update", ec, folder));
  for (const auto& e : entries) {
    fs::path target = staging / e.name;
    fs::create_directories(target.parent_path(), ec);
    if (ec) throw io_error(ec);
    // 22 is the length of the compared suffix. "Korvale.app/Contents/MacOS/korvale" matches and
    // gets 0755; other entries get 0644.
    bool exec = e.name.size() >= 22 && e.name.compare(e.name.size() - 22, 22, "Contents/MacOS/korvale") == 0;
    write_file(target, e.data, exec ? 0755 : 0644);
  }
  fs::path app = staging / "Korvale.app";
  // The plist must agree with the configured identifier and the release's version, so a valid
  // archive of another application or version is refused while the current bundle is still
  // untouched.
  if (plist_value(env.plutil, app, "CFBundleIdentifier") != env.identifier) throw Error("the update is not Korvale");
  if (plist_value(env.plutil, app, "CFBundleShortVersionString") != version)
    throw Error("the update is not version " + version);
  if (plist_value(env.plutil, app, "CFBundleExecutable") != "korvale")
    throw Error("the update's executable is not korvale");
  ToolResult sig = run_tool(env.codesign, {"--verify", "--deep", "--strict", app.string()});
  if (sig.exit_code != 0) throw Error("the app's signature does not verify: " + trim(utf8::lossy(sig.err)));

  sync_tree(staging);
  fs::path old = sibling_path(bundle, "old");
  // The name must be free, as a folder cannot be renamed onto one that has content.
  fs::remove_all(old, ec);
  ec.clear();
  // One exchange: there is a "Korvale.app" at every moment. A crash after it
  // leaves the previous version in the staging folder, where the next start
  // finds it (finish_interrupted_swap).
  ec = exchange_paths(app, bundle);
  if (ec) throw Error(io_context("putting the new version in place", ec, folder));
  sync_folder(folder);
  // After the exchange the staging path app holds the previous version, and this moves it to
  // "old".
  fs::rename(app, old, ec);
  if (ec) {
    // A second exchange undoes the first: the previous version returns to its place and the new
    // one to staging.
    exchange_paths(app, bundle);
    sync_folder(folder);
    throw Error(io_context("moving the current version aside", ec, folder));
  }
  sync_folder(folder);
  fs::remove_all(staging, ec);
  try {
    // The guard runs from the old copy, so it does not depend on the new version being able to
    // start. An installer_pid of 0 makes it wait for this process.
    start_guard(old / "Contents/MacOS/korvale",
                {"--update-guard", std::to_string(env.installer_pid > 0 ? env.installer_pid : ::getpid()), version, env.state_path.string(), bundle.string()});
  } catch (const Error& e) {
    // Without a guard nobody would notice a failed start, so the new version does not stay in
    // place.
    restore_previous(bundle);
    throw Error("starting the update guard: " + e.full());
  }
}

std::optional<std::string> install_package(const ReleasePackage& package, const InstallEnv& env) {
  const std::string version = package.version.text();
  env.set_phase("installing", std::nullopt);
  log(env.state_path, "install: " + version + " started");
  try {
    std::string archive = env.download(package);
    verify_archive(package, archive);
    std::vector<ArchiveEntry> entries = read_archive(archive);
    // The entries own their bytes, so the archive's memory is given back before the files are
    // written.
    archive.clear();
    archive.shrink_to_fit();
    check_entry_names(entries);
    // An archive with fewer files than the bundle needs stops here, before anything is staged.
    if (entries.size() != kBundleFiles.size()) throw Error("the update is incomplete");
    stage_and_swap(package, entries, env);
  } catch (const std::exception& ex) {
    // full() of an Error includes its context, such as "downloading the update"; other exceptions
    // have only what().
    const auto* e = dynamic_cast<const Error*>(&ex);
    std::string text = e ? e->full() : ex.what();
    log(env.state_path, "install: " + version + " failed: " + text);
    update_saved(env.state_path,
                 [&](Saved& s) { s.failed = Failure{version, static_cast<std::int64_t>(util::now_ms()), text}; });
    env.set_phase("failed", text);
    return text;
  }
  log(env.state_path, "install: " + version + " in place, guard started, exiting");
  env.exit_app();
  return std::nullopt;
}

void install(lib::App& app) {
  // Checked here too, since the checker's own test is not the only way a busy application can be
  // reached.
  if (app.core.transfers.load() != 0) throw lib::Fail{"update_busy"};
  auto conn = lib::connection(app.core);
  fs::path state;
  try {
    state = state_path(app);
  } catch (const Error& e) {
    throw lib::Fail{e.full()};
  }
  // The package is copied out under the lock, so a later check can replace the offer without
  // changing this install.
  auto package = app.core.update.with([](lib::UpdateState& u) { return u.package; });
  if (!package) throw lib::Fail{"update_none"};
  ReleasePackage copy = *package;
  package.reset();

  InstallEnv env;
  env.executable = "/proc/self/exe";
  env.state_path = state;
  env.identifier = lib::app_config().identifier;
  env.download = [conn](const ReleasePackage& p) {
    return with_context("downloading the update", [&] {
      session::HttpRequest req = conn->request("GET", "/client/update/files/" + p.file + "?platform=macos");
      req.timeout_secs = 600;
      // Never more than the announced size (an error body of a refusal
      // still fits); one byte beyond shows a longer body.
      req.max_answer_bytes = std::max<std::uint64_t>(p.size + 1, 65536);
      session::HttpResponse r;
      try {
        r = conn->client().send(req);
      } catch (const Error& e) {
        // The last entry of the chain is matched by its wording, so a change to that text in the
        // session code would lose the SizeMismatch result.
        if (e.chain().back().rfind("the answer is larger than", 0) == 0) throw UpdateError(UpdateErrorKind::SizeMismatch);
        throw;
      }
      if (!session::is_success(r.status)) throw Error::api(session::api_error_of(r.status, r.body));
      return std::move(r.body);
    });
  };
  lib::App* a = &app;
  env.set_phase = [a](const std::string& s, const std::optional<std::string>& e) { set_update_phase(*a, s, e); };
  // The exit is handed to the main thread, because install may run on the checker's thread.
  env.exit_app = [a] { a->shell.run_on_main([] { std::exit(0); }); };
  if (auto failure = install_package(copy, env)) throw lib::Fail{"update_failed\x1f" + *failure};
}

}  // namespace kor::update
