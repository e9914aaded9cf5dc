/*
 * Derives per-message keys and nonces for every leaf of an MLS group from one encryption secret,
 * dropping secrets as they are used. The tree starts with only its root; the first use of a leaf
 * splits the path down to it and starts its handshake and application ratchets. Sending takes keys
 * with next. Receiving can look at a key with peek, which changes nothing, and then give it up
 * with consume. write_to and read_from carry the remaining secrets and ratchets in one fixed
 * order.
 */
#include "mls/secret_tree.hpp"

#include "mls/crypto.hpp"
#include "util/error.hpp"

namespace kor::mls {

namespace tm = tree_math;

KeyNonce ratchet_key(const SecretBytes& secret, std::uint32_t generation) {
  return {derive_tree_secret(secret, "key", generation, kNk), derive_tree_secret(secret, "nonce", generation, kNn),
          generation};
}

SecretTree::SecretTree(const SecretBytes& encryption_secret, std::uint32_t n_leaves) : n_leaves_(n_leaves) {
  nodes_[tm::root(n_leaves)] = encryption_secret;  // root() refuses an invalid count
}

// Starts from the nearest stored node on the way from leaf to root and derives downwards. With
// four leaves, leaf 1 is node 2 and its path is 2, 1, 3: from root 3, node 1 is a left child (1 <
// 3) and node 2 a right one (2 > 1). If the leaf itself is stored, nothing is derived.
SecretBytes SecretTree::leaf_secret(std::uint32_t leaf) const {
  tm::Node target = tm::leaf_node(leaf);
  auto path = tm::direct_path(target, n_leaves_);
  path.insert(path.begin(), target);
  for (size_t i = 0; i < path.size(); ++i) {
    auto it = nodes_.find(path[i]);
    if (it == nodes_.end()) continue;
    SecretBytes s = it->second;
    for (size_t j = i; j-- > 0;) {
      bool left = path[j] < path[j + 1];
      std::string lr = left ? "left" : "right";
      s = expand_with_label(s, "tree", Bytes(lr.begin(), lr.end()), kNh);
    }
    return s;
  }
  throw Error("secret tree node already consumed");
}

// Builds a ratchet without storing it or touching the tree, so peek can use it for a leaf that has
// not been used yet.
SecretTree::Ratchet SecretTree::start(std::uint32_t leaf, bool handshake) const {
  if (leaf >= n_leaves_) throw Error("sender outside the tree");
  Ratchet r;
  r.secret = expand_with_label(leaf_secret(leaf), handshake ? "handshake" : "application", {}, kNh);
  return r;
}

void SecretTree::materialise(std::uint32_t leaf) {
  // Without this return a second call would look for a leaf secret that is already gone, and
  // ratchets that had moved on would be at risk of a restart.
  if (handshake_.count(leaf)) return;
  // Both ratchets must be started before the split below, because it removes the secret they are
  // derived from.
  handshake_[leaf] = start(leaf, true);
  application_[leaf] = start(leaf, false);
  // Split the path down to the leaf so that no ancestor secret remains.
  tm::Node target = tm::leaf_node(leaf);
  auto path = tm::direct_path(target, n_leaves_);
  path.insert(path.begin(), target);
  size_t top = path.size();
  for (size_t i = 0; i < path.size(); ++i)
    if (nodes_.count(path[i])) {
      top = i;
      break;
    }
  if (top == path.size()) return;
  // Copied out before the erase, since the loop still derives from it.
  SecretBytes s = nodes_[path[top]];
  nodes_.erase(path[top]);
  for (size_t j = top; j-- > 0;) {
    tm::Node parent = path[j + 1];
    SecretBytes l = expand_with_label(s, "tree", Bytes{'l', 'e', 'f', 't'}, kNh);
    SecretBytes r = expand_with_label(s, "tree", Bytes{'r', 'i', 'g', 'h', 't'}, kNh);
    bool left = path[j] < parent;
    // Stores the sibling and carries on down with the other half. For leaf 0 of four, the path 0,
    // 1, 3 leaves nodes 5 and 2 stored: together they still cover leaves 1 to 3, while nothing
    // left can derive leaf 0's secret.
    nodes_[left ? tm::right(parent) : tm::left(parent)] = left ? r : l;
    s = left ? l : r;
  }
}

const SecretTree::Ratchet* SecretTree::find(std::uint32_t leaf, bool handshake) const {
  const auto& m = handshake ? handshake_ : application_;
  auto it = m.find(leaf);
  return it == m.end() ? nullptr : &it->second;
}

KeyNonce SecretTree::next(std::uint32_t leaf, bool handshake) {
  materialise(leaf);
  Ratchet& r = (handshake ? handshake_ : application_)[leaf];
  KeyNonce k = ratchet_key(r.secret, r.next_gen);
  // The key is taken before this step, and the old secret is then overwritten, so earlier
  // generations cannot be derived again. The first call for a leaf gives generation 0.
  r.secret = derive_tree_secret(r.secret, "secret", r.next_gen, kNh);
  ++r.next_gen;
  return k;
}

// Returns the same key however often it is called, until consume or next moves the ratchet. The
// steps forward are made on a copy.
KeyNonce SecretTree::peek(std::uint32_t leaf, bool handshake, std::uint32_t generation) const {
  Ratchet fresh;
  const Ratchet* r = find(leaf, handshake);
  if (!r) {
    fresh = start(leaf, handshake);
    r = &fresh;
  }
  // The ratchet has passed this generation, so its key exists only if consume set it aside and it
  // has not been used or dropped since.
  if (generation < r->next_gen) {
    auto it = r->skipped.find(generation);
    if (it == r->skipped.end()) throw Error("message generation already used or too old");
    return {it->second.first, it->second.second, generation};
  }
  // The subtraction cannot wrap, because smaller generations were handled above. The limit bounds
  // how many derivations one message can cause.
  if (generation - r->next_gen > kMaxForwardDistance) throw Error("message generation too far ahead");
  SecretBytes s = r->secret;
  for (std::uint32_t g = r->next_gen; g < generation; ++g) s = derive_tree_secret(s, "secret", g, kNh);
  return ratchet_key(s, generation);
}

// Gives up one generation's key for good. From next_gen 0, consuming 3 sets aside the keys of 0, 1
// and 2 as far as the tolerance allows, keeps none for 3, and leaves next_gen at 4.
void SecretTree::consume(std::uint32_t leaf, bool handshake, std::uint32_t generation) {
  materialise(leaf);
  Ratchet& r = (handshake ? handshake_ : application_)[leaf];
  if (generation < r.next_gen) {
    r.skipped.erase(generation);
    return;
  }
  for (std::uint32_t g = r.next_gen; g < generation; ++g) {
    // Generations further back than the tolerance are stepped over without keeping their keys; the
    // secret must still advance through each of them.
    if (generation - g <= kOutOfOrderTolerance) {
      KeyNonce k = ratchet_key(r.secret, g);
      r.skipped[g] = {k.key, k.nonce};
    }
    r.secret = derive_tree_secret(r.secret, "secret", g, kNh);
  }
  r.secret = derive_tree_secret(r.secret, "secret", generation, kNh);
  r.next_gen = generation + 1;
  // The map is ordered by generation, so the oldest key is always first and the loop can stop at
  // the first one still within the tolerance.
  while (!r.skipped.empty() && r.skipped.begin()->first + kOutOfOrderTolerance < generation)
    r.skipped.erase(r.skipped.begin());
}

void SecretTree::write_to(Writer& w) const {
  w.u32(n_leaves_);
  w.varint(nodes_.size());
  for (const auto& [n, s] : nodes_) {
    w.u32(n);
    w.vec(s);
  }
  // Handshake ratchets come first, then application ones; read_from depends on the same order.
  for (const auto* m : {&handshake_, &application_}) {
    w.varint(m->size());
    for (const auto& [leaf, r] : *m) {
      w.u32(leaf);
      w.u32(r.next_gen);
      w.vec(r.secret);
      w.varint(r.skipped.size());
      for (const auto& [g, kn] : r.skipped) {
        w.u32(g);
        w.vec(kn.first);
        w.vec(kn.second);
      }
    }
  }
}

SecretTree SecretTree::read_from(Reader& r) {
  SecretTree t;
  t.n_leaves_ = r.u32();
  // Checked first, as the bounds on nodes and leaves below are computed from this count.
  if (!tm::valid_leaf_count(t.n_leaves_)) decode_error("invalid leaf count of the secret tree");
  auto to_secret = [](const Bytes& b) { return SecretBytes(b.begin(), b.end()); };
  for (auto n = r.varint(); n > 0; --n) {
    auto node = r.u32();
    if (node >= tm::node_width(t.n_leaves_)) decode_error("secret tree node outside the tree");
    Bytes b = r.vec();
    t.nodes_[node] = to_secret(b);
    // The plain buffer still holds the secret after the copy, so it is wiped here, as are the
    // ratchet and skipped-key buffers below.
    wipe(b);
  }
  for (auto* m : {&t.handshake_, &t.application_}) {
    for (auto n = r.varint(); n > 0; --n) {
      auto leaf = r.u32();
      if (leaf >= t.n_leaves_) decode_error("secret tree ratchet outside the tree");
      Ratchet rt;
      rt.next_gen = r.u32();
      Bytes b = r.vec();
      rt.secret = to_secret(b);
      wipe(b);
      for (auto k = r.varint(); k > 0; --k) {
        auto g = r.u32();
        Bytes a = r.vec(), c = r.vec();
        rt.skipped[g] = {to_secret(a), to_secret(c)};
        wipe(a);
        wipe(c);
      }
      (*m)[leaf] = std::move(rt);
    }
  }
  // The reader is not finished here, so the tree can be one part of a longer record and the caller
  // reads on after it.
  return t;
}

}  // namespace kor::mls
