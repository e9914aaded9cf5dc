// A device that falls out of step with its group's commits, against a
// hostile server and a hostile member, through the real tunnel and the test
// organisation server: a damaged copy of a commit is fetched again, and a
// device that cannot apply a commit others followed (or that the commit
// removed) joins again only the group that commit makes.
#include <gtest/gtest.h>

#include <algorithm>

#include "fixture.hpp"
#include "kor_test/error_of.hpp"
#include "messenger/requests.hpp"
#include "mls/codec.hpp"
#include "util/base64.hpp"

using namespace kor;
using namespace kor::testmsg;
using messenger::ChatMessage;

namespace {

// The notes of `code` in a conversation, by the device they name.
std::vector<std::string> notes_naming(const messenger::LocalConversation& c, const std::string& code) {
  std::vector<std::string> out;
  for (const auto& m : c.messages)
    if (m.kind == "system" && m.body == code) out.push_back(m.device_name);
  return out;
}

// A member's own commit, made with its group's keys as a hostile member
// would: it removes the leaves of `gone` (device identities) and spoils the
// path secret of `garbled`, is posted and merged. Gives its epoch.
std::uint64_t member_commit(Person& p, const std::string& id, const std::vector<std::string>& gone,
                            const std::optional<std::string>& garbled, const std::vector<std::string>& removed) {
  return p->with_mls([&](mls::MlsState& s) {
    mls::Group& g = mls::load_group(s, mls::group_id_of(id));
    auto leaf_of = [&](const std::string& identity) {
      for (const auto& m : g.members())
        if (trust::seen_member(m).identity == identity) return m.index;
      throw std::runtime_error("no leaf of " + identity);
    };
    std::vector<std::uint32_t> leaves;
    for (const auto& x : gone) leaves.push_back(leaf_of(x));
    std::optional<std::uint32_t> spoilt;
    if (garbled) spoilt = leaf_of(*garbled);
    const std::uint64_t epoch = g.epoch();
    Bytes commit = g.commit_remove(s.me(), leaves, spoilt);
    p.conn->post(messenger::conversation_path(id, "/commits"),
                 json::Json{{"commit", base64::encode_std(commit)}, {"epoch", epoch}, {"removed", removed}});
    g.merge_pending_commit();
    mls::persist(s);
    return epoch;
  });
}

void put_group_info(Person& p, const std::string& id, std::uint64_t epoch, const std::string& info) {
  p.conn->put_ok(messenger::conversation_path(id, "/group-info"), json::Json{{"epoch", epoch}, {"group_info", info}});
}

std::string own_group_info(Person& p, const std::string& id) {
  return p->with_mls(
      [&](mls::MlsState& s) { return base64::encode_std(mls::export_group_info(s, mls::group_id_of(id))); });
}

// A group of `who`'s own making under the conversation's id at `epoch`,
// signed by her device: its GroupInfo, and the group itself.
std::pair<std::string, mls::Group> group_of_her_own(Person& who, const std::string& id, std::uint64_t epoch) {
  const mls::Identity me = who->with_mls([](mls::MlsState& s) { return s.me(); });
  ServerDevice founder(who.user_id + ":dev-own");
  founder.create(id);
  while (founder.group.epoch() + 1 < epoch) {
    founder.group.commit_remove(founder.me, {});
    founder.group.merge_pending_commit();
  }
  auto gi = mls::decode<mls::MlsMessage>(base64::decode_std(founder.group_info())).group_info;
  auto hers = mls::Group::join_external(gi, me).first;
  return {base64::encode_std(hers.group_info(me)), hers};
}

// Alice, Bob, Carol and Mallory, each with one device; Alice opens the
// channel "Team" with the others, every device ends in its group and Carol
// reads Alice. The people, the channel and its epoch then.
struct TeamWithMallory {
  Person alice, bob, carol, mallory;
  std::string id;
  std::uint64_t epoch = 0;
};

TeamWithMallory team_with_mallory(World& w) {
  TeamWithMallory t{w.person("alice", "dev-a"), w.person("bob", "dev-b"), w.person("carol", "dev-c"),
                    w.person("mallory", "dev-m"), "", 0};
  t.id = t.alice->create_conversation("channel", "Team", "", {t.bob.user_id, t.carol.user_id, t.mallory.user_id});
  for (Person* p : {&t.bob, &t.carol, &t.mallory, &t.alice, &t.bob, &t.carol, &t.mallory}) (*p)->sync(false);
  says(t.alice, t.carol, t.id, "before");
  t.epoch = group_of(t.carol, t.id).epoch;
  return t;
}

}  // namespace

TEST(HostileGroup, BadCopyEveryPass) {
  NEED_ROOT();
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b"), carol = w.person("carol", "dev-c");
  std::string id = open_team(alice, bob, carol);
  carol->sync(false);
  says(alice, bob, id, "before");
  const std::string earlier = w.server_conversation(id).messages.back().payload;

  // The server serves Bob, on two fetches with a restart between them, a
  // copy of Alice's commit with one byte changed, filed under Carol's
  // device, or another message under the commit's number.
  struct Case {
    const char* name;
    std::function<void(orgserver::StoredMessage&)> spoil;
  };
  const std::vector<Case> cases = {
      {"one byte corrupted",
       [](orgserver::StoredMessage& m) {
         Bytes b = base64::decode_std(m.payload);
         b[b.size() / 2] ^= 1;
         m.payload = base64::encode_std(b);
       }},
      {"relabelled",
       [&](orgserver::StoredMessage& m) {
         m.sender_user = carol.user_id;
         m.sender_device = carol.device_id;
       }},
      {"another message under its number", [&](orgserver::StoredMessage& m) { m.payload = earlier; }},
  };
  for (const auto& c : cases) {
    const std::uint64_t epoch = group_of(bob, id).epoch;
    member_commit(alice, id, {}, std::nullopt, {});
    put_group_info(alice, id, epoch + 1, own_group_info(alice, id));
    const orgserver::StoredMessage stored = w.server_conversation(id).messages.back();
    orgserver::StoredMessage bad = stored;
    c.spoil(bad);
    w.org.with_state([&](orgserver::State& st) {
      st.messaging.bad_copies[{id, stored.seq}] = bad;
      st.messaging.bad_copy_serves[{id, stored.seq}] = 1000;
    });
    const size_t commits = w.requests_to("POST", "/v1/conversations/" + id + "/commits");
    // What Alice writes after her commit waits for it on Bob's device.
    const std::string waiting = std::string("written after the commit, ") + c.name;
    alice->send_text(id, waiting, std::nullopt);
    bob->sync(false);
    EXPECT_EQ(group_of(bob, id).epoch, epoch) << c.name;
    restart(bob);
    bob->sync(false);
    EXPECT_EQ(group_of(bob, id).epoch, epoch) << c.name;
    EXPECT_TRUE(logged(bob, "fetching it again")) << c.name;
    // The true copy comes on a later pass: applied, nothing refused, no rejoin.
    w.org.with_state([&](orgserver::State& st) {
      st.messaging.bad_copies.clear();
      st.messaging.bad_copy_serves.clear();
    });
    for (int pass = 0; pass < 8 && group_of(bob, id).epoch == epoch; ++pass) bob->sync(false);
    EXPECT_EQ(group_of(bob, id).epoch, epoch + 1) << c.name;
    EXPECT_EQ(group_of(bob, id), group_of(alice, id)) << c.name;
    EXPECT_EQ(w.requests_to("POST", "/v1/conversations/" + id + "/commits"), commits) << c.name;
    EXPECT_TRUE(notes_naming(bob.conversation(id), "change_refused").empty()) << c.name;
    for (int pass = 0; pass < 4 && bodies(bob.conversation(id)).back() != waiting; ++pass) bob->sync(false);
    EXPECT_EQ(bodies(bob.conversation(id)).back(), waiting) << c.name;
    EXPECT_TRUE(bob.conversation(id).messages.back().verified) << c.name;
    carol->sync(false);
    says(alice, bob, id, std::string("after, ") + c.name);
    says(bob, carol, id, std::string("from bob, ") + c.name);
  }
  restart(bob);
  says(bob, alice, id, "after a restart");
}

TEST(HostileGroup, RejoinIntoTheCommitsGroup) {
  NEED_ROOT();
  World w;
  TeamWithMallory team = team_with_mallory(w);
  Person &alice = team.alice, &bob = team.bob, &carol = team.carol, &mallory = team.mallory;
  const std::string& id = team.id;
  const std::uint64_t epoch = team.epoch;
  ASSERT_EQ(group_of(mallory, id), group_of(carol, id));

  // The server hands Carol a GroupInfo of another group under the
  // conversation's id and the next epoch, signed by Mallory's own key.
  auto [planted, hers] = group_of_her_own(mallory, id, epoch + 1);
  w.org.with_state([&, planted = planted](orgserver::State& st) {
    st.messaging.forged_group_infos[id] = planted;
    st.messaging.forged_for = {"dev-c"};
  });
  // Mallory's commit opens for Alice and Bob, but not for Carol.
  member_commit(mallory, id, {}, carol.user_id + ":dev-c", {});
  put_group_info(mallory, id, epoch + 1, own_group_info(mallory, id));
  says(alice, bob, id, "Bob follows");

  // Carol does not join the group she is handed, names who signed it and
  // waits, also after a restart.
  for (int pass = 0; pass < 2; ++pass) {
    carol->sync(false);
    carol->sync(false);
    EXPECT_EQ(group_of(carol, id).epoch, epoch) << pass;
    EXPECT_EQ(notes_naming(carol.conversation(id), "group_info_refused"), std::vector<std::string>{"dev-m"}) << pass;
    restart(carol);
  }
  EXPECT_TRUE(logged(carol, mls::kNotTheAwaitedGroup));

  // The members remove Mallory meanwhile. Handed the group they went on in,
  // which holds nobody new, Carol joins it, and everyone reads everyone
  // again, across a restart; nothing of it opens in the other group.
  alice.conn->delete_(messenger::conversation_path(id, "/members/" + mallory.user_id));
  alice->sync(false);
  bob->sync(false);
  ASSERT_EQ(group_of(alice, id).epoch, epoch + 2);
  w.org.with_state([&](orgserver::State& st) {
    st.messaging.forged_group_infos.clear();
    st.messaging.forged_for.clear();
  });
  carol->sync(false);
  EXPECT_EQ(group_of(carol, id).epoch, epoch + 3);
  alice->sync(false);
  bob->sync(false);
  EXPECT_EQ(group_of(carol, id).identities,
            (std::vector<std::string>{alice.user_id + ":dev-a", bob.user_id + ":dev-b", carol.user_id + ":dev-c"}));
  const std::int64_t joined = w.server_conversation(id).last_seq;
  for (int pass = 0; pass < 2; ++pass) {
    says(carol, alice, id, "carol is back " + std::to_string(pass));
    says(alice, carol, id, "alice to carol " + std::to_string(pass));
    says(bob, carol, id, "bob to carol " + std::to_string(pass));
    for (Person* p : {&alice, &bob, &carol}) restart(*p);
  }
  EXPECT_EQ(group_of(carol, id), group_of(alice, id));
  EXPECT_FALSE(carol.conversation(id).key_change);
  for (const auto& m : w.server_conversation(id).messages)
    if (m.seq > joined) {
      EXPECT_ANY_THROW(hers.process(mls::decode<mls::MlsMessage>(base64::decode_std(m.payload))));
    }
}

// Removed by a member who posts the GroupInfo of her new group late, Bob
// finds only the older one posted: no attack, nothing said; he fetches it
// again on every pass, the feed quiet, and is back within a pass or two
// once hers is there. So too when his state keeps no record of the group
// the removal made (as an earlier version left it): his join from the older
// GroupInfo is refused by the server (409), and tried again.
TEST(HostileGroup, WaitingRejoinTriesEveryPass) {
  NEED_ROOT();
  for (bool kept : {true, false}) {
    SCOPED_TRACE(kept ? "the removal's group kept" : "no record of it");
    World w;
    Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b"), carol = w.person("carol", "dev-c");
    std::string id = open_team(alice, bob, carol);
    carol->sync(false);
    says(alice, bob, id, "before");
    const std::uint64_t epoch = group_of(alice, id).epoch;

    member_commit(alice, id, {bob.user_id + ":dev-b"}, std::nullopt, {"dev-b"});
    bob->sync(false);
    EXPECT_TRUE(logged(bob, mls::kAwaitedGroupNotPostedYet));
    if (!kept) {
      bob->with_mls([&](mls::MlsState& s) {
        {
          std::unique_lock lock(s.storage.lock);
          s.storage.entries.erase(mls::awaited_group_key(mls::group_id_of(id)));
        }
        mls::persist(s);
      });
      restart(bob);
    }
    auto feed_now = [&] { return w.org.with_state([](orgserver::State& st) { return st.messaging.version; }); };
    const std::int64_t feed = feed_now();
    for (int pass = 0; pass < 2; ++pass) {
      bob->sync(true);  // the program's waiting pass, nothing new in the feed
      EXPECT_FALSE(w.server_conversation(id).group_devices.count("dev-b")) << pass;
    }
    EXPECT_EQ(logged(bob, "wrong_group"), !kept);

    put_group_info(alice, id, epoch + 1, own_group_info(alice, id));
    ASSERT_EQ(feed_now(), feed);
    for (int pass = 0; pass < 2 && !w.server_conversation(id).group_devices.count("dev-b"); ++pass) bob->sync(true);
    ASSERT_TRUE(w.server_conversation(id).group_devices.count("dev-b"));
    // His join, and his word that he is there, and nothing else, moved the feed.
    EXPECT_GE(feed_now(), feed + 1);
    EXPECT_LE(feed_now(), feed + 2);
    EXPECT_EQ(group_of(bob, id).epoch, epoch + 2);
    alice->sync(false);
    carol->sync(false);
    EXPECT_EQ(group_of(bob, id), group_of(alice, id));
    for (Person* p : {&alice, &bob, &carol}) {
      EXPECT_TRUE(notes_naming(p->conversation(id), "group_info_refused").empty());
      EXPECT_TRUE(notes_naming(p->conversation(id), "group_info_replaced").empty());
    }
    says(bob, alice, id, "bob is back");
    says(alice, bob, id, "alice to bob");
    says(carol, bob, id, "carol to bob");
  }
}

TEST(HostileGroup, RemovedIntoHerGroup) {
  NEED_ROOT();
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b"), mallory = w.person("mallory", "dev-m");
  std::string id = open_team(alice, bob, mallory);
  mallory->sync(false);
  says(alice, bob, id, "before");
  mallory->sync(false);
  const std::uint64_t epoch = group_of(bob, id).epoch;

  // Mallory removes Bob's device and leaves the GroupInfo of a group of her own.
  auto [planted, hers] = group_of_her_own(mallory, id, epoch + 1);
  member_commit(mallory, id, {bob.user_id + ":dev-b"}, std::nullopt, {"dev-b"});
  put_group_info(mallory, id, epoch + 1, planted);

  // Bob does not join it: he names her device and waits; nothing he writes
  // shows as sent, nor reaches the server.
  bob->sync(false);
  EXPECT_EQ(notes_naming(bob.conversation(id), "group_info_refused"), std::vector<std::string>{"dev-m"});
  const size_t posts = w.requests_to("POST", "/v1/conversations/" + id + "/messages");
  try {
    bob->send_text(id, "alone?", std::nullopt);
  } catch (const std::exception&) {
  }
  for (const auto& m : bob.conversation(id).messages) EXPECT_FALSE(m.body == "alone?" && m.seq != 0);
  EXPECT_EQ(w.requests_to("POST", "/v1/conversations/" + id + "/messages"), posts);

  // Alice applies the removal, finds the posted GroupInfo not of her group,
  // says so naming Mallory's device and posts the right one; Bob joins that.
  alice->sync(false);
  EXPECT_EQ(notes_naming(alice.conversation(id), "group_info_replaced"), std::vector<std::string>{"dev-m"});
  bob->sync(false);
  EXPECT_EQ(group_of(bob, id).epoch, epoch + 2);
  alice->sync(false);
  mallory->sync(false);
  EXPECT_EQ(group_of(bob, id), group_of(alice, id));
  const std::int64_t joined = w.server_conversation(id).last_seq;
  for (int pass = 0; pass < 2; ++pass) {
    says(alice, bob, id, "after " + std::to_string(pass));
    says(bob, alice, id, "after, from bob " + std::to_string(pass));
    for (Person* p : {&alice, &bob}) restart(*p);
  }
  EXPECT_FALSE(alice.conversation(id).key_change);
  for (const auto& m : w.server_conversation(id).messages)
    if (m.seq > joined) {
      EXPECT_ANY_THROW(hers.process(mls::decode<mls::MlsMessage>(base64::decode_std(m.payload))));
    }
}

// Alone in the group of a channel (the others not in yet, or all of them
// gone from the group this device holds), nothing shows as sent: what is
// written waits, and goes once a device of another member is in.
TEST(HostileGroup, RemovedIntoHerGroupLeavesNothingShownAsSentWhileAlone) {
  NEED_ROOT();
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b");
  std::string id = alice->create_conversation("channel", "Team", "", {bob.user_id});
  ASSERT_EQ(w.server_conversation(id).group_devices, std::set<std::string>{"dev-a"});

  messenger::ChatMessage first = alice->send_text(id, "anyone?", std::nullopt);
  EXPECT_EQ(first.seq, 0);
  EXPECT_EQ(alice.conversation(id).unsent.size(), 1u);
  restart(alice);
  alice->sync(false);
  EXPECT_EQ(w.server_conversation(id).last_seq, 0);  // nothing went out

  bob->sync(false);    // joins
  alice->sync(false);  // takes the join in, then sends what waited
  EXPECT_TRUE(alice.conversation(id).unsent.empty());
  bob->sync(false);
  auto got = member_messages(bob.conversation(id));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "anyone?");
  EXPECT_TRUE(got[0].verified);
}

// An ordinary removal while a device is away, then a newcomer: the device
// that comes back joins the group as the members carry it now, newcomer and
// all, waits for a member who was there to take it in, and then writes to
// everyone and reads everyone again, across a restart.
TEST(GroupRejoin, RemovedWhileAwayComesBack) {
  NEED_ROOT();
  on_either_server([](World& w) {
    Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b"), carol = w.person("carol", "dev-c");
    w.person("dave", "dev-d0");  // listed from the start, his device comes later
    std::string id =
        alice->create_conversation("channel", "Team", "", {bob.user_id, carol.user_id, w.user_ids.at("dave")});
    for (Person* p : {&bob, &carol, &alice, &bob, &carol}) (*p)->sync(false);
    says(alice, carol, id, "before");
    const std::uint64_t epoch = group_of(alice, id).epoch;

    // Alice removes Carol's device while it is away; Dave's device joins.
    member_commit(alice, id, {carol.user_id + ":dev-c"}, std::nullopt, {"dev-c"});
    put_group_info(alice, id, epoch + 1, own_group_info(alice, id));
    bob->sync(false);
    Person dave = w.person("dave", "dev-d");
    dave->sync(false);
    for (Person* p : {&alice, &bob, &dave}) (*p)->sync(false);
    ASSERT_EQ(group_of(dave, id), group_of(alice, id));

    // Carol's device comes back into the group as it is now.
    carol->send_text(id, "back again", std::nullopt);
    for (int pass = 0; pass < 2; ++pass) carol->sync(false);
    ASSERT_EQ(group_of(carol, id).identities.size(), 4u);
    EXPECT_TRUE(notes_naming(carol.conversation(id), "group_info_refused").empty());
    for (Person* p : {&alice, &bob, &dave, &carol, &alice, &bob, &dave, &carol}) (*p)->sync(false);
    EXPECT_TRUE(carol.conversation(id).unsent.empty());
    for (Person* p : {&alice, &bob, &dave}) {
      const auto got = member_messages(p->conversation(id));
      EXPECT_TRUE(std::any_of(got.begin(), got.end(),
                              [](const ChatMessage& m) { return m.body == "back again" && m.verified; }))
          << p->device_id;
    }
    for (int round = 0; round < 2; ++round) {
      const std::string r = std::to_string(round);
      says(carol, dave, id, "carol to dave " + r);
      says(dave, carol, id, "dave to carol " + r);
      says(alice, carol, id, "alice to carol " + r);
      says(carol, bob, id, "carol to bob " + r);
      for (Person* p : {&alice, &bob, &carol, &dave}) restart(*p);
    }
  });
}

// A device that cannot apply a member's commit joins again only the group
// that commit made, but the member who made it also knows that group's
// secrets: a GroupInfo of the very group, signed by her with an external
// key of her own, would hand her what the device writes after its join. So
// the device coming back waits for the members' word like any joiner, and
// writes nothing while only she vouches for its group.
TEST(GroupRejoin, RejoinWaitsToo) {
  NEED_ROOT();
  on_either_server([](World& w) {
    TeamWithMallory team = team_with_mallory(w);
    Person &alice = team.alice, &bob = team.bob, &carol = team.carol, &mallory = team.mallory;
    const std::string& id = team.id;
    const std::uint64_t epoch = team.epoch;

    // Mallory spoils Carol's path secret, and posts her group's GroupInfo
    // with an external key of her own, signed by her.
    member_commit(mallory, id, {}, carol.user_id + ":dev-c", {});
    const std::string forged = mallory->with_mls([&](mls::MlsState& s) {
      auto msg = mls::decode<mls::MlsMessage>(mls::export_group_info(s, mls::group_id_of(id)));
      for (auto& e : msg.group_info.extensions)
        if (e.type == mls::kExtExternalPub) {
          mls::Writer pub;
          pub.vec(mls::external_key_pair(mls::random_secret(32)).pub);
          e.data = pub.take();
        }
      msg.group_info.signature = mls::sign_with_label(s.signer.private_key, "GroupInfoTBS", msg.group_info.tbs());
      return base64::encode_std(mls::encode(msg));
    });
    put_group_info(mallory, id, epoch + 1, forged);

    // Carol joins the group the commit made, from the forged description,
    // and waits: what she writes stays here, said to wait for the members.
    const size_t posts = w.requests_to("POST", "/v1/conversations/" + id + "/messages");
    for (int pass = 0; pass < 2; ++pass) {
      carol->sync(false);
      if (pass == 0) carol->send_text(id, "for the team only", std::nullopt);
      restart(carol);
    }
    EXPECT_EQ(group_of(carol, id).epoch, epoch + 2);
    // At most her word that she is there, which carries nothing her join did not.
    EXPECT_LE(w.requests_to("POST", "/v1/conversations/" + id + "/messages"), posts + 1);
    EXPECT_EQ(carol.conversation(id).unsent.size(), 1u);
    EXPECT_EQ(notes_of(carol.conversation(id), "waiting_for_members").size(), 1u);

    // Alice takes Mallory out: everyone reads everyone again, across a
    // restart, what Carol kept for the team included.
    all_come_back(alice, id, mallory, {&alice, &bob, &carol});
    const auto got = member_messages(alice.conversation(id));
    EXPECT_TRUE(std::any_of(got.begin(), got.end(),
                            [](const ChatMessage& m) { return m.body == "for the team only" && m.verified; }));
  });
}

// While a device waits to join again the group a commit made, the member
// who made it goes one epoch further and posts, at that epoch, a group
// that holds only her own leaf. The device takes any later epoch now, but
// waits there for someone other than her to take part: it writes nothing
// into her group.
TEST(GroupRejoin, LaterEpochOfHerOwn) {
  NEED_ROOT();
  on_either_server([](World& w) {
    TeamWithMallory team = team_with_mallory(w);
    Person &alice = team.alice, &bob = team.bob, &carol = team.carol, &mallory = team.mallory;
    const std::string& id = team.id;
    const std::uint64_t epoch = team.epoch;

    member_commit(mallory, id, {}, carol.user_id + ":dev-c", {});
    put_group_info(mallory, id, epoch + 1, own_group_info(mallory, id));
    for (Person* p : {&alice, &bob}) (*p)->sync(false);
    member_commit(mallory, id, {}, std::nullopt, {});
    for (Person* p : {&alice, &bob}) (*p)->sync(false);
    auto [planted, hers] = group_of_her_own(mallory, id, epoch + 2);
    put_group_info(mallory, id, epoch + 2, planted);

    // Her group holds a second key under her name: a send is refused at once,
    // or waits; nothing of Carol's reaches the server either way.
    const std::int64_t last = w.server_conversation(id).last_seq;
    std::string refused;
    for (int pass = 0; pass < 3; ++pass) {
      carol->sync(false);
      if (pass == 1) refused = test::error_of([&] { carol->send_text(id, "for the team only", std::nullopt); });
      restart(carol);
    }
    EXPECT_EQ(group_of(carol, id).epoch, epoch + 3);
    EXPECT_TRUE(refused.empty() || refused == "key_change_pending") << refused;
    // Her join, and at most its word that it is there: no words written.
    for (const auto& m : w.server_conversation(id).messages)
      if (m.seq > last && m.sender_device == "dev-c" && m.kind == "application") {
        try {
          const auto opened = hers.process(mls::decode<mls::MlsMessage>(base64::decode_std(m.payload)));
          EXPECT_FALSE(carries_words(opened.application_data)) << m.seq;
        } catch (const std::exception&) {
        }
      }

    // Alice takes Mallory out: everyone reads everyone again, across a restart.
    all_come_back(alice, id, mallory, {&alice, &bob, &carol});
  });
}

// A change the server sets aside after some devices took it (its maker was
// taken out before anyone else committed): the server lists another commit
// at the epoch those devices have passed. They see that their group is no
// longer the server's, make no commit in it, and join the group the server
// carries now; nobody is held, and everyone reads everyone across a restart.
TEST(GroupRejoin, AChangeTheServerSetAsideIsLeftBehind) {
  NEED_ROOT();
  World w;
  TeamWithMallory team = team_with_mallory(w);
  Person &alice = team.alice, &bob = team.bob, &carol = team.carol, &mallory = team.mallory;
  const std::string& id = team.id;
  const std::uint64_t epoch = team.epoch;

  // Mallory commits; Alice takes her commit, and takes Mallory out of the
  // conversation. Bob, who has not seen the commit, removes Mallory's device
  // at the epoch before it, and the server sets her change aside for his.
  member_commit(mallory, id, {}, std::nullopt, {});
  put_group_info(mallory, id, epoch + 1, own_group_info(mallory, id));
  alice->fetch_messages(id);
  ASSERT_EQ(group_of(alice, id).epoch, epoch + 1);
  alice.conn->delete_(messenger::conversation_path(id, "/members/" + mallory.user_id));
  member_commit(bob, id, {mallory.user_id + ":dev-m"}, std::nullopt, {"dev-m"});
  put_group_info(bob, id, epoch + 1, own_group_info(bob, id));
  ASSERT_EQ(w.server_conversation(id).epoch, static_cast<std::int64_t>(epoch + 1));
  const size_t commits = w.requests_to("POST", "/v1/conversations/" + id + "/commits");

  // Alice has the set-aside change; Carol takes it and Bob's in one pass.
  for (int pass = 0; pass < 3; ++pass)
    for (Person* p : {&alice, &carol, &bob}) (*p)->sync(false);
  for (Person* p : {&alice, &carol}) EXPECT_TRUE(logged(*p, "the server went on without")) << p->device_id;
  // Their way back is a join each, and no commit in the group they left.
  EXPECT_EQ(w.requests_to("POST", "/v1/conversations/" + id + "/commits"), commits + 2);
  for (Person* p : {&alice, &bob, &carol}) {
    EXPECT_TRUE(notes_naming(p->conversation(id), "change_refused").empty()) << p->device_id;
    EXPECT_EQ(group_of(*p, id), group_of(bob, id)) << p->device_id;
  }
  for (int round = 0; round < 2; ++round) {
    for (Person* from : {&alice, &bob, &carol})
      for (Person* to : {&alice, &bob, &carol})
        if (from != to) says(*from, *to, id, "round " + std::to_string(round) + " from " + from->device_id);
    for (Person* p : {&alice, &bob, &carol}) restart(*p);
  }
}
