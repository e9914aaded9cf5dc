// What the window tests share: child processes in their own process group,
// a virtual X display, and a private home for one run of the program with
// the test hook's folder.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kor::windowtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts argv[0] in a process group of its own, with `env` ("NAME=value")
// over this process's environment, output to `log`. The child gets only
// ready-made arrays: a test may run server threads, and after a fork only
// plain system calls are sound.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log) {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& o : env) replaced = replaced || o.rfind(name, 0) == 0;
    if (!replaced) entries.push_back(std::move(entry));
  }
  entries.insert(entries.end(), env.begin(), env.end());
  std::vector<char*> envp, args;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  setpgid(0, 0);
  if (!log.empty()) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
  }
  execve(args[0], args.data(), envp.data());
  _exit(127);
}

inline void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(100ms);
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts a helper (Xvfb, dbus-daemon) in a process group of its own; it
// announces itself with one line written to the descriptor whose number
// `argv_for` puts into its arguments. Returns that line, empty when none
// came within 20 s.
inline std::string start_announcing(pid_t& pid, const std::function<std::vector<std::string>(int fd)>& argv_for) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return "";
  std::vector<std::string> argv = argv_for(pipefd[1]);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    close(pipefd[0]);
    execv(args[0], args.data());
    _exit(127);
  }
  close(pipefd[1]);
  std::string line;
  char c;
  auto until = std::chrono::steady_clock::now() + 20s;
  fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
  while (std::chrono::steady_clock::now() < until) {
    ssize_t n = read(pipefd[0], &c, 1);
    if (n == 1) {
      if (c == '\n') break;
      line.push_back(c);
    } else if (n == 0) {
      break;
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  close(pipefd[0]);
  return line;
}

// A virtual display on a free number, stopped when the test ends.
struct VirtualDisplay {
  pid_t pid = -1;
  std::string display = start_announcing(pid, [](int fd) {
    return std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", std::to_string(fd), "-screen", "0",
                                    "1280x900x24",   "-nolisten",  "tcp"};
  });
  ~VirtualDisplay() { stop(pid); }
};

// A private session bus, stopped when the test ends; `address` is empty
// when it did not start.
struct SessionBus {
  pid_t pid = -1;
  std::string address = start_announcing(pid, [](int fd) {
    return std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                    "--print-address=" + std::to_string(fd)};
  });
  ~SessionBus() { stop(pid); }
};

// A private home for one run of the program, with the test hook's folder.
struct Home {
  fs::path dir;
  // The probe script is made of `probes` (files of this folder), in order.
  explicit Home(std::initializer_list<std::string> probes) {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("kor-window-" + std::to_string(rd()));
    fs::create_directories(dir / "home" / "run");
    fs::permissions(dir / "home" / "run", fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream script(dir / "probe.js");
    for (const auto& p : probes) script << slurp(fs::path(KOR_SOURCE_DIR) / "app/tests/xvfb" / p) << "\n";
    // The web engine's JavaScriptCore releases its objects through the
    // executable's sanitized copy of the standard library's shared_ptr code,
    // whose type check cannot know the engine's types: not a fault of ours.
    std::ofstream(dir / "ubsan.supp") << "vptr:shared_ptr_base.h\n";
  }
  explicit Home(const std::string& probe) : Home({probe}) {}
  // Adds the probe script of another window (label "call", "incoming", ...).
  void window_probe(const std::string& label, const std::string& probe) const {
    std::ofstream(dir / ("probe-" + label + ".js")) << slurp(fs::path(KOR_SOURCE_DIR) / "app/tests/xvfb" / probe) << "\n";
  }
  // Fills a placeholder of the probe script with `value` (JSON-safe text).
  void fill(const std::string& placeholder, const std::string& value) const {
    std::string script = slurp(dir / "probe.js");
    for (auto at = script.find(placeholder); at != std::string::npos; at = script.find(placeholder, at + value.size()))
      script.replace(at, placeholder.size(), value);
    std::ofstream(dir / "probe.js") << script;
  }
  ~Home() {
    std::error_code ec;
    if (!std::getenv("KOR_KEEP_WINDOW_DIR")) fs::remove_all(dir, ec);
  }
  std::vector<std::string> env(const std::string& display, const std::string& bus) const {
    fs::path home = dir / "home";
    return {
        "DISPLAY=:" + display,
        "HOME=" + home.string(),
        "XDG_CONFIG_HOME=" + (home / ".config").string(),
        "XDG_DATA_HOME=" + (home / ".local/share").string(),
        "XDG_CACHE_HOME=" + (home / ".cache").string(),
        "XDG_RUNTIME_DIR=" + (home / "run").string(),
        "KORVALE_TEST_PROBE=" + dir.string(),
        "DBUS_SESSION_BUS_ADDRESS=" + bus,
        "NO_AT_BRIDGE=1",
        // The sanitizers' leak check does not apply to the toolkit's own allocations.
        "ASAN_OPTIONS=detect_leaks=0",
        "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=" + (dir / "ubsan.supp").string(),
    };
  }
};

// Waits for the process to end: its wait status, or nullopt when it is still
// running at the limit. Helpers it started in its process group (web
// processes) are ended too.
inline std::optional<int> wait_status(pid_t pid, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      kill(-pid, SIGKILL);
      return status;
    }
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

// Waits for the process to end; false when it is still running at the limit.
inline bool wait_exit(pid_t pid, std::chrono::seconds limit) { return wait_status(pid, limit).has_value(); }

}  // namespace kor::windowtest
