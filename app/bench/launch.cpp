// One measured run of a program (see launch.hpp).
#include "launch.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

namespace kor::bench {

namespace fs = std::filesystem;

// The constructor prepares every string and pointer array before the fork, so the child has only
// to set its group, redirect its output and exec. The pointers in envp and args borrow from env
// and argv.
Launch::Launch(const std::vector<std::string>& argv, const std::string& display,
               const std::vector<std::string>& extra) {
  std::random_device rd;
  home = fs::temp_directory_path() / ("kor-bench-" + std::to_string(rd()));
  fs::create_directories(home / "run");
  // The XDG base directory rules want the runtime directory open to its owner alone.
  fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
  std::vector<std::string> env = {
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "DISPLAY=" + display,
      "HOME=" + home.string(),
      "XDG_CONFIG_HOME=" + (home / ".config").string(),
      "XDG_DATA_HOME=" + (home / ".local/share").string(),
      "XDG_CACHE_HOME=" + (home / ".cache").string(),
      "XDG_RUNTIME_DIR=" + (home / "run").string(),
  };
  // The extra entries go in before the pointers are taken: growing env later could move its
  // strings and leave envp dangling.
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::string log = (home / "output.log").string();
  pid = fork();
  if (pid == 0) {
    // The group's id becomes the child's pid, which is what lets the destructor signal the whole
    // group with -pid.
    setpgid(0, 0);
    FILE* out = std::fopen(log.c_str(), "w");
    if (out) {
      dup2(fileno(out), 1);
      dup2(fileno(out), 2);
    }
    execve(args[0], args.data(), envp.data());
    // Reached only when execve fails; _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
}

Launch::~Launch() {
  if (pid > 0) {
    kill(-pid, SIGTERM);
    bool ended = false;
    // Up to 50 polls, 100 ms apart, give the program about five seconds to end by itself.
    for (int i = 0; i < 50 && !ended; ++i) {
      ended = waitpid(pid, nullptr, WNOHANG) == pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The group is killed even when its leader has ended, since its helpers may outlast it.
    kill(-pid, SIGKILL);
    if (!ended) waitpid(pid, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace kor::bench
