// The ratchet tree: leaves and parents of the group, tree hashes, parent
// hashes, resolutions, validation, and the TreeKEM path operations.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "mls/messages.hpp"
#include "mls/treemath.hpp"

namespace kor::mls {

using NodeIndex = tree_math::Node;

// An optional value kept on the heap, so that an empty one (a blank node,
// the common case in a sparse tree) costs one pointer.
template <class T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  Boxed& operator=(const T& v) {
    p_ = std::make_unique<T>(v);
    return *this;
  }
  Boxed& operator=(T&& v) {
    p_ = std::make_unique<T>(std::move(v));
    return *this;
  }
  T& emplace() {
    p_ = std::make_unique<T>();
    return *p_;
  }
  void reset() { p_.reset(); }
  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

struct TreeNode {
  Boxed<LeafNode> leaf;
  Boxed<ParentNode> parent;
  bool blank() const { return !leaf && !parent; }
  const Bytes& encryption_key() const;
};

class RatchetTree {
 public:
  std::uint32_t n_leaves() const { return n_leaves_; }
  const TreeNode& node(NodeIndex x) const { return nodes_.at(x); }
  TreeNode& node(NodeIndex x) { return nodes_.at(x); }
  const LeafNode* leaf(std::uint32_t i) const;
  bool leaf_blank(std::uint32_t i) const { return !leaf(i); }

  // The ratchet_tree extension encoding (optional<Node> list, trailing blanks
  // dropped). A tree of more than tree_math::kMaxLeaves leaves is refused
  // while it is read; memory stays proportional to the data's length.
  static RatchetTree decode(const Bytes& data);
  Bytes encode() const;

  Bytes tree_hash() const;
  // Hashes of every node of the tree (index = node index).
  std::vector<Bytes> node_hashes() const;
  std::vector<NodeIndex> resolution(NodeIndex x) const;
  std::vector<NodeIndex> filtered_direct_path(std::uint32_t leaf) const;
  // Parent hash of parent p as seen from its child on the side of `child`.
  Bytes parent_hash_of(NodeIndex p, NodeIndex child) const;

  // Full validation of a tree received from outside (tree hash excluded):
  // leaf signatures, parent hashes, unmerged leaves, unique keys. Throws.
  void validate(const Bytes& group_id) const;
  bool parent_hashes_valid() const;

  // Proposal effects.
  std::uint32_t add_leaf(const LeafNode& leaf);
  void update_leaf(std::uint32_t i, const LeafNode& leaf);
  void remove_leaf(std::uint32_t i);
  // The leftmost blank leaf, or n_leaves() when none.
  std::uint32_t free_leaf() const;
  // Index of a leaf whose encryption or signature key equals one of the
  // given leaf's, other than `except`; nullopt when unique.
  bool keys_unique(const LeafNode& leaf, std::optional<std::uint32_t> except) const;

  // Sets the parent nodes of a path from `leaf` with the given public keys
  // (one per filtered direct path node), blanking the rest of the direct
  // path, and fills their parent hashes. Returns the parent hash the leaf
  // must carry.
  Bytes merge_path(std::uint32_t leaf, const std::vector<Bytes>& keys);

 private:
  void extend();
  void truncate();
  Bytes hash_node(NodeIndex x, const std::set<std::uint32_t>* excluded, std::vector<Bytes>* all) const;
  std::vector<TreeNode> nodes_;
  std::uint32_t n_leaves_ = 0;
};

// Private keys that a member holds for nodes of the tree.
struct TreePrivate {
  std::map<NodeIndex, SecretBytes> keys;
  // Drops keys whose node is blank or carries another public key.
  void prune(const RatchetTree& tree);
  const SecretBytes* find(const RatchetTree& tree, NodeIndex x) const;
};

struct PathSecrets {
  std::vector<SecretBytes> secrets;  // one per filtered direct path node
  SecretBytes commit_secret;
};

// Derives the path secrets above `first` (count entries) and the commit secret.
PathSecrets derive_path(const SecretBytes& first, size_t count);
HpkeKeyPair node_key_pair(const SecretBytes& path_secret);

// Builds an UpdatePath for `leaf_index` in `tree` (proposals already applied):
// merges the new path into the tree, signs the leaf and encrypts the path
// secrets to the copath under the group context that `make_context` returns
// for the updated tree. Private keys of the path go into `priv`.
struct PathResult {
  UpdatePath path;
  SecretBytes commit_secret;
};
template <class F>
PathResult create_update_path(RatchetTree& tree, TreePrivate& priv, std::uint32_t leaf_index, LeafNode leaf,
                              const SecretBytes& signature_priv, const Bytes& group_id,
                              const std::set<std::uint32_t>& joiners, F&& make_context);

// Applies a received UpdatePath from `sender` to `tree` (proposals already
// applied), checking the leaf and the parent hash, and decrypts it for
// `own_leaf` with `priv`. Returns the commit secret. `make_context` gives the
// group context for the updated tree. Throws on any failure.
// `joiner`: the sender's leaf was just added by this commit (external join).
template <class F>
SecretBytes apply_update_path(RatchetTree& tree, TreePrivate& priv, std::uint32_t sender, std::uint32_t own_leaf,
                              const UpdatePath& path, const Bytes& group_id,
                              const std::set<std::uint32_t>& joiners, F&& make_context, bool joiner = false);

// Non-template pieces of the two operations above.
namespace detail {
struct PreparedPath {
  std::vector<NodeIndex> fdp;
  PathSecrets secrets;
  std::vector<HpkeKeyPair> keys;
};
PreparedPath prepare_path(RatchetTree& tree, TreePrivate& priv, std::uint32_t leaf_index, LeafNode& leaf,
                          const HpkeKeyPair& leaf_key, const SecretBytes& signature_priv, const Bytes& group_id);
void encrypt_path(const RatchetTree& tree, const PreparedPath& p, std::uint32_t leaf_index,
                  const std::set<std::uint32_t>& joiners, const Bytes& context, UpdatePath& out);
void merge_received_path(RatchetTree& tree, std::uint32_t sender, const UpdatePath& path, const Bytes& group_id,
                         bool joiner);
SecretBytes decrypt_path(const RatchetTree& tree, TreePrivate& priv, std::uint32_t sender, std::uint32_t own_leaf,
                         const UpdatePath& path, const std::set<std::uint32_t>& joiners, const Bytes& context);
}  // namespace detail

template <class F>
PathResult create_update_path(RatchetTree& tree, TreePrivate& priv, std::uint32_t leaf_index, LeafNode leaf,
                              const SecretBytes& signature_priv, const Bytes& group_id,
                              const std::set<std::uint32_t>& joiners, F&& make_context) {
  auto leaf_key = hpke_generate();
  auto p = detail::prepare_path(tree, priv, leaf_index, leaf, leaf_key, signature_priv, group_id);
  PathResult out;
  out.path.leaf_node = leaf;
  detail::encrypt_path(tree, p, leaf_index, joiners, make_context(tree), out.path);
  out.commit_secret = p.secrets.commit_secret;
  return out;
}

template <class F>
SecretBytes apply_update_path(RatchetTree& tree, TreePrivate& priv, std::uint32_t sender, std::uint32_t own_leaf,
                              const UpdatePath& path, const Bytes& group_id,
                              const std::set<std::uint32_t>& joiners, F&& make_context, bool joiner) {
  detail::merge_received_path(tree, sender, path, group_id, joiner);
  priv.prune(tree);
  return detail::decrypt_path(tree, priv, sender, own_leaf, path, joiners, make_context(tree));
}

}  // namespace kor::mls
