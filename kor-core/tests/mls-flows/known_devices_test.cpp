// The remembered member keys: what a look at a group's members reports,
// which members are trusted and held, taking a device on, the fingerprint,
// and the stored forms.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "trust/known_devices.hpp"
#include "mls/records/device_record.hpp"
#include "mls/state.hpp"
#include "tpm/sealed.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

using namespace kor;
using namespace kor::mls;
using namespace kor::trust;

namespace {

Bytes key(std::uint8_t n) { return Bytes(32, n); }

Member member(const std::string& identity, std::uint8_t k) {
  Member m;
  m.credential.type = kCredentialBasic;
  m.credential.identity = Bytes(identity.begin(), identity.end());
  m.signature_key = key(k);
  return m;
}

std::string news_text(const std::vector<DeviceNews>& news) {
  std::string out;
  for (const auto& n : news)
    out += (out.empty() ? "" : " ") +
           std::string(n.kind == DeviceNews::Kind::new_device    ? "new:"
                       : n.kind == DeviceNews::Kind::joined      ? "joined:"
                                                                 : "changed:") +
           n.identity;
  return out;
}

}  // namespace

TEST(KnownDevices, ObservingMembersAgainstWhatIsRemembered) {
  // Remembered before each case: alice:a1 under key 1; own identity me:m1 under key 9.
  struct Case {
    const char* what;
    std::vector<Member> members;
    std::string news;
    std::vector<std::string> untrusted_after;
  } cases[] = {
      {"the same keys", {member("alice:a1", 1), member("me:m1", 9)}, "", {}},
      {"an unknown user's device: taken on first sight, silently", {member("bob:b1", 2)}, "", {}},
      {"a second device of a known user: held", {member("alice:a2", 3)}, "new:alice:a2", {"alice:a2"}},
      {"a second device of this device's user: held", {member("me:m2", 4)}, "new:me:m2", {"me:m2"}},
      {"a remembered device under another key", {member("alice:a1", 5)}, "changed:alice:a1", {"alice:a1"}},
      {"this device's name under another key", {member("me:m1", 6)}, "changed:me:m1", {"me:m1"}},
      {"the old and a new key under one name, reported once",
       {member("alice:a1", 1), member("alice:a1", 5), member("alice:a1", 6)},
       "changed:alice:a1",
       {"alice:a1", "alice:a1"}},
      {"a credential without a text identity", {member("\xff\xfe", 7)}, "changed:", {""}},
      {"an identity that splits more than one way: held, never trusted",
       {member("alice:x:a3", 8)},
       "new:alice:x:a3",
       {"alice:x:a3"}},
      {"an identity without a device part", {member("bob:", 8)}, "new:bob:", {"bob:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KnownDevices known;
    known.keys["alice:a1"] = key(1);
    DeviceTrust trust(known, "me:m1", key(9));
    EXPECT_EQ(news_text(trust.observe(c.members)), c.news);
    std::vector<std::string> untrusted;
    for (const auto& m : trust.untrusted(c.members)) untrusted.push_back(m.identity);
    EXPECT_EQ(untrusted, c.untrusted_after);
    // A second look reports the same: a held device stays held.
    EXPECT_EQ(news_text(trust.observe(c.members)), c.news);
    for (const auto& id : c.untrusted_after)
      if (id != "" && id != "me:m1") { EXPECT_TRUE(known.held.count(id)) << id; }
  }
}

TEST(KnownDevices, AStrictLookHoldsEvenADeviceOfAUserNeverSeen) {
  KnownDevices known;
  DeviceTrust trust(known, "me:m1", key(9));
  EXPECT_EQ(news_text(trust.observe({member("bob:b1", 2), member("me:m1", 9)}, true)), "new:bob:b1");
  EXPECT_FALSE(known.keys.count("bob:b1"));
  ASSERT_TRUE(known.held.count("bob:b1"));
  EXPECT_EQ(known.held.at("bob:b1").key, key(2));
  EXPECT_GT(known.held.at("bob:b1").since_ms, 0);
  // Held once, the device is not taken on by a later lenient look either.
  EXPECT_EQ(news_text(trust.observe({member("bob:b1", 2)})), "new:bob:b1");
  // Another key under the held name replaces the one held.
  trust.observe({member("bob:b1", 3)});
  EXPECT_EQ(known.held.at("bob:b1").key, key(3));
}

TEST(KnownDevices, AcceptingOneDeviceLeavesTheOthersHeld) {
  KnownDevices known;
  known.keys["alice:a1"] = key(1);
  DeviceTrust trust(known, "me:m1", key(9));
  std::vector<Member> group = {member("alice:a1", 1), member("alice:a2", 2), member("alice:x", 3)};
  trust.observe(group);
  EXPECT_EQ(trust.untrusted(group).size(), 2u);
  trust.accept({{"alice:a2", key(2)}});
  EXPECT_FALSE(known.held.count("alice:a2"));
  EXPECT_TRUE(known.held.count("alice:x"));
  auto left = trust.untrusted(group);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].identity, "alice:x");
}

TEST(KnownDevices, RostersRememberEachGroupsMembers) {
  KnownDevices known;
  DeviceTrust trust(known, "me:m1", key(9));
  const Bytes g1 = group_id_of("c1");
  EXPECT_EQ(trust.roster(g1), nullptr);
  EXPECT_TRUE(trust.note_roster(g1, {member("alice:a1", 1), member("me:m1", 9)}));
  EXPECT_FALSE(trust.note_roster(g1, {member("me:m1", 9), member("alice:a1", 5)}));
  ASSERT_NE(trust.roster(g1), nullptr);
  EXPECT_EQ(*trust.roster(g1), (std::set<std::string>{"alice:a1", "me:m1"}));
  EXPECT_EQ(trust.roster(group_id_of("c2")), nullptr);
}

TEST(KnownDevices, FingerprintsAreSixGroupsOfFiveDigitsOfIdentityAndKey) {
  const std::string f = fingerprint("alice:a1", key(1));
  ASSERT_EQ(f.size(), 35u);
  for (size_t i = 0; i < f.size(); ++i) EXPECT_TRUE(i % 6 == 5 ? f[i] == ' ' : (f[i] >= '0' && f[i] <= '9')) << f;
  EXPECT_EQ(fingerprint("alice:a1", key(1)), f);  // what both sides read
  EXPECT_NE(fingerprint("alice:a1", key(2)), f);
  EXPECT_NE(fingerprint("alice:a2", key(1)), f);
}

TEST(KnownDevices, TheFirstLookTakesEveryDeviceOnSilently) {
  KnownDevices known;  // a fresh state, or one from before keys were remembered
  DeviceTrust trust(known, "me:m1", key(9));
  EXPECT_EQ(news_text(trust.observe({member("alice:a1", 1), member("alice:a2", 2), member("me:m2", 3)})), "");
  EXPECT_EQ(known.keys.size(), 3u);
  EXPECT_EQ(news_text(trust.observe({member("alice:a3", 4), member("me:m1", 5)})), "new:alice:a3 changed:me:m1");
}

TEST(KnownDevices, AcceptingTakesTheNewKeyOnExceptForThisDevicesName) {
  KnownDevices known;
  known.keys["alice:a1"] = key(1);
  DeviceTrust trust(known, "me:m1", key(9));
  std::vector<Member> group = {member("alice:a1", 5), member("me:m1", 6), member("me:m1", 9)};
  trust.accept(trust.untrusted(group));
  EXPECT_EQ(known.keys.at("alice:a1"), key(5));
  EXPECT_FALSE(trust.trusted({"alice:a1", key(1)}));  // the old key is no longer the device
  EXPECT_TRUE(trust.trusted({"alice:a1", key(5)}));
  EXPECT_FALSE(trust.trusted({"me:m1", key(6)}));
  EXPECT_TRUE(trust.trusted({"me:m1", key(9)}));
  EXPECT_FALSE(known.keys.count("me:m1"));
}

TEST(KnownDevices, StoredFormReadsBackAndRefusesDamage) {
  KnownDevices known;
  known.keys["alice:a1"] = key(1);
  known.keys["bob:b1"] = key(2);
  Bytes stored = known.encode();
  EXPECT_EQ(KnownDevices::decode(stored.data(), stored.size()).keys, known.keys);
  EXPECT_TRUE(KnownDevices::decode(KnownDevices{}.encode().data(), 1).keys.empty());

  auto one = [](const std::string& identity, const Bytes& k) {
    KnownDevices d;
    d.keys[identity] = k;
    return d.encode();
  };
  Bytes twice = one("alice:a1", key(1));
  Bytes item(twice.begin() + 1, twice.end());
  const size_t n = item.size() * 2;  // 64 or more: a two-byte length
  Bytes doubled = {static_cast<std::uint8_t>(0x40 | (n >> 8)), static_cast<std::uint8_t>(n & 0xff)};
  doubled.insert(doubled.end(), item.begin(), item.end());
  doubled.insert(doubled.end(), item.begin(), item.end());
  Bytes trailing = stored;
  trailing.push_back(0);
  Bytes truncated(stored.begin(), stored.end() - 1);
  for (const Bytes& bad : {one("alice:a1", Bytes(31, 1)), one("", key(1)), one("\xff", key(1)), doubled, trailing,
                           truncated}) {
    EXPECT_THROW(KnownDevices::decode(bad.data(), bad.size()), Error);
  }
}

TEST(KnownDevices, HeldDevicesAndRostersReadBackAndRefuseDamage) {
  KnownDevices known;
  known.held["alice:a2"] = HeldDevice{key(2), 1700000000000};
  known.rosters[group_id_of("c1")] = {"alice:a1", "me:m1"};
  Bytes stored = known.encode_held();
  KnownDevices back;
  back.decode_held(stored.data(), stored.size());
  EXPECT_EQ(back.held, known.held);
  EXPECT_EQ(back.rosters, known.rosters);

  auto with = [](auto fill) {
    KnownDevices d;
    fill(d);
    return d.encode_held();
  };
  Bytes trailing = stored;
  trailing.push_back(0);
  for (const Bytes& bad : {with([](KnownDevices& d) { d.held["alice:a2"] = {Bytes(31, 1), 1}; }),
                           with([](KnownDevices& d) { d.held[""] = {key(1), 1}; }),
                           with([](KnownDevices& d) { d.held["a:b"] = {key(1), -1}; }),
                           with([](KnownDevices& d) { d.rosters[Bytes{}] = {"a:b"}; }),
                           with([](KnownDevices& d) { d.rosters[group_id_of("c")] = {"\xff"}; }), trailing,
                           Bytes(stored.begin(), stored.end() - 1)}) {
    KnownDevices d;
    EXPECT_THROW(d.decode_held(bad.data(), bad.size()), Error);
  }
}

TEST(KnownDevices, TheStateWritesHeldDevicesOnlyWhenThereAreAny) {
  std::random_device rd;
  const auto dir = std::filesystem::temp_directory_path() / ("kor-known-" + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "mls.secret";
  auto entries = [&] {
    SecretBytes plain = devicekey::open_sealed(file);
    return json::parse(std::string(plain.begin(), plain.end()))["values"].size();
  };
  {
    auto s = open(file, "me:m1");
    s->known.keys["alice:a1"] = key(1);
    persist(*s);
    EXPECT_EQ(entries(), 2u);  // the signer and the known devices: as earlier versions wrote it
    s->known.held["alice:a2"] = HeldDevice{key(2), 5};
    s->known.rosters[group_id_of("c1")] = {"alice:a1"};
    persist(*s);
    EXPECT_EQ(entries(), 3u);
  }
  {
    auto s = open(file, "me:m1");
    EXPECT_EQ(s->known.held.at("alice:a2"), (HeldDevice{key(2), 5}));
    EXPECT_EQ(s->known.rosters.size(), 1u);
    s->known.held.clear();
    s->known.rosters.clear();
    persist(*s);
  }
  EXPECT_EQ(entries(), 2u);
  std::filesystem::remove_all(dir);
}

TEST(KnownDevices, IdentitiesSplitOneWayOnly) {
  EXPECT_EQ(user_of_identity("alice:a1"), "alice");
  EXPECT_EQ(user_of_identity("al:ice:a1"), "al:ice:a1");  // no user part of its own
  EXPECT_EQ(user_of_identity("nocolon"), "nocolon");
  for (const char* bad : {"al:ice:a1", "nocolon", ":a1", "alice:", "alice:\xff"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(split_identity(bad));
    // Not trusted even when remembered (as an earlier version may have).
    KnownDevices known;
    known.keys[bad] = key(1);
    EXPECT_FALSE(DeviceTrust(known, "me:m1", key(9)).trusted({bad, key(1)}));
  }
  auto name = split_identity("alice:a1");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->user, "alice");
  EXPECT_EQ(name->device, "a1");
  EXPECT_TRUE(valid_device_id("dev-a"));
  for (const std::string& bad : std::vector<std::string>{"", "dev-a:x", std::string(129, 'd'), std::string("\xff")}) EXPECT_FALSE(valid_device_id(bad));
}

TEST(KnownDevices, ADeviceOfAUserTheConversationDoesNotListIsHeldEvenOnTheFirstLook) {
  const std::set<std::string> listed{"alice", "me"};
  KnownDevices known;
  DeviceTrust trust(known, "me:m1", key(9));
  EXPECT_EQ(news_text(trust.observe({member("alice:a1", 1), member("nobody:g", 2), member("me:m1", 9)}, false, &listed)),
            "new:nobody:g");
  EXPECT_TRUE(known.keys.count("alice:a1"));
  EXPECT_TRUE(known.first_sight.count("alice:a1"));
  EXPECT_TRUE(known.held.count("nobody:g"));
  // A later lenient look without a list does not take it on either.
  EXPECT_EQ(news_text(trust.observe({member("nobody:g", 2)})), "new:nobody:g");
  // Accepting a device makes it no longer a first contact.
  trust.accept({{"alice:a1", key(1)}});
  EXPECT_FALSE(known.first_sight.count("alice:a1"));
  // Held while a list older than its join did not name its user: once the
  // list names the user, it is taken on as a first device, and said so.
  const std::set<std::string> later{"alice", "me", "nobody"};
  EXPECT_EQ(news_text(trust.observe({member("nobody:g", 2)}, false, &later)), "joined:nobody:g");
  EXPECT_TRUE(trust.trusted({"nobody:g", key(2)}));
  EXPECT_TRUE(known.first_sight.count("nobody:g"));
  // Not so for a new device of a user already accepted, listed or not.
  trust.observe({member("alice:a9", 3)}, false, &listed);
  EXPECT_EQ(news_text(trust.observe({member("alice:a9", 3)}, false, &later)), "new:alice:a9");
  // Nor after a strict look held it.
  KnownDevices strict;
  DeviceTrust strict_trust(strict, "me:m1", key(9));
  strict_trust.observe({member("nobody:g", 2)}, true, &listed);
  EXPECT_EQ(news_text(strict_trust.observe({member("nobody:g", 2)}, false, &later)), "new:nobody:g");
}

TEST(KnownDevices, AVouchCountsOnlyFromATrustedDeviceOfTheSameUserForTheHeldKey) {
  struct Case {
    const char* what;
    SeenMember voucher;
    SeenMember device;
    bool taken;
  } cases[] = {
      {"the owner's accepted device for the held key", {"bruno:desk", key(1)}, {"bruno:laptop", key(2)}, true},
      {"another user's device", {"carol:c1", key(3)}, {"bruno:laptop", key(2)}, false},
      {"the owner's device under a key not accepted", {"bruno:desk", key(7)}, {"bruno:laptop", key(2)}, false},
      {"another key than the one held", {"bruno:desk", key(1)}, {"bruno:laptop", key(5)}, false},
      {"a device that vouches for itself", {"bruno:laptop", key(2)}, {"bruno:laptop", key(2)}, false},
      {"a user part that only looks the same", {"bruno:desk", key(1)}, {"bruno:desk:laptop", key(2)}, false},
      {"this device's own name", {"me:m2", key(4)}, {"me:m1", key(2)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KnownDevices known;
    known.keys["bruno:desk"] = key(1);
    known.keys["carol:c1"] = key(3);
    known.keys["me:m2"] = key(4);
    DeviceTrust trust(known, "me:m1", key(9));
    trust.observe({member("bruno:laptop", 2), member("bruno:desk:laptop", 2)});
    EXPECT_EQ(trust.vouch(c.voucher, c.device, "laptop"), c.taken);
    EXPECT_EQ(trust.trusted(c.device), c.taken);
    EXPECT_EQ(known.names.count(c.device.identity) == 1, c.taken);
  }
}

TEST(KnownDevices, DeviceOriginsReadBackAndRefuseDamage) {
  KnownDevices known;
  known.first_sight = {"alice:a1", "bob:b1"};
  known.held_unlisted = {"bob:b1", "dan:d1"};
  known.names = {{"bob:b1", "laptop"}, {"carl:c2", "phone"}};
  Bytes stored = known.encode_origins();
  KnownDevices back;
  back.decode_origins(stored.data(), stored.size());
  EXPECT_EQ(back.first_sight, known.first_sight);
  EXPECT_EQ(back.held_unlisted, known.held_unlisted);
  EXPECT_EQ(back.names, known.names);
  Bytes trailing = stored;
  trailing.push_back(0);
  EXPECT_THROW(back.decode_origins(trailing.data(), trailing.size()), Error);
  Bytes flag = stored;
  // The first entry's flag follows its length-prefixed identity.
  flag[1 + 1 + 8] = 4;
  EXPECT_THROW(back.decode_origins(flag.data(), flag.size()), Error);
}

TEST(KnownDevices, RemovedDeviceStaysRemovedUnderItsKeyUntilTakenBack) {
  KnownDevices known;
  known.keys["alice:a1"] = key(1);
  DeviceTrust trust(known, "me:m1", key(9));
  const std::vector<Member> back{member("alice:a1", 1), member("alice:a2", 3)};
  ASSERT_EQ(news_text(trust.observe(back)), "new:alice:a2");

  // Removed: no longer held, and its return under that key is neither
  // reported nor waits for the user, yet is never trusted.
  trust.remove({"alice:a2", key(3)});
  EXPECT_FALSE(known.held.count("alice:a2"));
  for (int look = 0; look < 2; ++look) EXPECT_EQ(news_text(trust.observe(back)), "");
  EXPECT_FALSE(known.held.count("alice:a2"));
  EXPECT_EQ(trust.untrusted(back).size(), 1u);
  EXPECT_TRUE(trust.waiting(back).empty());
  // Under another key it is a device to check again; nor is this device's
  // own name or an accepted device ever marked removed.
  EXPECT_EQ(news_text(trust.observe({member("alice:a2", 4)})), "new:alice:a2");
  trust.remove({"me:m1", key(9)});
  trust.remove({"alice:a1", key(1)});
  EXPECT_EQ(known.removed.size(), 1u);
  // Stored and read back.
  Bytes stored = encode_removed(known);
  KnownDevices read;
  decode_removed(read, stored.data(), stored.size());
  EXPECT_EQ(read.removed, known.removed);
  stored.push_back(0);
  EXPECT_THROW(decode_removed(read, stored.data(), stored.size()), Error);
  // Taken back, its next return is held and reported again.
  known.held.clear();
  EXPECT_TRUE(trust.take_back("alice:a2"));
  EXPECT_FALSE(trust.take_back("alice:a2"));
  EXPECT_EQ(news_text(trust.observe(back)), "new:alice:a2");
}

TEST(KnownDevices, OwnerRemovalCountsOnlyFromTheOwnersTrustedDeviceAndOnlyTakesAReaderAway) {
  KnownDevices known;
  known.keys["alice:a1"] = key(1);
  known.keys["bob:b1"] = key(2);
  known.keys["alice:a4"] = key(6);
  known.keys["me:m2"] = key(8);
  DeviceTrust trust(known, "me:m1", key(9));
  const std::vector<Member> group{member("alice:a1", 1), member("alice:a2", 3), member("alice:a3", 5)};
  ASSERT_EQ(news_text(trust.observe(group)), "new:alice:a2 new:alice:a3");
  const SeenMember a1{"alice:a1", key(1)}, a2{"alice:a2", key(3)}, a3{"alice:a3", key(5)};

  // Nobody but an accepted device of the same user, about another of its
  // devices that is not accepted here, and never this device.
  struct Case {
    const char* what;
    SeenMember by, of;
  };
  for (const auto& c : std::vector<Case>{{"another user", {"bob:b1", key(2)}, a2},
                                         {"an unaccepted device of hers", a3, a2},
                                         {"her device under another key", {"alice:a1", key(7)}, a2},
                                         {"the device itself", a2, a2},
                                         {"an accepted device", {"alice:a4", key(6)}, a1},
                                         {"this device", {"me:m2", key(8)}, {"me:m1", key(9)}}}) {
    EXPECT_FALSE(trust.remove_by_owner(c.by, c.of)) << c.what;
  }
  EXPECT_TRUE(known.owner_removed.empty());
  EXPECT_EQ(trust.waiting(group).size(), 2u);

  // Her word: it waits for nobody and goes, yet is never trusted; under
  // another key it is a device to check again.
  EXPECT_TRUE(trust.remove_by_owner(a1, a2));
  EXPECT_FALSE(known.held.count("alice:a2"));
  EXPECT_EQ(news_text(trust.observe(group)), "new:alice:a3");
  EXPECT_TRUE(trust.removed(a2));
  EXPECT_TRUE(trust.removed_by_owner(a2));
  EXPECT_FALSE(trust.trusted(a2));
  EXPECT_EQ(trust.waiting(group).size(), 1u);
  EXPECT_EQ(news_text(trust.observe({member("alice:a2", 4)})), "new:alice:a2");
  EXPECT_FALSE(trust.take_back("alice:a2"));  // not the user's to take back

  // Stored and read back.
  Bytes stored = encode_owner_removed(known);
  KnownDevices read;
  decode_owner_removed(read, stored.data(), stored.size());
  EXPECT_EQ(read.owner_removed, known.owner_removed);
  stored.push_back(0);
  EXPECT_THROW(decode_owner_removed(read, stored.data(), stored.size()), Error);

  // Her accepted device's vouch takes it on again; the user's own removal
  // stands against it.
  EXPECT_TRUE(trust.vouch(a1, a2, "phone"));
  EXPECT_TRUE(trust.trusted(a2));
  EXPECT_TRUE(known.owner_removed.empty());
  EXPECT_TRUE(trust.remove_by_owner(a1, a3));
  trust.remove(a3);
  EXPECT_FALSE(trust.removed_by_owner(a3));
  EXPECT_FALSE(trust.vouch(a1, a3, "tablet"));
  EXPECT_FALSE(trust.trusted(a3));
}
