// A group's stored state (inside "mls.secret") as a damaged disk may hold
// it: reading refuses with a kor::Error or gives a group that answers the
// questions the app asks of it and stores the same bytes again. The same
// bytes read as the group a conversation waits for (its "awaited:" entry)
// give none or one that stores the same bytes again, and so do they read as
// a join that waits for the members (its "join-wait:" entry, and the form
// of earlier versions under "unfollowed:").
#include <cstdint>

#include "fuzz_support.hpp"
#include "mls/group.hpp"
#include "mls/state.hpp"
#include "util/error.hpp"

using namespace kor;
using namespace kor::mls;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto awaited = CommitOutcome::decode(data, size)) {
    const Bytes again = awaited->encode();
    fuzz::require(again == Bytes(data, data + size), "an awaited group does not read back the same");
  }
  if (auto join = JoinWait::decode(data, size)) {
    fuzz::require(join->encode() == Bytes(data, data + size), "a join waiting for the members does not read back the same");
    (void)join->over({}, {});
  }
  if (auto join = JoinWait::decode_legacy(data, size))
    fuzz::require(join->encode_legacy() == Bytes(data, data + size), "an earlier join wait does not read back the same");
  Group g;
  try {
    g = Group::deserialize(data, size);
  } catch (const Error&) {
    return 0;
  }
  try {
    (void)g.members();
    (void)g.member(g.own_leaf());
    (void)g.tree_hash();
    (void)g.outcome();
    (void)g.export_secret("korvale call media key", g.group_id(), 32);
  } catch (const Error&) {
  }
  Bytes stored = g.serialize();
  fuzz::require(Group::deserialize(stored).serialize() == stored, "a stored group does not read back the same");
  return 0;
}
