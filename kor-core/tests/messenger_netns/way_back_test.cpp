// The way back into a conversation's group after a member's change the
// others could not check, through the real tunnel and the test
// organisation server, with its set-aside of such changes on and off: off,
// the server takes the first commit posted at an epoch as the epoch's and
// no later one, so the held members come back by joining the group it
// carries now, whoever joined it meanwhile.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "messenger/requests.hpp"
#include "mls/codec.hpp"
#include "util/base64.hpp"

using namespace kor;
using namespace kor::testmsg;
using messenger::ChatMessage;

namespace {

// Every one of `people` writes, and every other reads it, verified.
void all_read_all(std::vector<Person*> people, const std::string& id, const std::string& what) {
  for (Person* from : people)
    for (Person* to : people)
      if (from != to) says(*from, *to, id, what + " from " + from->device_id + " to " + to->device_id);
}

// The members hold the group they had while Mallory's join into a group of
// her own stands: each is told whose word it rests on.
void held_by(Person& p, const std::string& id, const Person& mallory) {
  for (int pass = 0; pass < 3; ++pass) p->sync(false);
  const auto held = notes_of(p.conversation(id), "change_refused_by");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].sender_user, mallory.user_id);
  EXPECT_THROW(p->send_text(id, "while held", std::nullopt), std::exception);
}

// Mallory follows her group through every commit she can, and no words
// written after `from` open there.
void nothing_opens_for_her(mls::Group& hers, World& w, const std::string& id, std::int64_t from) {
  for (const auto& m : w.server_conversation(id).messages) {
    if (m.seq <= from) continue;
    const auto msg = mls::decode<mls::MlsMessage>(base64::decode_std(m.payload));
    if (m.kind == "commit") {
      try {
        hers.merge_staged_commit(hers.process(msg));
      } catch (const std::exception&) {
      }
      continue;
    }
    try {
      EXPECT_FALSE(carries_words(hers.process(msg).application_data)) << m.seq;
    } catch (const std::exception&) {
    }
  }
}

}  // namespace

TEST(HostileGroup, WayBackWithoutSetAside) {
  NEED_ROOT();
  for (const auto& [set_aside, ghost] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
    SCOPED_TRACE(std::string(set_aside ? "the server sets her change aside" : "the server keeps her change") +
                 (ghost ? ", her group holds a key under Alice's name" : ""));
    World w;
    w.org.with_state([&](orgserver::State& st) { st.messaging.set_aside_changes = set_aside; });
    Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b"), mallory = w.person("mallory", "dev-m");
    std::string id = open_team(alice, bob, mallory);
    mallory->sync(false);
    says(alice, bob, id, "before");
    const std::int64_t epoch = w.server_conversation(id).epoch;

    const mls::Identity me = mallory->with_mls([](mls::MlsState& s) { return s.me(); });
    mls::Group hers = join_a_group_of_her_own(mallory, me, id, epoch, ghost ? alice.user_id + ":dev-ghost" : "");
    for (Person* p : {&alice, &bob}) held_by(*p, id, mallory);

    // Alice, who made the conversation, takes Mallory out; both come back
    // and read each other again, across a restart, and nothing written
    // since opens in her group: what she left there under Alice's name
    // goes with her.
    alice.conn->delete_(messenger::conversation_path(id, "/members/" + mallory.user_id));
    const std::int64_t removed_at = w.server_conversation(id).last_seq;
    for (int pass = 0; pass < 3; ++pass)
      for (Person* p : {&alice, &bob}) (*p)->sync(false);
    for (int round = 0; round < 2; ++round) {
      all_read_all({&alice, &bob}, id, "after " + std::to_string(round));
      for (Person* p : {&alice, &bob}) restart(*p);
    }
    EXPECT_EQ(group_of(alice, id), group_of(bob, id));
    EXPECT_EQ(group_of(alice, id).identities,
              (std::vector<std::string>{alice.user_id + ":dev-a", bob.user_id + ":dev-b"}));
    nothing_opens_for_her(hers, w, id, removed_at);
  }
}

// Mallory's join into a group of her own stands at the server; a newcomer
// joins the group it carries, hers. Once she is taken out, the members and
// the newcomer all read each other, whether the server sets anything aside
// or not, and only the one she rests on was named.
TEST(HostileGroup, RefusedCommitAndANewcomer) {
  NEED_ROOT();
  for (const bool set_aside : {false, true}) {
    SCOPED_TRACE(set_aside ? "the server sets changes aside" : "the server keeps every change");
    World w;
    w.org.with_state([&](orgserver::State& st) { st.messaging.set_aside_changes = set_aside; });
    Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b"), mallory = w.person("mallory", "dev-m"),
           dave = w.person("dave", "dev-d");
    std::string id = alice->create_conversation("channel", "Team", "", {bob.user_id, mallory.user_id, dave.user_id});
    for (Person* p : {&bob, &mallory, &alice, &bob, &mallory}) (*p)->sync(false);
    says(alice, bob, id, "before");
    const std::int64_t epoch = w.server_conversation(id).epoch;

    const mls::Identity me = mallory->with_mls([](mls::MlsState& s) { return s.me(); });
    mls::Group hers = join_a_group_of_her_own(mallory, me, id, epoch);
    for (Person* p : {&alice, &bob}) held_by(*p, id, mallory);
    const std::int64_t before_dave = w.server_conversation(id).last_seq;
    dave->sync(false);
    ASSERT_EQ(w.server_conversation(id).messages.back().sender_device, "dev-d");  // Dave joined her group
    nothing_opens_for_her(hers, w, id, before_dave);
    for (Person* p : {&alice, &bob}) {
      (*p)->sync(false);
      const auto held = notes_of(p->conversation(id), "change_refused_by");
      ASSERT_EQ(held.size(), 1u);
      EXPECT_EQ(held[0].sender_user, mallory.user_id);
    }

    alice.conn->delete_(messenger::conversation_path(id, "/members/" + mallory.user_id));
    const std::int64_t removed_at = w.server_conversation(id).last_seq;
    for (int pass = 0; pass < 3; ++pass)
      for (Person* p : {&dave, &alice, &bob}) (*p)->sync(false);
    for (int round = 0; round < 2; ++round) {
      all_read_all({&alice, &bob, &dave}, id, "after " + std::to_string(round));
      for (Person* p : {&alice, &bob, &dave}) restart(*p);
    }
    EXPECT_EQ(group_of(alice, id), group_of(dave, id));
    EXPECT_EQ(group_of(bob, id), group_of(dave, id));
    nothing_opens_for_her(hers, w, id, removed_at);
  }
}
