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
    if (user != own_user && user != wait.signer_user) reaches_someone_new = true;
  if (!reaches_someone_new) return std::nullopt;

  auto outside = [&](const std::string& identity) {
    auto name = split_identity(identity);
    return name && identity != own_identity && !wait.provenance.count(name->user);
  };
  for (const auto& [identity, key] : known.keys) {
    auto name = split_identity(identity);
    if (outside(identity) && name->user != own_user && listed.count(name->user) && !known.held.count(identity))
      wait.witnesses.push_back({identity, name->user, key, false, true});
  }
  for (const auto& e : info.extensions)
    if (e.type == mls::kExtRatchetTree) {
      const mls::RatchetTree tree = mls::RatchetTree::decode(e.data);
      for (std::uint32_t i = 0; i < tree.n_leaves(); ++i) {
        const mls::LeafNode* leaf = tree.leaf(i);
        if (!leaf) continue;
        const std::optional<std::string> identity = mls::credential_identity(leaf->credential);
        if (!identity || !outside(*identity) || user_of_identity(*identity) == own_user) continue;
        auto known_one = std::find_if(wait.witnesses.begin(), wait.witnesses.end(), [&](const mls::JoinWitness& w) {
          return w.identity == *identity && w.key == leaf->signature_key;
        });
        if (known_one != wait.witnesses.end())
          known_one->present = true;
        else
          wait.witnesses.push_back({*identity, user_of_identity(*identity), leaf->signature_key, true, false});
      }
    }
  return wait;
}

}  // namespace kor::trust
