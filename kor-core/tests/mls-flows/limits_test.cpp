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

TEST(MlsLimits, ARepeatedExtensionIsRefusedWhereItIsRead) {
  // Extensions of the given types, each empty, as a list; `tail` is appended
  // inside the list after them.
  auto list = [](const std::vector<std::uint32_t>& types, const Bytes& tail = {}) {
    Writer inner;
    for (auto t : types) {
      inner.u16(static_cast<std::uint16_t>(t));
      inner.vec(Bytes{});
    }
    inner.raw(tail);
    Writer w;
    w.vec(inner.bytes());
    return w.take();
  };
  std::vector<std::uint32_t> every_type;
  for (std::uint32_t t = 0; t < 0xFFFF; ++t) every_type.push_back(t);
  const Bytes broken_item = {0x00, 0x09, 0x05};  // type 9, then a length of 5 with no bytes

  struct Case {
    const char* name;
    Bytes data;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"every type once", list(every_type), nullptr},
      {"a repeat", list({1, 1}), "repeated extension"},
      {"a later repeat", list({5, 7, 0xFFFF, 5}), "repeated extension"},
      {"the highest type twice", list({0xFFFF, 0xFFFF}), "repeated extension"},
      {"a repeat before a broken item", list({3, 3}, broken_item), "repeated extension"},
      {"a broken item", list({3}, broken_item), "truncated"},
  };
  for (const auto& c : cases) {
    Reader r(c.data);
    std::vector<Extension> got;
    try {
      read(r, got);
      r.finish();
      EXPECT_EQ(c.error, nullptr) << c.name << ": accepted";
    } catch (const Error& e) {
      ASSERT_NE(c.error, nullptr) << c.name << ": " << e.full();
      EXPECT_NE(e.full().find(c.error), std::string::npos) << c.name << ": " << e.full();
    }
  }
}
