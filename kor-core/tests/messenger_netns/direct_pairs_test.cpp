// Two direct conversations of the same two people (made by a server, or by
// two starts at once against one that makes a second): each stays listed
// and keeps its own messages and files; nothing is sent again elsewhere;
// what an older version of this program copied between them shows once.
#include <gtest/gtest.h>

#include <algorithm>

#include "attachments/transfer.hpp"
#include "fixture.hpp"

using namespace kor;
using namespace kor::testmsg;

namespace {

// Two direct conversations of Alice and Bob with the given ids, both groups
// holding both devices.
void open_two(World& w, Person& alice, Person& bob, const std::string& first, const std::string& second) {
  w.conversation_without_group(first, "direct", "", {alice.user_id, bob.user_id});
  w.conversation_without_group(second, "direct", "", {bob.user_id, alice.user_id});
  for (int pass = 0; pass < 2; ++pass)
    for (Person* p : {&alice, &bob}) (*p)->sync(false);
}

std::vector<std::string> listed(Person& p) {
  std::vector<std::string> ids;
  for (const auto& s : p->conversations()) ids.push_back(s.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

const messenger::ConversationSummary& entry_of(const std::vector<messenger::ConversationSummary>& list,
                                               const std::string& id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.id == id; });
  EXPECT_NE(it, list.end()) << id;
  return *it;
}

// The texts (a file by its name) the message view shows, sorted, with
// " (not sent)" for own ones without a seq.
std::vector<std::string> shown(Person& p, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& m : p->messages(id))
    if (m.kind == "text" || m.kind == "file")
      out.push_back((m.file ? "file " + m.file->name : m.body) + (m.mine && m.seq == 0 ? " (not sent)" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

messenger::ChatMessage send_file(Person& p, const std::string& id, const std::string& bytes) {
  size_t at = 0;
  return attachments::upload(
      *p, id, "notes.txt", bytes.size(),
      [&](std::uint8_t* buf, size_t n) {
        n = std::min(n, bytes.size() - at);
        std::copy_n(bytes.data() + at, n, buf);
        at += n;
        return n;
      },
      "", std::nullopt, {});
}

std::string download(Person& p, const std::string& id, const std::string& message) {
  std::string got;
  attachments::download(
      *p, id, message, [&](const std::uint8_t* d, size_t n) { got.append(reinterpret_cast<const char*>(d), n); }, {});
  return got;
}

const messenger::ChatMessage& by_body(const std::vector<messenger::ChatMessage>& list, const std::string& body) {
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& m) { return m.body == body; });
  EXPECT_NE(it, list.end()) << body;
  return *it;
}

// The application messages of this device the server holds in the conversation.
size_t posts_of(World& w, const std::string& id, const std::string& device) {
  auto c = w.server_conversation(id);
  return static_cast<size_t>(std::count_if(c.messages.begin(), c.messages.end(), [&](const auto& m) {
    return m.kind == "application" && m.sender_device == device;
  }));
}
bool posted_by(World& w, const std::string& id, const std::string& device) { return posts_of(w, id, device) > 0; }

}  // namespace

// Texts and files written in either conversation are read and downloaded in
// it by both people; each arrives once, notified once, and both stay listed,
// the older one with the date it started.
TEST(DirectPairsNoMoves, EachConversationKeepsItsTextsAndFiles) {
  NEED_ROOT();
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b");
  open_two(w, alice, bob, "d1", "d2");
  bob->take_new_messages();
  for (const std::string id : {"d1", "d2"}) {
    SCOPED_TRACE(id);
    alice->send_text(id, "text in " + id, std::nullopt);
    const messenger::ChatMessage file = send_file(alice, id, "file of " + id);
    const messenger::ChatMessage answer = send_file(bob, id, "answer of " + id);
    for (int pass = 0; pass < 2; ++pass)
      for (Person* p : {&alice, &bob}) (*p)->sync(false);
    EXPECT_EQ(download(bob, id, file.id), "file of " + id);
    EXPECT_EQ(download(alice, id, file.id), "file of " + id);
    EXPECT_EQ(download(alice, id, answer.id), "answer of " + id);
    EXPECT_EQ(download(bob, id, answer.id), "answer of " + id);
    auto notices = bob->take_new_messages();
    ASSERT_EQ(notices.size(), 2u);
    for (const auto& n : notices) EXPECT_EQ(n.conversation, id);
  }
  for (Person* p : {&alice, &bob}) {
    EXPECT_EQ(listed(*p), (std::vector<std::string>{"d1", "d2"}));
    EXPECT_EQ(shown(*p, "d1"), (std::vector<std::string>{"file notes.txt", "file notes.txt", "text in d1"}));
    EXPECT_EQ(shown(*p, "d2").size(), 3u);
    EXPECT_TRUE(p->conversation("d1").unsent.empty());
    EXPECT_TRUE(p->conversation("d2").unsent.empty());
    auto list = (*p)->conversations();
    EXPECT_TRUE(entry_of(list, "d1").since.has_value());
    EXPECT_FALSE(entry_of(list, "d2").since.has_value());
    const auto first = p->conversation("d1").messages;
    EXPECT_EQ(entry_of(list, "d1").since, by_body(first, "text in d1").sent_at);
  }
  EXPECT_EQ(entry_of(bob->conversations(), "d1").unread, 2u);
  ASSERT_TRUE(bob->mark_read("d1"));
  EXPECT_EQ(entry_of(bob->conversations(), "d1").unread, 0u);
  EXPECT_EQ(entry_of(bob->conversations(), "d2").unread, 2u);
  // A new start opens the newer one.
  EXPECT_EQ(alice->create_conversation("direct", "", "", {bob.user_id}), "d2");
}

// A server lists a conversation of the pair with a lower id whose group
// holds a device it made under Alice's name. Bob's message written in the
// real conversation before Alice joined waits there, reaches Alice, and
// never the server's group; both conversations stay listed.
TEST(DirectPairsNoMoves, ALowerIdConversationOfTheServerGetsNothing) {
  NEED_ROOT();
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b");
  w.conversation_without_group("r5", "direct", "", {bob.user_id, alice.user_id});
  bob->sync(false);  // makes the group
  bob->send_text("r5", "the door code is 4711", std::nullopt);
  ASSERT_EQ(bob.conversation("r5").unsent.size(), 1u);  // waits for Alice

  ServerDevice lure(alice.user_id + ":dev-x");
  lure.create("r0");
  w.org.with_state([&](orgserver::State& st) {
    orgserver::Conversation c;
    c.id = "r0";
    c.kind = "direct";
    c.created_by = alice.user_id;
    c.members = {alice.user_id, bob.user_id};
    c.epoch = 0;
    c.group_info = lure.group_info();
    c.group_devices = {"dev-x"};
    c.changed_at = ++st.messaging.version;
    st.messaging.conversations[c.id] = c;
  });
  for (int pass = 0; pass < 3; ++pass) bob->sync(false);
  EXPECT_FALSE(posted_by(w, "r0", "dev-b"));
  EXPECT_EQ(bob.conversation("r5").unsent.size(), 1u);

  alice->sync(false);  // joins the real one (and the lure)
  bob->sync(false);
  // Bob took the server's device for Alice's: her real one waits for him to
  // accept it, and his message waits with it, in the real conversation.
  EXPECT_FALSE(posted_by(w, "r5", "dev-b"));
  for (const auto& d : bob->member_devices("r5"))
    if (d.device_id == "dev-a" && d.state != "accepted") bob->accept_key_change("r5", d.identity, d.fingerprint);
  for (int pass = 0; pass < 2; ++pass)
    for (Person* p : {&bob, &alice}) (*p)->sync(false);
  bob->send_text("r5", "and the alarm 0815", std::nullopt);
  alice->sync(false);
  std::vector<std::string> got;
  for (const auto& m : alice.conversation("r5").messages)
    if (!m.mine && m.kind == "text") got.push_back(m.body);
  EXPECT_EQ(got, (std::vector<std::string>{"the door code is 4711", "and the alarm 0815"}));
  EXPECT_FALSE(posted_by(w, "r0", "dev-b"));
  EXPECT_FALSE(posted_by(w, "r0", "dev-a"));
  EXPECT_EQ(listed(bob), (std::vector<std::string>{"r0", "r5"}));
}

// Bob's store as the older version left it after folding "d2" into "d1"
// (the lower id): his and Alice's messages of "d2" sent again in "d1",
// read there; copies queued to go out in "d1" again, one already made into
// an MLS message; and a message of his moved from
// "d2" to "d1" before it went out. Opened by this version: every message
// shows once, in "d2", read where its copy was; the file downloads there;
// the queued copies never go out; the moved one shows as not sent and is
// not sent; an older peer's further copy is no news.
TEST(DirectPairsNoMoves, AStoreOfTheOlderFoldOpensWithNothingLostOrShownTwice) {
  NEED_ROOT();
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b");
  open_two(w, alice, bob, "d1", "d2");
  alice->send_text("d1", "first in d1", std::nullopt);
  const messenger::ChatMessage from_alice = alice->send_text("d2", "alice in d2", std::nullopt);
  const messenger::ChatMessage from_bob = bob->send_text("d2", "bob in d2", std::nullopt);
  const messenger::ChatMessage later = bob->send_text("d2", "bob later in d2", std::nullopt);
  const messenger::ChatMessage file = send_file(bob, "d2", "bytes of d2");
  const messenger::ChatMessage last = bob->send_text("d2", "bob last in d2", std::nullopt);
  bob->sync(false);

  // The older version's copies: each device's own messages of "d2" sent
  // again in "d1" under their ids; Bob's stored there as he sent them.
  alice->send_payload("d1", messenger::message_payload(from_alice), std::nullopt);
  std::vector<messenger::ChatMessage> copies;
  for (const auto* m : {&from_bob, &file}) {
    copies.push_back(*m);
    copies.back().seq = bob->send_payload("d1", messenger::message_payload(*m), std::nullopt);
  }
  bob->sync(false);
  bob->take_new_messages();
  // Besides: a copy queued to go out in "d1", and a message of his moved
  // from "d2" before it went out; all written without the mark this version
  // leaves in a store.
  bob->with_store_mut([&](messenger::LocalStore& s) {
    auto& home = s.conversations.at("d1");
    for (const auto& c : copies) home.messages.push_back(c);
    messenger::ChatMessage queued = later;
    queued.seq = 0;
    home.messages.push_back(queued);
    home.unsent.push_back(messenger::Unsent::of(later.id, messenger::message_payload(later), 0));
    queued = last;
    queued.seq = 0;
    home.messages.push_back(queued);
    home.unsent.push_back(messenger::Unsent::of(last.id, messenger::message_payload(last), 0));
    messenger::ChatMessage moved = later;
    moved.id = messenger::new_message_id();
    moved.body = "moved before it went out";
    moved.seq = 0;
    home.messages.push_back(moved);
    home.unsent.push_back(messenger::Unsent::of(moved.id, messenger::message_payload(moved), 0));
    s.pairs_apart = false;
  });
  // The last copy was made into an MLS message of "d1" before the post.
  ASSERT_TRUE(bob->encrypt_for_post("d1", messenger::message_payload(last), &last.id).has_value());
  for (const auto& u : bob.conversation("d1").unsent) EXPECT_EQ(u.wire.empty(), u.id != last.id);
  ASSERT_TRUE(bob->mark_read("d1"));  // read in the conversation that showed them
  bob->save();
  bob->close();
  bob.m.reset();
  bob.open();

  const size_t posts = w.requests_to("POST", "/v1/conversations/d1/messages"), held = posts_of(w, "d1", "dev-b");
  for (int pass = 0; pass < 2; ++pass)
    for (Person* p : {&bob, &alice}) (*p)->sync(false);
  EXPECT_EQ(w.requests_to("POST", "/v1/conversations/d1/messages"), posts) << "nothing goes out in d1";
  EXPECT_TRUE(bob.conversation("d1").unsent.empty());

  EXPECT_EQ(listed(bob), (std::vector<std::string>{"d1", "d2"}));
  EXPECT_EQ(shown(bob, "d1"), (std::vector<std::string>{"first in d1", "moved before it went out (not sent)"}));
  EXPECT_EQ(shown(bob, "d2"), (std::vector<std::string>{"alice in d2", "bob in d2", "bob last in d2", "bob later in d2",
                                                         "file notes.txt"}));
  EXPECT_EQ(shown(alice, "d1"), (std::vector<std::string>{"first in d1"}));
  EXPECT_EQ(shown(alice, "d2"), shown(bob, "d2"));
  auto list = bob->conversations();
  EXPECT_EQ(entry_of(list, "d2").unread, 0u) << "read as a copy in d1";
  EXPECT_EQ(entry_of(list, "d1").unread, 0u);
  EXPECT_EQ(entry_of(list, "d1").last_message->body, "moved before it went out");
  auto hits = bob->search("alice in d2");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].conversation, "d2");
  for (Person* p : {&alice, &bob}) EXPECT_EQ(download(*p, "d2", file.id), "bytes of d2");

  // An older peer sends another copy: it is no news and not unread.
  const messenger::ChatMessage again = alice->send_text("d2", "alice again in d2", std::nullopt);
  bob->sync(false);
  ASSERT_EQ(bob->take_new_messages().size(), 1u);
  ASSERT_TRUE(bob->mark_read("d2"));
  alice->send_payload("d1", messenger::message_payload(again), std::nullopt);
  bob->sync(false);
  EXPECT_TRUE(bob->take_new_messages().empty());
  list = bob->conversations();
  EXPECT_EQ(entry_of(list, "d1").unread, 0u);
  EXPECT_EQ(shown(bob, "d1").size(), 2u);

  // The next start keeps all of it as it is.
  bob->close();
  bob.m.reset();
  bob.open();
  EXPECT_EQ(shown(bob, "d1"), (std::vector<std::string>{"first in d1", "moved before it went out (not sent)"}));
  EXPECT_EQ(shown(bob, "d2").size(), 6u);
  EXPECT_TRUE(bob.conversation("d1").unsent.empty());
  bob->sync(false);
  EXPECT_EQ(posts_of(w, "d1", "dev-b"), held) << "nothing of Bob's goes out in d1";
}
