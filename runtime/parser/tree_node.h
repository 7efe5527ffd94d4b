// TreeNode: an immutable Python copy of one node of a parse tree and its subtree. It stays
// valid after the tree-sitter tree is freed. Every node of one tree shares the UTF-8 source and
// slices its text out of it on access, so a deep tree costs memory in proportion to its node
// count, not to the sum of its node texts.
#pragma once

#include <cstdint>
#include <memory>
#include <pybind11/pybind11.h>
#include <string>
#include <string_view>
#include <tree_sitter/api.h>

namespace velmor::parser {

// Hidden like pybind11's own types, which it holds.
struct [[gnu::visibility("hidden")]] TreeNode {
  std::shared_ptr<const std::string> source;
  pybind11::str kind;
  uint32_t start_byte = 0;
  uint32_t end_byte = 0;
  uint32_t start_row = 0;
  uint32_t start_col = 0;
  uint32_t end_row = 0;
  uint32_t end_col = 0;
  // Children in source order (named rules, anonymous tokens, comments). A tuple rather than a
  // C++ vector: its deallocation goes through CPython's trashcan, so freeing a tree nested
  // hundreds of thousands deep does not recurse through the C stack.
  pybind11::tuple children;

  // The node's source text; empty when the byte range is not valid UTF-8.
  std::string_view text_bytes() const;
  pybind11::str text() const;
};

// Copies `node` and its whole subtree into TreeNode objects. Iterative: no recursion per level.
pybind11::object build_tree_node(TSNode node, std::shared_ptr<const std::string> source);

// The indented outline of the subtree, as TreeNode.pretty() shows it.
std::string pretty(const TreeNode& node);

// Whether the node or any node below it is the `none` literal.
bool subtree_has_none_literal(TSNode node);

// Registers TreeNode with the module (the class the parser returns).
void register_tree_node(pybind11::module_& m);

}  // namespace velmor::parser
