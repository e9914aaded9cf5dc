// The first messages of a new direct conversation: whoever makes the group,
// whoever writes first and however the two devices' passes interleave, every
// message reaches the other person once, readable.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "fixture.hpp"

using namespace kor;
using namespace kor::testmsg;

namespace {

// The messages of others as "body" lines, and whether any could not be read.
std::vector<std::string> received(Person& p, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& m : p.conversation(id).messages) {
    if (m.kind == "undecryptable") out.push_back("undecryptable");
    if (!m.mine && m.kind == "text") out.push_back(m.body + (m.verified ? "" : " (unverified)"));
  }
  return out;
}

// The event pump of one device: waiting sync passes until stopped.
class Pump {
 public:
  explicit Pump(Person& p) : thread_([this, m = p.m] {
      while (!stop_)
        try {
          m->sync(true);
        } catch (const std::exception&) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }) {}
  ~Pump() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

template <class F>
bool eventually(F&& f) {
  for (int i = 0; i < 400; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return f();
}

}  // namespace

// The device that made the group writes before the other person joined:
// the message waits (across a restart too) and goes out once they are in.
TEST(DirectStart, AMessageWrittenBeforeTheOtherJoinedWaitsAndArrives) {
  NEED_ROOT();
  for (bool bob_makes_the_group : {false, true}) {
    SCOPED_TRACE(bob_makes_the_group ? "Bob made the group" : "Alice made the group");
    World w;
    Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b");
    std::string id;
    if (bob_makes_the_group) {
      // Alice's device did not get to make the group (it went away right
      // after asking for the conversation): Bob's pass made it.
      id = w.conversation_without_group("direct", "direct", "", {alice.user_id, bob.user_id});
      bob->sync(false);
    } else {
      id = alice->create_conversation("direct", "", "", {bob.user_id});
    }
    Person& maker = bob_makes_the_group ? bob : alice;
    Person& other = bob_makes_the_group ? alice : bob;
    ASSERT_EQ(w.server_conversation(id).group_devices, std::set<std::string>{maker.device_id});

    messenger::ChatMessage first = maker->send_text(id, "first words", std::nullopt);
    EXPECT_EQ(first.seq, 0);
    EXPECT_EQ(maker.conversation(id).unsent.size(), 1u);
    EXPECT_EQ(w.server_conversation(id).last_seq, 0);  // nothing went out
    restart(maker);
    maker->sync(false);
    EXPECT_EQ(w.server_conversation(id).last_seq, 0);

    other->sync(false);  // joins
    maker->sync(false);  // takes the join in, then sends what waited
    EXPECT_TRUE(maker.conversation(id).unsent.empty());
    // The other's device was announced before the message went to it.
    ASSERT_EQ(bodies(maker.conversation(id)), (std::vector<std::string>{"first_contact", "first words"}));
    EXPECT_GT(maker.conversation(id).messages[1].seq, 0);
    other->sync(false);
    EXPECT_EQ(received(other, id), std::vector<std::string>{"first words"});

    other->send_text(id, "answer", std::nullopt);
    maker->sync(false);
    EXPECT_EQ(received(maker, id), std::vector<std::string>{"answer"});
  }
}

// Both devices run their passes as the app does; Alice opens the
// conversation and writes at once, Bob writes as soon as he sees it. Each
// round two new people (a pair has one direct conversation).
TEST(DirectStart, BothWritingAtOnceEachReadsTheOther) {
  NEED_ROOT();
  World w;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string r = std::string(1, static_cast<char>('a' + round));
    Person alice = w.person("alice" + r, "dev-a" + r), bob = w.person("bob" + r, "dev-b" + r);
    const std::string to_bob = "to bob " + std::to_string(round), to_alice = "to alice " + std::to_string(round);
    std::string id;
    {
      Pump pa(alice), pb(bob);
      std::thread bob_writes([&] {
        std::string seen;
        eventually([&] {
          return bob->with_store([&](const messenger::LocalStore& s) {
            for (const auto& [cid, c] : s.conversations)
              if (c.info && c.messages.empty() && c.unsent.empty()) seen = cid;
            return !seen.empty();
          });
        });
        if (!seen.empty()) bob->send_text(seen, to_alice, std::nullopt);
      });
      id = alice->create_conversation("direct", "", "", {bob.user_id});
      alice->send_text(id, to_bob, std::nullopt);
      bob_writes.join();
      eventually([&] { return received(alice, id).size() >= 1 && received(bob, id).size() >= 1; });
    }
    EXPECT_EQ(received(alice, id), std::vector<std::string>{to_alice});
    EXPECT_EQ(received(bob, id), std::vector<std::string>{to_bob});
    EXPECT_EQ(w.server_conversation(id).group_devices, (std::set<std::string>{alice.device_id, bob.device_id}));
  }
}

namespace {

// The direct conversations the person's list shows, with the other person.
std::vector<messenger::ConversationSummary> direct_list(Person& p) {
  std::vector<messenger::ConversationSummary> out;
  for (auto& s : p->conversations())
    if (s.kind == "direct") out.push_back(std::move(s));
  return out;
}

size_t count_body(const messenger::LocalConversation& c, const std::string& body) {
  return static_cast<size_t>(std::count_if(c.messages.begin(), c.messages.end(), [&](const messenger::ChatMessage& m) {
    return m.body == body && m.kind == "text";
  }));
}

}  // namespace

// Starting a direct conversation with someone who has one with you opens
// it: on a device that knows it without asking the server, on a new device
// by the server's answer.
TEST(DirectStart, OneDirectConversationOpensTheExistingOne) {
  NEED_ROOT();
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b");
  const std::string id = open_pair(alice, bob);
  const size_t asked = w.requests_to("POST", "/v1/conversations");
  EXPECT_EQ(alice->create_conversation("direct", "", "", {bob.user_id}), id);
  EXPECT_EQ(bob->create_conversation("direct", "", "", {alice.user_id}), id);
  EXPECT_EQ(w.requests_to("POST", "/v1/conversations"), asked);
  Person laptop = w.person("alice", "dev-a2");
  EXPECT_EQ(laptop->create_conversation("direct", "", "", {bob.user_id}), id);
  EXPECT_EQ(direct_list(laptop).size(), 1u);
}

// Both people start a direct conversation with each other at the same
// moment and write at once, many times over. With a server that answers a
// second start with the first conversation, each device ends with one entry
// for the other person, the same on both, holding both messages once each.
// With one that makes a second conversation, both devices list both, and
// each message is in the conversation it was written in, once.
TEST(DirectStart, OneDirectConversationWhenBothStartAtOnce) {
  NEED_ROOT();
  for (bool second_directs : {true, false}) {
    SCOPED_TRACE(second_directs ? "the server makes a second conversation" : "the server answers with the first");
    World w;
    w.org.with_state([&](orgserver::State& st) { st.messaging.second_directs = second_directs; });
    int twins = 0;  // rounds in which the server made two conversations for the pair
    for (int round = 0; round < 3 && !HasFailure(); ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const std::string r = std::string(1, static_cast<char>('a' + round));
      Person alice = w.person("alice" + r, "dev-a" + r), bob = w.person("bob" + r, "dev-b" + r);
      Pump pa(alice), pb(bob);
      std::atomic<int> ready{0};
      std::string written_in[2];
      auto start = [&](Person& me, const Person& other, const std::string& words, std::string& in) {
        ++ready;
        while (ready < 2) std::this_thread::yield();
        in = me->create_conversation("direct", "", "", {other.user_id});
        me->send_text(in, words, std::nullopt);
      };
      std::thread a([&] { start(alice, bob, "from alice", written_in[0]); });
      std::thread b([&] { start(bob, alice, "from bob", written_in[1]); });
      a.join();
      b.join();
      const size_t made = static_cast<size_t>(w.org.with_state([&](orgserver::State& st) {
        return std::count_if(st.messaging.conversations.begin(), st.messaging.conversations.end(),
                             [&](const auto& c) { return c.second.created_by == alice.user_id ||
                                                         c.second.created_by == bob.user_id; });
      }));
      if (!second_directs) { EXPECT_EQ(made, 1u); }
      twins += made > 1;
      // Each message once, in the conversation it was written in; nothing
      // waits to go out.
      auto settled = [&](Person& p) {
        auto list = direct_list(p);
        if (list.size() != made) return false;
        for (const auto& s : list) {
          auto c = p.conversation(s.id);
          if (!c.unsent.empty() ||
              count_body(c, "from alice") != (s.id == written_in[0] ? 1u : 0u) ||
              count_body(c, "from bob") != (s.id == written_in[1] ? 1u : 0u))
            return false;
        }
        return true;
      };
      EXPECT_TRUE(eventually([&] { return settled(alice) && settled(bob); }));
      auto ids = [](std::vector<messenger::ConversationSummary> list) {
        std::set<std::string> out;
        for (const auto& s : list) out.insert(s.id);
        return out;
      };
      EXPECT_EQ(ids(direct_list(alice)), ids(direct_list(bob)));
      for (Person* p : {&alice, &bob})
        for (const auto& s : direct_list(*p))
          for (const auto& m : p->conversation(s.id).messages) EXPECT_NE(m.kind, "undecryptable");
    }
    if (second_directs) { EXPECT_GT(twins, 0) << "the two starts never made two conversations"; }
  }
}

// Conversations the server lists beside a pair's direct one, whatever their
// ids (a channel of the two, a "direct" one with a third person), get
// nothing written in it; the pair's conversation stays listed.
TEST(DirectStart, OneDirectConversationOnlyForTheSamePair) {
  NEED_ROOT();
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b"), carol = w.person("carol", "dev-c");
  const std::string id = open_pair(alice, bob);
  alice->send_text(id, "only for bob", std::nullopt);
  const std::vector<std::string> lures = {
      w.conversation_without_group("a1", "channel", "Pair", {alice.user_id, bob.user_id}),
      w.conversation_without_group("a2", "direct", "", {alice.user_id, bob.user_id, carol.user_id}),
      w.conversation_without_group("a3", "direct", "", {alice.user_id, carol.user_id})};
  for (int pass = 0; pass < 3; ++pass)
    for (Person* p : {&alice, &bob, &carol}) (*p)->sync(false);
  for (const auto& lure : lures)
    for (Person* p : {&alice, &bob, &carol})
      for (const auto& m : p->conversation(lure).messages) EXPECT_NE(m.kind, "text") << lure << ": " << m.body;
  auto list = direct_list(alice);
  EXPECT_TRUE(std::any_of(list.begin(), list.end(), [&](const auto& s) { return s.id == id; }));
  EXPECT_EQ(count_body(bob.conversation(id), "only for bob"), 1u);
}
