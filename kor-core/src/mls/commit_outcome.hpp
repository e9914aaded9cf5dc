// What a commit makes of a group, as far as its public parts and the
// epoch it was made at tell: the group id, the next epoch, the confirmed
// transcript hash, the confirmation tag and the hash of the tree. A device
// that cannot apply a commit (a path secret it cannot open, or the commit
// removed it) knows this much of the group the others went on in, and takes
// only a GroupInfo of that very group to join it again.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "mls/messages.hpp"

namespace kor::mls {

struct CommitOutcome {
  Bytes group_id;
  std::uint64_t epoch = 0;  // the epoch the commit starts
  Bytes confirmed_transcript_hash;
  Bytes confirmation_tag;
  Bytes tree_hash;
  // The leaves of that group: credential identity and signature key.
  std::vector<std::pair<Bytes, Bytes>> members;

  bool operator==(const CommitOutcome&) const = default;

  // True when the GroupInfo claims to be this group (its signature and its
  // tree against the tree hash are the join's to check).
  bool describes(const GroupInfo& info) const;
  Bytes encode() const;
  // nullopt for bytes that are not one outcome, whole.
  static std::optional<CommitOutcome> decode(const std::uint8_t* data, size_t size);
};

}  // namespace kor::mls
