// The road of one message through the command layer: the sender's
// send_message, the receiver's event pump with "incoming", notifications
// and "messenger-changed", and the receiver's messages; the pump's sign-out
// codes, retention and expiry.
#include <gtest/gtest.h>

#include <thread>

#include "../device/org.hpp"
#include "kor_test/messaging_org.hpp"
#include "messaging/messenger_start.hpp"
#include "messenger/messenger.hpp"
#include "util/clock.hpp"

using namespace kor;
using namespace kor::test;
using kor::testmsg::MessagingOrg;

namespace {

// A device with the command layer, signed in, its messenger and pump running.
struct Device {
  // Held by pointer because it is built in the constructor body, once the profile root is known
  // from the device id.
  std::unique_ptr<Client> client;
  std::string user_id;
  // Grows across waits, and wait_event searches it from the start. A test that needs a fresh event
  // of a kind already seen must clear it first.
  std::vector<FakeShell::Event> seen;

  // Enrolls the device before signing in, since sign_in works on the enrolled profile, and leaves
  // the connection in the core for start(). No messenger or pump is started here, so a test can
  // still use the profile directly beforehand.
  Device(MessagingOrg& org, const std::string& user_id, const std::string& device_id) : user_id(user_id) {
    auto root = org.files.path / device_id;
    client = std::make_unique<Client>(root);
    org.enroll(device_id, client->profile());
    client->core.connection.set(org.sign_in(client->profile(), user_id));
  }
  // Taking the messenger away is what lets the pump end. The wait, at most 6000 x 10 ms or about a
  // minute, runs while client still exists, as members are destroyed after this body.
  ~Device() {
    client->core.messenger.set(nullptr);
    for (int i = 0; i < 6000 && client->core.pump_running.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // ASSERT_EQ needs a function returning void, which a constructor is not. A failure returns from
  // here but not from the calling test, whose next wait for "connection" then fails.
  void start() { ASSERT_EQ(lib::start_messenger(client->app), std::nullopt); }

  // Waits (bounded) for an event that satisfies `pred`; keeps every event seen.
  std::optional<FakeShell::Event> wait_event(const std::function<bool(const FakeShell::Event&)>& pred,
                                             std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + limit;
    // Starts at 0 on each call, so events kept by earlier waits are offered to pred again. Within
    // one call an event is tested once.
    size_t checked = 0;
    for (;;) {
      for (auto& e : client->shell.take_events()) seen.push_back(std::move(e));
      for (; checked < seen.size(); ++checked)
        if (pred(seen[checked])) return seen[checked++];
      // The deadline is looked at after draining and checking, so even a limit of zero gives the
      // pending events one pass.
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The payload must be equal as a whole: a plain string for "connection", and nullptr, which
  // becomes JSON null, for "messenger-changed".
  bool wait_named(const std::string& name, const lib::Json& payload) {
    return wait_event([&](const FakeShell::Event& e) { return e.name == name && e.payload == payload; }).has_value();
  }
};

}  // namespace

TEST(MessagingRoad, SendMessageReachesTheOtherDevice) {
  if (!testnet::have_root()) GTEST_SKIP() << testnet::kNeedRoot;
  MessagingOrg org(1000);
  std::string alice_id = org.api.add_user("alice", "Alice", "pw"), bob_id = org.api.add_user("bob", "Bob", "pw");
  Device alice(org, alice_id, "dev-a"), bob(org, bob_id, "dev-b");
  alice.start();
  bob.start();
  // Both pumps must be online before the conversation is made, so that Bob's pump is already
  // running to join its group.
  ASSERT_TRUE(alice.wait_named("connection", "online"));
  ASSERT_TRUE(bob.wait_named("connection", "online"));
  EXPECT_EQ(bob.client->ok("me"), lib::Json({{"user_id", bob_id}}));

  lib::Json id = alice.client->ok("create_conversation",
                                  {{"kind", "direct"}, {"name", ""}, {"topic", ""}, {"members", {bob_id}}});
  ASSERT_TRUE(id.is_string());
  // Bob's pump joins the new conversation's group.
  for (int i = 0; i < 1200 && org.with_state([&](orgserver::State& st) {
         // Two group devices mean dev-a and dev-b are both in. The loop gives this up to 1200 x 50
         // ms, a minute, and reads the server state under with_state because the pumps change it
         // meanwhile.
         return st.messaging.conversations.at(id).group_devices.size();
       }) < 2;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Joining the conversation may already have raised "messenger-changed". Without this the wait
  // for it below could be met by an old event instead of the one the message causes.
  bob.seen.clear();

  // The body starts with an ideographic space (U+3000, three bytes in UTF-8) and ends with a
  // newline. Both are trimmed before sending, so the sender's own copy and the receiver's read
  // "hello bob".
  lib::Json sent = alice.client->ok("send_message", {{"conversation", id}, {"body", "\xE3\x80\x80hello bob\n"}});
  EXPECT_EQ(sent["body"], "hello bob");
  EXPECT_EQ(sent["mine"], true);

  auto incoming = bob.wait_event([](const FakeShell::Event& e) { return e.name == "incoming"; });
  ASSERT_TRUE(incoming);
  EXPECT_EQ(incoming->target, "*");
  // id.dump() brings its own quotes, which is why none surround it in the text. The event is a
  // list, so one pump cycle can report several messages together.
  EXPECT_EQ(incoming->payload,
            lib::Json::parse(R"([{"conversation":)" + id.dump() +
                             R"(,"kind":"direct","name":"","sender_name":"Alice","body":"hello bob","file_name":null,"message_kind":"text",)"
                             R"("verified":true}])"));
  EXPECT_TRUE(bob.wait_named("messenger-changed", nullptr));
  // No preferences were written, so the preview is off by default: the event above carries the
  // text, while the desktop notification says just "New message".
  EXPECT_EQ(bob.client->shell.notifications, std::vector<std::string>{"Alice|New message"});

  lib::Json list = bob.client->ok("messages", {{"conversation", id}});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], sent["id"]);
  EXPECT_EQ(list[0]["body"], "hello bob");
  EXPECT_EQ(list[0]["verified"], true);
  // The stored text is "hello bob", so finding it by "HELLO" shows that the search ignores case.
  EXPECT_EQ(bob.client->ok("search_messages", {{"query", "HELLO"}})[0]["message"]["id"], sent["id"]);
  lib::Json convs = bob.client->ok("conversations");
  ASSERT_EQ(convs.size(), 1u);
  // The conversation was created with an empty name. A direct one is titled after the other
  // member, which for Bob is Alice.
  EXPECT_EQ(convs[0]["title"], "Alice");
  EXPECT_EQ(convs[0]["unread"], 1);
  // The result tells whether anything changed: true while one message is unread, then false on the
  // repeat.
  EXPECT_EQ(bob.client->ok("mark_read", {{"conversation", id}}), true);
  EXPECT_EQ(bob.client->ok("mark_read", {{"conversation", id}}), false);
  // The message is Alice's, so Bob's edit finds nothing of his own to change and is refused with
  // this text.
  EXPECT_EQ(bob.client->err("edit_message", {{"conversation", id}, {"message", sent["id"]}, {"body", "x"}}),
            "nothing to change");

  // Presence: a signed-in user who chose nothing is available to the others;
  // the do-not-disturb flag is set only once the server took it; appearing
  // offline shows as offline to the others and as the choice to oneself.
  EXPECT_EQ(alice.client->ok("presence")["users"][bob_id], "available");
  EXPECT_EQ(bob.client->ok("set_presence", {{"status", "dnd"}}), nullptr);
  EXPECT_TRUE(bob.client->core.dnd.load());
  EXPECT_EQ(alice.client->ok("presence")["users"][bob_id], "dnd");
  EXPECT_EQ(bob.client->ok("set_presence", {{"status", "invisible"}}), nullptr);
  EXPECT_EQ(alice.client->ok("presence")["users"][bob_id], "offline");
  EXPECT_EQ(bob.client->ok("presence")["mine"], "invisible");
  // An empty status withdraws the choice, which returns Bob to the "available" of a signed-in user
  // who chose nothing.
  EXPECT_EQ(bob.client->ok("set_presence", {{"status", ""}}), nullptr);
  EXPECT_EQ(alice.client->ok("presence")["users"][bob_id], "available");
  // a user not seen within the window is offline (a window shorter than any gap)
  org.with_state([&](orgserver::State& st) { st.messaging.online_window_ms = -1; });
  EXPECT_EQ(alice.client->ok("presence")["users"][bob_id], "offline");
  EXPECT_EQ(alice.client->ok("directory", {{"query", "bo"}}),
            lib::Json::parse(R"([{"id":")" + bob_id +
                             R"(","username":"bob","display_name":"Bob","department":"","job_title":"","avatar_at":null}])"));
}

// Ends a running pump by changing the server's state under it. Two codes concern the session and
// leave the connection in place; a disabled device loses the connection as well.
TEST(MessagingRoad, SignOutCodesEndThePump) {
  if (!testnet::have_root()) GTEST_SKIP() << testnet::kNeedRoot;
  MessagingOrg org(1000);
  struct Case {
    // Serves both as the trace label and as the exact payload expected with "signed-out".
    const char* code;
    std::function<void(orgserver::State&, const std::string& device)> make;
    bool keeps_connection;
  } cases[] = {
      {"session_expired",
       [](orgserver::State& st, const std::string& d) {
         // The session stays known to the server but is past its end, unlike the next case, where
         // it is erased and the server no longer recognises it.
         for (auto& [t, s] : st.sessions)
           if (s.device_id == d) s.expires_ms = 0;
       },
       true},
      {"unauthenticated",
       [](orgserver::State& st, const std::string& d) {
         std::erase_if(st.sessions, [&](const auto& e) { return e.second.device_id == d; });
       },
       true},
      {"device_not_active", [](orgserver::State& st, const std::string& d) { st.devices[d].status = "disabled"; },
       false},
  };
  std::string user = org.api.add_user("alice", "Alice", "pw");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // A new device per case, dev-1 to dev-3, since the state changes pick their target by device
    // id and a disabled device would spoil later cases.
    std::string device = "dev-" + std::to_string(++n);
    Device d(org, user, device);
    d.start();
    ASSERT_TRUE(d.wait_named("connection", "online"));
    // Done after "online" was seen, so it is the running pump that meets the refusal and not the
    // sign-in.
    org.with_state([&](orgserver::State& st) { c.make(st, device); });
    EXPECT_TRUE(d.wait_named("signed-out", c.code));
    // Read as soon as the event arrives, so the pump must drop the messenger, and the connection
    // where it does so, before it announces "signed-out".
    EXPECT_FALSE(d.client->core.messenger.get());
    EXPECT_EQ(d.client->core.connection.get() != nullptr, c.keeps_connection);
    // Holds even in the cases that keep the connection: message commands depend on the messenger,
    // which is gone.
    EXPECT_EQ(d.client->err("messages", {{"conversation", "x"}}), "not_signed_in");
    // The event comes before the pump has finished, so its flag may still be set for a moment.
    for (int i = 0; i < 6000 && d.client->core.pump_running.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(d.client->core.pump_running.load());
  }
}

TEST(MessagingRoad, RetentionAndExpiryDropMessages) {
  if (!testnet::have_root()) GTEST_SKIP() << testnet::kNeedRoot;
  MessagingOrg org(1000);
  std::string alice_id = org.api.add_user("alice", "Alice", "pw"), bob_id = org.api.add_user("bob", "Bob", "pw");
  org.with_state([](orgserver::State& st) { st.policies["message_retention_days"] = 1; });
  auto alice_profile = org.enroll("dev-a", org.files.path / "alice");
  // Alice has no command layer or pump here, so her messenger moves forward just when the test
  // calls sync.
  auto alice = messenger::Messenger::open(org.sign_in(alice_profile, alice_id), alice_profile);
  Device bob(org, bob_id, "dev-b");
  auto bob_profile = bob.client->profile();

  std::string id = alice->create_conversation("direct", "", "", {bob_id});
  {
    // Bob syncs once, then Alice, before anything is sent. The inner scope closes this messenger
    // before the same profile is opened again.
    auto early = messenger::Messenger::open(bob.client->core.connection.get(), bob_profile);
    early->sync(false);
  }
  alice->sync(false);
  const auto now = static_cast<std::int64_t>(util::now_ms());
  const std::int64_t day = 86400000;
  // Payloads are written by hand to choose their time. With one day of retention, the first is
  // 172800000 ms old and falls out; the second is 86340000 ms old, a minute short of the limit,
  // which is the margin the run has.
  for (auto [body, ts] : {std::pair{"two days old", now - 2 * day}, {"just within", now - day + 60000}})
    alice->send_payload(id,
                        std::string(R"({"body":")") + body + R"(","expires_in":null,"id":")" + body +
                            R"(","ts":)" + std::to_string(ts) + R"(,"type":"text","v":1})",
                        std::nullopt);
  // Has an expiry of 1, whereas the two payloads above carry null and can be dropped by retention
  // alone.
  alice->send_text(id, "short-lived", 1);
  {
    auto early = messenger::Messenger::open(bob.client->core.connection.get(), bob_profile);
    early->sync(false);
    // Opening and syncing by themselves drop nothing: the message two days old is still stored.
    // What disappears later is therefore the pump's doing.
    ASSERT_EQ(early->messages(id).size(), 3u);
  }

  // The first cycle applies retention; a later one the expiry.
  bob.start();
  std::vector<std::string> bodies;
  for (int i = 0; i < 1200; ++i) {
    bodies.clear();
    for (const auto& m : bob.client->ok("messages", {{"conversation", id}})) bodies.push_back(m["body"]);
    // Retention can leave "just within" and "short-lived" together for a while, so the poll goes
    // on until exactly the one survivor remains, for up to a minute.
    if (bodies == std::vector<std::string>{"just within"}) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(bodies, std::vector<std::string>{"just within"});
  EXPECT_TRUE(bob.wait_named("messenger-changed", nullptr));
  // What was dropped is gone from the file too, once the pump (which drops
  // and then saves) and the history pass are done with the messenger.
  bob.client->core.messenger.set(nullptr);
  // Opening the profile again while either task still used the old messenger could read a file
  // that is not yet saved.
  for (int i = 0; i < 6000 && (bob.client->core.pump_running.load() || bob.client->core.history_running.load()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(bob.client->core.pump_running.load());
  auto reopened = messenger::Messenger::open(bob.client->core.connection.get(), bob_profile);
  EXPECT_EQ(reopened->messages(id).size(), 1u);
}
