// Two people on the real local organisation server, each in a real program
// with a profile of its own, on one virtual display: the owner's first setup
// (approved at once), the colleague added and invited on the server's
// terminal, enrolled from the link, approved there with the code read from
// the colleague's window, both chatting; then the server stopped with Ctrl-C
// and started again on its folder: both devices keep their ids and the
// running programs show their conversation again by themselves and chat on.
#include <gtest/gtest.h>

#include <regex>

#include "../../localserver/server_process.hpp"
#include "harness.hpp"

namespace {

using namespace kor::windowtest;
using kor::test::ServerProcess;

std::vector<std::string> server_args(const fs::path& dir) {
  return {KOR_LOCAL_SERVER_BIN, dir.string(), "--subnet", "236", "--setup-port", "18446"};
}

// A run of the program whose probe notes what it reaches.
struct TeamRun {
  Home home{{std::string("harness/probe_lib.js"), "local_server/team_probe.js"}};
  pid_t pid = -1;
  bool exited = false;
  ~TeamRun() {
    if (!exited) stop(pid);
  }
  // The first line of the probe's notes that starts with `prefix`, waited for.
  std::string wait_note(const std::string& prefix, std::chrono::seconds limit) const {
    auto until = std::chrono::steady_clock::now() + limit;
    do {
      std::istringstream notes(slurp(home.dir / "notes.txt"));
      for (std::string line; std::getline(notes, line);)
        if (line.rfind(prefix, 0) == 0) return line;
      if (!report().empty()) return "";  // the probe has ended
      std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < until);
    return "";
  }
  std::string report() const { return slurp(home.dir / "report.txt"); }
  std::string log() const { return slurp(home.dir / "korvale.log"); }
  std::string what() const { return report() + "\nnotes:\n" + slurp(home.dir / "notes.txt") + "\nlog:\n" + log(); }
};

// The devices the server's terminal lists: id, user and status of each.
std::vector<std::string> listed_devices(ServerProcess& server) {
  server.type("devices");
  std::smatch m = server.wait_for(R"(2 devices\n  (\S+  \S+)  .*  (\S+)\n  (\S+  \S+)  .*  (\S+)\n)");
  if (m.empty()) return {};
  return {m[1].str() + " " + m[2].str(), m[3].str() + " " + m[4].str()};
}

}  // namespace

TEST(LocalServerWindow, AColleagueInvitedAndApprovedByCodeChatsAcrossAServerRestart) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "the local server needs root (network namespaces and wireguard-go)";
  TeamRun owner, colleague;
  const fs::path dir = owner.home.dir / "server";
  auto server = std::make_unique<ServerProcess>(server_args(dir), owner.home.dir / "server.log");
  std::smatch setup = server->wait_for(R"(address +(\S+)\n +code +(\S+))", 120s);
  ASSERT_FALSE(setup.empty()) << server->output();
  owner.home.fill("__ROLE__", "owner");
  owner.home.fill("__ADDRESS__", setup[1].str());
  owner.home.fill("__CODE__", setup[2].str());

  VirtualDisplay x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  owner.pid = spawn({KORVALE_BIN}, owner.home.env(x.display, "disabled:"), (owner.home.dir / "korvale.log").string());
  ASSERT_FALSE(server->wait_for("approved at once", 240s).empty()) << server->output() << owner.what();

  // The administrator adds the colleague and prints an enrollment link.
  server->type("adduser bob");
  std::smatch added = server->wait_for(R"(initial password [^:]*: (\S+))");
  ASSERT_FALSE(added.empty()) << server->output();
  const std::string password = added[1].str();
  server->type("link bob");
  std::smatch link = server->wait_for(R"((korvale://enroll/\S+))");
  ASSERT_FALSE(link.empty()) << server->output();
  colleague.home.fill("__ROLE__", "colleague");
  colleague.home.fill("__LINK__", link[1].str());
  colleague.home.fill("__PASSWORD__", password);
  colleague.pid =
      spawn({KORVALE_BIN}, colleague.home.env(x.display, "disabled:"), (colleague.home.dir / "korvale.log").string());

  // The code the colleague's window shows is the one the server waits for.
  std::string code = colleague.wait_note("code ", 240s);
  ASSERT_TRUE(std::regex_match(code, std::regex("code [0-9]{6}"))) << colleague.what();
  code = code.substr(5);
  ASSERT_FALSE(server->wait_for("of bob enrolled; it waits for: approve " + code, 60s).empty()) << server->output();
  server->type("approve " + code);
  ASSERT_FALSE(server->wait_for("  approved\n").empty()) << server->output();

  for (const TeamRun* run : {&owner, &colleague})
    ASSERT_FALSE(run->wait_note("chatted", 420s).empty()) << run->what() << "\nserver:\n" << server->output();
  const std::vector<std::string> devices = listed_devices(*server);
  ASSERT_EQ(devices.size(), 2u) << server->output();

  // Ctrl-C, then the server again on the same folder once both windows
  // have seen it gone.
  ASSERT_TRUE(server->stop()) << server->output();
  for (const TeamRun* run : {&owner, &colleague}) ASSERT_FALSE(run->wait_note("offline", 240s).empty()) << run->what();
  server = std::make_unique<ServerProcess>(server_args(dir), owner.home.dir / "again.log");
  ASSERT_FALSE(server->wait_for("Ctrl-C stops", 120s).empty()) << server->output();
  EXPECT_EQ(listed_devices(*server), devices) << server->output();

  owner.exited = wait_exit(owner.pid, 420s);
  colleague.exited = wait_exit(colleague.pid, 120s);
  const std::string talk =
      R"("messages":["Hello Ada, bob here: can you read me?","Loud and clear, welcome aboard.",)"
      R"("The server restarted, still there?","Still here, nothing lost."])";
  for (const TeamRun* run : {&owner, &colleague}) {
    std::string report = run->report();
    ASSERT_EQ(report.rfind("probe-done OK ", 0), 0u) << run->what() << "\nserver:\n" << server->output();
    EXPECT_NE(report.find(talk), std::string::npos) << report;
    EXPECT_NE(report.find(R"("status":"active","signed_in":true)"), std::string::npos) << report;
  }
  EXPECT_NE(owner.report().find(R"("title":"bob")"), std::string::npos) << owner.report();
  EXPECT_NE(colleague.report().find(R"("title":"Ada Owner")"), std::string::npos) << colleague.report();
  // The colleague had to choose a new password after the first sign-in.
  EXPECT_NE(colleague.report().find(R"("forced":true)"), std::string::npos) << colleague.report();
  EXPECT_TRUE(owner.exited && colleague.exited);
  EXPECT_TRUE(server->stop()) << server->output();
  fs::path results = fs::path(KOR_BINARY_DIR) / "test-results";
  fs::create_directories(results);
  std::error_code ec;
  fs::copy_file(colleague.home.dir / "screenshot.png", results / "korvale-team-colleague.png",
                fs::copy_options::overwrite_existing, ec);
}
