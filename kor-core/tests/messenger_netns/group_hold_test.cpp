// A conversation's group against a hostile server and a hostile member,
// through the real tunnel and the test organisation server: a join that
// fails keeps the group held so far, a commit the members cannot apply does
// not move them into the committer's group, and a conversation id no group
// can be kept under is not taken.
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

std::string put_group_info(Person& p, const std::string& id, std::int64_t epoch, const std::string& info) {
  return error_of([&] {
    p.conn->put_ok(messenger::conversation_path(id, "/group-info"),
                   json::Json{{"epoch", epoch}, {"group_info", info}});
  });
}

}  // namespace

TEST(HostileGroup, FailedJoinKeepsGroupAcrossARestart) {
  NEED_ROOT();
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b");
  std::string id = open_pair(alice, bob);
  says(alice, bob, id, "before");
  const auto server = w.server_conversation(id);
  const GroupView bob_before = group_of(bob, id);

  // A GroupInfo signed by Alice but of another group: the server keeps none.
  const std::string elsewhere = alice->with_mls([&](mls::MlsState& s) {
    const Bytes other = mls::group_id_of("another-conversation");
    mls::create_group(s, other);
    std::string info = base64::encode_std(mls::export_group_info(s, other));
    mls::forget_group(s, other);
    return info;
  });
  EXPECT_NE(put_group_info(alice, id, server.epoch, elsewhere).find("wrong_group"), std::string::npos);
  EXPECT_EQ(w.server_conversation(id).group_info, server.group_info);

  // A server that tells Bob he is in no group and hands him such a
  // GroupInfo, or one whose signature broke: every join fails, and Bob keeps
  // his group, reads and writes in it, also after a restart.
  Bytes broken = base64::decode_std(server.group_info);
  broken.back() ^= 1;
  int round = 0;
  for (const std::string& forged : {elsewhere, base64::encode_std(broken)}) {
    w.org.with_state([&](orgserver::State& st) {
      st.messaging.denied_devices = {"dev-b"};
      st.messaging.forged_group_infos[id] = forged;
    });
    const std::string n = std::to_string(round++);
    bob->sync(false);
    EXPECT_EQ(group_of(bob, id), bob_before) << n;
    says(alice, bob, id, "during " + n);
    restart(bob);
    bob->sync(false);
    EXPECT_EQ(group_of(bob, id), bob_before) << n;
    says(bob, alice, id, "from bob during " + n);
  }
  EXPECT_TRUE(logged(bob, "the GroupInfo belongs to another group"));

  // The attack ends: both go on, across a restart.
  w.org.with_state([&](orgserver::State& st) {
    st.messaging.denied_devices.clear();
    st.messaging.forged_group_infos.clear();
  });
  for (Person* p : {&alice, &bob}) restart(*p);
  bob->sync(false);
  says(alice, bob, id, "after");
  says(bob, alice, id, "after, from bob");
  EXPECT_FALSE(bob.conversation(id).key_change);
}

TEST(HostileGroup, RefusedCommitHoldsTheGroupUntilTheCommitterIsRemoved) {
  NEED_ROOT();
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b"), mallory = w.person("mallory", "dev-m");
  std::string id = open_team(alice, bob, mallory);
  mallory->sync(false);
  says(alice, bob, id, "before");
  mallory->sync(false);
  const auto server = w.server_conversation(id);
  const GroupView alice_before = group_of(alice, id), bob_before = group_of(bob, id);
  const std::size_t seq_before = static_cast<std::size_t>(w.server_conversation(id).last_seq);

  // Mallory, under her own name and key, makes a group of her own with the
  // conversation's id, brings it to the conversation's epoch and posts an
  // external commit into it with its GroupInfo: right id, right epochs, so
  // even the checking server takes it.
  const mls::Identity me = mallory->with_mls([](mls::MlsState& s) { return s.me(); });
  mls::Group hers = join_a_group_of_her_own(mallory, me, id, server.epoch);
  ASSERT_EQ(w.server_conversation(id).epoch, server.epoch + 1);
  // She writes in her group as well.
  mallory.conn->post(messenger::conversation_path(id, "/messages"),
                     json::Json{{"epoch", server.epoch + 1},
                                {"payload", base64::encode_std(hers.encrypt(me, Bytes{'{', '}'}))}});

  // Nobody follows her: each keeps the group, says why the conversation
  // waits, shows nothing of hers as verified and writes nothing she could
  // read, also after a restart.
  const size_t commits = w.requests_to("POST", "/v1/conversations/" + id + "/commits");
  for (int pass = 0; pass < 2; ++pass) {
    for (Person* p : {&alice, &bob}) {
      for (int i = 0; i < 3; ++i) (*p)->sync(false);
      auto c = p->conversation(id);
      EXPECT_EQ(std::count_if(c.messages.begin(), c.messages.end(),
                              [&](const ChatMessage& m) {
                                return m.kind == "system" && m.body == "change_refused_by" &&
                                       m.sender_user == mallory.user_id;
                              }),
                1);
      for (const auto& m : member_messages(c))
        if (m.sender_user == mallory.user_id) { EXPECT_FALSE(m.verified); }
      EXPECT_THROW((*p)->send_text(id, "while held", std::nullopt), std::exception);
      restart(*p);
    }
  }
  EXPECT_EQ(group_of(alice, id), alice_before);
  EXPECT_EQ(group_of(bob, id), bob_before);
  EXPECT_TRUE(logged(alice, "not re-joining"));
  EXPECT_EQ(w.requests_to("POST", "/v1/conversations/" + id + "/commits"), commits);  // no rejoin
  for (const auto& m : w.server_conversation(id).messages)
    if (m.seq > static_cast<std::int64_t>(seq_before)) { EXPECT_EQ(m.sender_device, "dev-m"); }

  // The members remove her: the one who commits that goes on from the group
  // the members hold, and everyone writes and reads again, across a restart,
  // with nothing of it readable in her group.
  alice.conn->delete_(messenger::conversation_path(id, "/members/" + mallory.user_id));
  alice->sync(false);
  bob->sync(false);
  for (Person* p : {&alice, &bob})
    EXPECT_EQ(group_of(*p, id).identities,
              (std::vector<std::string>{alice.user_id + ":dev-a", bob.user_id + ":dev-b"}));
  const std::int64_t after_removal = w.server_conversation(id).last_seq;
  for (int pass = 0; pass < 2; ++pass) {
    says(alice, bob, id, "after " + std::to_string(pass));
    says(bob, alice, id, "after, from bob " + std::to_string(pass));
    for (Person* p : {&alice, &bob}) restart(*p);
  }
  for (const auto& m : w.server_conversation(id).messages) {
    if (m.seq <= after_removal) continue;
    EXPECT_ANY_THROW(hers.process(mls::decode<mls::MlsMessage>(base64::decode_std(m.payload))));
  }
}

TEST(HostileGroup, EmptyGroupIdIsNotTakenAndCostsNothingRemembered) {
  NEED_ROOT();
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b");
  std::string id = open_pair(alice, bob);
  says(alice, bob, id, "before");
  const Bytes signer = bob->with_mls([](mls::MlsState& s) { return s.signer.public_key; });

  // The server lists a conversation with the id "": nobody makes a group
  // for it, nor keeps anything under it.
  w.conversation_without_group("", "channel", "Nothing", {alice.user_id, bob.user_id});
  for (Person* p : {&alice, &bob}) {
    (*p)->sync(false);
    EXPECT_TRUE(logged(*p, "a conversation without a usable id"));
    EXPECT_FALSE(p->m->with_store([](const messenger::LocalStore& s) { return s.conversations.count(""); }));
    (*p)->with_mls([](mls::MlsState& s) { EXPECT_FALSE(s.known.rosters.count(Bytes{})); });
  }
  EXPECT_EQ(w.server_conversation("").epoch, -1);

  // Everything remembered is there after a restart: the signer, the group, the keys.
  for (Person* p : {&alice, &bob}) restart(*p);
  EXPECT_EQ(bob->with_mls([](mls::MlsState& s) { return s.signer.public_key; }), signer);
  says(alice, bob, id, "after");
  EXPECT_FALSE(bob.conversation(id).key_change);
}
