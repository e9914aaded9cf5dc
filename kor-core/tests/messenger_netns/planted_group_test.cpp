// A member who plants a group of her own for the next device that joins,
// under the checking test organisation server, through the real tunnel: the
// GroupInfo she posts holds her own device and a key she keeps under
// another member's name. The newcomer joins it, but writes nothing until a
// device of someone other than her follows; the members who could not take
// its join in go on once she is removed, and the newcomer joins their group.
#include <gtest/gtest.h>

#include <algorithm>

#include "fixture.hpp"
#include "kor_test/error_of.hpp"
#include "messenger/requests.hpp"
#include "mls/codec.hpp"
#include "util/base64.hpp"

using namespace kor;
using namespace kor::testmsg;

namespace {

// Mallory's group under the conversation's id at `epoch`: a ghost device
// she holds under `ghost_identity` made it, her real device joined it. Its
// GroupInfo is signed by her real device, as the checking server requires.
struct PlantedGroup {
  ServerDevice ghost;
  mls::Group hers;
  std::string group_info;

  PlantedGroup(Person& mallory, const std::string& id, std::uint64_t epoch, const std::string& ghost_identity)
      : ghost(ghost_identity) {
    const mls::Identity me = mallory->with_mls([](mls::MlsState& s) { return s.me(); });
    ghost.create(id);
    while (ghost.group.epoch() + 1 < epoch) {
      ghost.group.commit_remove(ghost.me, {});
      ghost.group.merge_pending_commit();
    }
    auto gi = mls::decode<mls::MlsMessage>(base64::decode_std(ghost.group_info())).group_info;
    Bytes commit;
    std::tie(hers, commit) = mls::Group::join_external(gi, me);
    ghost.group.merge_staged_commit(ghost.group.process(mls::decode<mls::MlsMessage>(commit)));
    group_info = base64::encode_std(hers.group_info(me));
  }
  // Both of Mallory's leaves take a message of the conversation: a commit
  // they follow, or words they read (a device's word that it is there
  // carries none); false when it does not open for them.
  bool opens(const orgserver::StoredMessage& m) {
    auto msg = mls::decode<mls::MlsMessage>(base64::decode_std(m.payload));
    try {
      auto r = hers.process(msg);
      if (r.kind == mls::Received::Kind::commit) hers.merge_staged_commit(r);
      auto g = ghost.group.process(msg);
      if (g.kind == mls::Received::Kind::commit) ghost.group.merge_staged_commit(g);
      return r.kind == mls::Received::Kind::commit || carries_words(r.application_data);
    } catch (const std::exception&) {
      return false;
    }
  }
};

}  // namespace

TEST(HostileGroup, PlantedGroupInfo) {
  NEED_ROOT();
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b"), mallory = w.person("mallory", "dev-m"),
         dave = w.person("dave", "dev-d");
  std::string id = alice->create_conversation("channel", "Team", "", {bob.user_id, mallory.user_id, dave.user_id});
  for (Person* p : {&bob, &mallory, &alice, &bob, &mallory}) (*p)->sync(false);
  says(alice, bob, id, "before");
  mallory->sync(false);
  const std::uint64_t epoch = group_of(alice, id).epoch;
  ASSERT_EQ(group_of(mallory, id), group_of(alice, id));

  // Mallory posts, at the group's epoch, the GroupInfo of her own group.
  const std::string ghost_identity = alice.user_id + ":dev-ghost";
  PlantedGroup planted(mallory, id, epoch, ghost_identity);
  mallory.conn->put_ok(messenger::conversation_path(id, "/group-info"),
                       json::Json{{"epoch", epoch}, {"group_info", planted.group_info}});

  // Dave's device joins it, and the server takes the join.
  dave->sync(false);
  ASSERT_EQ(group_of(dave, id).epoch, epoch + 1);
  const std::int64_t join_seq = w.server_conversation(id).last_seq;
  ASSERT_TRUE(planted.opens(last_commit(w, id)));

  // Mallory writes in her group, from her own leaf and as the ghost; Alice
  // and Bob cannot take Dave's join in. Nothing tells Dave the members
  // followed: what he writes waits, says so, and never reaches the server.
  w.org.with_state([&](orgserver::State& st) {
    auto& c = st.messaging.conversations.at(id);
    for (auto* who : {&planted.ghost.group, &planted.hers}) {
      const mls::Identity& me = who == &planted.hers ? mallory->with_mls([](mls::MlsState& s) { return s.me(); })
                                                     : planted.ghost.me;
      const std::string payload = text_payload("m" + std::to_string(c.last_seq), "all is well");
      Bytes wire = who->encrypt(me, Bytes(payload.begin(), payload.end()));
      c.messages.push_back({++c.last_seq, "application", mallory.user_id, "dev-m", base64::encode_std(wire)});
      c.changed_at = ++st.messaging.version;
    }
  });
  alice->sync(false);
  bob->sync(false);
  const size_t posts = w.requests_to("POST", "/v1/conversations/" + id + "/messages");
  for (int pass = 0; pass < 2; ++pass) {
    dave->send_text(id, "hello team " + std::to_string(pass), std::nullopt);
    dave->sync(false);
    restart(dave);
    dave->sync(false);
  }
  EXPECT_EQ(w.requests_to("POST", "/v1/conversations/" + id + "/messages"), posts);
  auto dave_sees = dave.conversation(id);
  EXPECT_EQ(notes_of(dave_sees, "waiting_for_members").size(), 1u);
  size_t verified_words = 0;
  for (const auto& m : member_messages(dave_sees)) {
    if (m.body.starts_with("hello team")) {
      EXPECT_EQ(m.seq, 0) << m.body;
    }
    if (m.body == "all is well" && m.verified) ++verified_words;
  }
  EXPECT_EQ(verified_words, 1u);  // the ghost's is not filed under its name
  EXPECT_EQ(dave_sees.unsent.size(), 2u);

  // The members remove Mallory. The join that nobody but her followed is set
  // aside; Dave is told he is in no group and joins the members' group,
  // where he checks the devices that replace those he first met.
  alice.conn->delete_(messenger::conversation_path(id, "/members/" + mallory.user_id));
  alice->sync(false);
  bob->sync(false);
  ASSERT_EQ(group_of(bob, id), group_of(alice, id));
  dave->sync(false);
  ASSERT_EQ(group_of(dave, id).identities,
            (std::vector<std::string>{alice.user_id + ":dev-a", bob.user_id + ":dev-b", dave.user_id + ":dev-d"}));
  for (const std::string& identity : {alice.user_id + ":dev-a", bob.user_id + ":dev-b"}) {
    const std::string fingerprint = shown_fingerprint(*dave, id, identity);
    if (!fingerprint.empty()) {
      try {
        dave->accept_key_change(id, identity, fingerprint);
      } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "nothing to change") << identity;
      }
    }
  }
  // Alice and Bob take his join in and say so; what he wrote then goes, to
  // them alone.
  alice->sync(false);
  bob->sync(false);
  dave->sync(false);
  EXPECT_TRUE(dave.conversation(id).unsent.empty());
  for (Person* p : {&alice, &bob}) {
    (*p)->sync(false);
    std::vector<std::string> got;
    for (const auto& m : member_messages(p->conversation(id)))
      if (m.sender_user == dave.user_id && m.verified) got.push_back(m.body);
    EXPECT_EQ(got, (std::vector<std::string>{"hello team 0", "hello team 1"})) << p->device_id;
  }
  for (int pass = 0; pass < 2; ++pass) {
    says(dave, alice, id, "dave " + std::to_string(pass));
    says(alice, dave, id, "alice " + std::to_string(pass));
    says(bob, dave, id, "bob " + std::to_string(pass));
    says(dave, bob, id, "dave to bob " + std::to_string(pass));
    for (Person* p : {&alice, &bob, &dave}) restart(*p);
  }
  // Nothing after the join into her group opens for Mallory or the ghost.
  for (const auto& m : w.server_conversation(id).messages)
    if (m.seq > join_seq && m.sender_device != "dev-m") {
      EXPECT_FALSE(planted.opens(m)) << m.seq;
    }
}

namespace {

// Who joins second, from the GroupInfo the first newcomer posted.
struct SecondJoin {
  const char* row;
  const char* username;
  const char* device;
  bool own_names_only;  // her group holds only keys under her own name
};

}  // namespace

// A planted group, a newcomer who joins it, then one ordinary join from the
// newcomer's GroupInfo: neither joiner's word releases the other, her own
// messages release nobody, and nothing either writes opens for her group,
// across restarts.
TEST(HostileGroup, TwoJoinsStayClosed) {
  NEED_ROOT();
  for (const SecondJoin& row : {SecondJoin{"second newcomer", "erin", "dev-e", false},
                                SecondJoin{"a member's new device", "bob", "dev-b2", false},
                                SecondJoin{"the newcomer's own second device", "dave", "dev-d2", false},
                                SecondJoin{"her own names only, second newcomer", "erin", "dev-e", true},
                                SecondJoin{"her own names only, the newcomer's own second device", "dave", "dev-d2",
                                           true}})
  for (const bool set_aside : {false, true}) {
    SCOPED_TRACE(std::string(row.row) + (set_aside ? ", changes set aside" : ", every change kept"));
    World w;
    w.org.with_state([&](orgserver::State& st) { st.messaging.set_aside_changes = set_aside; });
    Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b"),
           mallory = w.person("mallory", "dev-m"), dave = w.person("dave", "dev-d");
    w.person("erin", "dev-e0");  // listed from the start, her device comes later
    std::string id = alice->create_conversation(
        "channel", "Team", "", {bob.user_id, mallory.user_id, dave.user_id, w.user_ids.at("erin")});
    for (Person* p : {&bob, &mallory, &alice, &bob, &mallory}) (*p)->sync(false);
    says(alice, bob, id, "before");
    mallory->sync(false);
    const std::uint64_t epoch = group_of(alice, id).epoch;

    const std::string ghost_identity =
        row.own_names_only ? mallory.user_id + ":dev-m2" : alice.user_id + ":dev-ghost";
    PlantedGroup planted(mallory, id, epoch, ghost_identity);
    mallory.conn->put_ok(messenger::conversation_path(id, "/group-info"),
                         json::Json{{"epoch", epoch}, {"group_info", planted.group_info}});
    dave->sync(false);
    ASSERT_EQ(group_of(dave, id).epoch, epoch + 1);
    const std::int64_t join_seq = w.server_conversation(id).last_seq;
    ASSERT_TRUE(planted.opens(last_commit(w, id)));

    Person second = w.person(row.username, row.device);
    second->sync(false);
    ASSERT_EQ(group_of(second, id).epoch, epoch + 2) << "the second join is into her group";
    ASSERT_TRUE(planted.opens(last_commit(w, id)));

    // Mallory writes from her own device; both joiners write and pass.
    const std::string payload = text_payload("m-own", "all is well");
    put_message(w, id, {0, "application", mallory.user_id, "dev-m",
                        base64::encode_std(planted.hers.encrypt(mallory->with_mls([](mls::MlsState& s) {
                          return s.me();
                        }), Bytes(payload.begin(), payload.end())))});
    const size_t posts = w.requests_to("POST", "/v1/conversations/" + id + "/messages");
    // A joiner that also holds a device of its own user it never accepted
    // is refused at once; any other waits, saying so.
    size_t dave_refused = 0;
    for (int pass = 0; pass < 2; ++pass)
      for (Person* p : {&dave, &second}) {
        const std::string refused =
            test::error_of([&] { (*p)->send_text(id, "from " + p->device_id + " " + std::to_string(pass), std::nullopt); });
        EXPECT_TRUE(refused.empty() || refused == "key_change_pending") << refused;
        if (p == &dave && !refused.empty()) ++dave_refused;
        (*p)->sync(false);
        restart(*p);
        (*p)->sync(false);
      }
    // At most each joiner's word that it is there, which carries no words.
    EXPECT_LE(w.requests_to("POST", "/v1/conversations/" + id + "/messages"), posts + 2);
    EXPECT_EQ(notes_of(dave.conversation(id), "waiting_for_members").size(), 1u);
    EXPECT_EQ(dave.conversation(id).unsent.size() + dave_refused, 2u);
    for (const auto& m : w.server_conversation(id).messages)
      if (m.seq > join_seq && m.sender_device != "dev-m" && m.kind != "commit") {
        EXPECT_FALSE(planted.opens(m)) << m.seq;
      }

    // Alice takes Mallory out. The members come back into the group the
    // server carries, taking out what she left there; the joiners accept
    // the members' real devices, which replace the one they first met
    // under Alice's name; then everyone reads everyone, across a restart,
    // and no words written since open for her group.
    const std::int64_t removed_at = w.server_conversation(id).last_seq;
    all_come_back(alice, id, mallory, {&alice, &bob, &dave, &second});
    for (const auto& m : w.server_conversation(id).messages)
      if (m.seq > removed_at && m.kind != "commit") {
        EXPECT_FALSE(planted.opens(m)) << m.seq;
      }
  }
}

// A member held by a change it could not check is told whose word that
// change rests on: the member who committed it, or, for a newcomer's join
// into a group of her making, the maker, never the newcomer.
TEST(HostileGroup, HoldNamesWhoCausedIt) {
  NEED_ROOT();
  for (const bool planted_join : {true, false}) {
    SCOPED_TRACE(planted_join ? "a newcomer joins her group" : "she joins a group of her own");
    World w;
    Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b"),
           mallory = w.person("mallory", "dev-m"), dave = w.person("dave", "dev-d");
    std::string id = alice->create_conversation("channel", "Team", "", {bob.user_id, mallory.user_id, dave.user_id});
    for (Person* p : {&bob, &mallory, &alice, &bob, &mallory}) (*p)->sync(false);
    says(alice, bob, id, "before");
    mallory->sync(false);
    const std::uint64_t epoch = group_of(alice, id).epoch;
    std::optional<PlantedGroup> planted;
    if (planted_join) {
      planted.emplace(mallory, id, epoch, alice.user_id + ":dev-ghost");
      mallory.conn->put_ok(messenger::conversation_path(id, "/group-info"),
                           json::Json{{"epoch", epoch}, {"group_info", planted->group_info}});
      dave->sync(false);
    } else {
      const mls::Identity me = mallory->with_mls([](mls::MlsState& s) { return s.me(); });
      join_a_group_of_her_own(mallory, me, id, static_cast<std::int64_t>(epoch));
    }
    for (int pass = 0; pass < 3; ++pass) alice->sync(false);
    const auto held = notes_of(alice.conversation(id), "change_refused_by");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].sender_user, mallory.user_id);
    EXPECT_EQ(held[0].sender_name, "Mallory");
  }
}
