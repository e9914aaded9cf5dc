// Comparing a GroupInfo with the group a commit makes, and the stored form.
#include "mls/commit_outcome.hpp"

#include <algorithm>

#include "mls/codec.hpp"
#include "mls/crypto.hpp"
#include "util/error.hpp"

namespace kor::mls {

namespace {
constexpr std::uint8_t kOutcomeVersion = 1;
}

bool CommitOutcome::describes(const GroupInfo& info) const {
  const GroupContext& gc = info.group_context;
  // The members list takes no part in the comparison; the tree is matched by its hash alone.
  return gc.version == kVersion10 && gc.cipher_suite == kCipherSuite && gc.group_id == group_id && gc.epoch == epoch &&
         gc.confirmed_transcript_hash == confirmed_transcript_hash && info.confirmation_tag == confirmation_tag &&
         gc.tree_hash == tree_hash;
}

Bytes CommitOutcome::encode() const {
  Writer w;
  // The version leads, so decode can turn down another layout before reading on.
  w.u8(kOutcomeVersion);
  w.vec(group_id);
  w.u64(epoch);
  w.vec(confirmed_transcript_hash);
  w.vec(confirmation_tag);
  w.vec(tree_hash);
  // No member count is stored: the pairs sit inside one outer length, and decode reads pairs until
  // that span is used up.
  w.list(members, [](Writer& item, const std::pair<Bytes, Bytes>& m) {
    item.vec(m.first);
    item.vec(m.second);
  });
  return w.take();
}

std::optional<CommitOutcome> CommitOutcome::decode(const std::uint8_t* data, size_t size) {
  try {
    Reader r(data, size);
    if (r.u8() != kOutcomeVersion) return std::nullopt;
    CommitOutcome o;
    o.group_id = r.vec();
    o.epoch = r.u64();
    o.confirmed_transcript_hash = r.vec();
    o.confirmation_tag = r.vec();
    o.tree_hash = r.vec();
    r.list([&](Reader& item) {
      Bytes identity = item.vec();
      Bytes key = item.vec();
      o.members.emplace_back(std::move(identity), std::move(key));
    });
    r.finish();
    return o;
  } catch (const Error&) {
    // A cut-off field or trailing bytes end here as Error and give the same answer as a wrong
    // version. The partly filled outcome is dropped, so callers get a whole one or none.
    return std::nullopt;
  }
}

}  // namespace kor::mls
