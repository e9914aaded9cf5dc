/*
 * Watches over the first start of a new version and holds both ends of its confirmation. The guard
 * process waits for the installer to end, spawns the new program with the marker path in its
 * environment and polls for that file. In the new program, take_marker_variable must run before
 * write_marker, which creates the file. If the child ends or time runs out first, the guard
 * restores the previous bundle, records the failure and opens the application again.
 */
#include "update/guard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "state/config.hpp"
#include "update/bundle.hpp"
#include "update/state.hpp"
#include "update/tools.hpp"
#include "util/clock.hpp"

extern char** environ;

namespace kor::update {

namespace fs = std::filesystem;

namespace {

// Guards the two variables below, which carry the marker path from take_marker_variable to
// write_marker.
std::mutex g_marker_mu;
std::optional<std::string> g_marker_path;
bool g_marker_done = false;

// The monotonic clock that stops while the computer sleeps.
std::chrono::milliseconds uptime() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::chrono::milliseconds(std::int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000);
}

// from_chars takes no leading plus, so one is removed first. The whole text must be a number:
// "12x" and 2147483648, which overflows int, both give nullopt.
std::optional<int> parse_pid(const std::string& s) {
  std::string_view v = s;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  int out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGSEGV: return "SIGSEGV";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    default: return "unknown";
  }
}

}  // namespace

std::string exit_status_text(int st) {
  if (WIFEXITED(st)) return "exit status: " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) {
    std::string t = "signal: " + std::to_string(WTERMSIG(st)) + " (" + signal_name(WTERMSIG(st)) + ")";
    if (WCOREDUMP(st)) t += " (core dumped)";
    return t;
  }
  return "status " + std::to_string(st);
}

std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  // The "=" belongs to the prefix, so a variable whose name merely begins the same way is kept.
  const std::string prefix = std::string(kMarkerVariable) + "=";
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) out.emplace_back(*e);
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

void take_marker_variable() {
  std::lock_guard l(g_marker_mu);
  if (const char* v = std::getenv(kMarkerVariable)) g_marker_path = v;
  ::unsetenv(kMarkerVariable);
}

void write_marker() {
  std::lock_guard l(g_marker_mu);
  if (g_marker_done) return;
  // Set even when there is no path, so the first call settles the matter for the whole process.
  g_marker_done = true;
  if (!g_marker_path) return;
  std::ofstream out(*g_marker_path, std::ios::binary | std::ios::trunc);
  // The guard looks only at whether the file exists, not at the version written in it.
  out << lib::app_version();
}

int guard(const std::vector<std::string>& args, const GuardTimes& times) {
  if (args.empty()) return 2;
  auto pid = parse_pid(args[0]);
  if (!pid || args.size() < 4) return 2;
  // A pid of 0 or below would make kill() address a process group.
  if (*pid <= 0) return 2;
  const std::string& version = args[1];
  const fs::path state = args[2];
  const fs::path bundle = args[3];
  const fs::path marker = state.parent_path() / kMarkerFile;

  // The wait is bounded: after exit_wait the guard goes on even if the process still answers.
  auto deadline = uptime() + times.exit_wait;
  while (::kill(*pid, 0) == 0 && uptime() < deadline) std::this_thread::sleep_for(times.exit_poll);

  std::vector<std::string> env = child_environment({std::string(kMarkerVariable) + "=" + marker.string()});
  // envp points into the strings of env, so env must stay unchanged until the spawn.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = (bundle / "Contents/MacOS/korvale").string();
  char* argv[] = {program.data(), nullptr};

  std::error_code ec;
  // A marker left by an earlier update would otherwise count as this version's confirmation.
  fs::remove(marker, ec);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  int rc = posix_spawn(&child, program.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);

  std::string reason;
  // posix_spawn returns the error number itself and does not report through errno.
  if (rc != 0) {
    reason = "the new version could not start: " + std::string(std::strerror(rc)) + " (os error " + std::to_string(rc) + ")";
  } else {
    deadline = uptime() + times.confirm_wait;
    while (true) {
      if (uptime() >= deadline) break;
      if (fs::exists(marker, ec)) {
        fs::remove(marker, ec);
        log(state, "guard: " + version + " started");
        return 0;
      }
      int st = 0;
      // WNOHANG returns 0 while the child runs, so the loop can watch for the marker and for an
      // early end together.
      pid_t w = ::waitpid(child, &st, WNOHANG);
      if (w == child) {
        reason = "the new version stopped at start (" + exit_status_text(st) + ")";
        // The child is already reaped, and its number may be reused, so the kill below must not
        // use it.
        child = 0;
        break;
      }
      std::this_thread::sleep_for(times.confirm_poll);
    }
    if (reason.empty()) {
      reason = "the new version did not answer within 2 minutes";
    }
    // A child that is still running is killed and reaped before its bundle is replaced.
    if (child > 0) {
      ::kill(child, SIGKILL);
      int st = 0;
      ::waitpid(child, &st, 0);
    }
  }
  restore_previous(bundle);
  log(state, "guard: " + version + " did not start (" + reason + "); previous version put back");
  // Recorded before the previous version is opened, so that it finds the failure in the state file
  // when it starts.
  update_saved(state, [&](Saved& s) { s.failed = Failure{version, static_cast<std::int64_t>(util::now_ms()), reason}; });
  try {
    run_tool(kOpenPath, {"-n", bundle.string()});
  } catch (const std::exception&) {
  }
  return 1;
}

}  // namespace kor::update
