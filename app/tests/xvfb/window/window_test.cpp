// One real run of the program on a virtual X display: the window "main"
// opens, its page comes from the embedded files, talks to the native side
// through the bridge (app_info, an event round trip, a refused shell
// command), is not taken to another address, and a picture of the window
// is kept.
#include <gtest/gtest.h>

#include "harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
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

using namespace kor::windowtest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Window, MainOpensAndItsPageReachesTheNativeSide) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps installs it)";
  VirtualDisplay x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  Home h("window/probe.js");
  fs::path dir = h.dir;
  fs::path home = dir / "home";
  // No session bus here: the program runs without single-instance handling.
  pid_t app = spawn({KORVALE_BIN}, h.env(x.display, "disabled:"), (dir / "korvale.log").string());
  bool exited = wait_exit(app, 120s);
  if (!exited) stop(app);

  std::string report = slurp(dir / "report.txt");
  EXPECT_TRUE(exited) << "korvale did not finish; log:\n" << slurp(dir / "korvale.log");
  ASSERT_EQ(report.rfind("probe-done OK ", 0), 0u) << report << "\nlog:\n" << slurp(dir / "korvale.log");
  EXPECT_NE(report.find(R"("href":"korapp://localhost/index.html")"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("version":"0.2.41")"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("event":"prefs-changed")"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("payload_keys":18)"), std::string::npos) << report;
  EXPECT_NE(report.find("not allowed by ACL"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("notified":")"), std::string::npos) << report;
  EXPECT_EQ(report.find("timed out"), std::string::npos) << report;
  // The preferences the page stored are in the configuration folder.
  EXPECT_TRUE(fs::exists(home / ".config/app.korvale.Korvale/prefs.json"));

  std::string png = slurp(dir / "screenshot.png");
  ASSERT_GT(png.size(), 1000u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  fs::path results = fs::path(KOR_BINARY_DIR) / "test-results";
  fs::create_directories(results);
  fs::copy_file(dir / "screenshot.png", results / "korvale-main.png", fs::copy_options::overwrite_existing);
  // The program registered itself as the handler of its links.
  std::string entry = slurp(home / ".local/share/applications/app.korvale.Korvale.desktop");
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/korvale;"), std::string::npos) << entry;
  EXPECT_NE(entry.find(std::string("Exec=\"") + KORVALE_BIN + "\" %u"), std::string::npos) << entry;
  // With the application's icon, installed in the user's icon theme folder.
  EXPECT_NE(entry.find("\nIcon=app.korvale.Korvale\n"), std::string::npos) << entry;
  std::string icon = slurp(home / ".local/share/icons/hicolor/scalable/apps/app.korvale.Korvale.svg");
  EXPECT_EQ(icon.rfind("<svg", 0), 0u) << icon.substr(0, 80);
}

// What a run with a session bus on a virtual display lacks here, or empty.
std::string missing_for_links() {
  if (access("/usr/bin/Xvfb", X_OK) != 0) return "Xvfb is not installed";
  if (access("/usr/bin/dbus-daemon", X_OK) != 0) return "dbus-daemon is not installed";
  return "";
}

// The first program of a deep-link run ("first.log"), once its page listens
// for a link (it stores its preferences then); -1 when it never does.
pid_t start_listening_for_links(const Home& h, const std::vector<std::string>& env) {
  pid_t first = spawn({KORVALE_BIN}, env, (h.dir / "first.log").string());
  auto ready = h.dir / "home/.config/app.korvale.Korvale/prefs.json";
  for (int i = 0; i < 600 && !fs::exists(ready); ++i) std::this_thread::sleep_for(100ms);
  if (fs::exists(ready)) return first;
  stop(first);
  return -1;
}

// A second launch with a link hands the link to the running program, which
// announces it to its page, and then ends by itself.
TEST(Window, ASecondLaunchPassesItsLinkToTheRunningProgram) {
  if (auto missing = missing_for_links(); !missing.empty()) GTEST_SKIP() << missing;
  VirtualDisplay x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  Home h("window/deeplink_probe.js");
  fs::path dir = h.dir;

  // A private session bus for the two launches.
  SessionBus bus;
  ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start";

  auto env = h.env(x.display, bus.address);
  pid_t first = start_listening_for_links(h, env);
  ASSERT_GT(first, 0) << slurp(dir / "first.log");

  const std::string link = "korvale://enroll/kve1.second-launch";
  pid_t second = spawn({KORVALE_BIN, link}, env, (dir / "second.log").string());
  bool second_done = wait_exit(second, 60s);
  if (!second_done) stop(second);
  bool first_done = wait_exit(first, 60s);
  if (!first_done) stop(first);

  EXPECT_TRUE(second_done) << "the second launch kept running: " << slurp(dir / "second.log");
  std::string report = slurp(dir / "report.txt");
  ASSERT_EQ(report.rfind("probe-done OK ", 0), 0u) << report << "\n" << slurp(dir / "first.log");
  EXPECT_NE(report.find(R"("event":")" + link + R"(")"), std::string::npos) << report;
  // The link is handed out exactly once: to the probe, or to the page, which
  // then shows it.
  bool to_probe = report.find(R"("opened":")" + link + R"(")") != std::string::npos;
  bool to_page = report.find(R"("opened":null)") != std::string::npos &&
                 report.find(R"("shown":true)") != std::string::npos;
  EXPECT_TRUE(to_probe || to_page) << report;
  EXPECT_NE(report.find(R"("again":null)"), std::string::npos) << report;
}

// While a program runs on a profile, a second start on that profile that
// cannot reach it over its session bus (none, or a bus of its own) says so
// and ends with code 1, without a window; one on the same bus hands its link
// over. The lock goes with the program.
TEST(Window, ProfileLockKeepsASecondProgramOffTheProfile) {
  if (auto missing = missing_for_links(); !missing.empty()) GTEST_SKIP() << missing;
  VirtualDisplay x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  Home h("window/deeplink_probe.js");
  fs::path dir = h.dir;
  SessionBus bus, other_bus;
  ASSERT_FALSE(bus.address.empty() || other_bus.address.empty()) << "dbus-daemon did not start";

  pid_t first = start_listening_for_links(h, h.env(x.display, bus.address));
  ASSERT_GT(first, 0) << slurp(dir / "first.log");
  const fs::path lock_file = dir / "home/.local/share/app.korvale.Korvale/korvale.lock";
  int probe = open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(probe, 0) << lock_file;
  EXPECT_NE(flock(probe, LOCK_EX | LOCK_NB), 0) << "the running program does not hold the lock";

  struct Case {
    const char* name;
    std::string bus;
  };
  for (const Case& c : {Case{"no-bus", "disabled:"}, Case{"other-bus", other_bus.address}}) {
    SCOPED_TRACE(c.name);
    std::string log = (dir / (std::string(c.name) + ".log")).string();
    pid_t second = spawn({KORVALE_BIN, "korvale://enroll/kve1.refused"}, h.env(x.display, c.bus), log);
    std::optional<int> status = wait_status(second, 60s);
    if (!status) stop(second);
    ASSERT_TRUE(status) << "the second program kept running: " << slurp(log);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status << " " << slurp(log);
    EXPECT_NE(slurp(log).find("Korvale is already running with this profile\n"), std::string::npos) << slurp(log);
  }

  // On the same bus the launch reaches the running program.
  const std::string link = "korvale://enroll/kve1.same-bus";
  pid_t third = spawn({KORVALE_BIN, link}, h.env(x.display, bus.address), (dir / "third.log").string());
  std::optional<int> status = wait_status(third, 60s);
  if (!status) stop(third);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << slurp(dir / "third.log");
  bool first_done = wait_exit(first, 60s);
  if (!first_done) stop(first);
  std::string report = slurp(dir / "report.txt");
  ASSERT_EQ(report.rfind("probe-done OK ", 0), 0u) << report << "\n" << slurp(dir / "first.log");
  EXPECT_NE(report.find(R"("event":")" + link + R"(")"), std::string::npos) << report;
  // The lock ended with its program.
  EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), 0);
  close(probe);
}

}  // namespace
