// Who a direct conversation is with, against a hostile server, through the
// real tunnel and the test organisation server: a member list that swaps
// the other person for a new account under the same name, or adds it as a
// third, changes nothing; one that leaves the other person out lets the
// user remove the conversation from this device alone, for good; the first
// device of the other person that a waiting conversation meets is announced
// with its fingerprint.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "fixture.hpp"
#include "messenger/requests.hpp"
#include "mls/codec.hpp"
#include "util/base64.hpp"

using namespace kor;
using namespace kor::testmsg;
using messenger::ChatMessage;

namespace {

std::set<std::string> identities(Person& p, const std::string& id) {
  auto v = group_of(p, id).identities;
  return {v.begin(), v.end()};
}

messenger::ConversationSummary summary_of(Person& p, const std::string& id) {
  for (auto& s : p->conversations())
    if (s.id == id) return s;
  ADD_FAILURE() << "no conversation " << id;
  return {};
}

std::set<std::string> member_ids(const messenger::ConversationSummary& s) {
  std::set<std::string> out;
  for (const auto& m : s.members) out.insert(m.user_id);
  return out;
}

}  // namespace

TEST(DirectPeople, DirectPairFixedAgainstASwapAndAThird) {
  NEED_ROOT();
  for (const bool swap : {true, false}) {
    SCOPED_TRACE(swap ? "swap" : "third");
    World w;
    Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b");
    // A new account whose display name is "Alice" too, with a real device.
    w.user_ids["impostor"] = w.org.api.add_user("impostor", "Alice", "pw");
    Person impostor = w.person("impostor", "dev-i");
    const std::string id = open_pair(alice, bob);
    says(alice, bob, id, "before");
    says(bob, alice, id, "before, from bob");
    const std::set<std::string> pair_group{alice.user_id + ":dev-a", bob.user_id + ":dev-b"};

    // The server lists the impostor in Alice's place, or beside her.
    w.org.with_state([&](orgserver::State& st) {
      auto& c = st.messaging.conversations.at(id);
      c.members = swap ? std::vector<std::string>{impostor.user_id, bob.user_id}
                       : std::vector<std::string>{alice.user_id, bob.user_id, impostor.user_id};
      c.changed_at = ++st.messaging.version;
      if (swap) st.messaging.left[alice.user_id][id] = st.messaging.version;
    });
    const std::int64_t attack_from = w.server_conversation(id).last_seq;
    // The impostor's device joins the group and writes as "Alice".
    impostor->sync(false);
    ASSERT_TRUE(identities(impostor, id).count(impostor.user_id + ":dev-i"));
    auto [forged, epoch] = impostor->with_mls([&](mls::MlsState& s) {
      mls::Group& g = mls::load_group(s, mls::group_id_of(id));
      const std::string payload = text_payload(messenger::new_message_id(), "forged");
      Bytes wire = g.encrypt(s.me(), Bytes(payload.begin(), payload.end()));
      mls::persist(s);
      return std::make_pair(wire, g.epoch());
    });
    impostor.conn->post(messenger::conversation_path(id, "/messages"),
                        json::Json{{"epoch", epoch}, {"payload", base64::encode_std(forged)}});

    for (int pass = 0; pass < 2; ++pass) {
      bob->sync(false);
      auto c = bob.conversation(id);
      // Refused with one note, which names the real Alice.
      auto refused = notes_of(c, "pair_change_refused");
      ASSERT_EQ(refused.size(), 1u);
      EXPECT_EQ(refused[0].sender_user, alice.user_id);
      // The impostor's message is not Alice's, nor verified.
      for (const auto& m : member_messages(c))
        if (m.sender_user == impostor.user_id) {
          EXPECT_FALSE(m.verified);
          EXPECT_NE(m.sender_name, "Alice");
        }
      // Alice's leaf stays, the impostor's goes; the title and the people
      // are the fixed ones, also after a restart.
      EXPECT_EQ(identities(bob, id), pair_group);
      auto s = summary_of(bob, id);
      EXPECT_EQ(s.title, "Alice");
      EXPECT_EQ(member_ids(s), (std::set<std::string>{alice.user_id, bob.user_id}));
      restart(bob);
      w.org.with_state([&](orgserver::State& st) {
        st.messaging.conversations.at(id).changed_at = ++st.messaging.version;
      });
    }
    // Bob writes; the impostor, joining again, reads none of it.
    bob->send_text(id, "during", std::nullopt);
    impostor->sync(false);
    bob->sync(false);
    EXPECT_EQ(identities(bob, id), pair_group);
    bob->send_text(id, "during, again", std::nullopt);
    impostor->sync(false);
    for (const auto& m : impostor.conversation(id).messages)
      EXPECT_EQ(m.body.rfind("during", 0), std::string::npos) << m.body;
    if (swap) {
      // Listed as left, Alice keeps what she had.
      alice->sync(false);
      EXPECT_TRUE(alice.conversation(id).not_a_member);
      EXPECT_EQ(member_messages(alice.conversation(id)).size(), 2u);
    } else {
      alice->sync(false);
      EXPECT_EQ(notes_of(alice.conversation(id), "pair_change_refused").size(), 1u);
      EXPECT_EQ(member_messages(alice.conversation(id)).back().body, "during, again");
    }
    // Nothing Bob's device wrote after the attack opened reads for the impostor.
    for (const auto& m : impostor.conversation(id).messages)
      if (m.seq > attack_from && m.sender_user == bob.user_id) {
        EXPECT_NE(m.kind, "text") << m.body;
      }

    // The attack ends: both write and read again, across a restart.
    w.org.with_state([&](orgserver::State& st) {
      auto& c = st.messaging.conversations.at(id);
      c.members = {alice.user_id, bob.user_id};
      c.changed_at = ++st.messaging.version;
    });
    for (Person* p : {&alice, &bob}) restart(*p);
    alice->sync(false);
    bob->sync(false);
    EXPECT_FALSE(alice.conversation(id).not_a_member);
    says(alice, bob, id, "after");
    says(bob, alice, id, "after, from bob");
    EXPECT_EQ(identities(alice, id), pair_group);
    EXPECT_EQ(summary_of(alice, id).title, "Bob");
  }
}

TEST(DirectPeople, FirstContactNotedBeforeTheWaitingMessageGoes) {
  NEED_ROOT();
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b");
  const std::string id = alice->create_conversation("direct", "", "", {bob.user_id});
  alice->send_text(id, "waiting", std::nullopt);
  EXPECT_EQ(w.server_conversation(id).messages.size(), 0u);
  restart(alice);

  bob->sync(false);
  alice->sync(false);
  const std::string bob_device = bob.user_id + ":dev-b";
  const std::string bob_fingerprint =
      bob->with_mls([&](mls::MlsState& s) { return trust::fingerprint(bob_device, s.signer.public_key); });
  auto c = alice.conversation(id);
  auto first = notes_of(c, "first_contact");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].sender_user, bob.user_id);
  EXPECT_EQ(first[0].sender_name, "Bob");
  EXPECT_EQ(first[0].device_name, "dev-b");
  EXPECT_EQ(first[0].fingerprint, bob_fingerprint);
  EXPECT_EQ(shown_fingerprint(*alice, id, bob_device), bob_fingerprint);
  // The note comes before the waiting message, which went once it was made.
  auto note_at = std::find_if(c.messages.begin(), c.messages.end(),
                              [](const ChatMessage& m) { return m.body == "first_contact"; });
  auto waiting_at = std::find_if(c.messages.begin(), c.messages.end(),
                                 [](const ChatMessage& m) { return m.body == "waiting"; });
  ASSERT_NE(waiting_at, c.messages.end());
  EXPECT_LT(note_at - c.messages.begin(), waiting_at - c.messages.begin());
  EXPECT_GT(waiting_at->seq, 0);
  EXPECT_LT(note_at->seq, waiting_at->seq);
  bob->sync(false);
  EXPECT_EQ(member_messages(bob.conversation(id)).back().body, "waiting");
  EXPECT_TRUE(member_messages(bob.conversation(id)).back().verified);

  // Once only, and both go on across a restart.
  for (Person* p : {&alice, &bob}) restart(*p);
  says(alice, bob, id, "after");
  says(bob, alice, id, "after, from bob");
  EXPECT_EQ(notes_of(alice.conversation(id), "first_contact").size(), 1u);
}

TEST(DirectPeople, OrphanCanBeRemovedHereAndStaysRemoved) {
  NEED_ROOT();
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b");
  w.user_ids["carol"] = w.org.api.add_user("carol", "Carol", "pw");
  const std::string id = open_pair(alice, bob);
  says(alice, bob, id, "before");
  auto list_members = [&](std::vector<std::string> members) {
    w.org.with_state([&](orgserver::State& st) {
      auto& c = st.messaging.conversations.at(id);
      c.members = std::move(members);
      c.changed_at = ++st.messaging.version;
    });
  };

  // Bob's account went: the server lists Alice alone. The pair stays, the
  // refusal is noted, and the conversation can be removed here, across a
  // restart; listed with Bob again, it cannot.
  list_members({alice.user_id});
  alice->sync(false);
  EXPECT_EQ(notes_of(alice.conversation(id), "pair_change_refused").size(), 1u);
  EXPECT_TRUE(summary_of(alice, id).partner_unlisted);
  EXPECT_EQ(member_ids(summary_of(alice, id)), (std::set<std::string>{alice.user_id, bob.user_id}));
  list_members({alice.user_id, bob.user_id});
  alice->sync(false);
  EXPECT_FALSE(summary_of(alice, id).partner_unlisted);
  list_members({alice.user_id});
  alice->sync(false);
  restart(alice);
  EXPECT_TRUE(summary_of(alice, id).partner_unlisted);

  // Removed from this device alone, with no request to the server.
  const size_t deletes = w.requests_to("DELETE", "/v1/conversations/");
  alice->leave_conversation(id);
  EXPECT_EQ(w.requests_to("DELETE", "/v1/conversations/"), deletes);
  EXPECT_TRUE(w.server_conversation(id).members == std::vector<std::string>{alice.user_id});
  auto listed = [&] {
    auto all = alice->conversations();
    return std::any_of(all.begin(), all.end(), [&](const auto& s) { return s.id == id; });
  };
  EXPECT_FALSE(listed());

  // A later listing, with another person in Bob's place, does not bring it
  // back under anyone, also after a restart.
  list_members({alice.user_id, w.user_ids["carol"]});
  alice->sync(false);
  EXPECT_FALSE(listed());
  restart(alice);
  list_members({alice.user_id});
  alice->sync(false);
  EXPECT_FALSE(listed());
}
