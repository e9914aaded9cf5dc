// Two devices call each other through the command layer, their event pumps,
// the real tunnel and the test organisation server: a call answered, and a
// call nobody answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "../device/org.hpp"
#include "kor_test/messaging_org.hpp"
#include "messaging/messenger_start.hpp"
#include "messaging/ring.hpp"
#include "messenger/messenger.hpp"
#include "util/base64.hpp"

using namespace kor;
using namespace kor::test;
using kor::testmsg::MessagingOrg;
using namespace std::chrono_literals;

namespace {

struct Device {
  std::unique_ptr<Client> client;
  std::string user_id;
  std::vector<FakeShell::Event> seen;

  Device(MessagingOrg& org, const std::string& user_id, const std::string& device_id) : user_id(user_id) {
    client = std::make_unique<Client>(org.files.path / device_id);
    org.enroll(device_id, client->profile());
    client->core.connection.set(org.sign_in(client->profile(), user_id));
    EXPECT_EQ(lib::start_messenger(client->app), std::nullopt);
  }
  lib::Json ok(const std::string& cmd, lib::Json args = lib::Json::object()) {
    auto a = client->call(cmd, std::move(args));
    EXPECT_TRUE(a.ok) << cmd << ": " << std::get<lib::Json>(a.value.value).dump();
    return std::get<lib::Json>(a.value.value);
  }
  std::optional<FakeShell::Event> wait_event(const std::function<bool(const FakeShell::Event&)>& pred,
                                             std::chrono::seconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    size_t checked = 0;
    for (;;) {
      for (auto& e : client->shell.take_events()) seen.push_back(std::move(e));
      for (; checked < seen.size(); ++checked)
        if (pred(seen[checked])) return seen[checked++];
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }
  std::optional<FakeShell::Event> call_event(const std::string& type) {
    return wait_event([&](const FakeShell::Event& e) { return e.name == "call-event" && e.payload["type"] == type; });
  }
};

// Alice and Bob, each on a device of their own with a pump running, and a
// direct conversation between them; rings of the given length.
struct TwoPeople {
  MessagingOrg org{1000};
  std::string a_id, b_id;
  std::unique_ptr<Device> alice_device, bob_device;
  std::string id;

  explicit TwoPeople(std::chrono::milliseconds ring_length) {
    lib::ring::Settings quick;
    quick.poll = 20ms;
    quick.timeout = ring_length;
    lib::ring::configure(quick);
    org.with_state([](orgserver::State& st) { st.messaging.signal_wait_ms = 300; });
    a_id = org.api.add_user("alice", "Alice", "pw");
    b_id = org.api.add_user("bob", "Bob", "pw");
    alice_device = std::make_unique<Device>(org, a_id, "dev-a");
    bob_device = std::make_unique<Device>(org, b_id, "dev-b");
    id = alice_device->client->core.messenger.get()->create_conversation("direct", "", "", {b_id});
    EXPECT_TRUE(bob_device->wait_event([&](const FakeShell::Event& e) { return e.name == "messenger-changed"; }));
  }
  ~TwoPeople() { lib::ring::configure({}); }
};

}  // namespace

TEST(CallRoad, ACallFromRingToCallLog) {
  if (!testnet::have_root()) GTEST_SKIP() << testnet::kNeedRoot;
  TwoPeople people(lib::ring::Settings{}.timeout);
  MessagingOrg& org = people.org;
  Device &alice = *people.alice_device, &bob = *people.bob_device;
  const std::string& id = people.id;
  // Both sides are in the group before the key is asked for.
  for (int i = 0; i < 1200; ++i) {
    auto s = org.with_state([&](orgserver::State& st) { return st.messaging.conversations.at(id).group_devices.size(); });
    if (s == 2) break;
    std::this_thread::sleep_for(50ms);
  }

  auto joined = alice.ok("call_join", {{"conversation", id}, {"sdp", "v=0 offer m=video"}});
  ASSERT_TRUE(joined["participant"].is_string());
  ASSERT_TRUE(joined["sdp"].is_string());

  // Bob's pump rings and opens the incoming window.
  auto in = bob.call_event("incoming");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->payload, (lib::Json{{"type", "incoming"}, {"conversation", id}, {"call_id", in->payload["call_id"]},
                                    {"from", "Alice"}, {"kind", "direct"}, {"title", "Alice"}}));
  EXPECT_TRUE(lib::ring::ringing());
  EXPECT_EQ(bob.ok("call_ringing")["from"], "Alice");
  EXPECT_EQ(bob.client->core.incoming.get(), std::optional<std::string>(id));

  EXPECT_EQ(bob.ok("call_accept", {{"conversation", id}, {"title", "Alice"}, {"kind", "direct"}}), lib::Json(nullptr));
  EXPECT_FALSE(lib::ring::ringing());
  EXPECT_EQ(bob.ok("call_ringing"), lib::Json(nullptr));
  EXPECT_TRUE(bob.client->shell.has_window("call"));
  // The window that rang went (the pump may have made the next call's ready since).
  EXPECT_GE(bob.client->shell.times_closed("incoming"), 1u);
  EXPECT_EQ(bob.client->core.incoming.get(), std::nullopt);

  // The same media key on both sides, and the relay of each tunnel.
  lib::Json ka = alice.ok("call_key", {{"conversation", id}}), kb = bob.ok("call_key", {{"conversation", id}});
  EXPECT_EQ(ka, kb);
  EXPECT_EQ(ka["key"].get<std::string>().size(), 44u);
  EXPECT_EQ(base64::decode_std(ka["key"].get<std::string>()).size(), 32u);
  lib::Json ice = bob.ok("call_ice");
  ASSERT_EQ(ice["urls"].size(), 1u);
  EXPECT_EQ(ice["urls"][0].get<std::string>().rfind("turn:127.0.0.1:", 0), 0u);
  EXPECT_FALSE(ice["credential"].get<std::string>().empty());

  auto b_joined = bob.ok("call_join", {{"conversation", id}, {"sdp", "v=0 offer of bob"}});
  lib::Json offer = alice.ok("call_signal", {{"conversation", id}, {"participant", joined["participant"]}});
  ASSERT_TRUE(offer.is_string());
  alice.ok("call_answer", {{"conversation", id}, {"participant", joined["participant"]}, {"sdp", "v=0 answer"}});
  EXPECT_EQ(alice.ok("call_signal", {{"conversation", id}, {"participant", joined["participant"]}}), lib::Json(nullptr));
  lib::Json status = bob.ok("call_status", {{"conversation", id}});
  EXPECT_EQ(status["participants"].size(), 2u);
  EXPECT_EQ(status["answered"], true);

  bob.ok("call_leave", {{"conversation", id}, {"participant", b_joined["participant"]}});
  alice.ok("call_leave", {{"conversation", id}, {"participant", joined["participant"]}});
  EXPECT_EQ(alice.ok("call_status", {{"conversation", id}}), lib::Json(nullptr));
  ASSERT_TRUE(bob.call_event("ended"));
  ASSERT_TRUE(alice.call_event("ended"));

  // Alice's device writes the call-log message, which Bob's receives.
  auto logged = [&](Device& d) {
    for (int i = 0; i < 1200; ++i) {
      for (const auto& m : d.client->core.messenger.get()->messages(id))
        if (m.kind == "call" && m.call) return m.call;
      std::this_thread::sleep_for(50ms);
    }
    return std::optional<messenger::CallLog>();
  };
  auto mine = logged(alice), theirs = logged(bob);
  ASSERT_TRUE(mine && theirs);
  EXPECT_EQ(mine->call_id, theirs->call_id);
  EXPECT_TRUE(theirs->answered);
  EXPECT_FALSE(theirs->declined);
}

// Nobody answers: after the ring length the caller's call window is told to
// hang up; once it has left, the callee's window is gone, the callee is told
// of the missed call once, and the caller's log message says nobody answered.
TEST(CallRoad, AnUnansweredCallRingsOutAndIsToldAsMissed) {
  if (!testnet::have_root()) GTEST_SKIP() << testnet::kNeedRoot;
  constexpr auto kRing = 1500ms;
  TwoPeople people(kRing);
  Device &alice = *people.alice_device, &bob = *people.bob_device;
  const std::string& id = people.id;

  alice.ok("call_open", {{"conversation", id}, {"title", "Bob"}, {"kind", "direct"}, {"video", false}});
  const auto joined_at = std::chrono::steady_clock::now();
  auto joined = alice.ok("call_join", {{"conversation", id}, {"sdp", "v=0 offer"}});
  ASSERT_TRUE(bob.call_event("incoming"));
  EXPECT_EQ(bob.client->core.incoming.get(), std::optional<std::string>(id));
  ASSERT_TRUE(alice.wait_event([](const FakeShell::Event& e) { return e.name == "call-hangup"; }));
  EXPECT_GE(std::chrono::steady_clock::now() - joined_at, kRing);
  // The page leaves, as the call window does when told to hang up.
  alice.ok("call_leave", {{"conversation", id}, {"participant", joined["participant"]}});
  ASSERT_TRUE(bob.call_event("ended"));
  // The window that rang went (the pump may have made the next call's ready since).
  EXPECT_GE(bob.client->shell.times_closed("incoming"), 1u);
  EXPECT_EQ(bob.client->core.incoming.get(), std::nullopt);
  const auto told = bob.client->shell.notifications;
  EXPECT_EQ(std::count(told.begin(), told.end(), "Incoming call|Alice is calling you"), 1) << told.size();
  EXPECT_EQ(std::count(told.begin(), told.end(), "Alice|Missed call from Alice"), 1) << told.size();
  for (int i = 0; i < 1200; ++i) {
    bool logged = false;
    for (const auto& m : alice.client->core.messenger.get()->messages(id))
      if (m.kind == "call" && m.call) {
        EXPECT_FALSE(m.call->answered);
        EXPECT_FALSE(m.call->declined);
        logged = true;
      }
    if (logged) break;
    ASSERT_LT(i, 1199) << "no call-log message";
    std::this_thread::sleep_for(50ms);
  }
  // The hang-up's delayed close of the call window is over before the shell goes.
  for (int i = 0; i < 600 && alice.client->shell.has_window("call"); ++i) std::this_thread::sleep_for(100ms);
}
