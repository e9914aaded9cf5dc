// The self-update in the real program on a virtual display: the program runs
// from a bundle installed in the test's own applications folder, the local
// organisation server offers the next version (the build's bundle with its
// version raised), the user installs it from the settings, the program ends,
// the update guard starts the new version, which reports that version in
// About, with the platform, and finds no update left to offer.
#include <dirent.h>

#include <gtest/gtest.h>

#include <regex>

#include "../../localserver/server_process.hpp"
#include "harness.hpp"
#include "update_offer.hpp"

namespace {

using namespace kor::windowtest;
using kor::test::ServerProcess;

// The programs running from `bundle` (the version the guard started).
std::vector<pid_t> programs_in(const fs::path& bundle) {
  std::vector<pid_t> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  const std::string inside = bundle.string() + "/";
  while (dirent* e = readdir(proc)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::error_code ec;
    fs::path exe = fs::read_symlink(fs::path("/proc") / e->d_name / "exe", ec);
    if (!ec && exe.string().rfind(inside, 0) == 0) out.push_back(pid);
  }
  closedir(proc);
  return out;
}

}  // namespace

TEST(UpdateWindow, TheOfferedVersionInstallsRelaunchesAndIsNotOfferedAgain) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "the local server needs root (network namespaces and wireguard-go)";
  const fs::path built = fs::path(KOR_BINARY_DIR) / "Korvale.app";
  ASSERT_TRUE(fs::exists(built / "Contents/Info.plist")) << "the bundle target makes " << built;
  const std::string old_version = kor::localserver::bundle_version(built);
  const std::string new_version = kor::localserver::next_patch_version(old_version);

  Home h({"harness/probe_lib.js", "local_server/update_probe.js"});
  const fs::path bundle = h.dir / "Applications/Korvale.app";
  fs::create_directories(bundle.parent_path());
  fs::copy(built, bundle, fs::copy_options::recursive);
  h.fill("__OLD__", old_version);
  h.fill("__NEW__", new_version);

  ServerProcess server({KOR_LOCAL_SERVER_BIN, (h.dir / "server").string(), "--offer-update", "--subnet", "235",
                        "--setup-port", "18447"},
                       h.dir / "server.log");
  std::smatch setup = server.wait_for(R"(address +(\S+)\n +code +(\S+))", 180s);
  ASSERT_FALSE(setup.empty()) << server.output();
  EXPECT_NE(server.output().find("Offering the update " + new_version), std::string::npos) << server.output();
  h.fill("__ADDRESS__", setup[1].str());
  h.fill("__CODE__", setup[2].str());

  VirtualDisplay x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  const fs::path program = bundle / "Contents/MacOS/korvale";
  pid_t app = spawn({program.string()}, h.env(x.display, "disabled:"), (h.dir / "korvale.log").string());
  // The old version ends by itself once the install has begun.
  bool ended = wait_exit(app, 420s);
  if (!ended) stop(app);
  const std::string notes = slurp(h.dir / "notes.txt");
  ASSERT_TRUE(ended) << "the old version did not end; notes:\n"
                     << notes << "\nreport: " << slurp(h.dir / "report.txt") << "\nlog:\n"
                     << slurp(h.dir / "korvale.log");
  EXPECT_EQ(notes, "offered " + new_version + "\n");
  // The new version, started by the guard, reports and ends.
  for (int i = 0; i < 3000 && slurp(h.dir / "report.txt").empty(); ++i) std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 300 && !programs_in(bundle).empty(); ++i) std::this_thread::sleep_for(100ms);
  for (pid_t left : programs_in(bundle)) kill(left, SIGKILL);
  const std::string report = slurp(h.dir / "report.txt");
  ASSERT_EQ(report.rfind("probe-done OK ", 0), 0u) << report << "\nold version's log:\n" << slurp(h.dir / "korvale.log");
  EXPECT_NE(report.find(R"("about":"Version )" + new_version + R"( · linux")"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("check":"Korvale is up to date.)"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("offered_again":false,"installed":")" + new_version + R"(","available":null)"),
            std::string::npos)
      << report;
  EXPECT_EQ(kor::localserver::bundle_version(bundle), new_version);
  EXPECT_TRUE(server.stop()) << server.output();
  fs::path results = fs::path(KOR_BINARY_DIR) / "test-results";
  fs::create_directories(results);
  std::error_code ec;
  fs::copy_file(h.dir / "screenshot.png", results / "korvale-updated.png", fs::copy_options::overwrite_existing, ec);
}
