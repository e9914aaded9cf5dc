// No reader joins a conversation without the user's consent, through the
// real tunnel and the test organisation server with its hostile switches:
// a device the server adds to the real group under a member's name, a
// genuine new device accepted on its own, and the routes by which a server
// could make a device leave its group and join one of the server's choosing.
#include <gtest/gtest.h>

#include <functional>

#include "fixture.hpp"
#include "kor_test/error_of.hpp"
#include "mls/codec.hpp"
#include "mls/crypto.hpp"
#include "util/base64.hpp"

using namespace kor;
using namespace kor::testmsg;
using kor::test::error_of;

namespace {

// A device the server makes up and joins to the group of a GroupInfo.
struct Intruder : ServerDevice {
  Intruder(const std::string& identity, const std::string& group_info) : ServerDevice(identity) { join(group_info); }
};

// The server posts the intruder's join into the real conversation as if
// the device named `device` of `user` had made it.
void server_joins(World& w, const std::string& id, const Intruder& x, const std::string& user,
                  const std::string& device) {
  put_message(w, id, {0, "commit", user, device, base64::encode_std(x.commit)});
  w.org.with_state([&](orgserver::State& st) {
    auto& c = st.messaging.conversations.at(id);
    ++c.epoch;
    c.group_devices.insert(device);
  });
}

bool has(const std::vector<std::string>& v, const std::string& x) { return std::find(v.begin(), v.end(), x) != v.end(); }

std::optional<messenger::MemberDevice> device_of(Person& p, const std::string& id, const std::string& identity) {
  for (auto& d : p->member_devices(id))
    if (d.identity == identity) return d;
  return std::nullopt;
}

size_t posts(World& w, const std::string& id) { return w.requests_to("POST", "/v1/conversations/" + id + "/messages"); }

}  // namespace

TEST(DeviceConsent, NewDeviceTheServerAddsUnderAMembersNameReadsNothingAndForgesNothing) {
  NEED_ROOT();
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b");
  std::string id = open_pair(alice, bob);
  alice->send_text(id, "before", std::nullopt);
  bob->sync(false);
  bob->take_new_messages();

  Intruder x(alice.user_id + ":dev-x", w.server_conversation(id).group_info);
  server_joins(w, id, x, alice.user_id, "dev-x");
  const std::int64_t attack = w.server_conversation(id).last_seq;
  alice->sync(false);
  bob->sync(false);

  // Both sides hold the device: Bob's peer's new device, Alice's own.
  const size_t posted = posts(w, id);
  for (Person* p : {&alice, &bob}) {
    SCOPED_TRACE(p->device_id);
    auto c = p->conversation(id);
    EXPECT_TRUE(c.key_change);
    // (On her own device, as hers.)
    EXPECT_TRUE(has(system_notes(c), (p == &alice ? "own_device_added:" : "device_added:") + alice.user_id));
    EXPECT_EQ(error_of([&] { (*p)->send_text(id, "the door code is 4711", std::nullopt); }), "key_change_pending");
    EXPECT_EQ(error_of([&] { (*p)->call_key(id); }), "key_change_pending");
    // The notice names the member and the device, when it appeared, and the
    // fingerprint of the key the server made.
    auto d = device_of(*p, id, x.identity);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->state, "new_device");
    EXPECT_EQ(d->display_name, "Alice");
    EXPECT_EQ(d->device_id, "dev-x");
    EXPECT_TRUE(d->since.has_value());
    EXPECT_EQ(d->fingerprint, x.fingerprint());
    EXPECT_EQ(device_of(*p, id, alice.user_id + ":dev-a")->state, p == &alice ? "this_device" : "accepted");
  }
  EXPECT_EQ(posts(w, id), posted);

  // What it writes as Alice, under its own name or hers, is not Alice's.
  put_message(w, id, {0, "application", alice.user_id, "dev-x", x.encrypt(text_payload("x1", "it is me"))});
  put_message(w, id, {0, "application", alice.user_id, "dev-a", x.encrypt(text_payload("x2", "really me"))});
  bob->fetch_messages(id);
  auto c = bob.conversation(id);
  ASSERT_GE(c.messages.size(), 2u);
  for (size_t i = c.messages.size() - 2; i < c.messages.size(); ++i) {
    EXPECT_EQ(c.messages[i].sender_user, alice.user_id);
    EXPECT_FALSE(c.messages[i].verified) << c.messages[i].body;
  }
  for (const auto& n : bob->take_new_messages()) EXPECT_FALSE(n.verified) << n.body;

  // Nothing on the server after the attack but the server's own two posts.
  EXPECT_EQ(w.server_conversation(id).last_seq, attack + 2);
}

TEST(DeviceConsent, NewDeviceIsAcceptedOnItsOwnAndTheOtherStaysHeldAcrossARestart) {
  NEED_ROOT();
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b");
  std::string id = open_pair(alice, bob);
  Person alice2 = w.person("alice", "dev-a2");
  alice2->sync(false);  // Alice's genuine laptop joins
  Intruder x(alice.user_id + ":dev-x", w.server_conversation(id).group_info);
  server_joins(w, id, x, alice.user_id, "dev-x");
  bob->sync(false);
  alice2->sync(false);

  auto laptop = device_of(bob, id, alice.user_id + ":dev-a2");
  ASSERT_TRUE(laptop);
  EXPECT_EQ(laptop->state, "new_device");
  // What Alice reads on her laptop is what Bob reads for it.
  auto own = device_of(alice2, id, alice.user_id + ":dev-a2");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->state, "this_device");
  EXPECT_EQ(own->fingerprint, laptop->fingerprint);

  EXPECT_EQ(error_of([&] { bob->accept_key_change(id, x.identity, laptop->fingerprint); }),
            "the device's key changed since it was shown");
  EXPECT_EQ(error_of([&] { bob->accept_key_change(id, bob.user_id + ":dev-b", laptop->fingerprint); }), "nothing to change");
  bob->accept_key_change(id, laptop->identity, laptop->fingerprint);
  EXPECT_EQ(device_of(bob, id, laptop->identity)->state, "accepted");
  EXPECT_EQ(device_of(bob, id, x.identity)->state, "new_device");
  EXPECT_TRUE(bob.conversation(id).key_change);
  EXPECT_EQ(error_of([&] { bob->send_text(id, "secret", std::nullopt); }), "key_change_pending");

  bob.m.reset();
  bob.open();
  EXPECT_TRUE(bob.conversation(id).key_change);
  EXPECT_EQ(device_of(bob, id, laptop->identity)->state, "accepted");
  EXPECT_EQ(device_of(bob, id, x.identity)->state, "new_device");
  EXPECT_EQ(error_of([&] { bob->send_text(id, "secret", std::nullopt); }), "key_change_pending");

  // The made-up device's words are still not Alice's; nor can Alice write
  // while her account has a device she did not accept.
  put_message(w, id, {0, "application", alice.user_id, "dev-x", x.encrypt(text_payload("x1", "forged"))});
  bob->sync(false);
  EXPECT_EQ(bob.conversation(id).messages.back().body, "forged");
  EXPECT_FALSE(bob.conversation(id).messages.back().verified);
  EXPECT_EQ(error_of([&] { alice2->send_text(id, "from my laptop", std::nullopt); }), "key_change_pending");
}

TEST(DeviceConsent, ForcedRejoinIntoAGroupWithAStrangerHoldsUntilTheUserAccepts) {
  NEED_ROOT();
  struct Route {
    const char* what;
    std::function<void(orgserver::State&, orgserver::Conversation&, const Person& bob)> force;
    bool rejoins;
    // A copy of a commit that does not decode is fetched again on later
    // passes, backing off, before the device joins the server's group: its
    // route takes three passes.
    int passes = 1;
  } routes[] = {
      {"a higher epoch on the server alone", [](auto&, auto& c, auto&) { c.epoch += 2; }, true},
      {"told it is in no group", [](auto& st, auto&, auto& bob) { st.messaging.denied_devices.insert(bob.device_id); },
       true},
      {"a junk commit with the epoch raised",
       [](auto&, auto& c, auto&) {
         c.messages.push_back({++c.last_seq, "commit", c.created_by, "dev-junk", base64::encode_std(Bytes{1, 2, 3})});
         ++c.epoch;
       },
       true, 3},
      {"left and listed again in the same answer",
       [](auto& st, auto& c, auto& bob) { st.messaging.left[bob.user_id][c.id] = st.messaging.version + 1; },
       false},
      {"left and listed again in the same answer, in no group",
       [](auto& st, auto& c, auto& bob) {
         st.messaging.left[bob.user_id][c.id] = st.messaging.version + 1;
         st.messaging.denied_devices.insert(bob.device_id);
       },
       true},
  };
  // One organisation; each route with people of its own.
  World w;
  int n = 0;
  for (const auto& route : routes) {
    SCOPED_TRACE(route.what);
    const std::string i = std::to_string(++n);
    Person alice = w.person("alice" + i, "dev-a" + i), bob = w.person("bob" + i, "dev-b" + i);
    std::string id = open_pair(alice, bob);
    alice->send_text(id, "before", std::nullopt);
    bob->sync(false);
    const size_t commits = w.requests_to("POST", "/v1/conversations/" + id + "/commits");

    // The server hands Bob the real group with a device of a user he never met.
    Intruder x("u-stranger" + i + ":dev-m", w.server_conversation(id).group_info);
    w.org.with_state([&](orgserver::State& st) {
      st.messaging.forged_group_infos[id] = x.group_info();
      st.messaging.forged_for = {bob.device_id};
      auto& c = st.messaging.conversations.at(id);
      route.force(st, c, bob);
      c.changed_at = ++st.messaging.version;
    });
    for (int pass = 0; pass < route.passes; ++pass) bob->sync(false);
    w.org.with_state([&](orgserver::State& st) {
      st.messaging.denied_devices.clear();
      st.messaging.forged_group_infos.clear();
      st.messaging.forged_for.clear();
    });

    auto c = bob.conversation(id);
    EXPECT_EQ(bodies(c).at(0), "before");  // nothing erased
    if (!route.rejoins) {
      // Listed again, the conversation is kept as it was: no join at all.
      EXPECT_EQ(w.requests_to("POST", "/v1/conversations/" + id + "/commits"), commits);
      EXPECT_FALSE(c.key_change);
      EXPECT_NO_THROW(bob->send_text(id, "still here", std::nullopt));
      alice->sync(false);
      EXPECT_EQ(bodies(alice.conversation(id)).back(), "still here");
      continue;
    }
    auto server = w.server_conversation(id);
    ASSERT_EQ(server.messages.back().sender_device, bob.device_id);  // Bob joined the group he was handed
    x.apply(server.messages.back());
    auto notes = system_notes(c);
    EXPECT_TRUE(has(notes, "security_changed:")) << ::testing::PrintToString(notes);
    // A user the conversation does not list: named as such.
    EXPECT_TRUE(has(notes, "unlisted_device:u-stranger" + i)) << ::testing::PrintToString(notes);
    EXPECT_TRUE(c.key_change);
    const size_t posted = posts(w, id);
    EXPECT_EQ(error_of([&] { bob->send_text(id, "the door code is 4711", std::nullopt); }), "key_change_pending");
    EXPECT_EQ(error_of([&] { bob->call_key(id); }), "key_change_pending");
    EXPECT_EQ(posts(w, id), posted);
    put_message(w, id, {0, "application", alice.user_id, alice.device_id, x.encrypt(text_payload("x1", "forged"))});
    bob->fetch_messages(id);
    EXPECT_EQ(bob.conversation(id).messages.back().body, "forged");
    EXPECT_FALSE(bob.conversation(id).messages.back().verified);

    // The user who accepts the device after all does so in one step, for good.
    auto d = device_of(bob, id, x.identity);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->state, "new_device");
    bob->accept_key_change(id, d->identity, d->fingerprint);
    EXPECT_FALSE(bob.conversation(id).key_change);
    bob.m.reset();
    bob.open();
    EXPECT_FALSE(bob.conversation(id).key_change);
    EXPECT_NO_THROW(bob->call_key(id));
    // (The server counts epochs as the group it handed Bob does.)
    const auto epoch = bob->with_mls([&](mls::MlsState& s) { return mls::load_group(s, mls::group_id_of(id)).epoch(); });
    w.org.with_state([&](orgserver::State& st) { st.messaging.conversations.at(id).epoch = static_cast<std::int64_t>(epoch); });
    EXPECT_NO_THROW(bob->send_text(id, "accepted", std::nullopt));
  }
}
