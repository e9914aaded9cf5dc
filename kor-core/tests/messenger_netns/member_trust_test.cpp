// Whose leaves a conversation's group may hold and who is told, through the
// real tunnel and the test organisation server acting as an attacker: a
// device of nobody the conversation lists, a device id that holds the
// identity's separator, a newcomer the organisation adds, a new device its
// owner vouches for on his other device, a held device the user removed
// that comes back, and devices by the names they were enrolled under.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "fixture.hpp"
#include "kor_test/error_of.hpp"
#include "mls/codec.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"

using namespace kor;
using namespace kor::testmsg;
using kor::test::error_of;
using messenger::ChatMessage;

namespace {

// A device the server makes up, joined to the live group from the
// published GroupInfo and posted as if `user`'s device `device` had joined.
struct Ghost : ServerDevice {
  Ghost(World& w, const std::string& id, const std::string& user, const std::string& device)
      : ServerDevice(user + ":" + device) {
    join(w.server_conversation(id).group_info);
    put_message(w, id, {0, "commit", user, device, base64::encode_std(commit)});
    w.org.with_state([&](orgserver::State& st) {
      auto& c = st.messaging.conversations.at(id);
      ++c.epoch;
      c.group_devices.insert(device);
    });
  }
  // Follows the conversation's messages from `after` on; true while every
  // one of them opens for it.
  bool reads_after(World& w, const std::string& id, std::int64_t after, const std::string& own_device) {
    for (const auto& m : w.server_conversation(id).messages) {
      if (m.seq <= after || m.sender_device == own_device) continue;
      try {
        auto r = group.process(mls::decode<mls::MlsMessage>(base64::decode_std(m.payload)));
        if (r.kind == mls::Received::Kind::commit) group.merge_staged_commit(r);
      } catch (const std::exception&) {
        return false;
      }
    }
    return true;
  }
};

std::vector<ChatMessage> texts(const messenger::LocalConversation& c) {
  std::vector<ChatMessage> out;
  for (const auto& m : c.messages)
    if (m.kind != "system") out.push_back(m);
  return out;
}

// The identities of the leaves of a device's group, and the pair's own.
std::vector<std::string> pair_identities(Person& a, Person& b) {
  std::vector<std::string> out{a.user_id + ":" + a.device_id, b.user_id + ":" + b.device_id};
  std::sort(out.begin(), out.end());
  return out;
}
std::vector<std::string> identities(Person& p, const std::string& id) {
  return p->with_mls([&](mls::MlsState& s) {
    std::vector<std::string> out;
    for (const auto& m : mls::load_group(s, mls::group_id_of(id)).members()) out.push_back(trust::seen_member(m).identity);
    std::sort(out.begin(), out.end());
    return out;
  });
}

std::optional<messenger::MemberDevice> device_of(Person& p, const std::string& id, const std::string& identity) {
  for (auto& d : p->member_devices(id))
    if (d.identity == identity) return d;
  return std::nullopt;
}

// The first note of this kind, about a device of `user` when one is named.
std::optional<ChatMessage> note_of(const messenger::LocalConversation& c, const std::string& code,
                                   const std::string& user = "") {
  for (const auto& m : c.messages)
    if (m.kind == "system" && m.body == code && (user.empty() || m.sender_user == user)) return m;
  return std::nullopt;
}

// Each writes and the other reads it, verified; then both restart.
void both_write(Person& a, Person& b, const std::string& id, const std::string& tag) {
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    const std::string body = tag + " from " + from->device_id;
    (*from)->send_text(id, body, std::nullopt);
    (*to)->sync(false);
    auto got = texts(to->conversation(id));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().body, body);
    EXPECT_TRUE(got.back().verified);
  }
  for (Person* p : {&a, &b}) {
    p->m.reset();
    p->open();
  }
}

}  // namespace

TEST(UnlistedMember, ADeviceOfNobodyListedIsHeldNamedAndRemovedByTheNextMemberCommit) {
  NEED_ROOT();
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b");
  std::string id = open_pair(alice, bob);
  // A fresh account shown under Alice's name, and a user never seen at all.
  const std::string fake = w.org.api.add_user("fake", "Alice", "pw");
  for (const std::string& user : {std::string("u-nobody"), fake}) {
    SCOPED_TRACE(user);
    const std::string identity = user + ":dev-g";
    Ghost ghost(w, id, user, "dev-g");
    const std::int64_t attack = w.server_conversation(id).last_seq;
    put_message(w, id, {0, "application", user, "dev-g", ghost.encrypt(text_payload("g1", "I am Alice"))});
    bob->take_new_messages();
    bob->sync(false);
    alice->sync(false);
    bob->sync(false);

    for (Person* p : {&alice, &bob}) {
      SCOPED_TRACE(p->device_id);
      auto c = p->conversation(id);
      // Held, named in a note, and gone from the group after a member's commit.
      auto note = note_of(c, "unlisted_device", user);
      ASSERT_TRUE(note);
      EXPECT_EQ(note->device_name, identity);
      EXPECT_FALSE(note->id.find(identity) == std::string::npos);
      EXPECT_EQ(identities(*p, id), pair_identities(alice, bob));
      for (const auto& m : texts(c))
        if (m.body == "I am Alice") { EXPECT_FALSE(m.verified); }
    }
    for (const auto& n : bob->take_new_messages())
      if (n.body == "I am Alice") { EXPECT_FALSE(n.verified); }

    // Nothing written from now on opens for it, across a restart too.
    both_write(alice, bob, id, "after " + user);
    both_write(alice, bob, id, "again " + user);
    EXPECT_FALSE(ghost.reads_after(w, id, attack + 1, "dev-g"));
    w.org.with_state([&](orgserver::State& st) { st.messaging.conversations.at(id).group_devices.erase("dev-g"); });
  }
}

TEST(ColonIdentity, ADeviceIdWithTheSeparatorNeitherPassesForAMemberNorTouchesHerMessages) {
  NEED_ROOT();
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b");
  std::string id = open_pair(alice, bob);
  auto mine = alice->send_text(id, "mine", std::nullopt);
  bob->sync(false);
  const auto server = w.server_conversation(id);

  // The server's device under Alice's user id with a device id "dev-a:x",
  // and under a user id "<alice>:dev-a" with device "x": the same text.
  struct Route {
    std::string user, device;
  } routes[] = {{alice.user_id, "dev-a:x"}, {alice.user_id + ":dev-a", "x"}};
  for (const auto& r : routes) {
    SCOPED_TRACE(r.user + " / " + r.device);
    ServerDevice x(r.user + ":" + r.device);
    x.join(server.group_info);
    put_message(w, id, {0, "commit", r.user, r.device, base64::encode_std(x.commit)});
    put_message(w, id, {0, "application", r.user, r.device, x.encrypt(text_payload("c1", "forged"))});
    put_message(w, id,
                {0, "application", r.user, r.device,
                 x.encrypt(R"({"body":"x","id":"c2","target":")" + mine.id + R"(","ts":1,"type":"delete","v":1})")});
    put_message(w, id,
                {0, "application", r.user, r.device,
                 x.encrypt(R"({"body":"edited","id":"c3","target":")" + mine.id + R"(","ts":1,"type":"edit","v":1})")});
  }
  // A server list naming such a device for removal removes nobody.
  w.org.with_state([&](orgserver::State& st) {
    auto& c = st.messaging.conversations.at(id);
    c.pending_removals = {"dev-a:x", "dev-b:"};
    c.changed_at = ++st.messaging.version;
  });
  for (Person* p : {&bob, &alice}) {
    SCOPED_TRACE(p->device_id);
    (*p)->sync(false);
    EXPECT_EQ(identities(*p, id), pair_identities(alice, bob));
    auto got = texts(p->conversation(id));
    auto original = std::find_if(got.begin(), got.end(), [&](const ChatMessage& m) { return m.id == mine.id; });
    ASSERT_NE(original, got.end());
    EXPECT_EQ(original->body, "mine");
    EXPECT_FALSE(original->deleted);
    EXPECT_FALSE(original->edited);
    for (const auto& m : got) EXPECT_TRUE(m.id == mine.id || !m.verified) << m.body;
  }
  w.org.with_state([&](orgserver::State& st) { st.messaging.conversations.at(id).pending_removals.clear(); });
  both_write(alice, bob, id, "after");
  both_write(alice, bob, id, "again");
}

TEST(NewcomerAnnounced, AMemberTheOrganisationAddsIsAnnouncedBeforeAnythingIsSent) {
  NEED_ROOT();
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b"), carol = w.person("carol", "dev-c");
  std::string id = open_team(alice, bob, carol);
  alice->send_text(id, "before", std::nullopt);
  bob->sync(false);
  carol->sync(false);

  // The organisation adds a fresh account, shown as "Alice" too; its device
  // joins at once.
  Person dave = w.person("dave", "dev-d");
  w.org.with_state([&](orgserver::State& st) {
    st.users.at(dave.user_id).display_name = "Alice";
    auto& c = st.messaging.conversations.at(id);
    c.members.push_back(dave.user_id);
    c.changed_at = ++st.messaging.version;
  });
  dave->sync(false);
  const std::int64_t joined = last_commit(w, id).seq;
  ASSERT_EQ(last_commit(w, id).sender_device, "dev-d");
  const std::string identity = dave.user_id + ":dev-d";

  // Alice's next message and Bob's call key come after the note, whichever
  // way each device learns of the newcomer.
  alice->send_text(id, "after", std::nullopt);
  bob->sync(false);
  EXPECT_NO_THROW(bob->call_key(id));
  for (Person* p : {&alice, &bob}) {
    SCOPED_TRACE(p->device_id);
    auto c = p->conversation(id);
    auto note = note_of(c, "device_joined", dave.user_id);
    ASSERT_TRUE(note);
    EXPECT_EQ(note->sender_name, "Alice");
    EXPECT_EQ(note->device_name, "dev-d");
    EXPECT_EQ(note->seq, joined);
    auto sent = std::find_if(c.messages.begin(), c.messages.end(), [](const ChatMessage& m) { return m.body == "after"; });
    ASSERT_NE(sent, c.messages.end());
    EXPECT_LT(note->seq, sent->seq);
    // Trust on first use, but shown: the first device with its fingerprint.
    auto d = device_of(*p, id, identity);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->state, "accepted");
    EXPECT_TRUE(d->first_contact);
    EXPECT_EQ(d->fingerprint, trust::fingerprint(identity, dave->with_mls([](mls::MlsState& s) {
                return s.signer.public_key;
              })));
    EXPECT_EQ(d->to_json()["first_contact"], true);
  }
  // After a restart the device list still says so, and nothing is held.
  alice.m.reset();
  alice.open();
  EXPECT_TRUE(device_of(alice, id, identity)->first_contact);
  EXPECT_FALSE(alice.conversation(id).key_change);
}

TEST(NewcomerAnnounced, ANewcomerSeenBeforeTheListNamesHimIsNeitherRemovedNorHeldOnceItDoes) {
  NEED_ROOT();
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b");
  std::string id = alice->create_conversation("channel", "Team", "", {bob.user_id});
  bob->sync(false);
  alice->sync(false);
  Person dave = w.person("dave", "dev-d");
  w.org.with_state([&](orgserver::State& st) {
    auto& c = st.messaging.conversations.at(id);
    c.members.push_back(dave.user_id);
    c.changed_at = ++st.messaging.version;
  });
  dave->sync(false);
  const std::string identity = dave.user_id + ":dev-d";

  // Alice meets Dave's join before her list names him: held, as nobody listed.
  alice->fetch_messages(id);
  EXPECT_TRUE(note_of(alice.conversation(id), "unlisted_device", dave.user_id));
  EXPECT_EQ(device_of(alice, id, identity)->state, "new_device");
  // Her next pass reads the list with him: his leaf stays, he is taken on
  // as a first device, said in a note, and nothing is held any more.
  alice->sync(false);
  const auto leaves = identities(alice, id);
  EXPECT_NE(std::find(leaves.begin(), leaves.end(), identity), leaves.end());
  EXPECT_TRUE(note_of(alice.conversation(id), "device_joined", dave.user_id));
  EXPECT_FALSE(alice.conversation(id).key_change);
  alice->send_text(id, "welcome dave", std::nullopt);
  EXPECT_EQ(device_of(alice, id, identity)->state, "accepted");
  EXPECT_TRUE(device_of(alice, id, identity)->first_contact);
  dave->sync(false);
  EXPECT_EQ(texts(dave.conversation(id)).back().body, "welcome dave");
  EXPECT_TRUE(texts(dave.conversation(id)).back().verified);
}

TEST(Vouch, TheOwnersAcceptedDeviceVouchesAndEveryoneElseTakesTheNewDeviceOn) {
  NEED_ROOT();
  World w;
  Person bruno = w.person("bruno", "desktop"), carol = w.person("carol", "dev-c"), dan = w.person("dan", "dev-d");
  std::string team = open_team(carol, bruno, dan);
  std::string pair = open_pair(carol, bruno);
  // Dan's device, the last to join, says so, and Bruno's join waits no more.
  for (Person* p : {&dan, &bruno}) (*p)->sync(false);

  Person laptop = w.person("bruno", "laptop");
  laptop->sync(false);
  for (Person* p : {&bruno, &carol, &dan}) (*p)->sync(false);
  const std::string identity = bruno.user_id + ":laptop";
  for (Person* p : {&bruno, &carol, &dan})
    EXPECT_TRUE(p->conversation(team).key_change) << p->device_id;
  const std::string shown = device_of(bruno, team, identity)->fingerprint;

  // The accept names the fingerprint that was shown, and only that one.
  EXPECT_EQ(error_of([&] { bruno->accept_key_change(team, identity, ""); }), "the fingerprint that was shown is missing");
  EXPECT_EQ(error_of([&] { bruno->accept_key_change(team, identity, "00000 00000 00000 00000 00000 00000"); }),
            "the device's key changed since it was shown");

  bruno->accept_key_change(team, identity, shown);
  // Bruno's accept holds in both conversations, each with a note.
  for (const auto& id : {team, pair}) {
    EXPECT_FALSE(bruno.conversation(id).key_change) << id;
    EXPECT_TRUE(note_of(bruno.conversation(id), "key_accepted")) << id;
  }
  for (Person* p : {&carol, &dan}) {
    SCOPED_TRACE(p->device_id);
    (*p)->sync(false);
    for (const auto& id : {team, pair}) {
      if (p == &dan && id == pair) continue;
      auto c = p->conversation(id);
      EXPECT_FALSE(c.key_change) << id;
      auto note = note_of(c, "device_vouched");
      ASSERT_TRUE(note) << id;
      EXPECT_EQ(note->sender_name, "Bruno");
      EXPECT_EQ(note->device_name, "laptop");
    }
    EXPECT_EQ(device_of(*p, team, identity)->name, "laptop");
    EXPECT_EQ(device_of(*p, team, identity)->state, "accepted");
  }
  // Carol sends at once; the laptop reads it, verified.
  carol->send_text(team, "welcome, laptop", std::nullopt);
  laptop->sync(false);
  EXPECT_EQ(texts(laptop.conversation(team)).back().body, "welcome, laptop");
  EXPECT_TRUE(texts(laptop.conversation(team)).back().verified);

  // A second new device with no voucher stays held, across a restart.
  Person tablet = w.person("bruno", "tablet");
  tablet->sync(false);
  carol->sync(false);
  carol.m.reset();
  carol.open();
  EXPECT_TRUE(carol.conversation(team).key_change);
  EXPECT_EQ(device_of(carol, team, bruno.user_id + ":tablet")->state, "new_device");
  EXPECT_EQ(device_of(carol, team, identity)->name, "laptop");
  EXPECT_EQ(error_of([&] { carol->send_text(team, "who is that?", std::nullopt); }), "key_change_pending");
}

TEST(Vouch, AForgedVouchOfTheServersOwnDeviceTakesNothingOn) {
  NEED_ROOT();
  World w;
  Person bruno = w.person("bruno", "desktop"), carol = w.person("carol", "dev-c");
  std::string id = open_pair(carol, bruno);
  Person laptop = w.person("bruno", "laptop");
  laptop->sync(false);
  carol->sync(false);
  const std::string identity = bruno.user_id + ":laptop";
  const Bytes key = laptop->with_mls([](mls::MlsState& s) { return s.signer.public_key; });

  // The server's own device under Bruno's name (held as a new device) and
  // under a user of its own vouch for the laptop.
  Ghost ghost(w, id, bruno.user_id, "dev-x");
  carol->sync(false);
  const std::string vouch =
      json::Json{{"type", "vouch"}, {"v", 1}, {"device", identity}, {"key", base64::encode_std(key)}, {"name", "laptop"}}
          .dump();
  put_message(w, id, {0, "application", bruno.user_id, "dev-x", ghost.encrypt(vouch)});
  put_message(w, id, {0, "application", bruno.user_id, "desktop", ghost.encrypt(vouch)});
  carol->sync(false);
  EXPECT_EQ(device_of(carol, id, identity)->state, "new_device");
  EXPECT_FALSE(note_of(carol.conversation(id), "device_vouched"));
  EXPECT_TRUE(carol.conversation(id).key_change);
}

TEST(RemovedDevice, RemovedDeviceStaysRemovedInEveryConversationThroughItsReturnAndARestart) {
  NEED_ROOT();
  World w;
  Person bruno = w.person("bruno", "desktop"), carol = w.person("carol", "dev-c"), dan = w.person("dan", "dev-d");
  std::string team = open_team(carol, bruno, dan);
  std::string pair = open_pair(carol, bruno);
  Person laptop = w.person("bruno", "laptop");
  laptop->sync(false);
  carol->sync(false);
  const std::string identity = bruno.user_id + ":laptop";
  for (const auto& id : {team, pair}) ASSERT_TRUE(carol.conversation(id).key_change) << id;
  const std::string shown = device_of(carol, team, identity)->fingerprint;
  auto notes = [&](const std::string& id) {
    std::vector<std::string> out;
    for (const auto& m : carol.conversation(id).messages)
      if (m.kind == "system") out.push_back(m.body);
    return out;
  };
  auto in_group = [&](Person& p, const std::string& id) {
    auto ids = identities(p, id);
    return std::find(ids.begin(), ids.end(), identity) != ids.end();
  };

  // Removed from one conversation, it goes from both, each with a note.
  carol->remove_held_device(team, identity, shown);
  std::map<std::string, std::vector<std::string>> noted;
  for (const auto& id : {team, pair}) {
    EXPECT_FALSE(carol.conversation(id).key_change) << id;
    EXPECT_FALSE(in_group(carol, id)) << id;
    noted[id] = notes(id);
    ASSERT_FALSE(noted[id].empty());
    EXPECT_EQ(noted[id].back(), "device_removed") << id;
  }

  // It comes back into both at once: no note, no hold, listed as removed;
  // so after a restart too.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    laptop->sync(false);
    carol->sync(false);
    for (const auto& id : {team, pair}) {
      EXPECT_TRUE(in_group(carol, id)) << id;
      EXPECT_FALSE(carol.conversation(id).key_change) << id;
      EXPECT_EQ(notes(id), noted[id]) << id;
      auto d = device_of(carol, id, identity);
      ASSERT_TRUE(d) << id;
      EXPECT_EQ(d->state, "removed");
      EXPECT_EQ(d->fingerprint, shown);
    }
    // Carol writes at once: the laptop goes first and reads none of it;
    // Bruno's desktop reads it, verified.
    for (const auto& id : {team, pair}) {
      const std::string body = "not for the laptop, round " + std::to_string(round);
      carol->send_text(id, body, std::nullopt);
      EXPECT_FALSE(in_group(carol, id)) << id;
      bruno->sync(false);
      EXPECT_EQ(texts(bruno.conversation(id)).back().body, body);
      EXPECT_TRUE(texts(bruno.conversation(id)).back().verified);
      laptop->sync(false);
      for (const auto& m : texts(laptop.conversation(id))) EXPECT_NE(m.body, body) << id;
    }
    carol.m.reset();
    carol.open();
  }

  // Taken back, it is held and shown again when it returns; never accepted.
  EXPECT_EQ(error_of([&] { carol->take_back_device(bruno.user_id + ":desktop"); }), "nothing to change");
  carol->take_back_device(identity);
  EXPECT_EQ(device_of(carol, pair, identity), std::nullopt);
  laptop->sync(false);
  carol->sync(false);
  for (const auto& id : {team, pair}) {
    EXPECT_TRUE(carol.conversation(id).key_change) << id;
    EXPECT_EQ(notes(id).back(), "device_added") << id;
    EXPECT_EQ(device_of(carol, id, identity)->state, "new_device") << id;
  }
  EXPECT_EQ(error_of([&] { carol->send_text(team, "held again", std::nullopt); }), "key_change_pending");
}

TEST(DeviceNames, DeviceNamesShownAsTheServerGivesThemAndTheOwnersNewDeviceAsHis) {
  NEED_ROOT();
  World w;
  Person bruno = w.person("bruno", "dev-5"), carol = w.person("carol", "dev-c");
  std::string id = open_pair(carol, bruno);
  // The names given at enrollment, one of them as a hostile server makes it.
  const std::string hostile = "\xE2\x80\xAE" "carla\n-laptop" + std::string(200, 'x');
  w.org.with_state([&](orgserver::State& st) {
    st.devices["dev-6"].name = "laptop";
    st.devices["dev-c"].name = hostile;
  });
  Person laptop = w.person("bruno", "dev-6");
  laptop->sync(false);
  bruno->sync(false);
  carol->sync(false);
  const std::string identity = bruno.user_id + ":dev-6";

  // On Bruno's desktop the note is about his own device, by its name;
  // Carol's says Bruno has a new device; both lists show the name.
  auto own = note_of(bruno.conversation(id), "own_device_added");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->device_name, "laptop");
  EXPECT_FALSE(note_of(bruno.conversation(id), "device_added"));
  auto theirs = note_of(carol.conversation(id), "device_added");
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->sender_user, bruno.user_id);
  for (Person* p : {&bruno, &carol}) EXPECT_EQ(device_of(*p, id, identity)->name, "laptop") << p->device_id;
  // A name the server makes up is shown without controls and cut short.
  const std::string shown = device_of(bruno, id, carol.user_id + ":dev-c")->name;
  EXPECT_EQ(shown.rfind("carla-laptop", 0), 0u) << shown;
  EXPECT_EQ(utf8::length(shown), 64u);

  // Accepted on his desktop, the laptop is vouched for under that name.
  bruno->accept_key_change(id, identity, device_of(bruno, id, identity)->fingerprint);
  carol->sync(false);
  auto vouched = note_of(carol.conversation(id), "device_vouched");
  ASSERT_TRUE(vouched);
  EXPECT_EQ(vouched->device_name, "laptop");
  // A restart keeps the names.
  carol.m.reset();
  carol.open();
  EXPECT_EQ(device_of(carol, id, identity)->name, "laptop");
}
