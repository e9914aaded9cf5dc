// MLS messages a hostile party can make from nothing but a public GroupInfo:
// a complete, correctly signed external commit of any identity, which may
// also remove leaves of its choosing. For tests that check what refuses it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mls/codec.hpp"
#include "mls/crypto.hpp"
#include "mls/framing.hpp"
#include "mls/group.hpp"
#include "mls/hpke.hpp"
#include "mls/keyschedule.hpp"

namespace kor::test {

inline mls::MlsMessage forged_external_commit(const mls::Identity& me, const Bytes& info_message,
                                              const std::vector<std::uint32_t>& removed) {
  using namespace kor::mls;
  GroupInfo gi = decode<MlsMessage>(info_message).group_info;
  const GroupContext& gc = gi.group_context;
  Bytes tree_data, pub_data;
  for (const auto& e : gi.extensions) {
    if (e.type == kExtRatchetTree) tree_data = e.data;
    if (e.type == kExtExternalPub) pub_data = e.data;
  }
  RatchetTree tree = RatchetTree::decode(tree_data);
  // The extension holds the external public key as a length-prefixed vector, so it is read through
  // a Reader rather than used raw.
  Reader pub(pub_data);
  const std::string label = "MLS 1.0 external init secret";
  // The members can derive the same init_secret from kem_output, which goes into the ExternalInit
  // proposal; here it feeds the key schedule in place of the previous epoch's init secret.
  auto [kem_output, init_secret] = hpke_send_export(pub.vec(), {}, Bytes(label.begin(), label.end()), kNh);

  FramedContent content;
  content.group_id = gc.group_id;
  content.epoch = gc.epoch;
  // This kind of sender has no leaf yet, so the index carries no meaning.
  content.sender = {kSenderNewMemberCommit, 0};
  content.content_type = kContentCommit;
  Proposal ei;
  ei.type = kProposalExternalInit;
  ei.kem_output = kem_output;
  content.commit.proposals.push_back({false, ei, {}});
  for (auto r : removed) {
    Proposal p;
    p.type = kProposalRemove;
    p.removed = r;
    content.commit.proposals.push_back({false, p, {}});
    // Removals come before add_leaf, so the joiner can take a place they free.
    tree.remove_leaf(r);
  }
  LeafNode leaf;
  leaf.signature_key = me.signature_pub;
  leaf.credential = me.credential;
  leaf.capabilities.versions = {kVersion10};
  leaf.capabilities.cipher_suites = {kCipherSuite};
  leaf.capabilities.credentials = {kCredentialBasic};
  std::uint32_t own = tree.add_leaf(leaf);
  TreePrivate priv;
  // The path is encrypted under a provisional context: the next epoch and the new tree hash, but
  // still the old transcript hash, since the new one depends on the commit being built.
  auto path = create_update_path(tree, priv, own, leaf, me.signature_priv, gc.group_id, {}, [&](const RatchetTree& t) {
    GroupContext c = gc;
    c.epoch += 1;
    c.tree_hash = t.tree_hash();
    return c.encode();
  });
  content.commit.path = path.path;

  MlsMessage m;
  m.wire_format = kWirePublic;
  AuthData& auth = m.public_message.auth;
  // Signed once the path is in place, and under the current context: a commit made in epoch 7 is
  // signed with epoch 7, though it leads to 8.
  auth.signature = sign_content(me.signature_priv, kWirePublic, content, gc.encode());
  Bytes interim = interim_transcript_hash(gc.confirmed_transcript_hash, gi.confirmation_tag);
  GroupContext next = gc;
  next.epoch += 1;
  next.tree_hash = tree.tree_hash();
  // The new transcript hash covers the signature, and the confirmation tag below covers this hash,
  // so the three must be made in this order.
  next.confirmed_transcript_hash = confirmed_transcript_hash(interim, kWirePublic, content, auth.signature);
  auto secrets = key_schedule(init_secret, path.commit_secret, next.encode(), zero_secret());
  auth.confirmation_tag = mac(secrets.confirmation_key, next.confirmed_transcript_hash);
  // Moved last, because the signature and the transcript hash above still read it.
  m.public_message.content = std::move(content);
  return m;
}

// A fresh signature key under the given credential identity.
inline mls::Identity forged_identity(const std::string& identity) {
  mls::Identity me;
  me.signature_priv = mls::random_secret(32);
  // Derived from the private key, so that what this identity signs verifies under the key in its
  // leaf.
  me.signature_pub = mls::ed25519_public(me.signature_priv);
  me.credential.identity = Bytes(identity.begin(), identity.end());
  return me;
}

}  // namespace kor::test
