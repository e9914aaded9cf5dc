// One real run of the program on a virtual X display: the window "main"
// opens, its page comes from the embedded files, talks to the native side
// through the bridge (app_info, an event round trip, a refused shell
// command), and a picture of the window is kept.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Forks and runs argv[0] in the child, giving the parent the child's pid, or -1 when fork fails.
// execv does not search PATH, so argv[0] must be a path to the program.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int keep_fd = -1,
            const std::string& log = "") {
  pid_t pid = fork();
  if (pid != 0) return pid;
  // A process group of its own, led by the child, lets stop() signal the program together with the
  // helpers it starts, and not the test itself.
  setpgid(0, 0);
  if (!log.empty()) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
  }
  // putenv keeps the pointer instead of copying, so the strings in env must outlive the loop; they
  // do, up to execv. Each entry replaces an inherited variable of the same name, and the rest of
  // the test's environment stays.
  for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  (void)keep_fd;
  execv(args[0], args.data());
  // Reached only when execv fails. _exit skips the exit handlers and buffered output that the
  // child copied from the test.
  _exit(127);
}

// Ends the group that pid leads and reaps pid: SIGTERM, up to 50 waits of 100 ms (about 5 s), then
// SIGKILL and a blocking wait. The guard matters because a pid of 0 would signal the test's own
// group. Call it only for a child not yet reaped.
void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(100ms);
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// A file that is missing or cannot be opened reads as an empty string, so the checks on its
// content fail rather than throw.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Window, MainOpensAndItsPageReachesTheNativeSide) {
  const char* xvfb = "/usr/bin/Xvfb";
  if (access(xvfb, X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps installs it)";

  std::random_device rd;
  fs::path dir = fs::temp_directory_path() / ("kor-window-" + std::to_string(rd()));
  fs::create_directories(dir / "home" / "run");
  fs::permissions(dir / "home" / "run", fs::perms::owner_all, fs::perm_options::replace);
  fs::copy_file(fs::path(KOR_SOURCE_DIR) / "app/tests/xvfb/probe.js", dir / "probe.js");

  // Xvfb picks a free display and writes its number to the pipe.
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t x = fork();
  if (x == 0) {
    setpgid(0, 0);
    close(pipefd[0]);
    std::string fd = std::to_string(pipefd[1]);
    execl(xvfb, xvfb, "-displayfd", fd.c_str(), "-screen", "0", "1280x900x24", "-nolisten", "tcp", nullptr);
    _exit(127);
  }
  // With the parent's copy of the write end closed, read returns 0 once Xvfb has gone, and the
  // loop below ends early.
  close(pipefd[1]);
  std::string display;
  char c;
  auto until = std::chrono::steady_clock::now() + 20s;
  // A blocking read could outlast the 20 s limit; now an empty pipe gives -1 and the loop sleeps
  // and retries.
  fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
  while (std::chrono::steady_clock::now() < until) {
    ssize_t n = read(pipefd[0], &c, 1);
    if (n == 1) {
      // The newline ends the number: "99\n" leaves "99", and DISPLAY becomes ":99".
      if (c == '\n') break;
      display.push_back(c);
    } else if (n == 0) {
      break;
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  close(pipefd[0]);
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";

  fs::path home = dir / "home";
  std::vector<std::string> env = {
      "DISPLAY=:" + display,
      "HOME=" + home.string(),
      "XDG_CONFIG_HOME=" + (home / ".config").string(),
      "XDG_DATA_HOME=" + (home / ".local/share").string(),
      "XDG_CACHE_HOME=" + (home / ".cache").string(),
      "XDG_RUNTIME_DIR=" + (home / "run").string(),
      "KORVALE_TEST_PROBE=" + dir.string(),
      // No session bus in the test: the program runs without single-instance handling.
      "DBUS_SESSION_BUS_ADDRESS=disabled:",
      "NO_AT_BRIDGE=1",
      // The sanitizers' leak check does not apply to the toolkit's own allocations.
      "ASAN_OPTIONS=detect_leaks=0",
  };
  pid_t app = spawn({KORVALE_BIN}, env, -1, (dir / "korvale.log").string());
  bool exited = false;
  int status = 0;
  auto limit = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < limit) {
    if (waitpid(app, &status, WNOHANG) == app) {
      exited = true;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  // A program that ended was already reaped by waitpid above, so stop() is only for one past the
  // 120 s limit. The display goes last, since the program draws on it.
  if (!exited) stop(app);
  stop(x);

  std::string report = slurp(dir / "report.txt");
  EXPECT_TRUE(exited) << "korvale did not finish; log:\n" << slurp(dir / "korvale.log");
  // rfind from position 0 matches only at the start, so this is a prefix test.
  ASSERT_EQ(report.rfind("probe-done OK ", 0), 0u) << report << "\nlog:\n" << slurp(dir / "korvale.log");
  EXPECT_NE(report.find(R"("href":"korapp://localhost/index.html")"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("version":"0.2.41")"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("event":"prefs-changed")"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("payload_keys":18)"), std::string::npos) << report;
  EXPECT_NE(report.find("not allowed by ACL"), std::string::npos) << report;
  // The preferences the page stored are in the configuration folder.
  EXPECT_TRUE(fs::exists(home / ".config/app.korvale.Korvale/prefs.json"));

  std::string png = slurp(dir / "screenshot.png");
  ASSERT_GT(png.size(), 1000u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  fs::path results = fs::path(KOR_BINARY_DIR) / "test-results";
  fs::create_directories(results);
  fs::copy_file(dir / "screenshot.png", results / "korvale-main.png", fs::copy_options::overwrite_existing);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
