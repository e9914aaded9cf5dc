// The wait a join by external commit starts with.
#include "trust/join_rule.hpp"

#include <algorithm>

#include "mls/state.hpp"
#include "mls/tree.hpp"
#include "util/error.hpp"

namespace kor::trust {

std::optional<mls::JoinWait> join_wait_for(const mls::GroupInfo& info, const std::string& own_identity,
                                           const std::set<std::string>& listed, const KnownDevices& known) {
  const std::optional<std::string> signer = mls::group_info_signer(info);
  if (!signer) throw Error("the GroupInfo names no signer");
  std::optional<std::set<std::string>> rested_on = mls::provenance_of(info);
  if (!rested_on) throw Error("the GroupInfo's provenance does not read");

  mls::JoinWait wait;
  wait.epoch = info.group_context.epoch + 1;
  wait.signer = *signer;
  wait.signer_user = user_of_identity(*signer);
  wait.provenance = std::move(*rested_on);
  wait.provenance.insert(wait.signer_user);
  const std::string own_user = user_of_identity(own_identity);
  wait.own_user = own_user;

  bool reaches_someone_new = false;
  for (const std::string& user : listed)
    if (user != own_user && !wait.provenance.count(user)) reaches_someone_new = true;
  if (!reaches_someone_new) return std::nullopt;

  // The group's leaves, as the GroupInfo names them.
  std::vector<std::pair<std::string, Bytes>> leaves;
  for (const auto& e : info.extensions)
    if (e.type == mls::kExtRatchetTree) {
      const mls::RatchetTree tree = mls::RatchetTree::decode(e.data);
      for (std::uint32_t i = 0; i < tree.n_leaves(); ++i) {
        const mls::LeafNode* leaf = tree.leaf(i);
        if (!leaf) continue;
        if (auto identity = mls::credential_identity(leaf->credential))
          leaves.emplace_back(*identity, leaf->signature_key);
      }
    }
  auto a_leaf = [&](const std::string& identity, const Bytes& key) {
    return std::any_of(leaves.begin(), leaves.end(),
                       [&](const auto& l) { return l.first == identity && l.second == key; });
  };
  auto outside = [&](const std::string& identity) {
    auto name = split_identity(identity);
    return name && identity != own_identity && !wait.provenance.count(name->user);
  };
  // A user of the provenance that has a device this one trusts in the group:
  // the group may be of that user's making, so none of the user's devices
  // speaks for it by coming in later. (A user there only under devices this
  // one does not know is held there until this user decides.)
  std::set<std::string> there_trusted;
  for (const auto& leaf : leaves) {
    auto it = known.keys.find(leaf.first);
    if (it != known.keys.end() && it->second == leaf.second && !known.held.count(leaf.first))
      there_trusted.insert(user_of_identity(leaf.first));
  }
  // The devices this one trusted before, of the listed users but its own;
  // of the provenance only those not in the group it joins, which may come
  // in after it, of a user with no device there that this one trusts.
  for (const auto& [identity, key] : known.keys) {
    auto name = split_identity(identity);
    if (!name || name->user == own_user || !listed.count(name->user) || known.held.count(identity)) continue;
    if (outside(identity) || (!a_leaf(identity, key) && !there_trusted.count(name->user)))
      wait.witnesses.push_back({identity, name->user, key, false, true});
  }
  for (const auto& leaf : leaves) {
    if (!outside(leaf.first) || user_of_identity(leaf.first) == own_user) continue;
    auto known_one = std::find_if(wait.witnesses.begin(), wait.witnesses.end(), [&](const mls::JoinWitness& w) {
      return w.identity == leaf.first && w.key == leaf.second;
    });
    if (known_one != wait.witnesses.end())
      known_one->present = true;
    else
      wait.witnesses.push_back({leaf.first, user_of_identity(leaf.first), leaf.second, true, false});
  }
  return wait;
}

}  // namespace kor::trust
