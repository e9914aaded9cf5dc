// Whose word ends a join's wait: a second joiner into a group that rests on
// Mallory's and Dave's word, with Bob's old device known from before.
#include <gtest/gtest.h>

#include "mls/records/join_wait.hpp"

using namespace kor;
using namespace kor::mls;

namespace {

Bytes key(std::uint8_t n) { return Bytes(32, n); }

// Erin's join from Dave's GroupInfo; Dave's own join rested on Mallory's
// group. The group held Carol's device then; Erin knew Bob's old device and
// Carol's before.
JoinWait erins_wait() {
  JoinWait w;
  w.epoch = 7;
  w.signer = "dave:d";
  w.signer_user = "dave";
  w.own_user = "erin";
  w.provenance = {"dave", "mallory", "bob"};
  w.witnesses = {{"carol:c", "carol", key(3), true, true}, {"bob:b", "bob", key(2), false, true}};
  return w;
}

}  // namespace

TEST(JoinWait, WhoseWordReachesSomeoneNew) {
  struct Case {
    const char* name;
    SeenDevice sender;
    bool waits;
    std::uint64_t epoch;
    const char* creator;
    bool reaches;
  };
  const std::vector<Case> cases = {
      {"a device of someone the group does not rest on", {"frank:f", "frank", key(6)}, false, 7, "", true},
      {"the same, while its own join waits", {"frank:f", "frank", key(6)}, true, 7, "", false},
      {"the planter", {"mallory:m", "mallory", key(9)}, false, 7, "", false},
      {"the signer", {"dave:d", "dave", key(4)}, false, 7, "", false},
      {"the planter, named the creator", {"mallory:m", "mallory", key(9)}, false, 7, "mallory", true},
      {"the creator, while its own join waits", {"mallory:m", "mallory", key(9)}, true, 7, "mallory", false},
      {"a device known before that came in after", {"bob:b", "bob", key(2)}, true, 7, "", true},
      {"that device under another key", {"bob:b", "bob", key(12)}, true, 7, "", false},
      {"another device of a known user", {"bob:b2", "bob", key(2)}, false, 7, "", false},
      {"this user's other device", {"erin:e2", "erin", key(5)}, false, 7, "erin", false},
      {"a message from before the join", {"frank:f", "frank", key(6)}, false, 6, "", false},
  };
  const std::vector<SeenDevice> members = {{"carol:c", "carol", key(3)}};
  for (const Case& c : cases) {
    JoinWait w = erins_wait();
    EXPECT_EQ(w.take_part(c.sender, c.epoch, members, c.waits, c.creator), c.reaches) << c.name;
    EXPECT_EQ(w.reached, c.reaches) << c.name;
    // Carol was there and has not vouched: nobody's word but hers ends it.
    EXPECT_FALSE(w.over(members, {"carol", "erin", "frank"})) << c.name;
  }
}

TEST(JoinWait, EndsWithTheVouchOfThoseWhoWereThereAndSomeoneNew) {
  const std::vector<SeenDevice> members = {{"carol:c", "carol", key(3)}, {"bob:b", "bob", key(2)}};
  JoinWait w = erins_wait();
  // Bob's old device, come in after: someone new reads, Carol still must.
  EXPECT_TRUE(w.take_part({"bob:b", "bob", key(2)}, 8, members, true));
  EXPECT_FALSE(w.over(members, {"bob", "carol", "erin", "frank"}));
  // A key under Carol's name that was not there does not speak for her.
  EXPECT_FALSE(w.take_part({"carol:c2", "carol", key(13)}, 8, members));
  EXPECT_TRUE(w.take_part({"carol:c", "carol", key(3)}, 8, members));
  EXPECT_TRUE(w.over(members, {"bob", "carol", "erin", "frank"}));
}

TEST(JoinWait, NobodyNewOnlyWhenTheListStaysInsideTheProvenance) {
  JoinWait w = erins_wait();
  w.witnesses.clear();
  struct Case {
    std::set<std::string> listed;
    bool over;
  };
  for (const Case& c : {Case{{"dave", "mallory", "bob", "erin"}, true}, Case{{"dave", "erin", "alice"}, false},
                        Case{{"dave", "erin"}, true}})
    EXPECT_EQ(w.over({}, c.listed), c.over) << c.listed.size();
}
