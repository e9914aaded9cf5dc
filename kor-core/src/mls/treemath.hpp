// Array-based left-balanced binary tree arithmetic: leaves at even node
// indices, parents at odd ones, the leaf count always a power of two.
#pragma once

#include <cstdint>
#include <vector>

namespace kor::mls::tree_math {

using Node = std::uint32_t;

// The most leaves a group may have: bounds what a received tree, a stored
// state or a growing group can ask for.
inline constexpr std::uint32_t kMaxLeaves = std::uint32_t{1} << 16;

// A leaf count that the functions below accept: a power of two from 1 to
// kMaxLeaves. Every count read from a stored state or a message is checked
// with this before any other use.
inline bool valid_leaf_count(std::uint32_t n) { return n >= 1 && n <= kMaxLeaves && (n & (n - 1)) == 0; }

std::uint32_t level(Node x);
std::uint32_t node_width(std::uint32_t n_leaves);
Node root(std::uint32_t n_leaves);
Node left(Node x);   // x must be a parent
Node right(Node x);  // x must be a parent
Node parent(Node x, std::uint32_t n_leaves);
Node sibling(Node x, std::uint32_t n_leaves);
inline Node leaf_node(std::uint32_t leaf) { return 2 * leaf; }
inline bool is_leaf(Node x) { return (x & 1) == 0; }
// From the leaf's parent up to the root, excluding the leaf.
std::vector<Node> direct_path(Node x, std::uint32_t n_leaves);
std::vector<Node> copath(Node x, std::uint32_t n_leaves);
Node common_ancestor(Node a, Node b);
// Leaves below x (or x itself for a leaf), as leaf indices, in order.
std::vector<std::uint32_t> leaves_under(Node x);
bool is_in_subtree(Node x, Node top);

}  // namespace kor::mls::tree_math
