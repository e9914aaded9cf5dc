// What a conversation tells of who left it, against a hostile member and a
// hostile server, through the real tunnel and the test organisation server:
// a device removed by someone else's commit, a conversation the server
// lists as left, and a send in a conversation held by a refused change.
#include <gtest/gtest.h>

#include <algorithm>

#include "fixture.hpp"
#include "kor_test/error_of.hpp"
#include "messenger/requests.hpp"
#include "mls/codec.hpp"
#include "util/base64.hpp"

using namespace kor;
using namespace kor::testmsg;
using kor::test::error_of;
using messenger::ChatMessage;

namespace {

// Nothing the server holds after `after` opens in the group `who` still keeps.
void reads_nothing_after(World& w, Person& who, const std::string& id, std::int64_t after) {
  const auto messages = w.server_conversation(id).messages;
  who->with_mls([&](mls::MlsState& s) {
    mls::Group& g = mls::load_group(s, mls::group_id_of(id));
    for (const auto& m : messages)
      if (m.seq > after) {
        EXPECT_ANY_THROW(g.process(mls::decode<mls::MlsMessage>(base64::decode_std(m.payload))));
      }
  });
}

}  // namespace

TEST(MembershipNews, RemovalNotedForEveryMemberAndTheDeviceItself) {
  NEED_ROOT();
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "desktop"), mallory = w.person("mallory", "dev-m");
  const std::string id = open_team(alice, bob, mallory);
  mallory->sync(false);
  says(alice, bob, id, "before");
  mallory->sync(false);

  // Mallory's own commit takes Bob's device out of the group.
  commit_removal_by_hand(mallory, id, bob.user_id + ":desktop", "desktop");

  // Alice is told who removed which device, across a restart.
  alice->sync(false);
  restart(alice);
  auto removed = notes_of(alice.conversation(id), "device_removed_by");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].sender_user, mallory.user_id);
  EXPECT_EQ(removed[0].sender_name, "Mallory");
  EXPECT_EQ(removed[0].subject_name, "Bob");
  EXPECT_EQ(removed[0].device_name, "desktop");
  // Bob's device is told too, and joins again.
  bob->sync(false);
  auto told = notes_of(bob.conversation(id), "this_device_removed");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].sender_name, "Mallory");
  bob->sync(false);
  EXPECT_EQ(notes_of(bob.conversation(id), "this_device_removed").size(), 1u);

  // The members remove Mallory: nothing written after opens for her, and
  // Alice and Bob write to each other, across a restart.
  alice.conn->delete_(messenger::conversation_path(id, "/members/" + mallory.user_id));
  alice->sync(false);
  // The device that made the removal tells it too.
  EXPECT_EQ(notes_of(alice.conversation(id), "member_left").size(), 1u);
  bob->sync(false);
  const std::int64_t after_removal = w.server_conversation(id).last_seq;
  for (int pass = 0; pass < 2; ++pass) {
    says(alice, bob, id, "after " + std::to_string(pass));
    says(bob, alice, id, "after, from bob " + std::to_string(pass));
    for (Person* p : {&alice, &bob}) restart(*p);
  }
  reads_nothing_after(w, mallory, id, after_removal);
}

TEST(MembershipNews, LeftKeepsHistoryUntilTheUserRemovesIt) {
  NEED_ROOT();
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b");
  const std::string id = open_pair(alice, bob);
  for (int i = 0; i < 2; ++i) {
    says(alice, bob, id, "a" + std::to_string(i));
    says(bob, alice, id, "b" + std::to_string(i));
  }
  auto mark_left = [&] {
    w.org.with_state([&](orgserver::State& st) { st.messaging.left[alice.user_id][id] = ++st.messaging.version; });
  };

  // One answer lists it as left, not listed: everything stays, read-only,
  // also after a restart.
  mark_left();
  alice->sync(false);
  for (int pass = 0; pass < 2; ++pass) {
    auto c = alice.conversation(id);
    EXPECT_TRUE(c.not_a_member);
    EXPECT_EQ(member_messages(c).size(), 4u);
    auto list = alice->conversations();
    auto s = std::find_if(list.begin(), list.end(), [&](const auto& x) { return x.id == id; });
    ASSERT_NE(s, list.end());
    EXPECT_TRUE(s->not_a_member);
    const size_t posts = w.requests_to("POST", "/v1/conversations/" + id + "/messages");
    EXPECT_EQ(error_of([&] { alice->send_text(id, "while out", std::nullopt); }), "not_a_member");
    EXPECT_EQ(w.requests_to("POST", "/v1/conversations/" + id + "/messages"), posts);
    restart(alice);
  }
  bob->send_text(id, "meanwhile", std::nullopt);

  // Listed again, it carries on with them.
  w.org.with_state([&](orgserver::State& st) {
    st.messaging.conversations.at(id).changed_at = ++st.messaging.version;
  });
  alice->sync(false);
  EXPECT_FALSE(alice.conversation(id).not_a_member);
  EXPECT_EQ(member_messages(alice.conversation(id)).size(), 5u);
  for (int pass = 0; pass < 2; ++pass) {
    says(alice, bob, id, "back " + std::to_string(pass));
    says(bob, alice, id, "back, from bob " + std::to_string(pass));
    for (Person* p : {&alice, &bob}) restart(*p);
  }
  EXPECT_EQ(member_messages(alice.conversation(id)).front().body, "a0");

  // Listed as left again, it goes when the user removes it, with no request.
  mark_left();
  alice->sync(false);
  const size_t deletes = w.requests_to("DELETE", "/v1/conversations/" + id);
  alice->leave_conversation(id);
  EXPECT_EQ(w.requests_to("DELETE", "/v1/conversations/" + id), deletes);
  restart(alice);
  EXPECT_FALSE(alice->with_store([&](const messenger::LocalStore& s) { return s.conversations.count(id); }));

  // A channel the user leaves from this device goes as before.
  const std::string team = alice->create_conversation("channel", "Team", "", {bob.user_id});
  bob->sync(false);
  alice->sync(false);  // takes Bob's join in: nothing goes out to a group of one
  says(alice, bob, team, "hello team");
  alice->leave_conversation(team);
  EXPECT_FALSE(alice->with_store([&](const messenger::LocalStore& s) { return s.conversations.count(team); }));
}

TEST(MembershipNews, HeldSendSaysHeldNotTheServersCode) {
  NEED_ROOT();
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b"), mallory = w.person("mallory", "dev-m");
  const std::string id = open_team(alice, bob, mallory);
  mallory->sync(false);
  says(alice, bob, id, "before");
  mallory->sync(false);
  const auto server = w.server_conversation(id);

  // Mallory moves the server into a group of her own making.
  const mls::Identity me = mallory->with_mls([](mls::MlsState& s) { return s.me(); });
  mls::Group hers = join_a_group_of_her_own(mallory, me, id, server.epoch);

  // A send says the conversation is held and why, also after a restart.
  for (int pass = 0; pass < 2; ++pass)
    for (Person* p : {&alice, &bob}) {
      (*p)->sync(false);
      const std::string error = error_of([&] { (*p)->send_text(id, "while held", std::nullopt); });
      EXPECT_EQ(error.rfind("conversation_on_hold\x1f", 0), 0u) << error;
      EXPECT_NE(error.find("was refused: this device could not check it"), std::string::npos) << error;
      EXPECT_EQ(error.find("epoch_conflict"), std::string::npos) << error;
      EXPECT_EQ(error.find("409"), std::string::npos) << error;
      restart(*p);
    }

  // The members remove her: everyone writes again, unread in her group.
  alice.conn->delete_(messenger::conversation_path(id, "/members/" + mallory.user_id));
  alice->sync(false);
  // The device that made the removal tells it too.
  EXPECT_EQ(notes_of(alice.conversation(id), "member_left").size(), 1u);
  bob->sync(false);
  const std::int64_t after_removal = w.server_conversation(id).last_seq;
  for (int pass = 0; pass < 2; ++pass) {
    says(alice, bob, id, "after " + std::to_string(pass));
    says(bob, alice, id, "after, from bob " + std::to_string(pass));
    for (Person* p : {&alice, &bob}) restart(*p);
  }
  for (const auto& m : w.server_conversation(id).messages)
    if (m.seq > after_removal) {
      EXPECT_ANY_THROW(hers.process(mls::decode<mls::MlsMessage>(base64::decode_std(m.payload))));
    }
}
