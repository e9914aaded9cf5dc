// The whole road in the real program on a virtual X display, against the
// local organisation server: first setup at the "password_totp" level,
// enrollment and approval, sign-in with the password and a first
// authenticator-app code, the chat screen after a reload of the page, and
// the administration console opened by the owner's step-up, its pages in the
// application's theme and language.
#include <gtest/gtest.h>

#include <regex>

#include "harness.hpp"

namespace {

using namespace kor::windowtest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The mean of the red, green and blue of the colour `name` in a probe's
// JSON note ("rgb(r, g, b)"), or -1.
int brightness(const std::string& note, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(note, m, std::regex("\"" + name + R"re(":"rgba?\((\d+), (\d+), (\d+))re")))
    return -1;
  return (std::stoi(m[1].str()) + std::stoi(m[2].str()) + std::stoi(m[3].str())) / 3;
}

TEST(Window, FirstSetupEnrollAndSignInWithTotpReachTheChatScreen) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "the local server needs root (network namespaces and wireguard-go)";
  Home h({"harness/probe_lib.js", "signin/signin_probe.js"});
  h.window_probe("admin", "signin/admin_look_probe.js");
  fs::path dir = h.dir;

  // The server, with a subnet of its own and new devices approved at once.
  pid_t server = spawn({KOR_LOCAL_SERVER_BIN, (dir / "server").string(), "--auto-approve", "--subnet", "239",
                        "--setup-port", "18445"}, {},
                       (dir / "server.log").string());
  std::smatch m;
  std::string log;
  static const std::regex kSetup(R"(address +(\S+)\n +code +(\S+))");
  for (int i = 0; i < 300 && !std::regex_search(log, m, kSetup); ++i) {
    std::this_thread::sleep_for(100ms);
    log = slurp(dir / "server.log");
  }
  ASSERT_TRUE(std::regex_search(log, m, kSetup)) << log;
  h.fill("__ADDRESS__", m[1].str());
  h.fill("__CODE__", m[2].str());

  VirtualDisplay x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  pid_t app = spawn({KORVALE_BIN}, h.env(x.display, "disabled:"), (dir / "korvale.log").string());
  bool exited = wait_exit(app, 180s);
  if (!exited) stop(app);
  // SIGINT as Ctrl-C would: the server cleans up its namespace.
  kill(server, SIGINT);
  bool server_done = wait_exit(server, 30s);
  if (!server_done) stop(server);

  std::string report = slurp(dir / "report.txt");
  EXPECT_TRUE(exited) << "korvale did not finish; log:\n" << slurp(dir / "korvale.log");
  EXPECT_TRUE(server_done) << slurp(dir / "server.log");
  ASSERT_EQ(report.rfind("probe-done OK ", 0), 0u) << report << "\nlog:\n"
                                                    << slurp(dir / "korvale.log") << "\nserver:\n"
                                                    << slurp(dir / "server.log");
  EXPECT_NE(report.find(R"("step":{"step":"setup","needs_password":false,"can_add_key":false,"method":"totp"})"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find(R"("account":"ada")"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("chat":true,"signed_in":true)"), std::string::npos) << report;
  // The administration console opened after the step-up, its page ran
  // through the proxy, and signing out closed it.
  EXPECT_NE(report.find(R"("admin":{"opened":null,"activity":true,"after_sign_out":"refused"})"), std::string::npos)
      << report;
  // The console's pages took the application's dark theme and French.
  std::smatch look;
  const std::string notes = slurp(dir / "notes.txt");
  ASSERT_TRUE(std::regex_search(notes, look, std::regex(R"re(admin-look (\{.*\}))re"))) << notes;
  const std::string seen = look[1].str();
  EXPECT_NE(seen.find(R"("theme":"blackdark","lang":"fr","users":"Utilisateurs")"), std::string::npos) << seen;
  EXPECT_LT(brightness(seen, "background"), 60) << seen;
  EXPECT_GT(brightness(seen, "text"), 180) << seen;
  // The server kept its accounts in its folder, and a restart finds them.
  EXPECT_NE(slurp(dir / "server/state.json").find(R"("username": "ada")"), std::string::npos);
  pid_t again = spawn({KOR_LOCAL_SERVER_BIN, (dir / "server").string()}, {}, (dir / "again.log").string());
  for (int i = 0; i < 300 && slurp(dir / "again.log").find("Ctrl-C") == std::string::npos; ++i)
    std::this_thread::sleep_for(100ms);
  kill(again, SIGINT);
  if (!wait_exit(again, 30s)) stop(again);
  std::string restarted = slurp(dir / "again.log");
  EXPECT_NE(restarted.find("Already set up"), std::string::npos) << restarted;
  EXPECT_NE(restarted.find("198.18.239.2:51820"), std::string::npos) << restarted;

  std::string png = slurp(dir / "screenshot.png");
  ASSERT_GT(png.size(), 1000u);
  fs::path results = fs::path(KOR_BINARY_DIR) / "test-results";
  fs::create_directories(results);
  fs::copy_file(dir / "screenshot.png", results / "korvale-signed-in.png", fs::copy_options::overwrite_existing);
}

}  // namespace
