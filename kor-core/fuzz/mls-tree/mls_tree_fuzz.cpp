// Ratchet trees as a GroupInfo or a stored group carries them: decoding
// refuses with a kor::Error or gives a tree whose hashes, paths and checks
// run without failing other than by a kor::Error, and whose encoding reads
// back the same tree.
#include <cstdint>

#include "fuzz_support.hpp"
#include "mls/tree.hpp"
#include "util/error.hpp"

using namespace kor;
using namespace kor::mls;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RatchetTree t;
  try {
    t = RatchetTree::decode(Bytes(data, data + size));
  } catch (const Error&) {
    return 0;
  }
  Bytes encoded = t.encode();
  RatchetTree again = RatchetTree::decode(encoded);
  fuzz::require(again.encode() == encoded, "a tree does not read back what was written");
  fuzz::require(again.tree_hash() == t.tree_hash(), "a tree read back hashes differently");
  try {
    (void)t.parent_hashes_valid();
    for (std::uint32_t leaf = 0; leaf < t.n_leaves() && leaf < 64; ++leaf) {
      (void)t.filtered_direct_path(leaf);
      (void)t.resolution(2 * leaf);
    }
    (void)t.free_leaf();
    t.validate(Bytes{'g'});
  } catch (const Error&) {
  }
  return 0;
}
