// The local organisation server as a person uses it: first setup with the
// owner's device approved at once, a colleague added and invited from the
// server's terminal, the colleague's device waiting with the 6-digit code its
// app shows until the administrator approves that code, and a restart that
// keeps every device, its id and the owner's connection.
#include <gtest/gtest.h>

#include <random>

#include "../device/org.hpp"
#include "enroll/devicestate.hpp"
#include "server_process.hpp"
#include "session/connection.hpp"

using namespace kor;
using namespace kor::test;

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

struct TempRoot {
  fs::path path;
  TempRoot() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("kor-local-server-" + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Each test's server has a subnet and a setup port of its own.
std::vector<std::string> server_args(const fs::path& dir, const char* subnet = "237", const char* setup_port = "18444") {
  return {KOR_LOCAL_SERVER_BIN, dir.string(), "--subnet", subnet, "--setup-port", setup_port};
}

// The first start of a server in `dir`, with its first-setup address and code.
struct FirstStart {
  std::unique_ptr<ServerProcess> server;
  std::string address, code;
};
FirstStart first_start(const std::vector<std::string>& args, const fs::path& log) {
  FirstStart s{std::make_unique<ServerProcess>(args, log), "", ""};
  std::smatch setup = s.server->wait_for(R"(address +(\S+)\n +code +(\S+))", seconds(120));
  if (!setup.empty()) {
    s.address = setup[1];
    s.code = setup[2];
  }
  return s;
}

// The owner's device after the first setup: Ada's, active at once.
lib::Json set_up_owner(Client& owner, const FirstStart& s) {
  owner.ok("setup_check", {{"address", s.address}, {"code", s.code}});
  lib::Json link = owner.ok("setup_owner", {{"owner",
                                             {{"display_name", "Ada"},
                                              {"username", "ada"},
                                              {"email", "ada@example.org"},
                                              {"password", "a long enough password"},
                                              {"language", "en"}}}});
  EXPECT_TRUE(link.is_string());
  return owner.ok("enroll", {{"link", link}, {"deviceName", "Ada's PC"}});
}

// The link the server's terminal prints for `user`.
std::string typed_link(ServerProcess& server, const std::string& user) {
  server.type("link " + user);
  std::smatch m = server.wait_for(R"((korvale://enroll/\S+))");
  return m.empty() ? "" : m[1].str();
}

std::string device_id_of(Client& c) {
  auto record = enroll::DeviceState::load(c.profile());
  return record ? record->device_id : "";
}

}  // namespace

TEST(LocalServer, TheAdministratorInvitesApprovesByCodeAndARestartKeepsEveryDevice) {
  if (!testnet::have_root()) GTEST_SKIP() << testnet::kNeedRoot;
  TempRoot root;
  const fs::path dir = root.path / "server";
  FirstStart first = first_start(server_args(dir), root.path / "first.log");
  auto& server = first.server;
  ASSERT_FALSE(first.code.empty()) << server->output();

  // The owner: first setup; the device is active at once and connects.
  Client owner(root.path / "owner");
  lib::Json status = set_up_owner(owner, first);
  EXPECT_EQ(status["status"], "active");
  EXPECT_EQ(status["verification_code"], nullptr);
  EXPECT_EQ(owner.ok("connect")["connected"], true);
  const std::string owner_id = device_id_of(owner);

  // A colleague, from the terminal; unknown input has an answer too.
  server->type("frobnicate");
  EXPECT_FALSE(server->wait_for("unknown command.*help").empty()) << server->output();
  server->type("adduser bob");
  std::smatch added = server->wait_for(R"(initial password [^:]*: (\S+))");
  ASSERT_FALSE(added.empty()) << server->output();
  EXPECT_GE(added[1].str().size(), 12u);
  server->type("users");
  EXPECT_FALSE(server->wait_for(R"(2 users\n  \S+.*\n  \S+)").empty()) << server->output();

  // Bob's device waits, showing a 6-digit code, and the server does not
  // answer it until that code is approved.
  Client bob(root.path / "bob");
  status = bob.ok("enroll", {{"link", typed_link(*server, "bob")}, {"deviceName", "Bob's PC"}});
  ASSERT_EQ(status["status"], "pending");
  const std::string bob_code = status["verification_code"].get<std::string>();
  EXPECT_TRUE(std::regex_match(bob_code, std::regex("[0-9]{6}"))) << bob_code;
  EXPECT_EQ(bob.err("connect").rfind("the server does not answer on", 0), 0u);
  const std::string bob_id = device_id_of(bob);
  EXPECT_NE(bob_id, owner_id);
  server->type("devices");
  EXPECT_FALSE(server->wait_for(bob_id + ".*pending  code " + bob_code).empty()) << server->output();
  server->type("approve 000000x");
  EXPECT_FALSE(server->wait_for("no pending device has that code").empty());
  server->type("approve " + bob_code);
  EXPECT_FALSE(server->wait_for("  approved\n").empty()) << server->output();
  status = bob.ok("connect");
  EXPECT_EQ(status["status"], "active");
  EXPECT_EQ(status["verification_code"], nullptr);

  // A restart keeps both devices and their ids; the owner's running
  // connection reaches the server again as the same device. The sign-in
  // level stays the one of the first setup, and the server says so.
  ASSERT_TRUE(server->stop()) << server->output();
  std::vector<std::string> again = server_args(dir);
  again.insert(again.end(), {"--level", "fido2_any"});
  server = std::make_unique<ServerProcess>(again, root.path / "second.log");
  ASSERT_FALSE(server->wait_for("Ctrl-C stops", seconds(120)).empty()) << server->output();
  EXPECT_NE(server->output().find("Sign-in level: password_totp (chosen at the first setup)"), std::string::npos)
      << server->output();
  EXPECT_NE(server->output().find("--level fido2_any is not taken"), std::string::npos) << server->output();
  server->type("devices");
  std::smatch listed = server->wait_for(R"(2 devices\n(.*\n.*\n))");
  ASSERT_FALSE(listed.empty()) << server->output();
  for (const auto& id : {owner_id, bob_id})
    EXPECT_TRUE(std::regex_search(listed[1].str(), std::regex(id + "  \\S+  .*  active"))) << listed[1];
  auto conn = owner.core.connection.get();
  ASSERT_TRUE(conn);
  lib::Json session;
  for (int i = 0; i < 60 && session.is_null(); ++i) {
    try {
      session = session::read_answer<json::Json>(conn->client().send(conn->request("GET", "/session")));
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::seconds(1));  // the tunnel shakes hands with the new server
    }
  }
  EXPECT_EQ(session["device"]["id"], owner_id) << session.dump();

  // A device enrolled after the restart gets an id never handed out before.
  server->type("adduser carol");
  ASSERT_FALSE(server->wait_for("added carol").empty()) << server->output();
  Client carol(root.path / "carol");
  status = carol.ok("enroll", {{"link", typed_link(*server, "carol")}, {"deviceName", "Carol's PC"}});
  EXPECT_EQ(status["status"], "pending");
  const std::string carol_id = device_id_of(carol);
  EXPECT_FALSE(carol_id.empty());
  EXPECT_NE(carol_id, owner_id);
  EXPECT_NE(carol_id, bob_id);
  EXPECT_TRUE(server->stop()) << server->output();
}

// Codes typed for a pending device: after five wrong ones meant for it no
// code approves it, its own neither, and the terminal says so; the device
// is told it is refused; a restart keeps it so.
TEST(LocalServer, ApproveAttemptsEndAfterFiveWrongCodes) {
  if (!testnet::have_root()) GTEST_SKIP() << testnet::kNeedRoot;
  TempRoot root;
  const fs::path dir = root.path / "server";
  const auto args = server_args(dir, "234", "18449");
  FirstStart first = first_start(args, root.path / "first.log");
  auto& server = first.server;
  ASSERT_FALSE(first.code.empty()) << server->output();
  Client owner(root.path / "owner");
  ASSERT_EQ(set_up_owner(owner, first)["status"], "active");
  server->type("adduser bob");
  ASSERT_FALSE(server->wait_for("added bob").empty()) << server->output();
  Client bob(root.path / "bob");
  lib::Json status = bob.ok("enroll", {{"link", typed_link(*server, "bob")}, {"deviceName", "Bob's PC"}});
  ASSERT_EQ(status["status"], "pending");
  const std::string code = status["verification_code"].get<std::string>();
  // A slip of its code, as the administrator could make it: one digit wrong.
  const std::string wrong = code.substr(0, 5) + (code[5] == '1' ? "2" : "1");

  for (int i = 1; i < 5; ++i) {
    server->type("approve " + wrong);
    EXPECT_FALSE(server->wait_for("no pending device has that code").empty()) << i;
  }
  server->type("approve " + wrong);
  EXPECT_FALSE(server->wait_for("too many wrong codes were tried for this device").empty()) << server->output();
  server->type("approve " + code);
  EXPECT_FALSE(server->wait_for("too many wrong codes were tried for this device").empty()) << server->output();
  // The device hears that it is refused, instead of no answer at all.
  EXPECT_EQ(bob.ok("connect")["status"], "active");
  EXPECT_EQ(bob.err("auth_state"), "device_not_active");

  ASSERT_TRUE(server->stop()) << server->output();
  server = std::make_unique<ServerProcess>(args, root.path / "second.log");
  ASSERT_FALSE(server->wait_for("Ctrl-C stops", seconds(120)).empty()) << server->output();
  server->type("approve " + code);
  EXPECT_FALSE(server->wait_for("too many wrong codes were tried for this device").empty()) << server->output();
  std::string refused;
  for (int i = 0; i < 60 && refused != "device_not_active"; ++i) {
    refused = bob.err("auth_state");
    if (refused != "device_not_active") std::this_thread::sleep_for(std::chrono::seconds(1));  // the tunnel shakes hands with the new server
  }
  EXPECT_EQ(refused, "device_not_active");
  EXPECT_TRUE(server->stop()) << server->output();
}

// Ctrl-C while the administrator keeps typing: the lines that arrive during
// the shutdown never reach a server that is going away. The server ends by
// itself with code 0 every time, and every user it said it added is there at
// the next start.
TEST(LocalServer, ServerStopsCleanlyWithConsoleLinesFedDuringShutdown) {
  if (!testnet::have_root()) GTEST_SKIP() << testnet::kNeedRoot;
  // A write to the terminal of a server that has just ended must not end the test.
  struct sigaction ignore {}, before{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &before);
  TempRoot root;
  const fs::path dir = root.path / "server";
  const std::vector<std::string> args = {KOR_LOCAL_SERVER_BIN, dir.string(), "--subnet", "233", "--setup-port", "18448"};
  std::mt19937 pace(std::random_device{}());
  std::vector<std::string> added;
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ServerProcess server(args, root.path / ("round" + std::to_string(round) + ".log"));
    ASSERT_FALSE(server.wait_for("Ctrl-C stops", seconds(120)).empty()) << server.output();
    server.type("users");
    ASSERT_FALSE(server.wait_for(std::to_string(added.size()) + " users?\n").empty()) << server.output();
    const std::string name = "user" + std::to_string(round);
    server.type("adduser " + name);
    ASSERT_FALSE(server.wait_for("added " + name).empty()) << server.output();
    std::string listed = server.output();
    for (const auto& user : added) EXPECT_NE(listed.find("  " + user + ", 0 devices"), std::string::npos) << user;

    server.signal(SIGINT);
    std::optional<int> status;
    auto until = std::chrono::steady_clock::now() + seconds(60);
    for (int typed = 0; !(status = server.ended()) && std::chrono::steady_clock::now() < until; ++typed) {
      server.type(typed % 2 ? "users" : "adduser late" + std::to_string(round) + "x" + std::to_string(typed));
      std::this_thread::sleep_for(std::chrono::milliseconds(pace() % 20));
    }
    ASSERT_TRUE(status) << "the server did not stop\n" << server.output();
    std::string out = server.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status << "\n" << out;
    EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
    std::regex said(R"(  added (\S+);)");
    for (auto m = std::sregex_iterator(out.begin(), out.end(), said); m != std::sregex_iterator(); ++m)
      added.push_back((*m)[1]);
    if (HasFailure()) break;
  }
  sigaction(SIGPIPE, &before, nullptr);
}
