// Sizes and counts that a hostile peer or a damaged state can declare: each
// is refused or handled in time and memory that follow the input's length.
#include <gtest/gtest.h>

#include <functional>

#include "kor_test/allocated_bytes.hpp"
#include "mls/crypto.hpp"
#include "mls/group.hpp"
#include "mls/tree.hpp"
#include "util/error.hpp"

using namespace kor;
using namespace kor::mls;

namespace {

// A ratchet tree of `nodes` nodes, all blank but the last, which is a leaf.
Bytes sparse_tree(std::size_t nodes) {
  Writer inner;
  for (std::size_t i = 0; i + 1 < nodes; ++i) inner.optional_present(false);
  inner.optional_present(true);
  inner.u8(1);
  LeafNode leaf;
  leaf.encryption_key = Bytes(32, 1);
  leaf.signature_key = Bytes(32, 2);
  write(inner, leaf);
  Writer w;
  w.vec(inner.bytes());
  return w.take();
}

}  // namespace

TEST(MlsLimits, RatchetTreesAreBoundedByTheirLengthAndTheMemberLimit) {
  const std::size_t widest = tree_math::node_width(tree_math::kMaxLeaves);
  struct Case {
    std::size_t nodes;
    bool accepted;
  };
  const Case cases[] = {{widest, true}, {widest + 2, false}, {3 * widest, false}};
  for (const auto& c : cases) {
    Bytes data = sparse_tree(c.nodes);
    test::AllocatedBytes meter;
    if (c.accepted) {
      RatchetTree t = RatchetTree::decode(data);
      EXPECT_EQ(t.n_leaves(), tree_math::kMaxLeaves);
      EXPECT_NE(t.leaf(tree_math::kMaxLeaves - 1), nullptr);
    } else {
      EXPECT_THROW(RatchetTree::decode(data), Error) << c.nodes;
    }
    if (test::AllocatedBytes::available()) {
      EXPECT_LE(meter.bytes(), 64 * data.size() + 65536) << c.nodes;
    }
  }
}

namespace {

// Where the fields of a stored group state that hold counts and indices sit.
struct StateLayout {
  std::size_t own_leaf = 0;      // u32
  std::size_t secret_leaves = 0;  // u32, the secret tree's leaf count
  std::size_t secret_nodes = 0;   // varint count, then u32 node index
};

StateLayout layout_of(const Bytes& state) {
  StateLayout at;
  Reader r(state);
  r.u32();
  GroupContext gc;
  read(r, gc);
  r.vec();  // tree
  at.own_leaf = r.pos() - state.data();
  r.u32();
  r.u8();
  r.vec();
  r.vec();
  for (int i = 0; i < 8; ++i) r.vec();
  at.secret_leaves = r.pos() - state.data();
  r.u32();
  at.secret_nodes = r.pos() - state.data();
  return at;
}

void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

}  // namespace

TEST(MlsLimits, StoredCountsAreCheckedBeforeUse) {
  Identity me;
  me.signature_priv = random_secret(32);
  me.signature_pub = ed25519_public(me.signature_priv);
  me.credential.identity = Bytes{'u', ':', 'd'};
  const Bytes good = Group::create(Bytes{'g'}, me).serialize();
  const StateLayout at = layout_of(good);
  ASSERT_EQ(good[at.secret_nodes], 1);  // one node: the root secret

  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
  };
  const Case cases[] = {
      {"2^31 leaves", [&](Bytes& b) { put_u32(b, at.secret_leaves, 0x80000000u); }},
      {"2^32-1 leaves", [&](Bytes& b) { put_u32(b, at.secret_leaves, 0xFFFFFFFFu); }},
      {"no leaves", [&](Bytes& b) { put_u32(b, at.secret_leaves, 0); }},
      {"not a power of two", [&](Bytes& b) { put_u32(b, at.secret_leaves, 3); }},
      {"more leaves than the tree", [&](Bytes& b) { put_u32(b, at.secret_leaves, 2); }},
      {"secret node outside", [&](Bytes& b) { put_u32(b, at.secret_nodes + 1, 0xFFFFFFFFu); }},
      {"own leaf outside", [&](Bytes& b) { put_u32(b, at.own_leaf, 0x80000000u); }},
  };
  for (const auto& c : cases) {
    Bytes damaged = good;
    c.change(damaged);
    EXPECT_THROW(Group::deserialize(damaged), Error) << c.name;
  }
  EXPECT_NO_THROW(Group::deserialize(good));
}
