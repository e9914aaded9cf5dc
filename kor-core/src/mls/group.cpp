/*
 * Runs one device's view of an MLS group: creating or joining it, sending and receiving messages,
 * changing epochs and saving the state. A GroupState holds one epoch; a commit is worked out on a
 * copy, which advance_epoch completes and which replaces s_ once merged. Received commits pass
 * through stage_public, which needs no path secrets, then stage_commit, and wait in Received until
 * merge_staged_commit. Removal commits made here wait in pending_ until merge_pending_commit or
 * clear_pending_commit, and meanwhile encrypt, process and commit_remove refuse to run.
 */
#include "mls/group.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <limits>

#include "mls/crypto.hpp"
#include "mls/framing.hpp"
#include "mls/hpke.hpp"
#include "util/error.hpp"

namespace kor::mls {

namespace tm = tree_math;

namespace detail {

// What is kept of an ended epoch so that late application messages can still be opened and their
// signatures checked. The senders are stored apart from the live tree because a leaf may since
// have been blanked or given to another device.
struct PastEpoch {
  std::uint64_t epoch = 0;
  Bytes context;  // encoded GroupContext of that epoch
  SecretBytes sender_data_secret;
  // Who could send in that epoch: leaf index to signature key and credential.
  std::map<std::uint32_t, std::pair<Bytes, Credential>> senders;
  // Process marks generations as used in this tree, so a late message cannot be accepted twice.
  SecretTree secret_tree;
};

// A proposal received on its own and waiting for a commit. Commits name it by `ref`, and `sender`
// is kept because an update applies to the leaf of whoever proposed it, not of the committer.
struct StoredProposal {
  Bytes ref;
  Sender sender;
  Proposal proposal;
};

// Everything the device knows in one epoch. It is copyable as a whole, so that a commit can be
// tried on a copy and dropped on failure without touching the current epoch.
struct GroupState {
  GroupContext context;
  RatchetTree tree;
  TreePrivate priv;
  std::uint32_t own_leaf = 0;
  // Turned off when a commit removes this device. The secrets then remain those of the epoch
  // before the removal, while the tree is already the later one.
  bool active = true;
  // Carries the hash chain over past commits: it is input to the next confirmed transcript hash,
  // and is then recomputed from that hash and the new confirmation tag.
  Bytes interim_transcript_hash;
  Bytes confirmation_tag;
  SecretBytes init_secret, sender_data_secret, exporter_secret, external_secret, confirmation_key, membership_key,
      epoch_authenticator, resumption_psk;
  SecretTree secret_tree;
  // Oldest first; archive_epoch appends at the back and drops from the front.
  std::deque<PastEpoch> past;
  std::vector<StoredProposal> proposals;

  // The tree must already be that of the new epoch, since its leaf count sizes the new secret
  // tree.
  void set_epoch(const EpochSecrets& s) {
    init_secret = s.init_secret;
    sender_data_secret = s.sender_data_secret;
    exporter_secret = s.exporter_secret;
    external_secret = s.external_secret;
    confirmation_key = s.confirmation_key;
    membership_key = s.membership_key;
    epoch_authenticator = s.epoch_authenticator;
    resumption_psk = s.resumption_psk;
    secret_tree = SecretTree(s.encryption_secret, tree.n_leaves());
  }
};

}  // namespace detail

using detail::GroupState;

namespace {

// The joiner in join_external and the members in stage_commit must export under the same label;
// otherwise they get different init secrets and the confirmation tag fails.
const char kExternalInitLabel[] = "MLS 1.0 external init secret";

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Capabilities default_capabilities() {
  Capabilities c;
  c.versions = {kVersion10};
  c.cipher_suites = {kCipherSuite};
  c.credentials = {kCredentialBasic};
  return c;
}

// The encryption key, source, lifetime and signature are left open; create fills them in itself.
LeafNode own_leaf_template(const Identity& me) {
  LeafNode l;
  l.signature_key = me.signature_pub;
  l.credential = me.credential;
  l.capabilities = default_capabilities();
  return l;
}

// The context under which a new path is encrypted: the next epoch, the
// updated tree, the current confirmed transcript hash.
Bytes provisional_context(const GroupContext& old, const RatchetTree& tree) {
  // The transcript hash has to stay the old one: the new one covers the commit's content, which
  // includes the very path being encrypted under this context.
  GroupContext gc = old;
  gc.epoch = old.epoch + 1;
  gc.tree_hash = tree.tree_hash();
  return gc.encode();
}

// The hash takes in the wire format and the authentication data besides the content, so one
// proposal sent both as a public and as a private message yields two different references.
Bytes proposal_ref(std::uint16_t wire_format, const FramedContent& content, const AuthData& auth) {
  Writer w;
  w.u16(wire_format);
  write(w, content);
  write(w, auth, content.content_type);
  return ref_hash("MLS 1.0 Proposal Reference", w.bytes());
}

// Moves the current epoch into the past-epoch list before a new epoch starts.
// `old_tree`: the tree of the epoch that ends (s may already hold the next one).
void archive_epoch(GroupState& s, const RatchetTree& old_tree) {
  detail::PastEpoch p;
  // The context and secrets in `s` must still be those of the ending epoch, so advance_epoch calls
  // this before changing them. Going from epoch 7 to 8, the entry stored here carries epoch 7.
  p.epoch = s.context.epoch;
  p.context = s.context.encode();
  p.sender_data_secret = s.sender_data_secret;
  for (std::uint32_t i = 0; i < old_tree.n_leaves(); ++i)
    if (const LeafNode* l = old_tree.leaf(i)) p.senders[i] = {l->signature_key, l->credential};
  p.secret_tree = s.secret_tree;
  // The list may briefly hold one entry more than kPastEpochs; the loop then discards the oldest,
  // and messages of that epoch can no longer be read.
  s.past.push_back(std::move(p));
  while (s.past.size() > GroupConfig::kPastEpochs) s.past.pop_front();
}

// Completes a commit on `next` (tree already updated): transcript hashes,
// the key schedule and the confirmation tag. Returns the tag.
Bytes advance_epoch(GroupState& next, const GroupState& cur, std::uint16_t wire_format, const FramedContent& content,
                    const Bytes& signature, const SecretBytes& init_secret, const SecretBytes& commit_secret,
                    const Bytes* expected_tag) {
  // Computed from `cur`, because `next` is about to be rewritten. The signature goes in, so the
  // commit must be signed before this function is called.
  Bytes confirmed = confirmed_transcript_hash(cur.interim_transcript_hash, wire_format, content, signature);
  archive_epoch(next, cur.tree);
  // The epoch, tree hash and transcript hash must all be in place before the context is encoded,
  // as the key schedule binds the new secrets to those bytes.
  next.context.epoch = cur.context.epoch + 1;
  next.context.tree_hash = next.tree.tree_hash();
  next.context.confirmed_transcript_hash = confirmed;
  auto secrets = key_schedule(init_secret, commit_secret, next.context.encode(), zero_secret());
  Bytes tag = mac(secrets.confirmation_key, confirmed);
  // A received commit brings its tag, and a match shows that sender and receiver derived the same
  // epoch. Our own commits pass null and take the returned tag instead. A throw leaves `next` half
  // changed, which does no harm as long as it is a separate copy that the caller drops.
  if (expected_tag && !equal_ct(tag, *expected_tag)) throw Error("invalid confirmation tag");
  next.set_epoch(secrets);
  next.confirmation_tag = tag;
  next.interim_transcript_hash = interim_transcript_hash(confirmed, tag);
  // Stored proposals belong to the epoch that just ended, so those the commit did not include
  // lapse here.
  next.proposals.clear();
  next.priv.prune(next.tree);
  return tag;
}

// Turns a blank leaf into an error. The reference points into the tree, so it must not be kept
// across a change of that tree.
const LeafNode& member_leaf(const RatchetTree& tree, std::uint32_t index) {
  const LeafNode* l = tree.leaf(index);
  if (!l) throw Error("sender is not a member");
  return *l;
}

void validate_key_package(const KeyPackage& kp) {
  if (kp.version != kVersion10 || kp.cipher_suite != kCipherSuite) throw Error("unsupported key package");
  if (!verify_with_label(kp.leaf_node.signature_key, "KeyPackageTBS", kp.tbs(), kp.signature))
    throw Error("invalid key package signature");
  // A leaf in a key package is not tied to a group yet, hence the empty group id and index 0;
  // create signs its first leaf in the same way.
  if (kp.leaf_node.source != kSourceKeyPackage || !kp.leaf_node.verify({}, 0))
    throw Error("invalid key package leaf node");
  if (kp.init_key == kp.leaf_node.encryption_key) throw Error("key package reuses its encryption key");
}

// Checks a proposal against the current group.
void validate_proposal(const GroupState& s, const Proposal& p, const Sender& sender) {
  // Runs twice for a proposal sent on its own: when process receives it and again when a commit
  // refers to it. Rules about the commit as a whole, such as one change per member, are kept in
  // stage_public.
  switch (p.type) {
    case kProposalAdd:
      // Devices join by external commit, under the name the server knows
      // them by; a member cannot bring in a leaf of its own choosing.
      throw Error("members join by external commit only, not by an add");
    case kProposalUpdate: {
      if (sender.type != kSenderMember) throw Error("update from a non-member");
      const auto& l = p.leaf_node;
      // The leaf's signature is checked against the group id and the sender's index, so an update
      // signed for one position does not pass at another.
      if (l.source != kSourceUpdate || !l.verify(s.context.group_id, sender.index)) throw Error("invalid update leaf");
      if (l.credential.type != kCredentialBasic) throw Error("unsupported credential");
      // The sender's index goes along because that leaf is the one being replaced.
      if (!s.tree.keys_unique(l, sender.index)) throw Error("update reuses a key");
      const LeafNode* old = s.tree.leaf(sender.index);
      // An update may renew keys but must keep the name: the whole credential has to equal the one
      // already in the leaf.
      if (!old || old->credential != l.credential) throw Error("update changes the member's credential");
      if (old->encryption_key == l.encryption_key) throw Error("update keeps its old encryption key");
      break;
    }
    case kProposalRemove:
      if (!s.tree.leaf(p.removed)) throw Error("removal of a blank leaf");
      break;
    // Nothing to check here by itself. Where it may appear is settled by the callers: process
    // refuses it outside a commit, and stage_public demands exactly one in an external commit and
    // none in a member's.
    case kProposalExternalInit: break;
    default: throw Error("unsupported proposal type");
  }
}

// A proposal together with its proposer: the original sender for one named by reference, the
// committer for one carried inline.
struct ResolvedProposal {
  Proposal proposal;
  Sender sender;
};

// One device, one leaf: two leaves under one credential would let a second
// key read under a name the group already trusts.
void require_one_leaf_per_device(const RatchetTree& tree, const char* what) {
  // Compares identities, not keys. It has to see the tree after removals, or a device that
  // replaces its own earlier leaf would count twice.
  std::set<Bytes> seen;
  for (std::uint32_t i = 0; i < tree.n_leaves(); ++i)
    if (const LeafNode* l = tree.leaf(i); l && !seen.insert(l->credential.identity).second) throw Error(what);
}

}  // namespace

// --- construction ---

Group::Group() = default;
Group::~Group() = default;
// Both states are copied in depth, so using a key generation in one Group does not mark it as used
// in the other.
Group::Group(const Group& o)
    : s_(o.s_ ? std::make_shared<GroupState>(*o.s_) : nullptr),
      pending_(o.pending_ ? std::make_shared<GroupState>(*o.pending_) : nullptr) {}
Group& Group::operator=(const Group& o) {
  // The copy is finished before anything is replaced, so if copying throws, this object keeps its
  // old state.
  if (this != &o) *this = Group(o);
  return *this;
}
// Moving takes the state pointers along and leaves the source without a state. The queries
// dereference s_ unchecked, so assign to a moved-from Group before using it again.
Group::Group(Group&&) noexcept = default;
Group& Group::operator=(Group&&) noexcept = default;

// Builds a group with this device as its sole member at epoch 0. No commit leads to this epoch, so
// the secrets and the transcript values that advance_epoch would normally supply are set up by
// hand.
Group Group::create(const Bytes& group_id, const Identity& me) {
  auto s = std::make_shared<GroupState>();
  auto enc = hpke_generate();
  LeafNode leaf = own_leaf_template(me);
  leaf.encryption_key = enc.pub;
  leaf.source = kSourceKeyPackage;
  leaf.not_before = 0;
  // The widest possible lifetime, so the founder's leaf does not expire.
  leaf.not_after = std::numeric_limits<std::uint64_t>::max();
  leaf.sign(me.signature_priv, {}, 0);
  s->own_leaf = s->tree.add_leaf(leaf);
  // Private keys are filed by tree node, not by leaf number, so the leaf index is converted first.
  s->priv.keys[tm::leaf_node(s->own_leaf)] = enc.priv;
  s->context.group_id = group_id;
  s->context.epoch = 0;
  s->context.tree_hash = s->tree.tree_hash();
  // The random init secret is the source of secrecy for the first epoch, as there is no commit
  // secret to mix in. The tree hash has to be set by now, since the encoded context goes into the
  // derivation.
  auto secrets = key_schedule(random_secret(kNh), zero_secret(), s->context.encode(), zero_secret());
  s->set_epoch(secrets);
  // No commit has happened, so the confirmed transcript hash is still empty here, and the tag is a
  // MAC over empty input.
  s->confirmation_tag = mac(secrets.confirmation_key, s->context.confirmed_transcript_hash);
  s->interim_transcript_hash = interim_transcript_hash(s->context.confirmed_transcript_hash, s->confirmation_tag);
  Group g;
  g.s_ = std::move(s);
  return g;
}

// Decodes the tree that the GroupInfo carries, ties it to the stated tree hash, and then checks
// the GroupInfo's signature with the key of the leaf named as signer. The order matters: the
// signer's key comes from the tree, so the tree has to be checked first. Should the extension
// appear twice, the last one is used.
RatchetTree verified_group_info_tree(const GroupInfo& info) {
  const GroupContext& gc = info.group_context;
  const Extension* tree_ext = nullptr;
  for (const auto& e : info.extensions)
    if (e.type == kExtRatchetTree) tree_ext = &e;
  if (!tree_ext) throw Error("the GroupInfo carries no ratchet tree");
  RatchetTree tree = RatchetTree::decode(tree_ext->data);
  if (tree.tree_hash() != gc.tree_hash) throw Error("the ratchet tree does not match the group");
  tree.validate(gc.group_id);
  const LeafNode* signer = tree.leaf(info.signer);
  if (!signer) throw Error("the GroupInfo signer is not a member");
  if (!verify_with_label(signer->signature_key, "GroupInfoTBS", info.tbs(), info.signature))
    throw Error("invalid GroupInfo signature");
  return tree;
}

// Joins without an invitation by making an external commit. The returned Group already stands at
// the epoch after the commit and has no pending state, so it is of use only if the group accepts
// the returned message; otherwise the caller has to drop it and join again.
std::pair<Group, Bytes> Group::join_external(const GroupInfo& info, const Identity& me) {
  const GroupContext& gc = info.group_context;
  if (gc.version != kVersion10 || gc.cipher_suite != kCipherSuite) throw Error("unsupported cipher suite");
  RatchetTree tree = verified_group_info_tree(info);
  const Extension* pub_ext = nullptr;
  for (const auto& e : info.extensions)
    if (e.type == kExtExternalPub) pub_ext = &e;
  if (!pub_ext) throw Error("the GroupInfo carries no external public key");
  Reader pub_reader(pub_ext->data);
  Bytes external_pub = pub_reader.vec();
  pub_reader.finish();

  // A partial state of the epoch being left: advance_epoch needs just its context, tree and
  // interim transcript hash. Its secrets stay empty, since a joiner does not know them.
  GroupState cur;
  cur.context = gc;
  cur.tree = tree;
  cur.interim_transcript_hash = interim_transcript_hash(gc.confirmed_transcript_hash, info.confirmation_tag);

  // The joiner cannot know the group's init secret, so it makes a new one against the external
  // public key. Members recover the same value from kem_output with hpke_receive_export.
  auto [kem_output, init_secret] = hpke_send_export(external_pub, {}, text_bytes(kExternalInitLabel), kNh);

  auto next = std::make_shared<GroupState>(cur);
  // An earlier leaf of this device (a state lost since) is replaced, so the
  // group never holds two keys under one device.
  std::optional<std::uint32_t> earlier;
  for (std::uint32_t i = 0; i < cur.tree.n_leaves(); ++i)
    if (const LeafNode* l = cur.tree.leaf(i); l && l->credential == me.credential) earlier = i;
  // Removing before adding follows the order in stage_public, so both sides place the joiner at
  // the same index. It also comes before the uniqueness check, or an earlier leaf with the same
  // signature key would make a rejoin fail.
  if (earlier) next->tree.remove_leaf(*earlier);
  LeafNode leaf = own_leaf_template(me);
  if (!next->tree.keys_unique(leaf, std::nullopt)) throw Error("this device's key is already in the group");
  next->own_leaf = next->tree.add_leaf(leaf);
  // The members would refuse this commit, and a group with a second leaf
  // under a member's name is not one to join.
  require_one_leaf_per_device(next->tree, "the group holds two leaves of one device");
  auto path = create_update_path(next->tree, next->priv, next->own_leaf, leaf, me.signature_priv, gc.group_id, {},
                                 [&](const RatchetTree& t) { return provisional_context(gc, t); });

  FramedContent content;
  content.group_id = gc.group_id;
  content.epoch = gc.epoch;
  // The index is a filler, as the joiner has no leaf in the current epoch. Receivers take its real
  // position from add_leaf.
  content.sender = {kSenderNewMemberCommit, 0};
  content.content_type = kContentCommit;
  Proposal ei;
  ei.type = kProposalExternalInit;
  ei.kem_output = kem_output;
  // Carried inline, because stage_public refuses references in an external commit.
  content.commit.proposals.push_back({false, ei, {}});
  if (earlier) {
    Proposal rm;
    rm.type = kProposalRemove;
    rm.removed = *earlier;
    content.commit.proposals.push_back({false, rm, {}});
  }
  // The path has to be in the content before signing, since the signature and the transcript hash
  // cover it.
  content.commit.path = path.path;
  AuthData auth;
  // Signed under the context of the epoch being left, which is the one the members still hold when
  // they verify.
  auth.signature = sign_content(me.signature_priv, kWirePublic, content, gc.encode());
  auth.confirmation_tag =
      advance_epoch(*next, cur, kWirePublic, content, auth.signature, init_secret, path.commit_secret, nullptr);
  next->past.clear();  // nothing of the epochs before the join is ours

  MlsMessage m;
  m.wire_format = kWirePublic;
  // No membership tag is set: that takes the membership key of the current epoch, and receivers
  // ask for the tag just from senders of type member.
  m.public_message.content = std::move(content);
  m.public_message.auth = std::move(auth);
  Group g;
  g.s_ = std::move(next);
  return {std::move(g), encode(m)};
}

// --- queries ---

const Bytes& Group::group_id() const { return s_->context.group_id; }
std::uint64_t Group::epoch() const { return s_->context.epoch; }
bool Group::is_active() const { return s_->active; }
std::uint32_t Group::own_leaf() const { return s_->own_leaf; }
// The reference points into the current state, which merging a commit replaces; copy the context
// if it has to outlive that.
const GroupContext& Group::context() const { return s_->context; }
Bytes Group::tree_hash() const { return s_->context.tree_hash; }
// Counts the proposals waiting for a commit. While it is not zero, encrypt refuses to send.
size_t Group::pending_proposals() const { return s_->proposals.size(); }

// Blank leaves are skipped, so a position in the result is not a leaf index. With leaf 1 blank
// among leaves 0 to 2, the second entry has index 2.
std::vector<Member> Group::members() const {
  std::vector<Member> out;
  for (std::uint32_t i = 0; i < s_->tree.n_leaves(); ++i)
    if (const LeafNode* l = s_->tree.leaf(i)) out.push_back({i, l->credential, l->signature_key});
  return out;
}

std::optional<Member> Group::member(std::uint32_t i) const {
  if (const LeafNode* l = s_->tree.leaf(i)) return Member{i, l->credential, l->signature_key};
  return std::nullopt;
}

// Produces what another device needs for join_external. Both the external key and the signed
// context belong to the current epoch, so the result is out of date after the next commit. `me`
// has to be the identity of the own leaf, because readers verify with that leaf's key.
Bytes Group::group_info(const Identity& me, const std::vector<Extension>& extra) const {
  if (!s_->active) throw Error("the device is no longer a member of the group");
  GroupInfo gi;
  gi.group_context = s_->context;
  Writer pub;
  // Written with a length prefix, as join_external reads the key with vec().
  pub.vec(external_key_pair(s_->external_secret).pub);
  gi.extensions.push_back({kExtRatchetTree, s_->tree.encode()});
  gi.extensions.push_back({kExtExternalPub, pub.take()});
  gi.extensions.insert(gi.extensions.end(), extra.begin(), extra.end());
  gi.confirmation_tag = s_->confirmation_tag;
  gi.signer = s_->own_leaf;
  // The signature comes last because it covers the fields filled in above.
  gi.signature = sign_with_label(me.signature_priv, "GroupInfoTBS", gi.tbs());
  MlsMessage m;
  m.wire_format = kWireGroupInfo;
  m.group_info = std::move(gi);
  return encode(m);
}

// --- application messages ---

Bytes Group::encrypt(const Identity& me, const Bytes& plaintext) {
  if (!s_->active) throw Error("the device is no longer a member of the group");
  // Waiting proposals must be committed first, so that nothing is sent, for example, to a member
  // whose removal has already been proposed.
  if (!s_->proposals.empty()) throw Error("proposals are pending in the group");
  if (pending_) throw Error("a commit of this device is pending");
  FramedContent content;
  content.group_id = s_->context.group_id;
  content.epoch = s_->context.epoch;
  content.sender = {kSenderMember, s_->own_leaf};
  content.content_type = kContentApplication;
  content.application_data = plaintext;
  AuthData auth;
  // A prepared signer is preferred when the identity has one; otherwise the raw private key is
  // used. Both paths sign the same bytes.
  auth.signature = me.signer ? sign_content(*me.signer, kWirePrivate, content, s_->context.encode())
                             : sign_content(me.signature_priv, kWirePrivate, content, s_->context.encode());
  MlsMessage m;
  m.wire_format = kWirePrivate;
  // Uses up a generation of the own ratchet. The changed state has to be saved after this, or a
  // group reloaded from an older copy would use the same generation again.
  m.private_message = encrypt_private(content, auth, s_->secret_tree, s_->sender_data_secret, GroupConfig::kPadding);
  return encode(m);
}

// --- processing ---

namespace {

// What the public parts of a commit make of the group: the proposals
// applied to the tree, the sender's path merged into it.
struct PublicStage {
  // A copy of the current state with the new tree. Its context and secrets are still those of the
  // old epoch until stage_commit goes on.
  std::shared_ptr<GroupState> next;
  std::vector<ResolvedProposal> props;
  std::set<std::uint32_t> joiners;
  // The committer's leaf in the new tree; for an external commit it is known once the joiner's
  // leaf has been added.
  std::uint32_t sender = 0;
  bool external = false;
  bool removed_self = false;
};

// Validates a commit of another member or of a joiner, authenticates it and
// applies everything of it that needs no secret of this device.
// `removed`: the members that the commit removes, as they were before it.
PublicStage stage_public(const GroupState& cur, std::uint16_t wire_format, const FramedContent& content,
                         const AuthData& auth, std::vector<Member>& removed) {
  const Commit& commit = content.commit;
  PublicStage st;
  bool external = st.external = content.sender.type == kSenderNewMemberCommit;
  // The sender's own commit is adopted through merge_pending_commit, since its path secrets are
  // encrypted to the other members.
  if (!external && content.sender.index == cur.own_leaf) throw Error("a commit of this device cannot be processed");

  std::vector<ResolvedProposal>& props = st.props;
  for (const auto& por : commit.proposals) {
    // A reference stands for a proposal this device has stored, and the original proposer is kept
    // as its sender. An unknown reference is fatal, because the resulting tree could not be worked
    // out.
    if (por.is_ref) {
      if (external) throw Error("an external commit refers to proposals");
      auto it = std::find_if(cur.proposals.begin(), cur.proposals.end(),
                             [&](const detail::StoredProposal& sp) { return sp.ref == por.ref; });
      if (it == cur.proposals.end()) throw Error("commit refers to an unknown proposal");
      props.push_back({it->proposal, it->sender});
    } else {
      props.push_back({por.proposal, content.sender});
    }
  }

  // The proposal list must be one that a valid commit can carry.
  size_t external_inits = 0;
  const Proposal* external_remove = nullptr;
  // A commit without proposals serves to renew keys, so it needs a path. ExternalInit, Remove and
  // Update each require one as well.
  bool path_required = props.empty();
  // Leaves that a removal or an update has already claimed. An update from leaf 3 and a removal of
  // leaf 3 in one commit fail at the second insert, so the order in which changes are applied
  // cannot decide between them.
  std::set<std::uint32_t> touched;
  for (const auto& rp : props) {
    const Proposal& p = rp.proposal;
    switch (p.type) {
      case kProposalExternalInit:
        ++external_inits;
        path_required = true;
        break;
      case kProposalRemove:
        path_required = true;
        if (!external && p.removed == content.sender.index) throw Error("a commit removes its own sender");
        if (external) {
          // A joiner may only replace its own earlier leaf.
          if (external_remove) throw Error("an external commit removes more than one member");
          external_remove = &p;
        }
        if (!touched.insert(p.removed).second) throw Error("a member is changed twice in one commit");
        break;
      case kProposalUpdate:
        path_required = true;
        if (external) throw Error("an external commit carries an update");
        // An inline update has the committer as its sender and is refused here, so updates get in
        // by reference alone. The committer renews its own keys through the path.
        if (rp.sender.type != kSenderMember || rp.sender.index == content.sender.index)
          throw Error("a commit carries an update of its own sender");
        if (!touched.insert(rp.sender.index).second) throw Error("a member is changed twice in one commit");
        break;
      case kProposalAdd:
        if (external) throw Error("an external commit carries an add");
        break;
      default: throw Error("unsupported proposal type");
    }
    // Checked against the current tree, before any proposal of this commit is applied.
    validate_proposal(cur, p, rp.sender);
  }
  if (external && external_inits != 1) throw Error("an external commit needs exactly one ExternalInit");
  if (!external && external_inits != 0) throw Error("ExternalInit in a member's commit");
  // For an external commit this also guarantees that commit.path exists below, as its ExternalInit
  // has made the path a requirement.
  if (path_required && !commit.path) throw Error("the commit lacks its required path");
  if (external_remove) {
    const LeafNode* old = cur.tree.leaf(external_remove->removed);
    if (!old || old->credential != commit.path->leaf_node.credential)
      throw Error("an external commit removes a member other than the joiner");
  }

  // Authenticate the sender before doing any costly work.
  Bytes cur_ctx = cur.context.encode();
  // A joiner has no leaf in the current tree, so its key is taken from the leaf in its own path; a
  // member's key comes from the tree as it was before the commit.
  const Bytes& sig_key =
      external ? commit.path->leaf_node.signature_key : member_leaf(cur.tree, content.sender.index).signature_key;
  if (!verify_content(sig_key, wire_format, content, cur_ctx, auth.signature)) throw Error("invalid signature");

  // From here on just the copy is changed, so a later throw leaves the current epoch as it was.
  st.next = std::make_shared<GroupState>(cur);
  RatchetTree& tree = st.next->tree;
  // Updates, removes, adds, in that order.
  for (const auto& rp : props)
    if (rp.proposal.type == kProposalUpdate) tree.update_leaf(rp.sender.index, rp.proposal.leaf_node);
  for (const auto& rp : props)
    if (rp.proposal.type == kProposalRemove) {
      // The staging still goes on to the end, so that the list of removed members is complete even
      // when this device is among them.
      if (rp.proposal.removed == cur.own_leaf) st.removed_self = true;
      const LeafNode& l = member_leaf(cur.tree, rp.proposal.removed);
      // Filled in before the last checks have run, so after an exception the caller must not rely
      // on the list.
      removed.push_back({rp.proposal.removed, l.credential, l.signature_key});
      tree.remove_leaf(rp.proposal.removed);
    }
  for (const auto& rp : props)
    if (rp.proposal.type == kProposalAdd) st.joiners.insert(tree.add_leaf(rp.proposal.key_package.leaf_node));

  st.sender = content.sender.index;
  if (external) {
    // Comes after the removals, so the keys of the joiner's own replaced leaf do not count against
    // it.
    if (!tree.keys_unique(commit.path->leaf_node, std::nullopt)) throw Error("the joiner reuses a key");
    st.sender = tree.add_leaf(commit.path->leaf_node);
  }
  // Judged on the tree with the proposals applied and the joiner added, so a device that swaps its
  // old leaf for a new one passes.
  require_one_leaf_per_device(tree, "the commit leaves two leaves of one device");
  if (commit.path) {
    // Has to come after the proposals and the joiner's leaf, since the path is laid through the
    // tree that they leave behind.
    detail::merge_received_path(tree, st.sender, *commit.path, cur.context.group_id, external);
    st.next->priv.prune(tree);
  }
  return st;
}

// Validates a commit of another member or of a joiner and builds the next state.
std::shared_ptr<GroupState> stage_commit(const GroupState& cur, std::uint16_t wire_format,
                                         const FramedContent& content, const AuthData& auth,
                                         std::vector<Member>& removed) {
  PublicStage st = stage_public(cur, wire_format, content, auth, removed);
  std::shared_ptr<GroupState>& next = st.next;
  if (st.removed_self) {
    // This device is out: nothing of the new epoch can be derived.
    next->active = false;
    next->proposals.clear();
    // Raised by hand because advance_epoch is not reached; merge_staged_commit accepts nothing but
    // current epoch + 1. The other context fields and the secrets keep their old values.
    next->context.epoch = cur.context.epoch + 1;
    return next;
  }

  const Commit& commit = content.commit;
  SecretBytes commit_secret = zero_secret();
  // The provisional context must equal the one the sender encrypted under, which is why the path
  // has already been merged into next->tree. If the trees differed, so would the tree hash, and
  // decryption would fail.
  if (commit.path)
    commit_secret = detail::decrypt_path(next->tree, next->priv, st.sender, cur.own_leaf, *commit.path, st.joiners,
                                         provisional_context(cur.context, next->tree));

  SecretBytes init = cur.init_secret;
  if (st.external) {
    const Proposal* ei = nullptr;
    // Exactly one ExternalInit is present, as stage_public has checked, so the pointer is set when
    // the loop ends.
    for (const auto& rp : st.props)
      if (rp.proposal.type == kProposalExternalInit) ei = &rp.proposal;
    // The key pair is derived again from the external secret of the epoch being left; its public
    // half is what group_info published.
    auto kp = external_key_pair(cur.external_secret);
    init = hpke_receive_export(kp.priv, kp.pub, ei->kem_output, {}, text_bytes(kExternalInitLabel), kNh);
  }
  advance_epoch(*next, cur, wire_format, content, auth.signature, init, commit_secret, &auth.confirmation_tag);
  return next;
}

// Credential identity and signature key of every leaf of the tree.
std::vector<std::pair<Bytes, Bytes>> leaves_of(const RatchetTree& tree) {
  // Goes by leaf index and skips blanks, so equal trees give equal lists and the members in two
  // CommitOutcomes can be compared directly.
  std::vector<std::pair<Bytes, Bytes>> out;
  for (std::uint32_t i = 0; i < tree.n_leaves(); ++i)
    if (const LeafNode* l = tree.leaf(i)) out.emplace_back(l->credential.identity, l->signature_key);
  return out;
}

// The content and authentication of a commit made at the group's current
// epoch, opened and checked as far as its framing goes. Nothing is consumed.
std::pair<FramedContent, AuthData> open_commit(const GroupState& s, const MlsMessage& msg) {
  if (msg.wire_format == kWirePublic) {
    const PublicMessage& pm = msg.public_message;
    const FramedContent& content = pm.content;
    if (content.group_id != s.context.group_id) throw Error("message of another group");
    if (content.epoch != s.context.epoch) throw Error("message of another epoch");
    if (content.content_type != kContentCommit) throw Error("not a commit");
    if (content.sender.type == kSenderMember) {
      // Called for its exception alone: the sender has to occupy a leaf before anything is
      // computed for it.
      member_leaf(s.tree, content.sender.index);
      Bytes tag = membership_tag(s.membership_key, content, pm.auth, s.context.encode());
      if (!equal_ct(tag, pm.membership_tag)) throw Error("invalid membership tag");
    } else if (content.sender.type != kSenderNewMemberCommit) {
      throw Error("unsupported sender type");
    }
    // The signature has not been checked at this point; stage_public or sound_copy_author does
    // that next.
    return {content, pm.auth};
  }
  if (msg.wire_format != kWirePrivate) throw Error("not a protocol message");
  const PrivateMessage& pm = msg.private_message;
  if (pm.group_id != s.context.group_id) throw Error("message of another group");
  if (pm.epoch != s.context.epoch) throw Error("message of another epoch");
  if (pm.content_type != kContentCommit) throw Error("not a commit");
  // Decryption looks at the ratchet without advancing it, so the same message can still go through
  // process afterwards.
  auto d = decrypt_private(pm, s.secret_tree, s.sender_data_secret);
  member_leaf(s.tree, d.content.sender.index);
  if (d.content.content_type != kContentCommit) throw Error("not a commit");
  return {std::move(d.content), std::move(d.auth)};
}

}  // namespace

// Authenticates one message and says what it was. Application data is returned, a member's
// proposal is stored, and a commit is merely staged, so the epoch moves on when the caller merges
// it. A message that fails a check throws before its generation is used up or a proposal is
// stored.
Received Group::process(const MlsMessage& msg) {
  if (pending_) throw Error("a commit of this device is pending");
  if (!s_->active) throw Error("the device is no longer a member of the group");
  GroupState& s = *s_;
  Received out;
  FramedContent content;
  AuthData auth;
  std::uint16_t wire = msg.wire_format;
  // A received generation is marked used only once the message is accepted.
  std::optional<std::uint32_t> generation;

  if (wire == kWirePublic) {
    const PublicMessage& pm = msg.public_message;
    content = pm.content;
    auth = pm.auth;
    if (content.group_id != s.context.group_id) throw Error("message of another group");
    if (content.epoch != s.context.epoch) throw Error("message of another epoch");
    if (content.content_type == kContentApplication) throw Error("unencrypted application message");
    if (content.sender.type == kSenderMember) {
      const LeafNode& l = member_leaf(s.tree, content.sender.index);
      Bytes ctx = s.context.encode();
      Bytes tag = membership_tag(s.membership_key, content, auth, ctx);
      if (!equal_ct(tag, pm.membership_tag)) throw Error("invalid membership tag");
      // A commit's signature is left to stage_public, which verifies it together with the rest of
      // the commit.
      if (content.content_type != kContentCommit && !verify_content(l.signature_key, wire, content, ctx, auth.signature))
        throw Error("invalid signature");
    } else if (content.sender.type == kSenderNewMemberCommit) {
      if (content.content_type != kContentCommit) throw Error("a new member may only send a commit");
    } else if (content.sender.type == kSenderNewMemberProposal) {
      // Someone asking to be added: checked, then dropped (joins happen by external commit).
      if (content.content_type != kContentProposal || content.proposal.type != kProposalAdd)
        throw Error("a joiner may only propose its own addition");
      // The joiner is not in the tree, so its key package has to vouch for itself, and the message
      // is then verified with the key inside it. The empty context is right here, as content_tbs
      // leaves it out for this sender type.
      validate_key_package(content.proposal.key_package);
      if (!verify_content(content.proposal.key_package.leaf_node.signature_key, wire, content, {}, auth.signature))
        throw Error("invalid signature");
      out.kind = Received::Kind::proposal;
      out.epoch = content.epoch;
      out.sender = content.sender;
      return out;
    } else {
      throw Error("unsupported sender type");
    }
  } else if (wire == kWirePrivate) {
    const PrivateMessage& pm = msg.private_message;
    if (pm.group_id != s.context.group_id) throw Error("message of another group");
    if (pm.epoch == s.context.epoch) {
      auto d = decrypt_private(pm, s.secret_tree, s.sender_data_secret);
      const LeafNode& l = member_leaf(s.tree, d.content.sender.index);
      // Our own sending ratchet has already moved past this generation; the sender is expected to
      // keep its plaintext itself.
      if (d.content.sender.index == s.own_leaf) throw Error("a message of this device cannot be processed");
      if (d.content.content_type != kContentCommit &&
          !verify_content(l.signature_key, wire, d.content, s.context.encode(), d.auth.signature))
        throw Error("invalid signature");
      content = std::move(d.content);
      auth = std::move(d.auth);
      generation = d.generation;
    } else {
      // Old epochs serve late application messages and nothing else, since a proposal or commit of
      // another epoch cannot act on the current tree.
      if (pm.content_type != kContentApplication) throw Error("handshake message of another epoch");
      auto it = std::find_if(s.past.begin(), s.past.end(), [&](const detail::PastEpoch& p) { return p.epoch == pm.epoch; });
      if (it == s.past.end()) throw Error("message of an unknown epoch");
      // Keys, sender and context all come from the stored epoch. At epoch 9, a message of epoch 7
      // is checked against the members of epoch 7, even if its sender has since been removed.
      auto d = decrypt_private(pm, it->secret_tree, it->sender_data_secret);
      auto sender = it->senders.find(d.content.sender.index);
      if (sender == it->senders.end()) throw Error("sender is not a member");
      // Comparing with the present own leaf works for old epochs too: a device's index stays the
      // same as long as it holds a state, and a join starts with no past epochs.
      if (d.content.sender.index == s.own_leaf) throw Error("a message of this device cannot be processed");
      if (!verify_content(sender->second.first, wire, d.content, it->context, d.auth.signature))
        throw Error("invalid signature");
      // Follows the signature check, so a message that fails it does not block the genuine one
      // with the same generation. The `false` selects the application ratchet, as handshake
      // messages were refused above.
      it->secret_tree.consume(d.content.sender.index, false, d.generation);
      out.kind = Received::Kind::application;
      out.epoch = pm.epoch;
      out.sender = d.content.sender;
      out.sender_credential = sender->second.second;
      out.sender_signature_key = sender->second.first;
      out.application_data = std::move(d.content.application_data);
      return out;
    }
  } else {
    throw Error("not a protocol message");
  }

  out.sender = content.sender;
  if (content.sender.type == kSenderMember) {
    const LeafNode& l = member_leaf(s.tree, content.sender.index);
    out.sender_credential = l.credential;
    out.sender_signature_key = l.signature_key;
  }

  // Marks the generation as used in the ratchet matching the content type. Public messages have no
  // generation, so for them it does nothing. Each case calls it after its own checks have passed.
  auto accept = [&] {
    if (generation) s.secret_tree.consume(content.sender.index, content.content_type != kContentApplication, *generation);
  };
  switch (content.content_type) {
    case kContentApplication:
      accept();
      out.kind = Received::Kind::application;
      out.epoch = content.epoch;
      out.application_data = std::move(content.application_data);
      return out;
    case kContentProposal: {
      // A new member's proposal has returned already, so what gets stored comes from a member.
      if (content.sender.type != kSenderMember) throw Error("unsupported proposal sender");
      if (content.proposal.type == kProposalExternalInit) throw Error("ExternalInit outside a commit");
      validate_proposal(s, content.proposal, content.sender);
      Bytes ref = proposal_ref(wire, content, auth);
      // The reference covers the whole message, so finding it in the list means that this very
      // proposal was delivered before.
      for (const auto& sp : s.proposals)
        if (sp.ref == ref) throw Error("proposal already received");
      accept();
      s.proposals.push_back({ref, content.sender, content.proposal});
      out.kind = Received::Kind::proposal;
      out.epoch = content.epoch;
      return out;
    }
    case kContentCommit: {
      out.kind = Received::Kind::commit;
      // The group itself stays in its epoch. If staging throws, the generation is not yet used and
      // the message can be processed again.
      out.staged = stage_commit(s, wire, content, auth, out.removed);
      // The epoch in which the commit was made, not the one it leads to.
      out.epoch = content.epoch;
      if (content.sender.type == kSenderNewMemberCommit) {
        // The joiner's path carries its leaf (stage_commit checked it).
        out.sender_credential = content.commit.path->leaf_node.credential;
        out.sender_signature_key = content.commit.path->leaf_node.signature_key;
      }
      accept();
      return out;
    }
    default: throw Error("invalid content type");
  }
}

void Group::merge_staged_commit(const Received& r) {
  if (r.kind != Received::Kind::commit || !r.staged) throw Error("no staged commit");
  // Catches a staged commit that has been overtaken. Two commits staged at epoch 5 both lead to 6;
  // once one is merged, the other would have to lead to 7 and is refused.
  if (r.staged->context.group_id != s_->context.group_id || r.staged->context.epoch != s_->context.epoch + 1)
    throw Error("the staged commit does not follow the current epoch");
  // A copy, because `r` still holds the staged state and later changes to this group must not show
  // through it.
  s_ = std::make_shared<GroupState>(*r.staged);
}

// Predicts the public result of a commit without adopting it or decrypting its path. The
// confirmation tag is copied from the commit rather than recomputed, since that would take the
// secrets of the new epoch. Throws on a commit that stage_public refuses, including one of this
// device.
CommitOutcome Group::outcome_of(const MlsMessage& msg) const {
  const GroupState& cur = *s_;
  if (!cur.active) throw Error("the device is no longer a member of the group");
  auto [content, auth] = open_commit(cur, msg);
  std::vector<Member> removed;
  PublicStage st = stage_public(cur, msg.wire_format, content, auth, removed);
  CommitOutcome out;
  out.group_id = cur.context.group_id;
  out.epoch = cur.context.epoch + 1;
  out.confirmed_transcript_hash =
      confirmed_transcript_hash(cur.interim_transcript_hash, msg.wire_format, content, auth.signature);
  out.confirmation_tag = auth.confirmation_tag;
  // Taken from the tree, as the context in st.next still holds the hash of the old epoch.
  out.tree_hash = st.next->tree.tree_hash();
  out.members = leaves_of(st.next->tree);
  return out;
}

// Tells who signed a commit when its framing opens at the current epoch and its signature holds.
// It does not judge the proposals or the path, so an author may be returned for a commit that
// process would refuse.
std::optional<Credential> Group::sound_copy_author(const MlsMessage& msg) const {
  try {
    auto [content, auth] = open_commit(*s_, msg);
    const LeafNode* author = nullptr;
    if (content.sender.type == kSenderNewMemberCommit) {
      // Checked here because stage_public, which otherwise insists on a path for external commits,
      // does not run.
      if (!content.commit.path) return std::nullopt;
      author = &content.commit.path->leaf_node;
    } else {
      author = &member_leaf(s_->tree, content.sender.index);
    }
    if (!verify_content(author->signature_key, msg.wire_format, content, s_->context.encode(), auth.signature))
      return std::nullopt;
    return author->credential;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The counterpart of outcome_of for the epoch already reached. For a device that stays a member,
// the two agree once it has merged the commit in question.
CommitOutcome Group::outcome() const {
  return CommitOutcome{s_->context.group_id, s_->context.epoch, s_->context.confirmed_transcript_hash,
                       s_->confirmation_tag, s_->context.tree_hash, leaves_of(s_->tree)};
}

bool Group::is_own_group_info(const GroupInfo& info) const {
  if (!s_->active || !outcome().describes(info) || info.group_context.encode() != s_->context.encode()) return false;
  // Both start as false, so a GroupInfo that lacks either extension is not accepted. If an
  // extension is repeated, the last one decides.
  bool tree_ok = false, pub_ok = false;
  for (const auto& e : info.extensions) {
    if (e.type == kExtRatchetTree) tree_ok = e.data == s_->tree.encode();
    if (e.type == kExtExternalPub) {
      Writer pub;
      pub.vec(external_key_pair(s_->external_secret).pub);
      pub_ok = e.data == pub.take();
    }
  }
  // The signer may be another member: the question is whether the GroupInfo describes this very
  // epoch, not whether this device issued it.
  const LeafNode* signer = s_->tree.leaf(info.signer);
  return tree_ok && pub_ok && signer &&
         verify_with_label(signer->signature_key, "GroupInfoTBS", info.tbs(), info.signature);
}

// --- own commits ---

namespace {

// Spoils the path secret that `path` encrypts to the leaf `garbled` itself
// (a member playing foul: every other member opens the commit).
void garble_path_secret(const RatchetTree& tree, std::uint32_t own_leaf, std::uint32_t garbled, UpdatePath& path) {
  const std::vector<NodeIndex> fdp = tree.filtered_direct_path(own_leaf);
  const NodeIndex x = tm::leaf_node(own_leaf);
  for (size_t k = 0; k < fdp.size() && k < path.nodes.size(); ++k) {
    // Takes the side of the path node that does not contain the own leaf, as the secret is
    // encrypted to that side. In the MLS array layout with four leaves, own leaf 0 is node 0 and
    // its path is 1, 3; the children chosen are 2 and 5.
    NodeIndex child = tm::is_in_subtree(x, tm::left(fdp[k])) ? tm::right(fdp[k]) : tm::left(fdp[k]);
    const std::vector<NodeIndex> res = tree.resolution(child);
    // The j-th secret belongs to the j-th node of the resolution. In the same tree, leaf 2 (node
    // 4) is found if node 5 is blank, as 5 then resolves to 4 and 6. Otherwise one secret serves
    // both leaves through node 5, and the search ends in the error below.
    for (size_t j = 0; j < res.size() && j < path.nodes[k].secrets.size(); ++j)
      if (res[j] == tm::leaf_node(garbled)) {
        // One flipped bit is enough to make the authenticated decryption fail at that leaf.
        path.nodes[k].secrets[j].ciphertext.back() ^= 1;
        return;
      }
  }
  throw Error("no path secret is encrypted to that leaf alone");
}

}  // namespace

// Makes a commit that removes the given leaves and renews the own path. The new epoch goes to
// pending_, while s_ stays in the old one and only spends a sending generation. The caller then
// merges or clears it, depending on whether the commit became the group's next.
Bytes Group::commit_remove(const Identity& me, const std::vector<std::uint32_t>& leaves,
                           std::optional<std::uint32_t> garbled_leaf) {
  if (!s_->active) throw Error("the device is no longer a member of the group");
  if (pending_) throw Error("a commit of this device is pending");
  const GroupState& cur = *s_;
  std::set<std::uint32_t> seen;
  // The list is checked in full before anything is built. `seen` is used again below to keep
  // stored removals from repeating these leaves.
  for (auto l : leaves) {
    if (l == cur.own_leaf) throw Error("a commit cannot remove its own sender");
    if (!cur.tree.leaf(l)) throw Error("no member at this leaf");
    if (!seen.insert(l).second) throw Error("a member is listed twice");
  }
  // Copied before encryption uses up a generation, which is why the archived secret tree is
  // brought up to date further down.
  auto next = std::make_shared<GroupState>(cur);
  FramedContent content;
  content.group_id = cur.context.group_id;
  content.epoch = cur.context.epoch;
  content.sender = {kSenderMember, cur.own_leaf};
  content.content_type = kContentCommit;
  // Removals proposed by others are committed along with ours.
  for (const auto& sp : cur.proposals)
    if (sp.proposal.type == kProposalRemove && sp.proposal.removed != cur.own_leaf && seen.insert(sp.proposal.removed).second) {
      // A stored removal of a leaf already in `seen` is skipped. With `leaves` {3} and stored
      // removals of 3 and 5, the commit refers to the one of 5 and carries 3 inline. Stored
      // proposals of other kinds are not included and lapse with the epoch.
      content.commit.proposals.push_back({true, {}, sp.ref});
      next->tree.remove_leaf(sp.proposal.removed);
    }
  for (auto l : leaves) {
    Proposal p;
    p.type = kProposalRemove;
    p.removed = l;
    content.commit.proposals.push_back({false, p, {}});
    // Applied in the order of the commit's list, references first, so receivers going through that
    // list arrive at the same tree.
    next->tree.remove_leaf(l);
  }
  LeafNode leaf = *next->tree.leaf(cur.own_leaf);
  auto path = create_update_path(next->tree, next->priv, cur.own_leaf, leaf, me.signature_priv, cur.context.group_id,
                                 {}, [&](const RatchetTree& t) { return provisional_context(cur.context, t); });
  // Done before signing, so the signature and transcript hash cover the altered path and the other
  // members accept the commit.
  if (garbled_leaf) garble_path_secret(next->tree, cur.own_leaf, *garbled_leaf, path.path);
  content.commit.path = path.path;
  AuthData auth;
  // The wire format is part of the signed bytes and of the transcript, so it has to be the one the
  // message is finally sent in.
  auth.signature = sign_content(me.signature_priv, kWirePrivate, content, cur.context.encode());
  auth.confirmation_tag =
      advance_epoch(*next, cur, kWirePrivate, content, auth.signature, cur.init_secret, path.commit_secret, nullptr);
  MlsMessage m;
  m.wire_format = kWirePrivate;
  // The sending generation is used up whether or not the commit is later merged.
  m.private_message = encrypt_private(content, auth, s_->secret_tree, cur.sender_data_secret, GroupConfig::kPadding);
  // The archived copy of this epoch must not offer that generation either.
  next->past.back().secret_tree = s_->secret_tree;
  // The earlier check ensures that no pending commit is overwritten here.
  pending_ = std::move(next);
  return encode(m);
}

bool Group::has_pending_commit() const { return pending_ != nullptr; }

// To be called once the commit is settled as the group's next one; from then on messages are sent
// in the new epoch.
void Group::merge_pending_commit() {
  if (!pending_) throw Error("no pending commit");
  s_ = std::move(pending_);
  pending_.reset();
}

// Gives up the commit and stays in the current epoch. The generation spent on sending it is not
// returned.
void Group::clear_pending_commit() { pending_.reset(); }

// The value is tied to the current epoch: after a merge, the same label and context give a
// different secret.
SecretBytes Group::export_secret(std::string_view label, const Bytes& context, size_t len) const {
  if (!s_->active) throw Error("the device is no longer a member of the group");
  return mls_exporter(s_->exporter_secret, label, context, len);
}

// Reads the visible header so that a message can be sorted before processing. Nothing is verified
// here, and messages that are neither public nor private give nullopt.
std::optional<ProtocolInfo> protocol_info(const MlsMessage& msg) {
  if (msg.wire_format == kWirePublic)
    return ProtocolInfo{msg.public_message.content.epoch, msg.public_message.content.content_type,
                        msg.public_message.content.group_id};
  if (msg.wire_format == kWirePrivate)
    return ProtocolInfo{msg.private_message.epoch, msg.private_message.content_type, msg.private_message.group_id};
  return std::nullopt;
}

// --- persistence ---

namespace {
// The saved state has no field tags, so a change to its layout needs a new number; deserialize
// refuses other versions.
constexpr std::uint32_t kStateVersion = 1;

// The reader hands out an ordinary buffer, so the secret is copied into SecretBytes and that
// buffer is wiped.
SecretBytes read_secret(Reader& r) {
  Bytes b = r.vec();
  SecretBytes s(b.begin(), b.end());
  wipe(b);
  return s;
}
}  // namespace

// Writes the fields in the fixed order that deserialize reads them in; change the two together.
// The output holds the group's secrets in the clear, so it must be protected like a private key. A
// pending commit is not included and is gone after a reload.
Bytes Group::serialize() const {
  const GroupState& s = *s_;
  Writer w;
  w.u32(kStateVersion);
  write(w, s.context);
  w.vec(s.tree.encode());
  w.u32(s.own_leaf);
  w.u8(s.active ? 1 : 0);
  w.vec(s.interim_transcript_hash);
  w.vec(s.confirmation_tag);
  // The order of this list has to match the one in deserialize: the entries have no names, and two
  // secrets swapped would be read back without an error.
  for (const auto* x : {&s.init_secret, &s.sender_data_secret, &s.exporter_secret, &s.external_secret,
                        &s.confirmation_key, &s.membership_key, &s.epoch_authenticator, &s.resumption_psk})
    w.vec(*x);
  s.secret_tree.write_to(w);
  w.varint(s.priv.keys.size());
  for (const auto& [n, k] : s.priv.keys) {
    w.u32(n);
    w.vec(k);
  }
  // Written oldest first, so that after a reload archive_epoch still drops the oldest entry.
  w.varint(s.past.size());
  for (const auto& p : s.past) {
    w.u64(p.epoch);
    w.vec(p.context);
    w.vec(p.sender_data_secret);
    w.varint(p.senders.size());
    for (const auto& [i, sc] : p.senders) {
      w.u32(i);
      w.vec(sc.first);
      write(w, sc.second);
    }
    p.secret_tree.write_to(w);
  }
  w.varint(s.proposals.size());
  for (const auto& sp : s.proposals) {
    w.vec(sp.ref);
    write(w, sp.sender);
    write(w, sp.proposal);
  }
  return w.take();
}

Group Group::deserialize(const std::uint8_t* data, size_t len) {
  auto s = std::make_shared<GroupState>();
  Reader r(data, len);
  if (r.u32() != kStateVersion) decode_error("unknown group state version");
  read(r, s->context);
  {
    Bytes t = r.vec();
    s->tree = RatchetTree::decode(t);
  }
  s->own_leaf = r.u32();
  // A byte other than 1 reads as inactive, the state in which the group's operations refuse to
  // work.
  s->active = r.u8() == 1;
  // A removed device keeps the tree of the epoch that removed it beside the
  // secrets of the one before (its own leaf may even lie beyond the tree's
  // end): such a group is read back as inactive, as it was written, and no
  // operation uses its secrets. Only an active group must fit together.
  if (s->active && s->own_leaf >= s->tree.n_leaves()) decode_error("own leaf outside the tree");
  s->interim_transcript_hash = r.vec();
  s->confirmation_tag = r.vec();
  for (auto* x : {&s->init_secret, &s->sender_data_secret, &s->exporter_secret, &s->external_secret,
                  &s->confirmation_key, &s->membership_key, &s->epoch_authenticator, &s->resumption_psk})
    *x = read_secret(r);
  s->secret_tree = SecretTree::read_from(r);
  // Leaf indices checked against one tree are used on the other, so the two sizes have to agree.
  if (s->active && s->secret_tree.n_leaves() != s->tree.n_leaves())
    decode_error("the secret tree does not match the ratchet tree");
  for (auto n = r.varint(); n > 0; --n) {
    auto node = r.u32();
    // Keys are filed by node, and in MLS a tree of 4 leaves has 7 nodes, so 0 to 6 would pass and
    // 7 would not.
    if (s->active && node >= tm::node_width(s->tree.n_leaves())) decode_error("private key of a node outside the tree");
    s->priv.keys[node] = read_secret(r);
  }
  // The list is not cut to kPastEpochs here; the next archive_epoch does that.
  for (auto n = r.varint(); n > 0; --n) {
    detail::PastEpoch p;
    p.epoch = r.u64();
    p.context = r.vec();
    p.sender_data_secret = read_secret(r);
    for (auto k = r.varint(); k > 0; --k) {
      auto i = r.u32();
      Bytes key = r.vec();
      Credential c;
      read(r, c);
      p.senders[i] = {std::move(key), std::move(c)};
    }
    p.secret_tree = SecretTree::read_from(r);
    s->past.push_back(std::move(p));
  }
  for (auto n = r.varint(); n > 0; --n) {
    detail::StoredProposal sp;
    sp.ref = r.vec();
    read(r, sp.sender);
    read(r, sp.proposal);
    s->proposals.push_back(std::move(sp));
  }
  r.finish();
  Group g;
  g.s_ = std::move(s);
  return g;
}

}  // namespace kor::mls
