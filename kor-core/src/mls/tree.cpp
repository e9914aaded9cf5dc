/*
 * Keeps an MLS ratchet tree as a flat node array, leaves at even indices and parents at odd ones,
 * and computes the hashes, checks and key changes a commit needs. Decoding pads the array to the
 * full width of a power-of-two leaf count, and encoding trims it again. A committer runs
 * prepare_path, then encrypt_path; a receiver runs merge_received_path, then decrypt_path on the
 * tree that one updated. Both sides rest on filtered_direct_path and resolution, whose order pairs
 * each ciphertext with its recipient. The tree holds public keys only; TreePrivate holds this
 * device's private keys by node index.
 */
#include "mls/tree.hpp"

#include <algorithm>

#include "mls/crypto.hpp"
#include "util/error.hpp"

namespace kor::mls {

namespace tm = tree_math;

// Throws on a blank node, so a caller that walks the whole array tests blank() first, as
// keys_unique and prune do.
const Bytes& TreeNode::encryption_key() const {
  if (leaf) return leaf->encryption_key;
  if (parent) return parent->encryption_key;
  throw Error("blank node has no key");
}

// Gives nullptr both for an index past the tree and for a blank leaf, so callers need a single
// test.
const LeafNode* RatchetTree::leaf(std::uint32_t i) const {
  if (i >= n_leaves_) return nullptr;
  const auto& n = nodes_[tm::leaf_node(i)];
  return n.leaf ? &*n.leaf : nullptr;
}

// --- encoding ---

RatchetTree RatchetTree::decode(const Bytes& data) {
  RatchetTree t;
  Reader r(data);
  r.list([&](Reader& s) {
    // Tested before each node is read, so an oversized list stops at the limit instead of growing
    // the array further.
    if (t.nodes_.size() >= tm::node_width(tm::kMaxLeaves)) decode_error("ratchet tree too large");
    TreeNode n;
    if (s.optional_present()) {
      std::uint8_t type = s.u8();
      if (type == 1) {
        n.leaf.emplace();
        read(s, *n.leaf);
      } else if (type == 2) {
        n.parent.emplace();
        read(s, *n.parent);
      } else {
        decode_error("invalid node type");
      }
    }
    t.nodes_.push_back(std::move(n));
  });
  r.finish();
  if (t.nodes_.empty()) decode_error("empty ratchet tree");
  // encode() leaves trailing blanks out, so a list that ends in one is refused; a tree then has
  // one accepted length.
  if (t.nodes_.back().blank()) decode_error("ratchet tree ends with a blank node");
  // Pad with blanks to the full width of a power-of-two leaf count.
  std::uint32_t leaves = 1;
  while (tm::node_width(leaves) < t.nodes_.size()) leaves *= 2;
  // Five nodes received: widths 1 and 3 are too small, 7 fits, so the tree has 4 leaves and two
  // blank nodes are appended.
  t.n_leaves_ = leaves;
  t.nodes_.resize(tm::node_width(leaves));
  // The type byte is the sender's claim; the position decides. Later code takes a leaf at an even
  // index and a parent at an odd one for granted.
  for (NodeIndex x = 0; x < t.nodes_.size(); ++x) {
    const auto& n = t.nodes_[x];
    if (tm::is_leaf(x) ? n.parent.has_value() : n.leaf.has_value()) decode_error("node of the wrong type");
  }
  return t;
}

// Drops the blanks at the right end, which decode() puts back. With leaves 0 to 2 of 4 in use and
// nodes 5 and 6 blank, 5 of the 7 nodes are written.
Bytes RatchetTree::encode() const {
  size_t end = nodes_.size();
  while (end > 0 && nodes_[end - 1].blank()) --end;
  Writer inner;
  for (size_t i = 0; i < end; ++i) {
    const auto& n = nodes_[i];
    inner.optional_present(!n.blank());
    if (n.leaf) {
      inner.u8(1);
      write(inner, *n.leaf);
    } else if (n.parent) {
      inner.u8(2);
      write(inner, *n.parent);
    }
  }
  Writer w;
  w.vec(inner.bytes());
  return w.take();
}

// --- hashes ---

Bytes RatchetTree::hash_node(NodeIndex x, const std::set<std::uint32_t>* excluded, std::vector<Bytes>* all) const {
  // Hashes the subtree under x, children first. Leaves in `excluded` count as blank and also
  // vanish from the unmerged lists, which gives the hash the subtree had without them. With `all`,
  // each visited node's hash is also stored at its index, so the vector must span the whole tree.
  Writer w;
  if (tm::is_leaf(x)) {
    w.u8(1);
    w.u32(x / 2);
    const auto& n = nodes_[x];
    bool present = n.leaf && !(excluded && excluded->count(x / 2));
    w.optional_present(present);
    if (present) write(w, *n.leaf);
  } else {
    Bytes l = hash_node(tm::left(x), excluded, all);
    Bytes r = hash_node(tm::right(x), excluded, all);
    w.u8(2);
    const auto& n = nodes_[x];
    w.optional_present(n.parent.has_value());
    if (n.parent) {
      if (excluded && !excluded->empty()) {
        // Works on a copy, since the exclusion holds for this hash only and the stored list must
        // stay as it is.
        ParentNode p = *n.parent;
        std::erase_if(p.unmerged_leaves, [&](std::uint32_t u) { return excluded->count(u) > 0; });
        write(w, p);
      } else {
        write(w, *n.parent);
      }
    }
    w.vec(l);
    w.vec(r);
  }
  Bytes h = hash(w.bytes());
  if (all) (*all)[x] = h;
  return h;
}

Bytes RatchetTree::tree_hash() const { return hash_node(tm::root(n_leaves_), nullptr, nullptr); }

// Collects the hash of each node in one walk from the root, indexed like the node array.
std::vector<Bytes> RatchetTree::node_hashes() const {
  std::vector<Bytes> all(nodes_.size());
  hash_node(tm::root(n_leaves_), nullptr, &all);
  return all;
}

// Covers p's key, p's own parent hash and the sibling subtree on the side away from `child`.
// `child` may lie several levels below p, as merge_path passes the next filtered node. p's
// parent_hash must be final before the call.
Bytes RatchetTree::parent_hash_of(NodeIndex p, NodeIndex child) const {
  const auto& pn = nodes_.at(p);
  if (!pn.parent) throw Error("parent hash of a blank node");
  NodeIndex sib = tm::is_in_subtree(child, tm::left(p)) ? tm::right(p) : tm::left(p);
  // Leaves added after p got its key are on its unmerged list. Leaving them out gives the sibling
  // hash of that earlier moment, so an add does not break the parent hashes already stored.
  std::set<std::uint32_t> excluded(pn.parent->unmerged_leaves.begin(), pn.parent->unmerged_leaves.end());
  Writer w;
  w.vec(pn.parent->encryption_key);
  w.vec(pn.parent->parent_hash);
  w.vec(hash_node(sib, &excluded, nullptr));
  return hash(w.bytes());
}

// --- resolution and paths ---

std::vector<NodeIndex> RatchetTree::resolution(NodeIndex x) const {
  const auto& n = nodes_.at(x);
  if (n.leaf) return {x};
  if (n.parent) {
    std::vector<NodeIndex> out{x};
    for (auto u : n.parent->unmerged_leaves) out.push_back(tm::leaf_node(u));
    return out;
  }
  if (tm::is_leaf(x)) return {};
  auto l = resolution(tm::left(x));
  auto r = resolution(tm::right(x));
  l.insert(l.end(), r.begin(), r.end());
  return l;
}

// The ancestors of the leaf, bottom up, without those whose other side has nobody to encrypt to.
// In a 4-leaf tree with only leaf 1 blank, leaf 0 has ancestors 1 and 3; node 2 resolves to
// nothing, so the result is {3}. A one-leaf tree gives an empty path.
std::vector<NodeIndex> RatchetTree::filtered_direct_path(std::uint32_t leaf) const {
  std::vector<NodeIndex> out;
  NodeIndex x = tm::leaf_node(leaf);
  NodeIndex r = tm::root(n_leaves_);
  while (x != r) {
    NodeIndex p = tm::parent(x, n_leaves_);
    NodeIndex s = tm::sibling(x, n_leaves_);
    if (!resolution(s).empty()) out.push_back(p);
    x = p;
  }
  return out;
}

// --- validation ---

bool RatchetTree::parent_hashes_valid() const {
  for (NodeIndex p = 1; p < nodes_.size(); p += 2) {
    const auto& pn = nodes_[p];
    if (!pn.parent) continue;
    std::set<NodeIndex> unmerged;
    for (auto u : pn.parent->unmerged_leaves) unmerged.insert(tm::leaf_node(u));
    bool found = false;
    for (NodeIndex c : {tm::left(p), tm::right(p)}) {
      Bytes expected = parent_hash_of(p, c);
      for (NodeIndex d : resolution(c)) {
        // An unmerged leaf was added after p's key was set, so it cannot be the link that vouches
        // for p.
        if (unmerged.count(d)) continue;
        const auto& dn = nodes_[d];
        const Bytes* ph = nullptr;
        if (dn.leaf) {
          // Only a leaf written by a commit carries a parent hash; leaves from other sources are
          // passed over.
          if (dn.leaf->source == kSourceCommit) ph = &dn.leaf->parent_hash;
        } else if (dn.parent) {
          ph = &dn.parent->parent_hash;
        }
        if (ph && *ph == expected) {
          found = true;
          break;
        }
      }
      if (found) break;
    }
    if (!found) return false;
  }
  return true;
}

// Encryption keys must differ across leaves and parents together, signature keys across leaves.
// The first broken rule throws; the tree is not changed.
void RatchetTree::validate(const Bytes& group_id) const {
  std::set<Bytes> enc_keys, sig_keys;
  for (std::uint32_t i = 0; i < n_leaves_; ++i) {
    const LeafNode* l = leaf(i);
    if (!l) continue;
    if (!l->verify(group_id, i)) throw Error("invalid leaf node signature");
    if (l->credential.type != kCredentialBasic) throw Error("unsupported credential");
    if (!enc_keys.insert(l->encryption_key).second) throw Error("repeated encryption key");
    if (!sig_keys.insert(l->signature_key).second) throw Error("repeated signature key");
  }
  for (NodeIndex p = 1; p < nodes_.size(); p += 2) {
    const auto& pn = nodes_[p];
    if (!pn.parent) continue;
    if (!enc_keys.insert(pn.parent->encryption_key).second) throw Error("repeated encryption key");
    std::uint32_t prev = 0;
    // Needed because 0 is a valid leaf index: without the flag, a list starting with leaf 0 would
    // fail the strict ordering test against prev = 0.
    bool first = true;
    for (auto u : pn.parent->unmerged_leaves) {
      if (!first && u <= prev) throw Error("unmerged leaves out of order");
      first = false;
      prev = u;
      NodeIndex ln = tm::leaf_node(u);
      // The range test comes first, as it keeps the node lookup at the end of the condition inside
      // the array.
      if (u >= n_leaves_ || !tm::is_in_subtree(ln, p) || !nodes_[ln].leaf) throw Error("invalid unmerged leaf");
      // Every non-blank parent between the leaf and p lists it too.
      for (NodeIndex q : tm::direct_path(ln, n_leaves_)) {
        if (q == p) break;
        const auto& qn = nodes_[q];
        if (qn.parent && std::find(qn.parent->unmerged_leaves.begin(), qn.parent->unmerged_leaves.end(), u) ==
                             qn.parent->unmerged_leaves.end())
          throw Error("inconsistent unmerged leaves");
      }
    }
  }
  // Comes last because the hash check follows the unmerged lists into the node array, and the loop
  // above has just bounded them.
  if (!parent_hashes_valid()) throw Error("invalid parent hash");
}

// --- changes ---

void RatchetTree::extend() {
  if (n_leaves_ == 0) {
    n_leaves_ = 1;
    nodes_.resize(1);
    return;
  }
  n_leaves_ *= 2;
  nodes_.resize(tm::node_width(n_leaves_));
}

// Halves the tree as long as the right half has no leaf, and stops at one leaf. With only leaf 0
// left of 4, it goes to 2 leaves and then to 1.
void RatchetTree::truncate() {
  while (n_leaves_ > 1) {
    bool right_blank = true;
    for (std::uint32_t i = n_leaves_ / 2; i < n_leaves_; ++i)
      if (nodes_[tm::leaf_node(i)].leaf) right_blank = false;
    if (!right_blank) break;
    n_leaves_ /= 2;
    nodes_.resize(tm::node_width(n_leaves_));
  }
}

// The leftmost blank leaf, or n_leaves_ when none is free, which add_leaf takes as the sign to
// extend.
std::uint32_t RatchetTree::free_leaf() const {
  for (std::uint32_t i = 0; i < n_leaves_; ++i)
    if (!nodes_[tm::leaf_node(i)].leaf) return i;
  return n_leaves_;
}

// `except` names the leaf about to be replaced, whose own keys do not count as a clash. Its
// ancestors are still compared.
bool RatchetTree::keys_unique(const LeafNode& l, std::optional<std::uint32_t> except) const {
  for (NodeIndex x = 0; x < nodes_.size(); ++x) {
    if (except && x == tm::leaf_node(*except)) continue;
    const auto& n = nodes_[x];
    if (n.blank()) continue;
    if (n.encryption_key() == l.encryption_key) return false;
    if (n.leaf && n.leaf->signature_key == l.signature_key) return false;
  }
  return true;
}

std::uint32_t RatchetTree::add_leaf(const LeafNode& l) {
  std::uint32_t i = free_leaf();
  if (i == n_leaves_) {
    // A wider tree would be refused by every member's decoder.
    if (n_leaves_ >= tm::kMaxLeaves) throw Error("the group is full");
    if (n_leaves_ == 0) {
      extend();
      i = 0;
    } else {
      i = n_leaves_;
      extend();
    }
  }
  NodeIndex x = tm::leaf_node(i);
  nodes_[x].leaf = l;
  if (n_leaves_ > 1) {
    // The newcomer does not know the private keys of the filled nodes above it, so each lists it
    // as unmerged and resolution() then addresses it directly. Inserting in order keeps the strict
    // ordering validate() demands: leaf 3 put into {1, 5} gives {1, 3, 5}.
    for (NodeIndex p : tm::direct_path(x, n_leaves_)) {
      auto& pn = nodes_[p];
      if (pn.parent) {
        auto& u = pn.parent->unmerged_leaves;
        u.insert(std::upper_bound(u.begin(), u.end(), i), i);
      }
    }
  }
  return i;
}

// Blanks every ancestor as well, since their keys were not made for the new leaf; they stay blank
// until a later path fills them.
void RatchetTree::update_leaf(std::uint32_t i, const LeafNode& l) {
  NodeIndex x = tm::leaf_node(i);
  nodes_.at(x).leaf = l;
  if (n_leaves_ > 1)
    for (NodeIndex p : tm::direct_path(x, n_leaves_)) nodes_[p].parent.reset();
}

// The removed member may know the private keys above its leaf, so those nodes are blanked and
// nothing more is encrypted to them. The tree may shrink afterwards, so node indices and
// n_leaves() taken before the call can be out of range.
void RatchetTree::remove_leaf(std::uint32_t i) {
  NodeIndex x = tm::leaf_node(i);
  if (i >= n_leaves_ || !nodes_[x].leaf) throw Error("removing a blank leaf");
  nodes_[x].leaf.reset();
  if (n_leaves_ > 1)
    for (NodeIndex p : tm::direct_path(x, n_leaves_)) nodes_[p].parent.reset();
  truncate();
}

// Puts new public keys on the sender's filtered path and gives the parent hash its leaf must
// carry, empty when the path is empty. A wrong key count throws before anything changes. The leaf
// itself is left to the caller.
Bytes RatchetTree::merge_path(std::uint32_t leaf_index, const std::vector<Bytes>& keys) {
  auto fdp = filtered_direct_path(leaf_index);
  if (keys.size() != fdp.size()) throw Error("update path has the wrong length");
  NodeIndex x = tm::leaf_node(leaf_index);
  if (n_leaves_ > 1)
    for (NodeIndex p : tm::direct_path(x, n_leaves_)) nodes_[p].parent.reset();
  for (size_t k = 0; k < fdp.size(); ++k) nodes_[fdp[k]].parent = ParentNode{keys[k], {}, {}};
  // Parent hashes from the root down: each node's value links it to the next one up.
  Bytes above;
  // For leaf 0 with path {1, 3}: node 3 gets an empty parent hash, node 1 gets the hash of node 3,
  // and the hash of node 1 is returned for the leaf. The other direction would hash parents whose
  // own value is not set yet.
  for (size_t k = fdp.size(); k-- > 0;) {
    nodes_[fdp[k]].parent->parent_hash = above;
    NodeIndex below = k > 0 ? fdp[k - 1] : x;
    above = parent_hash_of(fdp[k], below);
  }
  return above;
}

// --- private keys ---

void TreePrivate::prune(const RatchetTree& tree) {
  for (auto it = keys.begin(); it != keys.end();) {
    bool keep = false;
    if (it->first < tm::node_width(tree.n_leaves())) {
      const auto& n = tree.node(it->first);
      keep = !n.blank() && x25519_public(it->second) == n.encryption_key();
    }
    it = keep ? std::next(it) : keys.erase(it);
  }
}

const SecretBytes* TreePrivate::find(const RatchetTree& tree, NodeIndex x) const {
  auto it = keys.find(x);
  if (it == keys.end()) return nullptr;
  (void)tree;
  return &it->second;
}

// Each secret is derived from the one before, so whoever learns one can compute those above it but
// not those below. A count of 2 gives secrets s0 and s1 and the commit secret s2; a count of 0
// makes `first` itself the commit secret.
PathSecrets derive_path(const SecretBytes& first, size_t count) {
  PathSecrets out;
  SecretBytes s = first;
  for (size_t i = 0; i < count; ++i) {
    out.secrets.push_back(s);
    s = derive_secret(s, "path");
  }
  out.commit_secret = s;
  return out;
}

// The key pair comes from a separately labelled derivation, so a node's private key does not
// reveal the path secret it was made from.
HpkeKeyPair node_key_pair(const SecretBytes& path_secret) {
  return hpke_derive_key_pair(derive_secret(path_secret, "node"));
}

namespace detail {

// Changes tree, priv and leaf together for this device's own commit. The result holds the path
// secrets that encrypt_path sends out afterwards.
PreparedPath prepare_path(RatchetTree& tree, TreePrivate& priv, std::uint32_t leaf_index, LeafNode& leaf,
                          const HpkeKeyPair& leaf_key, const SecretBytes& signature_priv, const Bytes& group_id) {
  PreparedPath p;
  p.fdp = tree.filtered_direct_path(leaf_index);
  p.secrets = derive_path(random_secret(kNh), p.fdp.size());
  std::vector<Bytes> pubs;
  for (const auto& s : p.secrets.secrets) {
    p.keys.push_back(node_key_pair(s));
    pubs.push_back(p.keys.back().pub);
  }
  leaf.encryption_key = leaf_key.pub;
  leaf.source = kSourceCommit;
  leaf.not_before = leaf.not_after = 0;
  leaf.parent_hash = tree.merge_path(leaf_index, pubs);
  // Signed last, because the signature covers the encryption key, source and parent hash set just
  // above.
  leaf.sign(signature_priv, group_id, leaf_index);
  tree.node(tm::leaf_node(leaf_index)).leaf = leaf;
  // Pruned once the new public keys are in the tree, so the old leaf key and the keys of replaced
  // or blanked nodes go; the new private keys are stored after that.
  priv.prune(tree);
  priv.keys[tm::leaf_node(leaf_index)] = leaf_key.priv;
  for (size_t k = 0; k < p.fdp.size(); ++k) priv.keys[p.fdp[k]] = p.keys[k].priv;
  return p;
}

// Encrypts each path secret to the resolution of the child away from the sender. Leaves in
// `joiners` get no ciphertext, and decrypt_path must be given the same set or the positions no
// longer agree.
void encrypt_path(const RatchetTree& tree, const PreparedPath& p, std::uint32_t leaf_index,
                  const std::set<std::uint32_t>& joiners, const Bytes& context, UpdatePath& out) {
  NodeIndex x = tm::leaf_node(leaf_index);
  out.nodes.clear();
  for (size_t k = 0; k < p.fdp.size(); ++k) {
    NodeIndex node = p.fdp[k];
    NodeIndex child = tm::is_in_subtree(x, tm::left(node)) ? tm::right(node) : tm::left(node);
    UpdatePathNode un;
    un.encryption_key = p.keys[k].pub;
    const auto& s = p.secrets.secrets[k];
    for (NodeIndex r : tree.resolution(child)) {
      // Leaf i sits at node 2i, so r / 2 turns the node back into a leaf index: node 6 is leaf 3.
      if (tm::is_leaf(r) && joiners.count(r / 2)) continue;
      un.secrets.push_back(encrypt_with_label(tree.node(r).encryption_key(), "UpdatePathNode", context, s.data(), s.size()));
    }
    out.nodes.push_back(std::move(un));
  }
}

// Checks a received path and puts it into the tree. With `joiner` set, there is no earlier leaf of
// the sender to compare with, so the old key and credential tests are left out.
void merge_received_path(RatchetTree& tree, std::uint32_t sender, const UpdatePath& path, const Bytes& group_id,
                         bool joiner) {
  const LeafNode& l = path.leaf_node;
  if (l.source != kSourceCommit) throw Error("update path leaf is not from a commit");
  if (l.credential.type != kCredentialBasic) throw Error("unsupported credential");
  if (!l.verify(group_id, sender)) throw Error("invalid leaf node signature");
  if (!tree.keys_unique(l, sender)) throw Error("repeated key in update path leaf");
  if (const LeafNode* old = joiner ? nullptr : tree.leaf(sender)) {
    if (old->encryption_key == l.encryption_key) throw Error("update path leaf keeps its old encryption key");
    // A member's path cannot turn it into someone else.
    if (old->credential != l.credential) throw Error("update path changes the member's credential");
  }
  std::vector<Bytes> pubs;
  // Starts with the leaf's key, so a path node repeating it is caught as well as two equal path
  // nodes.
  std::set<Bytes> seen{l.encryption_key};
  for (const auto& n : path.nodes) {
    if (!seen.insert(n.encryption_key).second) throw Error("repeated key in update path");
    pubs.push_back(n.encryption_key);
  }
  for (NodeIndex x = 0; x < tm::node_width(tree.n_leaves()); ++x) {
    if (x == tm::leaf_node(sender) || tree.node(x).blank()) continue;
    // Keys on the sender's direct path are replaced below; any other match is a reuse.
    bool on_path = !tm::is_leaf(x) && tm::is_in_subtree(tm::leaf_node(sender), x);
    if (!on_path && seen.count(tree.node(x).encryption_key())) throw Error("repeated key in update path");
  }
  Bytes ph = tree.merge_path(sender, pubs);
  // merge_path has already replaced the sender's path by now, so after this error the tree is no
  // longer the one passed in.
  if (ph != l.parent_hash) throw Error("invalid parent hash");
  tree.node(tm::leaf_node(sender)).leaf = l;
}

// Finds the lowest filtered node above both leaves, decrypts its path secret and derives
// everything above it, giving the commit secret. It expects merge_received_path to have run, whose
// length check makes path.nodes as long as the filtered path.
SecretBytes decrypt_path(const RatchetTree& tree, TreePrivate& priv, std::uint32_t sender, std::uint32_t own_leaf,
                         const UpdatePath& path, const std::set<std::uint32_t>& joiners, const Bytes& context) {
  auto fdp = tree.filtered_direct_path(sender);
  NodeIndex own = tm::leaf_node(own_leaf), from = tm::leaf_node(sender);
  for (size_t k = 0; k < fdp.size(); ++k) {
    NodeIndex node = fdp[k];
    // Nodes that are not above this device's leaf carry secrets meant for others; the first one
    // that is above it is the one to open.
    if (!tm::is_in_subtree(own, node)) continue;
    NodeIndex child = tm::is_in_subtree(from, tm::left(node)) ? tm::right(node) : tm::left(node);
    std::vector<NodeIndex> res;
    for (NodeIndex r : tree.resolution(child))
      if (!(tm::is_leaf(r) && joiners.count(r / 2))) res.push_back(r);
    // Also keeps the index j within the list of ciphertexts below.
    if (path.nodes[k].secrets.size() != res.size()) throw Error("update path has the wrong number of ciphertexts");
    for (size_t j = 0; j < res.size(); ++j) {
      const SecretBytes* key = priv.find(tree, res[j]);
      if (!key) continue;
      SecretBytes s = decrypt_with_label(*key, tree.node(res[j]).encryption_key(), "UpdatePathNode", context,
                                         path.nodes[k].secrets[j]);
      // With 3 path nodes and the common one at k = 1, two secrets are derived, for nodes 1 and 2
      // of the path, and the step after them is the commit secret.
      auto derived = derive_path(s, fdp.size() - k);
      for (size_t m = k; m < fdp.size(); ++m) {
        auto kp = node_key_pair(derived.secrets[m - k]);
        // Each derived key must match the public key the sender put in the path; otherwise members
        // would hold different keys for the same node.
        if (kp.pub != path.nodes[m].encryption_key) throw Error("update path key does not match its secret");
        priv.keys[fdp[m]] = kp.priv;
      }
      return derived.commit_secret;
    }
    throw Error("no key to decrypt the update path");
  }
  throw Error("own leaf is not below the update path");
}

}  // namespace detail

}  // namespace kor::mls
