// A post whose answer never came goes out again at the next start as the
// very same MLS message, and no copy of a message (stored late, stored
// twice, replayed) shows anywhere twice or as undecryptable.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "util/error.hpp"

using namespace kor;
using namespace kor::testmsg;

namespace {

// Posts Alice's next message into the server's hands without an answer.
std::string post_without_answer(World& w, Person& alice, const std::string& id, const std::string& text) {
  w.org.with_state([](orgserver::State& st) { st.messaging.hold_message_posts = 1; });
  EXPECT_THROW(alice->send_text(id, text, std::nullopt), Error);
  EXPECT_EQ(alice.conversation(id).unsent.size(), 1u);
  return w.org.with_state([](orgserver::State& st) {
    auto held = st.messaging.held_messages.back().second;
    st.messaging.held_messages.clear();
    return held.payload;
  });
}

// Stores a copy of the payload in the conversation as a new message of the sender.
void store_copy(World& w, const std::string& id, const std::string& payload, const Person& sender) {
  w.org.with_state([&](orgserver::State& st) {
    auto& c = st.messaging.conversations.at(id);
    c.messages.push_back({++c.last_seq, "application", sender.user_id, sender.device_id, payload});
    c.changed_at = ++st.messaging.version;
  });
}

bool any_undecryptable(const messenger::LocalConversation& c) {
  for (const auto& m : c.messages)
    if (m.kind == "undecryptable") return true;
  return false;
}

}  // namespace

TEST(MessengerResend, APostWithoutAnswerGoesOutAgainAsTheSameBytes) {
  NEED_ROOT();
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b");
  std::string id = open_pair(alice, bob);

  std::string first = post_without_answer(w, alice, id, "once");
  restart(alice);
  alice->sync(false);  // not on the server: sent again
  auto server = w.server_conversation(id);
  ASSERT_FALSE(server.messages.empty());
  EXPECT_EQ(server.messages.back().payload, first);
  const std::int64_t resent = server.last_seq;
  EXPECT_TRUE(alice.conversation(id).unsent.empty());

  // The server stores the first post late, and replays it once more.
  store_copy(w, id, first, alice);
  store_copy(w, id, first, alice);
  bob->sync(false);
  EXPECT_EQ(bodies(bob.conversation(id)), (std::vector<std::string>{"once"}));
  EXPECT_FALSE(any_undecryptable(bob.conversation(id)));
  EXPECT_EQ(bob->take_new_messages().size(), 1u);

  // A replay of Bob's message reaches Alice as well.
  bob->send_text(id, "hi", std::nullopt);
  store_copy(w, id, w.server_conversation(id).messages.back().payload, bob);
  alice->sync(false);
  EXPECT_EQ(bodies(alice.conversation(id)), (std::vector<std::string>{"once", "hi"}));
  EXPECT_FALSE(any_undecryptable(alice.conversation(id)));
  EXPECT_EQ(alice.conversation(id).messages[0].seq, resent);

  // What was taken is remembered across a start: the copies stay dropped.
  restart(bob);
  store_copy(w, id, first, alice);
  bob->sync(false);
  EXPECT_EQ(bodies(bob.conversation(id)), (std::vector<std::string>{"once", "hi"}));
  EXPECT_FALSE(any_undecryptable(bob.conversation(id)));
}

// The first post was stored, but a rejoin moved Alice's intake position past
// it, and the group's epoch on: the bytes sent again are refused, and Alice
// finds her message on the server instead of encrypting it anew.
TEST(MessengerResend, AMessageARejoinSkippedIsFoundNotSentTwice) {
  NEED_ROOT();
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b");
  std::string id = open_pair(alice, bob);

  std::string first = post_without_answer(w, alice, id, "once");
  store_copy(w, id, first, alice);
  const std::int64_t stored = w.server_conversation(id).last_seq;
  alice->with_mls([&](mls::MlsState& s) { mls::forget_group(s, mls::group_id_of(id)); });
  restart(alice);
  const std::int64_t epoch = w.server_conversation(id).epoch;
  alice->sync(false);
  auto server = w.server_conversation(id);
  EXPECT_EQ(server.epoch, epoch + 1);  // Alice rejoined
  EXPECT_GT(alice.conversation(id).processed_seq, stored);
  ASSERT_EQ(alice.conversation(id).messages.size(), 1u);
  EXPECT_EQ(alice.conversation(id).messages[0].seq, stored);
  EXPECT_TRUE(alice.conversation(id).unsent.empty());

  bob->sync(false);
  EXPECT_EQ(bodies(bob.conversation(id)), (std::vector<std::string>{"once"}));
  EXPECT_FALSE(any_undecryptable(bob.conversation(id)));
}
