// Sizes and counts that a hostile peer or a damaged state can declare: each
// is refused or handled in time and memory that follow the input's length.
#include <gtest/gtest.h>

#include "kor_test/allocated_bytes.hpp"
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
