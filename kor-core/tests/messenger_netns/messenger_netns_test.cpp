// Two and three devices exchange messages through the real tunnel and the
// test organisation server, with real MLS groups.
#include <gtest/gtest.h>

#include <thread>

#include "fixture.hpp"
#include "kor_test/error_of.hpp"
#include "mls/codec.hpp"
#include "util/base64.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

using namespace kor;
using namespace kor::testmsg;
using messenger::ChatMessage;

namespace {

using kor::test::error_of;

}  // namespace

// Follows one direct message from creation through join, send, receipt, reply, reopening and
// reading. The numbers depend on the order of calls: the group starts at epoch 0, Bob's join makes
// it epoch 1 and takes seq 1, so Alice's first message gets seq 2.
TEST(MessengerNetns, TheRoadOfOneMessage) {
  NEED_ROOT();
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b");

  std::string id = alice->create_conversation("direct", "", "", {bob.user_id});
  // Alice's sync inside create made the group; Bob joins by external commit.
  auto server = w.server_conversation(id);
  EXPECT_EQ(server.epoch, 0);
  EXPECT_TRUE(bob->sync(false));
  server = w.server_conversation(id);
  EXPECT_EQ(server.epoch, 1);
  EXPECT_EQ(server.group_devices, (std::set<std::string>{"dev-a", "dev-b"}));
  EXPECT_EQ(bob.conversation(id).joined_seq, 1);
  // Bob's commit moved the group to a new epoch, so Alice has to take it in before she encrypts
  // for him.
  EXPECT_TRUE(alice->sync(false));  // follows Bob's commit

  ChatMessage sent = alice->send_text(id, "hello bob", std::nullopt);
  EXPECT_EQ(sent.seq, 2);
  EXPECT_TRUE(sent.mine);
  EXPECT_EQ(sent.sender_name, "Alice");
  EXPECT_EQ(sent.id.size(), 32u);

  EXPECT_TRUE(bob->sync(false));
  // One message, though the server lists two entries by now: the join commit at seq 1 moves the
  // group on but does not show up as a message.
  auto got = bob->messages(id);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, sent.id);
  EXPECT_EQ(got[0].body, "hello bob");
  EXPECT_EQ(got[0].sender_user, alice.user_id);
  EXPECT_EQ(got[0].sender_name, "Alice");
  EXPECT_TRUE(got[0].verified);
  EXPECT_FALSE(got[0].mine);
  EXPECT_EQ(got[0].sent_at, sent.sent_at);
  // Notices are a separate queue from the stored history; they carry what a notification needs,
  // the kind of conversation, the sender's name and the text.
  auto notices = bob->take_new_messages();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, "direct");
  EXPECT_EQ(notices[0].sender_name, "Alice");
  EXPECT_EQ(notices[0].body, "hello bob");

  // The answer the other way, and both stores survive a reopen.
  bob->send_text(id, "hi alice", 3600);
  alice->sync(false);
  EXPECT_EQ(bodies(alice.conversation(id)), (std::vector<std::string>{"hello bob", "hi alice"}));
  EXPECT_TRUE(alice.conversation(id).messages[1].expires_at);
  // One notice although the history holds two messages: Alice's own "hello bob" raises none for
  // her.
  EXPECT_TRUE(alice->take_new_messages().size() == 1);
  // The old instance is destroyed before the new one opens, so what is read below can come only
  // from what was stored.
  alice.m.reset();
  alice.open();
  EXPECT_EQ(bodies(alice.conversation(id)), (std::vector<std::string>{"hello bob", "hi alice"}));
  auto list = alice->conversations();
  ASSERT_EQ(list.size(), 1u);
  // The conversation was created with an empty title; a direct one is listed under the other
  // person's name.
  EXPECT_EQ(list[0].title, "Bob");
  // The unread count also survives the reopening, and Alice's own message does not count: two
  // messages, one unread.
  EXPECT_EQ(list[0].unread, 1u);
  EXPECT_TRUE(alice->mark_read(id));
  EXPECT_EQ(alice->conversations()[0].unread, 0u);
  // The result tells whether anything changed, so a second call with nothing left unread gives
  // false.
  EXPECT_FALSE(alice->mark_read(id));
}

// Forces the race instead of hoping for it: the server holds both devices' group posts until the
// two have arrived, then lets them go together. One creates the group, and the other has to fall
// back to joining it.
TEST(MessengerNetns, GroupCreationRaceLeavesOneGroup) {
  NEED_ROOT();
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b");
  // The conversation exists without a group; both devices see that at once.
  w.org.with_state([](orgserver::State& st) { st.messaging.hold_group_posts = true; });
  std::string id = w.conversation_without_group("race", "channel", "Race", {alice.user_id, bob.user_id});
  std::thread ta([&] { alice->sync(false); });
  std::thread tb([&] { bob->sync(false); });
  // Waits up to 3000 times 20 ms, one minute, for both posts to be held; on a timeout the test
  // goes on to the check below rather than hanging.
  for (int i = 0; i < 3000; ++i) {
    if (w.org.with_state([](orgserver::State& st) { return st.messaging.held_group_posts; }) == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  w.org.with_state([](orgserver::State& st) {
    // A plain expectation on purpose: a fatal one would leave this lambda before the hold is
    // lifted, and the joins below could then wait on posts still held.
    EXPECT_EQ(st.messaging.held_group_posts, 2);
    st.messaging.hold_group_posts = false;
    st.messaging.changed.notify_all();
  });
  ta.join();
  tb.join();

  auto server = w.server_conversation(id);
  EXPECT_EQ(server.epoch, 1);  // one group, one external join
  EXPECT_EQ(server.group_devices.size(), 2u);
  ASSERT_EQ(server.messages.size(), 1u);
  EXPECT_EQ(server.messages[0].kind, "commit");
  // The loser joined by external commit at that commit's seq.
  Person& loser = server.messages[0].sender_device == "dev-a" ? alice : bob;
  // The loser's history starts at its own join commit, seq 1, and that commit counts as processed,
  // so the next fetch does not take it in again.
  EXPECT_EQ(loser.conversation(id).joined_seq, 1);
  EXPECT_EQ(loser.conversation(id).processed_seq, 1);

  // The winner still has to follow the loser's commit; after both syncs the two devices stand at
  // epoch 1, whichever of them won.
  alice->sync(false);
  bob->sync(false);
  bob->send_text(id, "one group", std::nullopt);
  alice->sync(false);
  EXPECT_EQ(bodies(alice.conversation(id)), (std::vector<std::string>{"one group"}));
}

TEST(MessengerNetns, EpochConflictsOnSendingAndJoining) {
  NEED_ROOT();
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b");
  std::string id = open_pair(alice, bob);

  // Three refusals in a row, then the fourth post goes through.
  w.org.with_state([](orgserver::State& st) { st.messaging.refuse_message_posts = 3; });
  // Both counters are read before the send, so the differences below cover this one call and not
  // the traffic of setting up the pair.
  size_t posts = w.requests_to("POST", "/v1/conversations/" + id + "/messages");
  size_t syncs = w.requests_to("GET", "/v1/sync");
  ChatMessage m = alice->send_text(id, "after three", std::nullopt);
  // Three refused posts and one accepted make four; a sync follows each refusal to catch up with
  // the epoch, which makes three.
  EXPECT_EQ(w.requests_to("POST", "/v1/conversations/" + id + "/messages") - posts, 4u);
  EXPECT_EQ(w.requests_to("GET", "/v1/sync") - syncs, 3u);
  EXPECT_EQ(m.seq, w.server_conversation(id).last_seq);

  // Four refusals: the error keeps the server's code.
  w.org.with_state([](orgserver::State& st) { st.messaging.refuse_message_posts = 4; });
  try {
    // The fourth refusal uses up the last attempt, so the call throws instead of syncing and
    // trying again.
    alice->send_text(id, "never", std::nullopt);
    ADD_FAILURE() << "sent";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "sending the message");
    ASSERT_TRUE(e.api_error());
    EXPECT_EQ(e.api_error()->code, "epoch_conflict");
  }

  // A device that must join meets three refused external commits.
  Person carol = w.person("carol", "dev-c");
  std::string group = alice->create_conversation("channel", "Team", "", {bob.user_id, carol.user_id});
  // Set after the channel exists and before Carol syncs, so that the three refusals fall on her
  // join.
  w.org.with_state([](orgserver::State& st) { st.messaging.refuse_commits = 3; });
  carol->sync(false);
  EXPECT_FALSE(w.server_conversation(group).group_devices.count("dev-c"));
  bool logged = false;
  for (const auto& l : carol.diagnostics())
    if (l == "conversation " + group + ": the conversation keeps changing; joining later") logged = true;
  EXPECT_TRUE(logged);
  // The failed attempts leave no group behind in her MLS state, in line with the server, which
  // does not list her device.
  EXPECT_FALSE(carol->with_mls([&](mls::MlsState& s) { return s.groups.count(mls::group_id_of(group)) != 0; }));
}

TEST(MessengerNetns, RemovalCommitsSkipTheOwnDevice) {
  NEED_ROOT();
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b"), carol = w.person("carol", "dev-c");
  std::string id = open_team(alice, bob, carol);
  EXPECT_EQ(w.server_conversation(id).group_devices.size(), 3u);

  // A removal listed for Bob's own device: Bob commits nothing.
  w.org.with_state([&](orgserver::State& st) {
    auto& c = st.messaging.conversations.at(id);
    c.pending_removals = {"dev-b"};
    // The new version is what makes the next sync report the conversation as changed; without it
    // Bob might not look at the removal, and the unchanged epoch would prove nothing.
    c.changed_at = ++st.messaging.version;
  });
  std::int64_t epoch = w.server_conversation(id).epoch;
  bob->sync(false);
  EXPECT_EQ(w.server_conversation(id).epoch, epoch);
  // Taken back before Alice syncs, or her device would find Bob's listed for removal as well as
  // Carol's.
  w.org.with_state([&](orgserver::State& st) { st.messaging.conversations.at(id).pending_removals.clear(); });

  // Carol leaves: she drops the conversation, Alice commits her removal
  // (whose new group information does not reach the server: only logged).
  w.org.with_state([](orgserver::State& st) { st.messaging.refuse_group_info_puts = 1; });
  carol->leave_conversation(id);
  EXPECT_TRUE(carol.conversation(id).messages.empty());
  EXPECT_FALSE(carol->with_store([&](const messenger::LocalStore& s) { return s.conversations.count(id) != 0; }));
  alice->sync(false);
  auto server = w.server_conversation(id);
  // Exactly one commit: the failed upload of the group information neither undoes the removal nor
  // leads to a second one.
  EXPECT_EQ(server.epoch, epoch + 1);
  EXPECT_FALSE(server.group_devices.count("dev-c"));
  EXPECT_TRUE(server.pending_removals.empty());
  // Alice's own commit counts as processed on her device, so she does not fetch it later and try
  // to apply it to a group that has already moved on.
  EXPECT_EQ(alice.conversation(id).processed_seq, server.last_seq);
  auto lines = alice.diagnostics();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.rfind("conversation " + id + ": publishing the group information: unavailable", 0) == 0;
  })) << ::testing::PrintToString(lines);

  bob->sync(false);
  alice->send_text(id, "without carol", std::nullopt);
  bob->sync(false);
  // (Carol's device joining after Bob's is announced to him, and that she
  // left, once, on his device and on Alice's, whose device removed hers.)
  EXPECT_EQ(bodies(bob.conversation(id)), (std::vector<std::string>{"device_joined", "member_left", "without carol"}));
  EXPECT_EQ(notes_of(alice.conversation(id), "member_left").size(), 1u);
}

TEST(MessengerNetns, PagesDuplicatesAndUndecryptableMessages) {
  NEED_ROOT();
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b");
  std::string id = open_pair(alice, bob);

  // 250 messages of Alice's group, put straight on the server; one of them
  // listed twice and one that is not an MLS message at all.
  alice->with_mls([&](mls::MlsState& s) {
    mls::Group& g = mls::load_group(s, mls::group_id_of(id));
    w.org.with_state([&](orgserver::State& st) {
      auto& c = st.messaging.conversations.at(id);
      for (int i = 1; i <= 250; ++i) {
        std::string p = R"({"body":"m)" + std::to_string(i) + R"(","id":"id)" + std::to_string(i) +
                        R"(","ts":1,"type":"text","v":1})";
        std::string b64 = base64::encode_std(g.encrypt(s.me(), Bytes(p.begin(), p.end())));
        c.messages.push_back({++c.last_seq, "application", alice.user_id, "dev-a", b64});
        // The copy keeps the seq of message 100 and last_seq does not move: 252 entries are listed
        // under 251 different numbers.
        if (i == 100) c.messages.push_back(c.messages.back());
      }
      // Valid base64 with unusable content: it passes the first decoding step and fails as an MLS
      // message.
      c.messages.push_back({++c.last_seq, "application", alice.user_id, "dev-a", base64::encode_std(Bytes{1, 2, 3})});
      c.changed_at = ++st.messaging.version;
    });
    mls::persist(s);
  });
  std::int64_t last = w.server_conversation(id).last_seq;
  size_t pages = w.requests_to("GET", "/v1/conversations/" + id + "/messages");
  EXPECT_TRUE(bob->fetch_messages(id));
  EXPECT_EQ(w.requests_to("GET", "/v1/conversations/" + id + "/messages") - pages, 3u);  // 200, 51, none
  auto c = bob.conversation(id);
  // The unreadable entry is counted as processed too; if it were not, each later fetch would start
  // over at it.
  EXPECT_EQ(c.processed_seq, last);
  // 250 readable messages and one placeholder: the repeated entry adds nothing.
  ASSERT_EQ(c.messages.size(), 251u);
  EXPECT_EQ(c.messages[0].body, "m1");
  EXPECT_EQ(c.messages[249].body, "m250");
  const ChatMessage& bad = c.messages[250];
  EXPECT_EQ(bad.kind, "undecryptable");
  // No id can be read from a payload that does not open, so the placeholder takes one from its
  // seq, which stays the same for that entry.
  EXPECT_EQ(bad.id, "seq-" + std::to_string(last));
  EXPECT_EQ(bad.body, "");
  EXPECT_FALSE(bad.verified);
  auto notices = bob->take_new_messages();
  ASSERT_EQ(notices.size(), 251u);
  EXPECT_EQ(notices.back().message_kind, "undecryptable");
  // Nothing new: one more request, no change.
  EXPECT_FALSE(bob->fetch_messages(id));
}

TEST(MessengerNetns, OnlyTheAuthorEditsOrDeletes) {
  NEED_ROOT();
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b");
  std::string id = open_pair(alice, bob);
  ChatMessage m = alice->send_text(id, "first draft", std::nullopt);
  bob->sync(false);

  // Refused before any traffic.
  size_t posts = w.requests_to("POST", "/v1/conversations/" + id + "/messages");
  EXPECT_EQ(error_of([&] { bob->edit_message(id, m.id, "mine now"); }), "nothing to change");
  EXPECT_EQ(error_of([&] { bob->delete_message(id, m.id); }), "nothing to change");
  // Taking away a reaction that was not set counts as no change, just as setting one twice does
  // further down.
  EXPECT_EQ(error_of([&] { bob->react(id, m.id, "👍", false); }), "nothing to change");
  EXPECT_EQ(error_of([&] { alice->edit_message(id, "no-such-id", "x"); }), "nothing to change");
  EXPECT_EQ(w.requests_to("POST", "/v1/conversations/" + id + "/messages"), posts);

  bob->react(id, m.id, "👍", true);
  EXPECT_EQ(error_of([&] { bob->react(id, m.id, "👍", true); }), "nothing to change");
  alice->edit_message(id, m.id, "final text");
  // A delete that Bob sends anyway is ignored by Alice: he is not the author.
  bob->send_payload(id, R"({"body":"x","id":"f","target":")" + m.id + R"(","ts":1,"type":"delete","v":1})",
                    std::nullopt);
  // The delete went out through send_payload, which skips the check in delete_message, so what is
  // tested from here on is how a receiving device judges it.
  alice->sync(false);
  bob->sync(false);
  for (Person* p : {&alice, &bob}) {
    auto msgs = (*p)->messages(id);
    // Edits, reactions and deletes change their target and add no entries of their own: still one
    // message. Bob's device, which sent the delete, shows the same state as Alice's.
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].body, "final text");
    EXPECT_TRUE(msgs[0].edited);
    EXPECT_FALSE(msgs[0].deleted);
    ASSERT_EQ(msgs[0].reactions.size(), 1u);
    EXPECT_EQ(msgs[0].reactions[0].users, std::vector<std::string>{bob.user_id});
  }
  alice->delete_message(id, m.id);
  bob->sync(false);
  auto msgs = bob->messages(id);
  // A deleted message stays in the list as an empty entry, without text or reactions, and can no
  // longer be edited.
  EXPECT_TRUE(msgs[0].deleted);
  EXPECT_EQ(msgs[0].body, "");
  EXPECT_TRUE(msgs[0].reactions.empty());
  EXPECT_EQ(error_of([&] { alice->edit_message(id, m.id, "again"); }), "nothing to change");
}

TEST(MessengerNetns, ExpiryComesFromThePayloadWithinItsLimits) {
  NEED_ROOT();
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b");
  std::string id = open_pair(alice, bob);
  const auto now = static_cast<std::int64_t>(util::now_ms());
  // Both numbers are kept as text and pasted into the JSON unchanged, so a case can hold something
  // like 1.5. The limit is 2592000 seconds, 30 days: that value is accepted, while one second more
  // gives no expiry at all rather than a shortened one.
  struct Case {
    std::string expires_in;
    std::string ts;
    bool expires;
  } cases[] = {{"2592000", std::to_string(now), true},  {"2592001", std::to_string(now), false},
               {"0", std::to_string(now), false},        {"-5", std::to_string(now), false},
               {"1.5", std::to_string(now), false},      {"60", std::to_string(now + 3600000), true}};
  for (const auto& c : cases)
    alice->send_payload(id,
                        R"({"body":"e","expires_in":)" + c.expires_in + R"(,"id":"x","ts":)" + c.ts +
                            R"(,"type":"text","v":1})",
                        std::nullopt);
  bob->sync(false);
  auto msgs = bob.conversation(id).messages;
  // A bad expires_in costs the message its expiry, not its delivery. The six payloads also share
  // the id "x" and still arrive as six messages.
  ASSERT_EQ(msgs.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(msgs[i].expires_at.has_value(), cases[i].expires) << cases[i].expires_in;
    if (msgs[i].expires_at) {
      // A sender clock ahead never lengthens the life.
      std::int64_t life = cases[i].expires_in == "60" ? 60000 : 2592000000;
      // For the last case, a ts one hour ahead plus 60 seconds would give 61 minutes; the upper
      // bound shows that the life is counted from the receiver's clock instead.
      EXPECT_LE(*msgs[i].expires_at, static_cast<std::int64_t>(util::now_ms()) + life);
      EXPECT_GE(*msgs[i].expires_at, now + life - 1000);
    }
  }
  // The moment given is 121 seconds after the start: past the 60 second message, with a minute to
  // spare for a slow run, and far short of the 30 day one. Messages without an expiry stay.
  EXPECT_EQ(bob->drop_expired(now + 61000 + 60000), 1u);
}

TEST(MessengerNetns, SendingTimesBeyondBeliefBecomeTheTimeOfIntake) {
  NEED_ROOT();
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b");
  std::string id = open_pair(alice, bob);
  const auto now = static_cast<std::int64_t>(util::now_ms());
  const std::string hour_ago = std::to_string(now - 3600000);
  // The ts is raw JSON text, so one case can be a string instead of a number. The others probe
  // both directions: far future, far past, just after 1970, and two days ahead.
  struct Case {
    std::string ts;  // as written in the payload; empty: no ts at all
    bool kept;
  } cases[] = {{hour_ago, true},
               {"9000000000000000", false},
               {"-9000000000000000", false},
               {"1", false},
               {std::to_string(now + 2 * 86400000LL), false},
               {"\"yesterday\"", false},
               {"", false}};
  for (const auto& c : cases) {
    // The key and its comma are left out together, so the payload without a ts is still valid
    // JSON.
    std::string ts = c.ts.empty() ? "" : R"("ts":)" + c.ts + ",";
    alice->send_payload(id, R"({"body":"t","expires_in":60,"id":"x",)" + ts + R"("type":"text","v":1})", std::nullopt);
  }
  bob->sync(false);
  // Read after the sync, so that Bob's time of intake must lie between now and after; a replaced
  // ts is checked against that window.
  const auto after = static_cast<std::int64_t>(util::now_ms());
  auto msgs = bob.conversation(id).messages;
  ASSERT_EQ(msgs.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].kept) {
      EXPECT_EQ(std::to_string(msgs[i].sent_at), cases[i].ts);
    } else {
      EXPECT_GE(msgs[i].sent_at, now) << cases[i].ts;
      EXPECT_LE(msgs[i].sent_at, after) << cases[i].ts;
    }
    ASSERT_TRUE(msgs[i].expires_at.has_value()) << cases[i].ts;
    // The expiry follows the corrected time: with 60 seconds to live, even the message dated two
    // days ahead ends at most a minute after intake.
    EXPECT_LE(*msgs[i].expires_at, after + 60000) << cases[i].ts;
  }
}

TEST(MessengerNetns, AServerRepeatingOnePageEndsTheFetch) {
  NEED_ROOT();
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b");
  std::string id = open_pair(alice, bob);
  for (int i = 0; i < 3; ++i) alice->send_text(id, "m" + std::to_string(i), std::nullopt);
  // From here the server answers with the same page whatever position Bob asks to continue from; a
  // fetch that stopped only at an empty page would not end.
  w.org.with_state([](orgserver::State& st) { st.messaging.list_ignores_after = true; });
  const std::string path = "/v1/conversations/" + id + "/messages";
  size_t before = w.requests_to("GET", path);
  EXPECT_TRUE(bob->fetch_messages(id));
  // The same page came back a second time: the fetch stops there.
  EXPECT_EQ(w.requests_to("GET", path) - before, 2u);
  EXPECT_EQ(bodies(bob.conversation(id)), (std::vector<std::string>{"m0", "m1", "m2"}));
  before = w.requests_to("GET", path);
  // The messages are already processed, so the first page brings nothing new: one request, and no
  // change to report.
  EXPECT_FALSE(bob->fetch_messages(id));
  EXPECT_EQ(w.requests_to("GET", path) - before, 1u);
}

// A new channel's first joiners rest on its creator's word: a person listed
// who has no device yet keeps nobody waiting, whichever way the joins come.
TEST(MessengerNetns, ANewChannelsJoinersWriteBeforeEveryoneListedHasADevice) {
  NEED_ROOT();
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b"), carol = w.person("carol", "dev-c");
  w.person("erin", "dev-e");  // listed, never signs in
  // The id of erin comes from the world's table because no Person is kept for her; at() would
  // throw if the name had not been registered first.
  const std::string id =
      alice->create_conversation("channel", "Team", "", {bob.user_id, carol.user_id, w.user_ids.at("erin")});
  // The order matters: Carol joins while Alice, the creator, has not yet synced and so has not
  // seen Bob's join.
  bob->sync(false);
  carol->sync(false);  // joins from Bob's GroupInfo, while Bob's own join waits
  alice->sync(false);
  says(alice, bob, id, "welcome");
  carol->sync(false);
  says(bob, carol, id, "hello from bob");
  says(carol, bob, id, "hello from carol");
  says(carol, alice, id, "and to alice");
  // Nothing may be left waiting to be sent on the joiners' devices; a message held back for erin's
  // sake would show up here.
  for (Person* p : {&bob, &carol}) {
    EXPECT_TRUE(p->conversation(id).unsent.empty()) << p->device_id;
  }
}
