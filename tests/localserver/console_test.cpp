// The local server's terminal: codes typed for pending devices, and the
// device list it prints.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "administration.hpp"
#include "console.hpp"
#include "enroll_endpoints.hpp"
#include "orgserver.hpp"

using namespace kor;

namespace {

// An organisation with three people whose devices wait for approval, and a
// console clock the test moves.
struct Organisation {
  orgserver::OrgServer api;
  orgserver::EnrollService service{api, network()};
  orgserver::Administration admin{api, service};
  std::int64_t now = 1000;

  Organisation() {
    service.now_secs = [this] { return now; };
    pending("dev-1", "bob", "123456");
    pending("dev-2", "cy", "222222");
    pending("dev-3", "dee", "908070");
  }

  static orgserver::EnrollNetwork network() {
    orgserver::EnrollNetwork net;
    net.next_address = [] { return std::string("198.19.250.9"); };
    net.add_peer = [](const std::string&, const std::string&, const std::string&) {};
    return net;
  }

  void pending(const std::string& id, const std::string& user, const std::string& code) {
    api.add_user(user, user, "");
    api.add_device(id, "pending");
    {
      std::lock_guard lock(api.state().mu);
      api.state().devices[id].username = user;
    }
    service.restore(orgserver::Json{
        {"devices",
         {{{"device_id", id}, {"user", user}, {"hostname", user + "-pc"}, {"os", "linux"}, {"key_storage", "file"},
           {"client_version", "1"}, {"wg_public_key", ""}, {"address", "198.19.250.9"},
           {"verification_code", code}, {"common_name", id}, {"psk", ""}, {"approved", false}}}}});
  }

  std::string type(const std::string& line) { return localserver::console_answer(admin, line); }

  std::string status(const std::string& id) {
    for (const auto& d : admin.devices())
      if (d.id == id) return d.status;
    return "-";
  }
};

}  // namespace

// A wrong code counts against the device it could be meant for (one digit
// wrong, or two neighbours swapped) and never against another person's;
// codes meant for nobody pause the console instead, for every code, until
// the pause ends.
TEST(LocalConsole, CodeLocksOnlyItsDevice) {
  struct Case {
    const char* name;
    std::vector<std::string> typed;  // five wrong codes
    std::string locked;              // the device they lock, or "" for none
    bool paused;                     // whether the console then pauses
  };
  const Case cases[] = {
      {"slips of bob's code", {"123457", "213456", "923456", "123465", "120456"}, "dev-1", false},
      {"codes of nobody", {"000000", "555555", "314159", "999999", "111111"}, "", true},
      {"four of nobody, one slip of cy's", {"000000", "555555", "314159", "999999", "222232"}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Organisation org;
    std::string last;
    for (const auto& code : c.typed) last = org.type("approve " + code);
    for (const std::string id : {"dev-1", "dev-2", "dev-3"})
      EXPECT_EQ(org.status(id), id == c.locked ? "locked" : "pending") << id;
    if (!c.locked.empty()) {
      EXPECT_NE(last.find("too many wrong codes were tried for this device"), std::string::npos) << last;
      EXPECT_NE(org.type("approve 123456").find("too many wrong codes"), std::string::npos);
    } else if (!c.paused) {
      EXPECT_EQ(last, "  no pending device has that code\n");
    } else {
      // The fifth code of nobody: the console pauses, the right code too.
      EXPECT_NE(last.find("the next try is taken in 60 seconds"), std::string::npos) << last;
      org.now += 30;
      EXPECT_NE(org.type("approve 222222").find("the next try is taken in 30 seconds"), std::string::npos);
      EXPECT_EQ(org.status("dev-2"), "pending");
      org.now += 31;
    }
    // The other people's devices are approved by their codes.
    EXPECT_EQ(org.type("approve 222222"), "  approved\n");
    EXPECT_EQ(org.type("approve 908070"), "  approved\n");
    EXPECT_EQ(org.status("dev-2"), "active");
    EXPECT_EQ(org.status("dev-3"), "active");
  }
}

// The list shows a locked device as locked, without a code, and counts no
// revoked device.
TEST(LocalConsole, DevicesListShowsLockedAndCountsNoRevoked) {
  Organisation org;
  for (const char* code : {"123450", "123451", "123452", "123453", "123454"}) org.type(std::string("approve ") + code);
  ASSERT_TRUE(org.admin.revoke("dev-3"));
  const std::string list = org.type("devices");
  EXPECT_EQ(list.find("  2 devices (and 1 revoked)\n"), 0u) << list;
  EXPECT_NE(list.find("dev-1  bob  bob-pc  locked (no code approves it any more"), std::string::npos) << list;
  EXPECT_EQ(list.find("123456"), std::string::npos) << list;
  EXPECT_NE(list.find("dev-2  cy  cy-pc  pending  code 222222"), std::string::npos) << list;
  EXPECT_NE(org.type("users").find("dee, 0 devices"), std::string::npos);
}
