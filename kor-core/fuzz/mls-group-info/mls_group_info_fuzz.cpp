// GroupInfo messages as the server hands them out for external joins. The
// input is the MLSMessage; its tree hash is set to the hash of the tree it
// carries (so the fuzzer reaches the tree checks and the signature), and
// then the join runs as join_external would run it, after the wait the
// join would start with (its provenance extension read) is worked out.
#include <algorithm>
#include <cstdint>

#include "fuzz_support.hpp"
#include "mls/crypto.hpp"
#include "mls/group.hpp"
#include "mls/records/join_wait.hpp"
#include "mls/state.hpp"
#include "mls/tree.hpp"
#include "trust/join_rule.hpp"
#include "util/error.hpp"

using namespace kor;
using namespace kor::mls;

namespace {

const Identity& joiner() {
  static const Identity id = [] {
    Identity i;
    i.signature_priv = SecretBytes(32, 0x21);
    i.signature_pub = ed25519_public(i.signature_priv);
    i.credential.identity = Bytes{'u', '3', ':', 'd', 'c'};
    return i;
  }();
  return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MlsMessage m;
  try {
    m = decode<MlsMessage>(Bytes(data, data + size));
  } catch (const Error&) {
    return 0;
  }
  if (m.wire_format != kWireGroupInfo) return 0;
  GroupInfo info = m.group_info;
  try {
    for (const auto& e : info.extensions)
      if (e.type == kExtRatchetTree) info.group_context.tree_hash = RatchetTree::decode(e.data).tree_hash();
  } catch (const Error&) {
  }
  for (const GroupInfo* i : {&m.group_info, &info}) {
    try {
      const std::optional<std::set<std::string>> provenance = provenance_of(*i);
      // This device knew the group's devices of u1 under the keys they have
      // there and one that is not in it, and a device of u2 that is not.
      trust::KnownDevices known;
      known.keys["u2:d-old"] = Bytes(32, 7);
      std::set<std::pair<std::string, Bytes>> leaves;
      for (const auto& e : i->extensions)
        if (e.type == kExtRatchetTree) {
          const RatchetTree tree = RatchetTree::decode(e.data);
          for (std::uint32_t n = 0; n < tree.n_leaves(); ++n)
            if (const LeafNode* leaf = tree.leaf(n))
              if (auto identity = credential_identity(leaf->credential)) {
                leaves.insert({*identity, leaf->signature_key});
                if (identity->starts_with("u1:")) known.keys[*identity] = leaf->signature_key;
              }
        }
      known.keys["u1:d-old"] = Bytes(32, 9);
      const bool trusted_u1_there = std::any_of(leaves.begin(), leaves.end(), [&](const auto& l) {
        auto k = known.keys.find(l.first);
        return l.first.starts_with("u1:") && k != known.keys.end() && k->second == l.second;
      });
      auto wait = trust::join_wait_for(*i, "u3:dc", {"u1", "u2", "u3"}, known);
      fuzz::require(provenance.has_value(), "a wait from a provenance that does not read");
      if (wait) {
        fuzz::require(wait->provenance.count(wait->signer_user) == 1, "a wait whose provenance lacks its signer");
        for (const auto& w : wait->witnesses) {
          const bool in_provenance = wait->provenance.count(w.user) > 0;
          fuzz::require(!(in_provenance && w.present), "a device of the provenance awaited as a witness");
          fuzz::require(!(in_provenance && leaves.count({w.identity, w.key})),
                        "a device of the provenance that was there counted as coming in after");
          fuzz::require(!(in_provenance && w.user == "u1" && trusted_u1_there),
                        "a device of a provenance user with a trusted device there counted as coming in after");
        }
        auto again = JoinWait::decode(wait->encode().data(), wait->encode().size());
        fuzz::require(again && *again == *wait, "a join wait does not read back the same");
      }
    } catch (const Error&) {
    }
    try {
      auto [group, commit] = Group::join_external(*i, joiner());
      fuzz::require(group.epoch() == i->group_context.epoch + 1, "a join that does not start the next epoch");
      fuzz::require(!commit.empty(), "a join without its commit");
    } catch (const Error&) {
    }
  }
  return 0;
}
