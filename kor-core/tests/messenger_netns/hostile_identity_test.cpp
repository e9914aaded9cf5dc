// Who a device, a leaf or a note is, against a hostile server and a hostile
// member, through the real tunnel and the test organisation server: a
// sign-in answer for another user, a join under another device's name, a
// ghost leaf of a removed member, a second leaf under a member's name, and
// messages dressed as notes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "credentials.hpp"
#include "enroll/devicestate.hpp"
#include "fixture.hpp"
#include "kor_test/error_of.hpp"
#include "kor_test/forged_mls.hpp"
#include "messenger/requests.hpp"
#include "mls/codec.hpp"
#include "util/atomic_file.hpp"
#include "util/base64.hpp"

using namespace kor;
using namespace kor::testmsg;
using kor::test::error_of;
using messenger::ChatMessage;

namespace {

// Stores a message as a hostile server would, straight into its state; for
// a commit it accepted, its epoch moves on as well.
void store_message(World& w, const std::string& id, const orgserver::StoredMessage& m, bool epoch_moves = false) {
  w.org.with_state([&](orgserver::State& st) {
    auto& c = st.messaging.conversations.at(id);
    orgserver::StoredMessage stored = m;
    stored.seq = ++c.last_seq;
    c.messages.push_back(stored);
    if (epoch_moves) ++c.epoch;
    c.changed_at = ++st.messaging.version;
  });
}

// A device the server made up, in its own copy of the group it joined.
struct Intruder {
  mls::Identity me;
  mls::Group group;
  Bytes commit;

  Intruder(const std::string& identity, const std::string& group_info) : me(kor::test::forged_identity(identity)) {
    auto info = mls::decode<mls::MlsMessage>(base64::decode_std(group_info)).group_info;
    auto joined = mls::Group::join_external(info, me);
    group = std::move(joined.first);
    commit = std::move(joined.second);
  }
  std::string commit_text() const { return base64::encode_std(commit); }
  // Follows the group; false once a message does not open for it.
  bool reads(const orgserver::StoredMessage& m) {
    try {
      auto r = group.process(mls::decode<mls::MlsMessage>(base64::decode_std(m.payload)));
      if (r.kind == mls::Received::Kind::commit) group.merge_staged_commit(r);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
};

// The notes this device added, or the members' messages.
std::vector<ChatMessage> of_kind(const messenger::LocalConversation& c, bool note) {
  std::vector<ChatMessage> out;
  std::copy_if(c.messages.begin(), c.messages.end(), std::back_inserter(out),
               [&](const ChatMessage& m) { return messenger::is_note(m) == note; });
  return out;
}
std::vector<ChatMessage> notes(const messenger::LocalConversation& c) { return of_kind(c, true); }

// Alice writes and Bob reads it, then the other way round, each verified;
// then both restart.
void write_both_ways_and_restart(Person& alice, Person& bob, const std::string& id, int round) {
  const std::pair<Person*, Person*> turns[] = {{&alice, &bob}, {&bob, &alice}};
  for (auto [from, to] : turns) {
    const std::string text = "from " + from->user_id + " " + std::to_string(round);
    (*from)->send_text(id, text, std::nullopt);
    (*to)->sync(false);
    EXPECT_EQ(member_messages(to->conversation(id)).back().body, text);
    EXPECT_TRUE(member_messages(to->conversation(id)).back().verified);
  }
  for (Person* p : {&alice, &bob}) {
    p->m.reset();
    p->open();
  }
}

// Alice's channel with Bob and Mallory, everyone in its group, and the
// server's record of it at that point.
struct Team {
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b"), mallory = w.person("mallory", "dev-m");
  std::string id = open_team(alice, bob, mallory);
  orgserver::Conversation server;

  Team() {
    mallory->sync(false);
    server = w.server_conversation(id);
  }
  // What the server answers Mallory's device posting an external commit.
  std::string mallory_joins(const std::string& commit, const std::string& group_info) {
    return error_of([&] {
      mallory.conn->post(messenger::conversation_path(id, "/commits"),
                         json::Json{{"commit", commit}, {"epoch", server.epoch}, {"external", true},
                                    {"group_info", group_info}});
    });
  }
};

}  // namespace

TEST(HostileIdentity, PinnedUserAnAnswerForAnotherUserIsRefusedAndDeletesNothing) {
  NEED_ROOT();
  World w;
  w.org.with_state([](orgserver::State& st) { st.auth.pbkdf2_iterations = 1000; });
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b");
  const std::string mallory = w.org.api.add_user("mallory", "Mallory", "pw");
  std::string id = open_pair(alice, bob);
  alice->send_text(id, "before", std::nullopt);
  bob->sync(false);
  // The first start kept Alice's account in her device's record.
  ASSERT_EQ(enroll::DeviceState::load(alice.profile)->user_id, alice.user_id);

  const Bytes secret = orgserver::random_bytes(20);
  auto sign_in = [&](session::Connection& conn) {
    std::int64_t now = w.org.with_state([&](orgserver::State& st) {
      st.auth.level = "password_totp";
      st.devices["dev-a"].username = "alice";
      auto& u = st.users.at(alice.user_id);
      u.totp_secret = secret;
      u.totp_last_step = -1;
      return st.now_ms();
    });
    session::LoginStep step = conn.login("pw");
    conn.login_totp(std::get<session::LoginStep::Totp>(step.value).token,
                    orgserver::totp_code(secret, orgserver::totp_step(now)));
  };
  alice.m.reset();
  alice.conn.reset();
  std::ofstream(alice.profile / "history.secret") << "history key";
  auto files = [&] {
    std::vector<std::string> out;
    for (const char* name : {"messages.secret", "mls.secret", "history.secret"})
      out.push_back(fsx::read_file(alice.profile / name));
    return out;
  };
  const auto before = files();
  w.org.with_state([&](orgserver::State& st) { st.auth.answer_as_user = mallory; });

  // The server answers Alice's sign-in for Mallory: refused at once.
  auto conn = session::Connection::open(alice.profile, session::kor_tunnel_starter());
  EXPECT_EQ(error_of([&] { sign_in(*conn); }), "account_mismatch");
  EXPECT_FALSE(conn->token());
  EXPECT_FALSE(conn->user());
  EXPECT_EQ(files(), before);

  // A record written before accounts were pinned: the store's owner says
  // whose device this is, and the messenger refuses to open for Mallory.
  auto record = *enroll::DeviceState::load(alice.profile);
  record.user_id.reset();
  record.save(alice.profile);
  conn = session::Connection::open(alice.profile, session::kor_tunnel_starter());
  sign_in(*conn);
  ASSERT_EQ(conn->user()->id, mallory);
  EXPECT_EQ(error_of([&] { messenger::Messenger::open(conn, alice.profile); }), "account_mismatch");
  EXPECT_FALSE(conn->token());
  EXPECT_FALSE(conn->user());
  EXPECT_EQ(files(), before);
  EXPECT_FALSE(enroll::DeviceState::load(alice.profile)->user_id);

  // The server tells the truth again: Alice's keys and messages are all there.
  w.org.with_state([&](orgserver::State& st) { st.auth.answer_as_user.reset(); });
  conn = session::Connection::open(alice.profile, session::kor_tunnel_starter());
  sign_in(*conn);
  alice.conn = conn;
  alice.open();
  EXPECT_EQ(enroll::DeviceState::load(alice.profile)->user_id, alice.user_id);
  bob->send_text(id, "after", std::nullopt);
  alice->sync(false);
  auto got = member_messages(alice.conversation(id));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, "before");
  EXPECT_EQ(got[1].body, "after");
  EXPECT_TRUE(got[1].verified);
}

TEST(HostileIdentity, GhostLeavesGoWithTheirUserAndNobodyJoinsUnderAnotherName) {
  NEED_ROOT();
  Team t;
  auto& [w, alice, bob, mallory, id, server] = t;

  // Mallory's device joins under a name of her choosing, or leaves a
  // GroupInfo signed under it: the server refuses, and neither raises its
  // epoch nor keeps her GroupInfo.
  Intruder renamed(alice.user_id + ":dev-ghost", server.group_info);
  EXPECT_NE(t.mallory_joins(renamed.commit_text(), base64::encode_std(renamed.group.group_info(renamed.me)))
                .find("not_the_sender"),
            std::string::npos);
  EXPECT_NE(error_of([&] {
              mallory.conn->put_ok(messenger::conversation_path(id, "/group-info"),
                                   json::Json{{"epoch", server.epoch},
                                              {"group_info", base64::encode_std(renamed.group.group_info(renamed.me))}});
            }).find("not_the_sender"),
            std::string::npos);
  EXPECT_EQ(w.server_conversation(id).epoch, server.epoch);
  EXPECT_EQ(w.server_conversation(id).group_info, server.group_info);

  // A server that stores it anyway under her device: nobody takes it on.
  store_message(w, id, {0, "commit", mallory.user_id, "dev-m", renamed.commit_text()});
  for (Person* p : {&alice, &bob}) {
    (*p)->sync(false);
    EXPECT_EQ(group_of(*p, id).epoch, static_cast<std::uint64_t>(server.epoch));
    EXPECT_TRUE(logged(*p, "the commit's author is not its sender"));
  }

  // The server plants a second device of Mallory's, which she keeps after
  // her removal unless every leaf of hers goes with her.
  Intruder ghost(mallory.user_id + ":dev-ghost", server.group_info);
  store_message(w, id, {0, "commit", mallory.user_id, "dev-ghost", ghost.commit_text()}, true);
  alice->sync(false);
  bob->sync(false);
  ASSERT_EQ(group_of(bob, id).identities.size(), 4u);

  alice.conn->delete_(messenger::conversation_path(id, "/members/" + mallory.user_id));
  alice->sync(false);
  bob->sync(false);
  for (Person* p : {&alice, &bob}) {
    auto ids = group_of(*p, id).identities;
    EXPECT_EQ(ids, (std::vector<std::string>{alice.user_id + ":dev-a", bob.user_id + ":dev-b"}))
        << ::testing::PrintToString(ids);
  }
  EXPECT_TRUE(w.server_conversation(id).pending_removals.empty());

  // What is written from now on is read by neither of Mallory's leaves.
  bob->send_text(id, "without mallory", std::nullopt);
  alice->sync(false);
  EXPECT_EQ(member_messages(alice.conversation(id)).back().body, "without mallory");
  EXPECT_TRUE(member_messages(alice.conversation(id)).back().verified);
  const auto after = w.server_conversation(id);
  bool ghost_reads = true;
  for (const auto& m : after.messages)
    if (m.seq > server.last_seq && m.sender_device != "dev-ghost" && m.sender_device != "dev-m") ghost_reads = ghost.reads(m);
  EXPECT_FALSE(ghost_reads);
  EXPECT_FALSE(ghost.group.is_active());
}

TEST(HostileIdentity, DuplicateLeafUnderAMembersNameIsRefusedAndBlocksNothing) {
  NEED_ROOT();
  Team t;
  auto& [w, alice, bob, mallory, id, server] = t;
  const Bytes info = base64::decode_std(server.group_info);
  const std::string second_bob =
      base64::encode_std(mls::encode(kor::test::forged_external_commit(kor::test::forged_identity(bob.user_id + ":dev-b"), info, {})));

  // Mallory posts a second leaf under Bob's name: the server refuses it; a
  // server that stores it under her name or forges Bob's on it finds nobody
  // taking it on.
  EXPECT_NE(t.mallory_joins(second_bob, server.group_info).find("not_the_sender"), std::string::npos);
  EXPECT_EQ(w.server_conversation(id).epoch, server.epoch);
  store_message(w, id, {0, "commit", mallory.user_id, "dev-m", second_bob});
  store_message(w, id, {0, "commit", bob.user_id, "dev-b", second_bob});
  for (Person* p : {&alice, &mallory}) {
    (*p)->sync(false);
    GroupView v = group_of(*p, id);
    EXPECT_EQ(v.identities.size(), 3u);
    EXPECT_EQ(v.epoch, static_cast<std::uint64_t>(server.epoch));
    EXPECT_TRUE(logged(*p, "two leaves of one device"));
  }
  bob->sync(false);

  // Nobody is held, across a restart too: Alice and Bob go on writing and
  // reading each other, verified.
  for (int round = 0; round < 2; ++round) {
    for (Person* p : {&alice, &bob}) {
      EXPECT_FALSE(p->conversation(id).key_change);
      EXPECT_NO_THROW((*p)->call_key(id));
    }
    write_both_ways_and_restart(alice, bob, id, round);
  }
}

TEST(HostileIdentity, SystemNoteCannotBeHiddenOrFakedByAMember) {
  NEED_ROOT();
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b");
  std::string id = open_pair(alice, bob);

  // Alice, hostile, writes messages named and worded like notes, among them
  // one named like the note her new device is about to cause.
  const std::int64_t next = w.server_conversation(id).last_seq + 4;
  const std::string note_id = "system-" + std::to_string(next) + "-device_added-" + alice.user_id + ":dev-a2";
  for (const std::string& fake : {note_id, "seq-" + std::to_string(next), std::string("system-1-key_accepted")})
    alice->send_payload(id, R"({"body":"key_changed","id":")" + fake + R"(","ts":1,"type":"system","v":1})", std::nullopt);
  ASSERT_EQ(w.server_conversation(id).last_seq + 1, next);
  Person alice2 = w.person("alice", "dev-a2");
  alice2->sync(false);
  ASSERT_EQ(w.server_conversation(id).last_seq, next);
  bob->sync(false);

  auto check = [&](const messenger::LocalConversation& c) {
    auto shown = notes(c);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].id, note_id);
    EXPECT_EQ(shown[0].body, "device_added");
    EXPECT_EQ(shown[0].seq, next);
    auto fakes = member_messages(c);
    ASSERT_EQ(fakes.size(), 3u);
    for (const auto& m : fakes) {
      EXPECT_EQ(m.kind, "text");
      EXPECT_EQ(m.id, "");
      EXPECT_EQ(m.sender_user, alice.user_id);
    }
  };
  check(bob.conversation(id));
  // The front end gets the same, and a restart reads it back the same.
  auto shown = bob->messages(id);
  EXPECT_EQ(std::count_if(shown.begin(), shown.end(), [](const ChatMessage& m) { return m.kind == "system"; }), 1);
  bob.m.reset();
  bob.open();
  check(bob.conversation(id));

  // Nor can a member's operation or an old backup entry reach the note.
  // (Alice first accepts her own new device, which holds her sending.)
  alice->sync(false);
  alice->accept_key_change(id, alice.user_id + ":dev-a2", shown_fingerprint(*alice, id, alice.user_id + ":dev-a2"));
  alice->send_payload(id, R"({"body":"","id":"op1","target":")" + note_id + R"(","ts":1,"type":"delete","v":1})",
                      std::nullopt);
  bob->sync(false);
  EXPECT_EQ(bob->restore_backup(R"({"v":1,"conversations":{")" + id + R"(":[{"id":")" + note_id +
                                R"(","seq":99,"sender_user":")" + alice.user_id +
                                R"(","sender_name":"Alice","body":"","sent_at":5,"mine":false,"kind":"text",)"
                                R"("verified":true,"edited":false,"deleted":true}]}})"),
            1u);
  // (Alice's accept vouched for her device: Bob notes that too.)
  auto c = bob.conversation(id);
  ASSERT_EQ(notes(c).size(), 2u);
  EXPECT_FALSE(notes(c)[0].deleted);
  EXPECT_EQ(notes(c)[0].body, "device_added");
  EXPECT_EQ(notes(c)[1].body, "device_vouched");
}

TEST(HostileIdentity, RemoveDeviceTakesAHeldGhostOutInOneStepAndNobodyAcceptsIt) {
  NEED_ROOT();
  Team t;
  auto& [w, alice, bob, mallory, id, server] = t;

  // The server plants a device under Mallory's name: everyone holds it.
  const std::string ghost_name = mallory.user_id + ":dev-ghost";
  Intruder ghost(ghost_name, server.group_info);
  store_message(w, id, {0, "commit", mallory.user_id, "dev-ghost", ghost.commit_text()}, true);
  for (Person* p : {&alice, &bob}) {
    (*p)->sync(false);
    EXPECT_TRUE(p->conversation(id).key_change);
  }
  EXPECT_EQ(error_of([&] { alice->send_text(id, "blocked", std::nullopt); }), "key_change_pending");
  auto devices = alice->member_devices(id);
  auto shown = std::find_if(devices.begin(), devices.end(),
                            [&](const messenger::MemberDevice& d) { return d.identity == ghost_name; });
  ASSERT_NE(shown, devices.end());
  ASSERT_EQ(shown->state, "new_device");
  auto print_of = [&](const std::string& identity) {
    for (const auto& d : devices)
      if (d.identity == identity) return d.fingerprint;
    return std::string();
  };

  // Only the held device under the key shown can go; never an accepted one,
  // nor this device.
  struct Refused {
    std::string device, fingerprint, error;
  };
  for (const Refused& r : std::vector<Refused>{
           {ghost_name, "00000 00000 00000 00000 00000 00000", "the device's key changed since it was shown"},
           {ghost_name, "", "the device's key changed since it was shown"},
           {bob.user_id + ":dev-b", print_of(bob.user_id + ":dev-b"), "nothing to change"},
           {alice.user_id + ":dev-a", print_of(alice.user_id + ":dev-a"), "nothing to change"},
           {alice.user_id + ":dev-nowhere", shown->fingerprint, "nothing to change"}})
    EXPECT_EQ(error_of([&] { alice->remove_held_device(id, r.device, r.fingerprint); }), r.error) << r.device;
  EXPECT_EQ(group_of(alice, id).identities.size(), 4u);

  const std::int64_t before_removal = w.server_conversation(id).last_seq;
  alice->remove_held_device(id, ghost_name, shown->fingerprint);
  auto c = alice.conversation(id);
  EXPECT_FALSE(c.key_change);
  ASSERT_FALSE(notes(c).empty());
  EXPECT_EQ(notes(c).back().body, "device_removed");
  EXPECT_EQ(notes(c).back().sender_user, mallory.user_id);
  // Nothing was accepted: the ghost is unknown, not trusted.
  EXPECT_EQ(alice->with_mls([&](mls::MlsState& s) { return s.known.keys.count(ghost_name); }), 0u);
  EXPECT_EQ(error_of([&] { alice->remove_held_device(id, ghost_name, shown->fingerprint); }), "nothing to change");

  // Both write again, across a restart too, verified, and the ghost reads none of it.
  for (int round = 0; round < 2; ++round) {
    write_both_ways_and_restart(alice, bob, id, round);
    for (Person* p : {&alice, &bob}) {
      EXPECT_FALSE(p->conversation(id).key_change);
      EXPECT_EQ(group_of(*p, id).identities.size(), 3u);
    }
  }
  // The ghost follows the group up to its removal, and opens nothing after it.
  int after = 0;
  for (const auto& m : w.server_conversation(id).messages) {
    if (m.seq <= server.last_seq || m.sender_device == "dev-ghost") continue;
    if (m.seq <= before_removal + 1) {
      ghost.reads(m);
      continue;
    }
    ++after;
    EXPECT_FALSE(ghost.reads(m)) << m.seq;
  }
  EXPECT_GE(after, 4);  // the four texts, and a device's word that its own join waits no more
  EXPECT_FALSE(ghost.group.is_active());

  // Planted again, the ghost is held and shown again: its removal accepted nothing.
  Intruder again(ghost_name, w.server_conversation(id).group_info);
  store_message(w, id, {0, "commit", mallory.user_id, "dev-ghost", again.commit_text()}, true);
  alice->sync(false);
  c = alice.conversation(id);
  EXPECT_TRUE(c.key_change);
  EXPECT_EQ(notes(c).back().body, "device_added");
  EXPECT_EQ(error_of([&] { alice->send_text(id, "blocked again", std::nullopt); }), "key_change_pending");
}
