// Devices that leave with their owner's word, through the real tunnel and the
// test organisation server: a new device its owner removed on his other
// device waits for nobody else and goes before anything is sent, whoever
// else claims to remove it; a person leaving a channel is one note for
// everyone, the member whose device made the removal included; a removal
// names the person and the device by their names.
#include <gtest/gtest.h>

#include <algorithm>

#include "fixture.hpp"
#include "kor_test/error_of.hpp"

using namespace kor;
using namespace kor::testmsg;
using kor::test::error_of;

namespace {

std::optional<messenger::MemberDevice> device_of(Person& p, const std::string& id, const std::string& identity) {
  for (auto& d : p->member_devices(id))
    if (d.identity == identity) return d;
  return std::nullopt;
}

bool in_group(Person& p, const std::string& id, const std::string& identity) {
  auto ids = group_of(p, id).identities;
  return std::find(ids.begin(), ids.end(), identity) != ids.end();
}

// The last member message a device holds.
std::string last_text(Person& p, const std::string& id) {
  auto got = member_messages(p.conversation(id));
  return got.empty() ? "" : got.back().body;
}

}  // namespace

TEST(OwnerRemovalFreesOthers, ANewDeviceItsOwnerRemovedWaitsForNobodyAndReadsNothing) {
  NEED_ROOT();
  World w;
  Person bruno = w.person("bruno", "desktop"), carol = w.person("carol", "dev-c"), dan = w.person("dan", "dev-d");
  const std::string team = open_team(carol, bruno, dan);
  const std::string pair = open_pair(carol, bruno);
  w.org.with_state([](orgserver::State& st) { st.devices["dev-11"].name = "phone"; });
  Person phone = w.person("bruno", "dev-11");
  phone->sync(false);
  for (Person* p : {&bruno, &carol, &dan}) (*p)->sync(false);
  const std::string identity = bruno.user_id + ":dev-11";
  ASSERT_TRUE(carol.conversation(team).key_change);
  ASSERT_TRUE(carol.conversation(pair).key_change);
  ASSERT_TRUE(dan.conversation(team).key_change);

  // Bruno removes it on his desktop: in both conversations.
  bruno->remove_held_device(team, identity, device_of(bruno, team, identity)->fingerprint);
  for (Person* p : {&carol, &dan}) {
    SCOPED_TRACE(p->device_id);
    (*p)->sync(false);
    for (const auto& id : {team, pair}) {
      if (p == &dan && id == pair) continue;
      auto c = p->conversation(id);
      EXPECT_FALSE(c.key_change) << id;
      EXPECT_FALSE(device_of(*p, id, identity)) << id;
      // Told who removed which device, by their names.
      auto told = notes_of(c, "device_removed_by_owner");
      ASSERT_EQ(told.size(), 1u) << id;
      EXPECT_EQ(told[0].sender_user, bruno.user_id);
      EXPECT_EQ(told[0].sender_name, "Bruno");
      EXPECT_EQ(told[0].device_name, "phone");
      EXPECT_TRUE(notes_of(c, "device_removed_by").empty()) << id;
    }
  }

  // The phone joins again, again and again; nobody waits for it, nobody is
  // asked about it, and it goes before anything is sent, through a restart.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    phone->sync(false);
    carol->sync(false);
    for (const auto& id : {team, pair}) {
      ASSERT_TRUE(in_group(carol, id, identity)) << id;
      EXPECT_FALSE(carol.conversation(id).key_change) << id;
      EXPECT_EQ(notes_of(carol.conversation(id), "device_added").size(), 1u) << id;  // the first arrival only
      EXPECT_EQ(device_of(carol, id, identity)->state, "owner_removed") << id;
      const std::string body = "not for the phone, round " + std::to_string(round);
      carol->send_text(id, body, std::nullopt);
      EXPECT_FALSE(in_group(carol, id, identity)) << id;
      bruno->sync(false);
      EXPECT_EQ(last_text(bruno, id), body) << id;
      phone->sync(false);
      for (const auto& m : member_messages(phone.conversation(id))) EXPECT_NE(m.body, body) << id;
    }
    restart(carol);
  }

  // Taken back and accepted by its owner, his word takes it on for the others.
  bruno->take_back_device(identity);
  phone->sync(false);
  bruno->sync(false);
  bruno->accept_key_change(team, identity, device_of(bruno, team, identity)->fingerprint);
  carol->sync(false);
  EXPECT_EQ(device_of(carol, team, identity)->state, "accepted");
  EXPECT_FALSE(carol.conversation(team).key_change);
}

TEST(OwnerRemovalFreesOthers, NobodyButTheOwnersAcceptedDeviceFreesIt) {
  NEED_ROOT();
  World w;
  Person bruno = w.person("bruno", "desktop"), carol = w.person("carol", "dev-c"), dan = w.person("dan", "dev-d");
  const std::string team = open_team(carol, bruno, dan);
  Person phone = w.person("bruno", "dev-11");
  phone->sync(false);
  for (Person* p : {&bruno, &carol, &dan}) (*p)->sync(false);
  const std::string identity = bruno.user_id + ":dev-11";

  // Dan's device takes it out: his word about Bruno's device frees nobody.
  commit_removal_by_hand(dan, team, identity, "dev-11");
  carol->sync(false);
  EXPECT_EQ(notes_of(carol.conversation(team), "device_removed_by").size(), 1u);
  phone->sync(false);
  carol->sync(false);
  ASSERT_TRUE(in_group(carol, team, identity));
  EXPECT_EQ(device_of(carol, team, identity)->state, "new_device");
  EXPECT_TRUE(carol.conversation(team).key_change);
  EXPECT_EQ(error_of([&] { carol->send_text(team, "who is that?", std::nullopt); }), "key_change_pending");

  // Nor does a device under Bruno's name that Carol never accepted.
  Person tablet = w.person("bruno", "dev-12");
  tablet->sync(false);
  commit_removal_by_hand(tablet, team, identity, "dev-11");
  carol->sync(false);
  EXPECT_EQ(notes_of(carol.conversation(team), "device_removed_by_owner").size(), 1u);  // said, as it is
  phone->sync(false);
  carol->sync(false);
  ASSERT_TRUE(in_group(carol, team, identity));
  EXPECT_EQ(device_of(carol, team, identity)->state, "new_device");
  EXPECT_EQ(device_of(carol, team, bruno.user_id + ":dev-12")->state, "new_device");
  EXPECT_EQ(error_of([&] { carol->send_text(team, "still asking", std::nullopt); }), "key_change_pending");
  restart(carol);
  EXPECT_EQ(device_of(carol, team, identity)->state, "new_device");
}

TEST(OwnerRemovalFreesOthers, ADeviceTheServerRevokedWaitsForNobody) {
  NEED_ROOT();
  World w;
  Person bruno = w.person("bruno", "desktop"), carol = w.person("carol", "dev-c");
  const std::string pair = open_pair(carol, bruno);
  Person phone = w.person("bruno", "dev-11");
  phone->sync(false);
  carol->sync(false);
  const std::string identity = bruno.user_id + ":dev-11";
  ASSERT_TRUE(carol.conversation(pair).key_change);

  // The administrator revokes it: the server lists it for removal, and the
  // first member's device to look takes it out.
  w.org.with_state([](orgserver::State& st) {
    st.devices["dev-11"].status = "revoked";
    std::erase_if(st.sessions, [](const auto& s) { return s.second.device_id == "dev-11"; });
    st.messaging.give_up_places_of("dev-11");
  });
  carol->sync(false);
  EXPECT_FALSE(in_group(carol, pair, identity));
  EXPECT_FALSE(carol.conversation(pair).key_change);
  says(carol, bruno, pair, "the phone is gone");
  auto told = notes_of(bruno.conversation(pair), "device_removed_by");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].sender_name, "Carol");
}

TEST(LeavingToldByName, APersonWithThreeDevicesLeavingIsOneNoteForEveryone) {
  NEED_ROOT();
  World w;
  Person carol = w.person("carol", "dev-c"), dan = w.person("dan", "dev-d");
  Person bruno = w.person("bruno", "desktop"), laptop = w.person("bruno", "dev-1"), tablet = w.person("bruno", "dev-2");
  const std::string team = open_team(carol, bruno, dan);
  for (Person* p : {&laptop, &tablet, &carol, &dan, &bruno}) (*p)->sync(false);
  ASSERT_TRUE(in_group(dan, team, bruno.user_id + ":dev-2"));

  bruno->leave_conversation(team);
  // Carol's device, the channel's owner's, takes his devices out; Dan reads
  // her commit. Each is told once, by his name.
  for (Person* p : {&carol, &dan, &carol, &dan}) (*p)->sync(false);
  for (Person* p : {&carol, &dan}) {
    SCOPED_TRACE(p->device_id);
    auto c = p->conversation(team);
    for (const auto& d : {":desktop", ":dev-1", ":dev-2"}) EXPECT_FALSE(in_group(*p, team, bruno.user_id + d)) << d;
    auto left = notes_of(c, "member_left");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].sender_user, bruno.user_id);
    EXPECT_EQ(left[0].sender_name, "Bruno");
    EXPECT_TRUE(notes_of(c, "device_removed_by").empty());
    EXPECT_TRUE(notes_of(c, "device_removed_by_owner").empty());
  }
  // The others write on, and nobody else is told anything more.
  says(dan, carol, team, "after bruno");
  restart(dan);
  EXPECT_EQ(notes_of(dan.conversation(team), "member_left").size(), 1u);
}

TEST(LeavingToldByName, ARemovalNamesThePersonAndTheDeviceByTheirNames) {
  NEED_ROOT();
  World w;
  Person bruno = w.person("bruno", "desktop"), carol = w.person("carol", "dev-c"), dan = w.person("dan", "dev-d");
  const std::string team = open_team(carol, bruno, dan);
  w.org.with_state([](orgserver::State& st) { st.devices["dev-11"].name = "tablet"; });
  Person tablet = w.person("bruno", "dev-11");
  tablet->sync(false);
  carol->sync(false);
  dan->sync(false);

  commit_removal_by_hand(dan, team, bruno.user_id + ":dev-11", "dev-11");
  carol->sync(false);
  auto told = notes_of(carol.conversation(team), "device_removed_by");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].sender_name, "Dan");
  EXPECT_EQ(told[0].subject_name, "Bruno");
  EXPECT_EQ(told[0].device_name, "tablet");
}
