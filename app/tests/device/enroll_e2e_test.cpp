// Enrollment, approval and connect through the real tunnel, and the first
// setup of a new server, all through the command dispatcher.
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <random>

#include "enroll/devicestate.hpp"
#include "enroll/platform.hpp"
#include "org.hpp"
#include "session/connection.hpp"

using namespace kor;
using namespace kor::test;

namespace {

std::filesystem::path temp_root(const std::string& tag) {
  std::random_device rd;
  auto p = std::filesystem::temp_directory_path() / ("kor-" + tag + "-" + std::to_string(rd()));
  std::filesystem::create_directories(p);
  return p;
}

struct TempRoot {
  std::filesystem::path path;
  explicit TempRoot(const std::string& tag) : path(temp_root(tag)) {}
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

std::vector<std::string> progress_of(FakeShell& shell) {
  std::vector<std::string> steps;
  for (const auto& e : shell.take_events())
    if (e.name == "enroll-progress") {
      EXPECT_EQ(e.target, "*");
      steps.push_back(e.payload.get<std::string>());
    }
  return steps;
}

}  // namespace

TEST(DeviceCommands, EnrollWaitForApprovalConnectAndReachTheApi) {
  if (!testnet::have_root()) GTEST_SKIP() << testnet::kNeedRoot;
  Org org;
  TempRoot root("enroll-e2e");
  Client client(root.path);

  const std::string link = org.service.mint_link("alice");
  // Spaces around a name are kept.
  const std::string name = " Alice's Läptop ";
  lib::Json status = client.ok("enroll", {{"link", "  " + link + "\n"}, {"deviceName", name}});
  EXPECT_EQ(progress_of(client.shell), (std::vector<std::string>{"tunnel", "key", "certificate", "done"}));

  // What the server was sent.
  auto enrolled = org.service.enrolled();
  ASSERT_EQ(enrolled.size(), 1u);
  const auto& dev = enrolled[0];
  EXPECT_EQ(dev.user, "alice");
  EXPECT_EQ(dev.hostname, name);
  EXPECT_EQ(dev.common_name, name);
  EXPECT_EQ(dev.os, enroll::platform_os());
  EXPECT_EQ(dev.key_storage, enroll::key_storage_name());
  EXPECT_EQ(dev.client_version, "0.1.0");
  ASSERT_TRUE(dev.verification_code);

  // Pending, with the code the administrator needs.
  EXPECT_EQ(status["enrolled"], true);
  EXPECT_EQ(status["status"], "pending");
  EXPECT_EQ(status["verification_code"], *dev.verification_code);
  EXPECT_EQ(status["user"], "alice");
  EXPECT_EQ(status["server_host"], org.api.name());
  EXPECT_EQ(status["device_name"], name);
  EXPECT_EQ(status["connected"], false);
  auto record = enroll::DeviceState::load(client.profile());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->address.to_string(), dev.address);
  EXPECT_EQ(record->gateway.to_string(), org.net.server_tunnel_address());
  EXPECT_EQ(record->server_key, org.net.server_public_key());
  EXPECT_EQ(record->key_storage.kind(), "secure-enclave");
  EXPECT_TRUE(std::filesystem::exists(client.profile() / "device.key"));
  EXPECT_EQ(std::filesystem::status(client.profile() / "device.key").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_TRUE(std::filesystem::exists(client.profile() / "wireguard.secret"));

  // The administrator approves; connect marks the record active.
  ASSERT_TRUE(org.service.approve(*dev.verification_code));
  status = client.ok("connect");
  EXPECT_EQ(status["status"], "active");
  EXPECT_EQ(status["verification_code"], nullptr);
  EXPECT_EQ(status["connected"], true);
  record = enroll::DeviceState::load(client.profile());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, "active");
  EXPECT_FALSE(record->verification_code);

  // The API through the tunnel, with the new device certificate.
  auto conn = client.core.connection.get();
  ASSERT_TRUE(conn);
  session::HttpResponse r = conn->client().send(conn->request("GET", "/session"));
  lib::Json session = session::read_answer<json::Json>(r);
  EXPECT_EQ(session["device"]["id"], dev.device_id);
  EXPECT_EQ(session["device"]["status"], "active");
  bool seen = false;
  for (const auto& s : org.api.seen())
    if (s.path == "/v1/session" && s.device_id == dev.device_id) seen = true;
  EXPECT_TRUE(seen);

  // A second connect reuses the connection and writes nothing.
  auto before = std::filesystem::last_write_time(client.profile() / "device.json");
  EXPECT_EQ(client.ok("connect")["connected"], true);
  EXPECT_EQ(client.core.connection.get(), conn);
  EXPECT_EQ(std::filesystem::last_write_time(client.profile() / "device.json"), before);

  // The link is spent; an enrolled profile refuses another enrollment.
  EXPECT_EQ(client.err("enroll", {{"link", link}, {"deviceName", nullptr}}), "this device is already enrolled");
  TempRoot other_root("enroll-e2e-2");
  Client other(other_root.path);
  EXPECT_EQ(other.err("enroll", {{"link", link}}), "link_used");

  // Forgetting the device takes the connection, the key and the state files.
  conn.reset();
  EXPECT_EQ(client.ok("forget_device"), nullptr);
  EXPECT_FALSE(client.core.connection.get());
  for (const char* f : {"device.json", "device.key", "wireguard.secret", "secrets.se"})
    EXPECT_FALSE(std::filesystem::exists(client.profile() / f)) << f;
  EXPECT_EQ(client.ok("app_info")["enrolled"], false);
}

TEST(DeviceCommands, FirstSetupThenTheOwnerLinkEnrolls) {
  if (!testnet::have_root()) GTEST_SKIP() << testnet::kNeedRoot;
  Org org;
  // The setup endpoints are reached directly, not through the tunnel.
  orgserver::OrgServer setup(orgserver::EnrollService::enrollment_server_options(org.api, "127.0.0.1", 0));
  org.service.install_setup(setup, "K7QP-2M9X-4HRT");
  setup.start();
  const std::string address = "127.0.0.1:" + std::to_string(setup.port());

  TempRoot root("setup-e2e");
  Client client(root.path);
  lib::Json owner{{"display_name", "Ada"}, {"username", "ada"}, {"email", "ada@example.org"},
                  {"password", "a long enough password"}, {"language", "en"}, {"auth_level", "key_only"}};
  EXPECT_EQ(client.err("setup_owner", {{"owner", owner}}), "setup_not_checked");

  // A wrong code: the server's proof does not match, nothing is kept.
  EXPECT_EQ(client.err("setup_check", {{"address", address}, {"code", "k7qp-2m9x-4hrx"}}),
            "setup_code_mismatch");
  EXPECT_FALSE(client.core.setup.get());

  lib::Json check = client.ok("setup_check", {{"address", "https://" + address + "/"}, {"code", "k7qp 2m9x 4hrt"}});
  EXPECT_EQ(check.dump(),
            lib::Json({{"server_name", "Korvale Test"}, {"rp_id", org.api.name()}, {"version", "1.0.0"},
                       {"resuming", false}, {"password_min", 12}})
                .dump());
  // A failed check later leaves the pending setup of the good one.
  EXPECT_EQ(client.err("setup_check", {{"address", address}, {"code", "short"}}), "invalid_code");

  lib::Json link = client.ok("setup_owner", {{"owner", owner}});
  ASSERT_TRUE(link.is_string());
  EXPECT_EQ(org.service.owner().value_or(""), "ada");

  // A name of white space only: the machine's node name instead.
  lib::Json status = client.ok("enroll", {{"link", link}, {"deviceName", " \t\u3000"}});
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(status["device_name"], std::string(u.nodename));
  EXPECT_EQ(status["user"], "ada");
  // Nobody else could approve the owner's first device: it is active at once.
  EXPECT_EQ(status["status"], "active");
  EXPECT_EQ(status["verification_code"], nullptr);
  EXPECT_EQ(progress_of(client.shell), (std::vector<std::string>{"tunnel", "key", "certificate", "done"}));
}
