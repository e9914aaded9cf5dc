// The group a commit makes, as a device that cannot apply the commit (or
// that the commit removed) knows it, and the GroupInfos it takes to join
// that group again, across a restart; the check members make of a posted
// GroupInfo; the stored form of what a group waits for.
#include <gtest/gtest.h>

#include <filesystem>

#include "kor_test/temp_tree.hpp"
#include "mls/codec.hpp"
#include "mls/crypto.hpp"
#include "mls/state.hpp"
#include "util/error.hpp"

using namespace kor;
using namespace kor::mls;
namespace fs = std::filesystem;

namespace {

const Bytes kConv = group_id_of("conv-1");

struct TempDir : kor::test::TempTree {
  fs::path state(const std::string& identity) const {
    fs::create_directories(path / identity);
    return path / identity / "mls.secret";
  }
};

struct Device {
  std::string identity;
  fs::path file;
  std::unique_ptr<MlsState> state;
  Group& group() { return load_group(*state, kConv); }
  void restart() {
    state.reset();
    state = open(file, identity);
  }
};

Device device(const TempDir& dir, const std::string& identity) {
  return Device{identity, dir.state(identity), open(dir.state(identity), identity)};
}

void deliver(Device& d, const Bytes& wire) {
  Received r = d.group().process(decode<MlsMessage>(wire));
  if (r.kind == Received::Kind::commit) d.group().merge_staged_commit(r);
  persist(*d.state);
}

std::uint32_t leaf_of(Device& in, const std::string& identity) {
  for (const auto& m : in.group().members())
    if (credential_identity(m.credential) == identity) return m.index;
  throw Error("no leaf of " + identity);
}

GroupInfo info_of(const Bytes& message) { return decode<MlsMessage>(message).group_info; }

std::string error_of_join(Device& d, const Bytes& info) {
  try {
    join_external(*d.state, kConv, info);
  } catch (const Error& e) {
    return e.full();
  }
  return "";
}

// A, B and C in one group.
struct Three {
  TempDir dir;
  Device a = device(dir, "u1:da"), b = device(dir, "u2:db"), c = device(dir, "u3:dc");
  Three() {
    create_group(*a.state, kConv);
    persist(*a.state);
    auto [join_b, info_b] = join_external(*b.state, kConv, export_group_info(*a.state, kConv));
    deliver(a, join_b);
    auto [join_c, info_c] = join_external(*c.state, kConv, info_b);
    deliver(a, join_c);
    deliver(b, join_c);
  }
  // A's commit (removing `gone`, spoiling the path secret of `garbled`),
  // merged by A and applied by B.
  Bytes commit(const std::vector<std::uint32_t>& gone, std::optional<std::uint32_t> garbled) {
    Bytes commit = a.group().commit_remove(a.state->me(), gone, garbled);
    a.group().merge_pending_commit();
    persist(*a.state);
    deliver(b, commit);
    return commit;
  }
};

// A GroupInfo of a group of the signer's own making under the same id, at `epoch`.
Bytes group_of_her_own(Device& signer, std::uint64_t epoch) {
  Identity ghost;
  ghost.signature_priv = random_secret(32);
  ghost.signature_pub = ed25519_public(ghost.signature_priv);
  ghost.credential.identity = Bytes{'u', '1', ':', 'g', 'h', 'o', 's', 't'};
  Group founder = Group::create(kConv, ghost);
  while (founder.epoch() + 1 < epoch) {
    founder.commit_remove(ghost, {});
    founder.merge_pending_commit();
  }
  Group hers = Group::join_external(info_of(founder.group_info(ghost)), signer.state->me()).first;
  return hers.group_info(signer.state->me());
}

}  // namespace

TEST(MlsRejoin, RejoinIntoTheCommitsGroupOnly) {
  // Two ways out of step: a commit whose path secret for C alone is
  // garbled, and a commit that removes C.
  for (bool removal : {false, true}) {
    SCOPED_TRACE(removal ? "removed" : "garbled");
    Three t;
    const std::uint32_t c_leaf = leaf_of(t.a, "u3:dc");
    const Bytes before = export_group_info(*t.a.state, kConv);
    Bytes commit = removal ? t.commit({c_leaf}, std::nullopt) : t.commit({}, c_leaf);
    const MlsMessage msg = decode<MlsMessage>(commit);

    // C learns what the commit makes without applying it.
    const CommitOutcome outcome = t.c.group().outcome_of(msg);
    EXPECT_EQ(outcome, t.a.group().outcome());
    EXPECT_EQ(outcome, t.b.group().outcome());
    if (removal) {
      deliver(t.c, commit);
      EXPECT_FALSE(t.c.group().is_active());
    } else {
      EXPECT_THROW(t.c.group().process(msg), Error);
    }
    note_awaited_group(*t.c.state, kConv, outcome);
    persist(*t.c.state);
    t.c.restart();
    ASSERT_EQ(awaited_group(*t.c.state, kConv), outcome);

    // Only a GroupInfo of that very group is taken, whoever signed it; the
    // one of the epoch before claims nothing, it is only not new yet.
    const Bytes planted = group_of_her_own(t.a, outcome.epoch);
    for (const auto& [wrong, why] :
         {std::pair{before, kAwaitedGroupNotPostedYet}, std::pair{planted, kNotTheAwaitedGroup}}) {
      EXPECT_NE(error_of_join(t.c, wrong).find(why), std::string::npos);
      EXPECT_EQ(t.c.group().epoch(), outcome.epoch - (removal ? 0 : 1));
      EXPECT_EQ(awaited_group(*t.c.state, kConv), outcome);
    }
    EXPECT_TRUE(t.a.group().is_own_group_info(info_of(export_group_info(*t.b.state, kConv))));
    EXPECT_FALSE(t.a.group().is_own_group_info(info_of(planted)));
    EXPECT_FALSE(t.a.group().is_own_group_info(info_of(before)));

    // The members go on before C comes back (A removes B): a GroupInfo of
    // any later epoch is taken, whoever joined meanwhile (the join then
    // waits for the members' word).
    const std::uint32_t b_leaf = leaf_of(t.a, "u2:db");
    t.a.group().commit_remove(t.a.state->me(), {b_leaf});
    t.a.group().merge_pending_commit();
    persist(*t.a.state);
    auto [join_c, info_c] = join_external(*t.c.state, kConv, export_group_info(*t.a.state, kConv));
    EXPECT_FALSE(awaited_group(*t.c.state, kConv));
    deliver(t.a, join_c);
    Bytes hello = t.c.group().encrypt(t.c.state->me(), Bytes{'h', 'i'});
    Received r = t.a.group().process(decode<MlsMessage>(hello));
    EXPECT_EQ(r.application_data, (Bytes{'h', 'i'}));
  }
}

TEST(MlsRejoin, ADamagedCopyTellsNothing) {
  Three t;
  Bytes commit = t.commit({}, std::nullopt);
  Bytes damaged = commit;
  damaged[damaged.size() / 2] ^= 1;
  EXPECT_THROW(t.c.group().outcome_of(decode<MlsMessage>(damaged)), Error);
  // The sound copy still applies after the damaged one was looked at.
  deliver(t.c, commit);
  EXPECT_EQ(t.c.group().outcome(), t.a.group().outcome());
}

TEST(MlsRejoin, TheAwaitedGroupReadsBackAndRefusesDamage) {
  CommitOutcome o{kConv, 7, Bytes(32, 1), Bytes(32, 2), Bytes(32, 3), {{Bytes{'u', ':', 'd'}, Bytes(32, 4)}}};
  const Bytes stored = o.encode();
  EXPECT_EQ(CommitOutcome::decode(stored.data(), stored.size()), o);
  for (size_t cut = 0; cut < stored.size(); ++cut) EXPECT_FALSE(CommitOutcome::decode(stored.data(), cut)) << cut;
  Bytes longer = stored;
  longer.push_back(0);
  EXPECT_FALSE(CommitOutcome::decode(longer.data(), longer.size()));
  Bytes other_version = stored;
  other_version[0] ^= 0xFF;
  EXPECT_FALSE(CommitOutcome::decode(other_version.data(), other_version.size()));
}
