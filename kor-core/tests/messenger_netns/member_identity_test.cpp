// Member identity through the real tunnel and the test organisation server,
// also with its hostile switch: a commit that does not parse, a group the
// server made up under a member's name, a member's genuine new device and
// key change, and a late message of a member who has left.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "kor_test/error_of.hpp"
#include "mls/codec.hpp"
#include "mls/crypto.hpp"
#include "util/base64.hpp"

using namespace kor;
using namespace kor::testmsg;
using kor::test::error_of;
using messenger::ChatMessage;

namespace {

std::vector<ChatMessage> texts(const messenger::LocalConversation& c) {
  std::vector<ChatMessage> out;
  for (const auto& m : c.messages)
    if (m.kind != "system") out.push_back(m);
  return out;
}

std::uint64_t epoch_of(Person& p, const std::string& id) {
  return p->with_mls([&](mls::MlsState& s) { return mls::load_group(s, mls::group_id_of(id)).epoch(); });
}

// The server's own device, in a group it made under another member's name.
struct Forger : ServerDevice {
  Forger(const std::string& identity, const std::string& conversation) : ServerDevice(identity) { create(conversation); }
};

}  // namespace

TEST(MemberIdentity, AMalformedCommitLeavesTheGroupAsItWas) {
  NEED_ROOT();
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b");
  std::string id = open_pair(alice, bob);
  const std::uint64_t epoch = epoch_of(bob, id);
  const size_t commits = w.requests_to("POST", "/v1/conversations/" + id + "/commits");

  put_message(w, id, {0, "commit", alice.user_id, "dev-a", base64::encode_std(Bytes{1, 2, 3})});
  std::int64_t bad_seq = w.server_conversation(id).last_seq;
  // A copy that does not decode is fetched again once, then refused.
  bob->sync(false);
  EXPECT_LT(bob.conversation(id).processed_seq, bad_seq);
  bob->sync(false);

  EXPECT_EQ(epoch_of(bob, id), epoch);
  EXPECT_EQ(w.requests_to("POST", "/v1/conversations/" + id + "/commits"), commits);  // no rejoin
  EXPECT_EQ(bob.conversation(id).processed_seq, bad_seq);
  auto lines = bob.diagnostics();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.rfind("conversation " + id + ": commit " + std::to_string(bad_seq) + " refused (", 0) == 0;
  })) << ::testing::PrintToString(lines);
  EXPECT_TRUE(bob.conversation(id).messages.empty());

  alice->send_text(id, "still one group", std::nullopt);
  bob->sync(false);
  auto got = texts(bob.conversation(id));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "still one group");
  EXPECT_TRUE(got[0].verified);
}

TEST(MemberIdentity, AGroupTheServerMadeUpNeitherReadsNorForges) {
  NEED_ROOT();
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b");
  std::string id = open_pair(alice, bob);
  alice->send_text(id, "hello", std::nullopt);
  bob->sync(false);
  bob->take_new_messages();

  // The server tells Bob he is not in the group and hands him its own group,
  // whose only member is named after Alice's device.
  Forger forger(alice.user_id + ":dev-a", id);
  w.org.with_state([&](orgserver::State& st) {
    st.messaging.denied_devices.insert("dev-b");
    st.messaging.forged_group_infos[id] = forger.group_info();
    st.messaging.conversations.at(id).changed_at = ++st.messaging.version;
  });
  bob->sync(false);
  w.org.with_state([&](orgserver::State& st) {
    st.messaging.denied_devices.clear();
    st.messaging.forged_group_infos.clear();
  });
  auto server = w.server_conversation(id);
  ASSERT_EQ(server.messages.back().sender_device, "dev-b");  // Bob joined the made-up group
  forger.apply(server.messages.back());

  auto c = bob.conversation(id);
  EXPECT_TRUE(c.key_change);
  EXPECT_EQ(system_notes(c), (std::vector<std::string>{"security_changed:", "key_changed:" + alice.user_id}));
  ASSERT_EQ(bob->conversations().size(), 1u);
  EXPECT_TRUE(bob->conversations()[0].key_change);

  // Nothing of Bob's reaches the group while the change is not accepted.
  const size_t posts = w.requests_to("POST", "/v1/conversations/" + id + "/messages");
  EXPECT_EQ(error_of([&] { bob->send_text(id, "the door code is 4711", std::nullopt); }), "key_change_pending");
  EXPECT_EQ(error_of([&] { bob->call_key(id); }), "key_change_pending");
  EXPECT_EQ(w.requests_to("POST", "/v1/conversations/" + id + "/messages"), posts);

  // What the server writes as Alice is shown, but not as hers.
  put_message(w, id, {0, "application", alice.user_id, "dev-a", forger.encrypt(text_payload("f1", "forged"))});
  EXPECT_TRUE(bob->fetch_messages(id));
  auto got = texts(bob.conversation(id));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].body, "forged");
  EXPECT_EQ(got[1].sender_user, alice.user_id);
  EXPECT_FALSE(got[1].verified);
  auto notices = bob->take_new_messages();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_FALSE(notices[0].verified);
  EXPECT_EQ(notices[0].to_json()["verified"], false);
  // Its edits and deletions do not count either.
  put_message(w, id,
              {0, "application", alice.user_id, "dev-a",
               forger.encrypt(R"({"body":"x","id":"f2","target":")" + got[0].id + R"(","ts":1,"type":"delete","v":1})")});
  bob->fetch_messages(id);
  EXPECT_FALSE(texts(bob.conversation(id))[0].deleted);
}

TEST(MemberIdentity, AGenuineNewDeviceIsHeldUntilAcceptedInOneStepThatOutlivesARestart) {
  NEED_ROOT();
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b");
  std::string id = open_pair(alice, bob);

  Person alice2 = w.person("alice", "dev-a2");
  alice2->sync(false);  // joins the conversation's group
  bob->sync(false);
  auto c = bob.conversation(id);
  EXPECT_EQ(system_notes(c), (std::vector<std::string>{"device_added:" + alice.user_id}));
  EXPECT_TRUE(c.key_change);
  EXPECT_EQ(error_of([&] { bob->send_text(id, "who is that?", std::nullopt); }), "key_change_pending");

  alice2->send_text(id, "from my laptop", std::nullopt);
  bob->sync(false);
  ASSERT_EQ(texts(bob.conversation(id)).size(), 1u);
  EXPECT_FALSE(texts(bob.conversation(id))[0].verified);  // not yet accepted

  std::string fingerprint;
  for (const auto& d : alice2->member_devices(id))
    if (d.state == "this_device") fingerprint = d.fingerprint;
  bob->accept_key_change(id, alice.user_id + ":dev-a2", fingerprint);
  EXPECT_FALSE(bob.conversation(id).key_change);
  EXPECT_EQ(system_notes(bob.conversation(id)).back(), "key_accepted:" + alice.user_id);
  EXPECT_NO_THROW(bob->send_text(id, "seen", std::nullopt));

  bob.m.reset();
  bob.open();
  EXPECT_FALSE(bob.conversation(id).key_change);
  alice2->sync(false);
  alice2->send_text(id, "still me", std::nullopt);
  bob->sync(false);
  EXPECT_TRUE(texts(bob.conversation(id)).back().verified);
  EXPECT_NO_THROW(bob->send_text(id, "fine", std::nullopt));
}

TEST(MemberIdentity, AfterLosingItsStateADeviceRejoinsAndItsNewKeyWaitsForAcceptance) {
  NEED_ROOT();
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b");
  std::string id = open_pair(alice, bob);

  // Bob's device loses its MLS state: same device, a new key.
  bob.m.reset();
  std::filesystem::remove(bob.profile / "mls.secret");
  bob.open();
  alice->send_text(id, "lost on the way", std::nullopt);
  bob->sync(false);  // the conversation changed: Bob's group is gone, so he joins again
  auto server = w.server_conversation(id);
  EXPECT_EQ(server.messages.back().kind, "commit");
  EXPECT_EQ(server.messages.back().sender_device, "dev-b");
  EXPECT_EQ(bob.conversation(id).joined_seq, server.last_seq);
  // The GroupInfo it joined from was signed by its own earlier key: what it
  // writes waits for Alice's device, which was there, to take part.
  bob->send_text(id, "new key here", std::nullopt);
  EXPECT_EQ(bob.conversation(id).unsent.size(), 1u);
  EXPECT_EQ(notes_of(bob.conversation(id), "waiting_for_members").size(), 1u);
  alice->sync(false);
  // The rejoin replaced Bob's earlier leaf instead of adding a second one.
  EXPECT_EQ(alice->with_mls([&](mls::MlsState& s) { return mls::load_group(s, mls::group_id_of(id)).members().size(); }),
            2u);

  auto c = alice.conversation(id);
  EXPECT_TRUE(c.key_change);
  EXPECT_EQ(system_notes(c), (std::vector<std::string>{"key_changed:" + bob.user_id}));
  EXPECT_EQ(texts(c).back().body, "lost on the way");
  EXPECT_EQ(error_of([&] { alice->send_text(id, "who is this?", std::nullopt); }), "key_change_pending");

  alice->accept_key_change(id, bob.user_id + ":dev-b", shown_fingerprint(*alice, id, bob.user_id + ":dev-b"));
  c = alice.conversation(id);
  EXPECT_FALSE(c.key_change);
  EXPECT_EQ(system_notes(c).back(), "key_accepted:" + bob.user_id);
  EXPECT_EQ(error_of([&] { alice->accept_key_change(id, bob.user_id + ":dev-b", "00000 00000 00000 00000 00000 00000"); }),
            "nothing to change");
  alice->send_text(id, "welcome back", std::nullopt);
  bob->sync(false);
  bob->send_text(id, "thanks", std::nullopt);
  alice->sync(false);
  // Nothing from before the join reaches Bob.
  EXPECT_EQ(bodies(bob.conversation(id)),
            (std::vector<std::string>{"new key here", "waiting_for_members", "welcome back", "thanks"}));
  EXPECT_TRUE(bob.conversation(id).messages[2].verified);
  EXPECT_TRUE(bob.conversation(id).unsent.empty());
  EXPECT_EQ(texts(alice.conversation(id)).back().body, "thanks");
  EXPECT_TRUE(texts(alice.conversation(id)).back().verified);
  // The acceptance is kept across a restart.
  alice.m.reset();
  alice.open();
  EXPECT_FALSE(alice.conversation(id).key_change);
  EXPECT_NO_THROW(alice->send_text(id, "still fine", std::nullopt));
}

TEST(MemberIdentity, ALateMessageOfAMemberWhoLeftIsMarked) {
  NEED_ROOT();
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b"), carol = w.person("carol", "dev-c");
  std::string id = open_team(alice, bob, carol);

  // Carol writes a message in this epoch that reaches the server only after
  // her removal has been committed.
  std::string late = carol->with_mls([&](mls::MlsState& s) {
    std::string p = text_payload("late1", "sent before leaving");
    Bytes wire = mls::load_group(s, mls::group_id_of(id)).encrypt(s.me(), Bytes(p.begin(), p.end()));
    mls::persist(s);
    return base64::encode_std(wire);
  });
  carol->leave_conversation(id);
  alice->sync(false);
  bob->sync(false);
  put_message(w, id, {0, "application", carol.user_id, "dev-c", late});
  bob->fetch_messages(id);

  auto c = bob.conversation(id);
  ASSERT_GE(c.messages.size(), 2u);
  const ChatMessage& m = c.messages[c.messages.size() - 2];
  EXPECT_EQ(m.body, "sent before leaving");
  EXPECT_TRUE(m.verified);
  EXPECT_EQ(c.messages.back().kind, "system");
  EXPECT_EQ(c.messages.back().body, "former_member");
  EXPECT_EQ(c.messages.back().sender_user, carol.user_id);
}
