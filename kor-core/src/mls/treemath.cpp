/*
 * Works out how nodes of the array-stored tree relate by bit operations on their indices, with no
 * stored structure. The level, which is the number of trailing one bits, fixes the offsets to
 * children, parent and subtree edges. The functions that climb also take the leaf count, because
 * the root ends the climb.
 */
#include "mls/treemath.hpp"

#include "util/error.hpp"

namespace kor::mls::tree_math {

std::uint32_t level(Node x) {
  if ((x & 1) == 0) return 0;
  std::uint32_t k = 0;
  while (k < 32 && ((x >> k) & 1) == 1) ++k;
  return k;
}

std::uint32_t node_width(std::uint32_t n) { return n == 0 ? 0 : 2 * (n - 1) + 1; }

Node root(std::uint32_t n) {
  if (!valid_leaf_count(n)) throw Error("invalid leaf count");
  // For 4 leaves the width is 7, the loop stops at k = 2 and the root is 3.
  std::uint32_t w = node_width(n);
  std::uint32_t k = 0;
  while ((1u << (k + 1)) <= w) ++k;
  return (1u << k) - 1;
}

Node left(Node x) {
  std::uint32_t k = level(x);
  if (k == 0) throw Error("leaf node has no children");
  return x ^ (1u << (k - 1));
}

Node right(Node x) {
  std::uint32_t k = level(x);
  if (k == 0) throw Error("leaf node has no children");
  return x ^ (3u << (k - 1));
}

Node parent(Node x, std::uint32_t n) {
  if (x == root(n)) throw Error("root node has no parent");
  std::uint32_t k = level(x);
  std::uint32_t b = (x >> (k + 1)) & 1;
  // Sets bit k and clears bit k + 1. Node 5 has k = 1 and b = 1, so 7 ^ 4 gives 3.
  return (x | (1u << k)) ^ (b << (k + 1));
}

Node sibling(Node x, std::uint32_t n) {
  Node p = parent(x, n);
  return x < p ? right(p) : left(p);
}

std::vector<Node> direct_path(Node x, std::uint32_t n) {
  std::vector<Node> out;
  Node r = root(n);
  while (x != r) {
    x = parent(x, n);
    out.push_back(x);
  }
  return out;
}

std::vector<Node> copath(Node x, std::uint32_t n) {
  std::vector<Node> out;
  Node r = root(n);
  while (x != r) {
    out.push_back(sibling(x, n));
    x = parent(x, n);
  }
  return out;
}

bool is_in_subtree(Node x, Node top) {
  std::uint32_t k = level(top);
  std::uint32_t span = (1u << k) - 1;
  return x + span >= top && x <= top + span;
}

Node common_ancestor(Node a, Node b) {
  std::uint32_t la = level(a) + 1, lb = level(b) + 1;
  if (la <= lb && (a >> lb) == (b >> lb)) return b;
  if (lb <= la && (a >> la) == (b >> la)) return a;
  // Equal nodes have returned above, so k ends at 1 or more and the last shift is valid.
  std::uint32_t k = 0;
  while (a != b) {
    a >>= 1;
    b >>= 1;
    ++k;
  }
  return (a << k) + (1u << (k - 1)) - 1;
}

std::vector<std::uint32_t> leaves_under(Node x) {
  std::uint32_t k = level(x);
  std::uint32_t span = (1u << k) - 1;
  std::vector<std::uint32_t> out;
  for (Node n = x - span; n <= x + span; n += 2) out.push_back(n / 2);
  return out;
}

}  // namespace kor::mls::tree_math
