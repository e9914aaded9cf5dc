// The first messages of a new direct conversation: whoever makes the group,
// whoever writes first and however the two devices' passes interleave, every
// message reaches the other person once, readable.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fixture.hpp"

using namespace kor;
using namespace kor::testmsg;

namespace {

#define NEED_ROOT() \
  if (!testnet::have_root()) GTEST_SKIP() << testnet::kNeedRoot

void restart(Person& p) {
  p->close();
  p.m.reset();
  p.open();
}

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
    ASSERT_EQ(maker.conversation(id).messages.size(), 1u);
    EXPECT_GT(maker.conversation(id).messages[0].seq, 0);
    other->sync(false);
    EXPECT_EQ(received(other, id), std::vector<std::string>{"first words"});

    other->send_text(id, "answer", std::nullopt);
    maker->sync(false);
    EXPECT_EQ(received(maker, id), std::vector<std::string>{"answer"});
  }
}

// Both devices run their passes as the app does; Alice opens the
// conversation and writes at once, Bob writes as soon as he sees it.
TEST(DirectStart, BothWritingAtOnceEachReadsTheOther) {
  NEED_ROOT();
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b");
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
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
    EXPECT_EQ(w.server_conversation(id).group_devices, (std::set<std::string>{"dev-a", "dev-b"}));
  }
}
