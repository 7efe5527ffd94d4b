// The linter's view of one parsed text: every node of the tree-sitter tree copied once into a
// flat table (children of a node side by side, parent links kept), so that the checks can walk
// down and up with explicit stacks and never call ts_node_parent, which searches from the root
// and would make every climb cost the depth of the tree. Also the text helpers the checks share:
// source lines, node text, positions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <tree_sitter/api.h>

#include "tools/linter/lint_diagnostic.h"

namespace velmor::lint {

using NodeId = std::uint32_t;
inline constexpr NodeId kNoNode = UINT32_MAX;

struct LintNode {
  std::string_view kind;      // the grammar's rule name or the token's text
  const char* field;          // the field of this node in its parent, or null
  NodeId parent = kNoNode;
  NodeId first_child = 0;     // children are nodes first_child .. first_child + child_count - 1
  std::uint32_t child_count = 0;
  std::uint32_t start_byte = 0;
  std::uint32_t end_byte = 0;
  TSPoint start{};
  bool named = false;
  bool extra = false;
};

class LintTree {
 public:
  // The node table of the tree under `root`; `source` is the parsed text and must outlive this.
  LintTree(TSNode root, std::string_view source);

  NodeId root() const { return 0; }
  const LintNode& operator[](NodeId id) const { return nodes_[id]; }
  std::size_t size() const { return nodes_.size(); }
  std::span<const NodeId> children(NodeId id) const;
  // Every node, a node before its descendants, children in source order.
  const std::vector<NodeId>& preorder() const { return preorder_; }
  // A node's place in preorder(); its subtree is the places [preorder_index, subtree_end).
  std::uint32_t preorder_index(NodeId id) const { return preorder_index_[id]; }
  std::uint32_t subtree_end(NodeId id) const { return subtree_end_[id]; }

  bool is(NodeId id, std::string_view kind) const { return nodes_[id].kind == kind; }
  NodeId field_child(NodeId id, std::string_view field) const;
  NodeId first_child_of_kind(NodeId id, std::string_view kind) const;
  // Named children; `with_extras` keeps comments among them.
  std::vector<NodeId> named_children(NodeId id, bool with_extras) const;
  NodeId first_named_child(NodeId id, bool with_extras) const;

  // The node's bytes; text() is the empty string when they are not valid UTF-8.
  std::string_view raw_text(NodeId id) const;
  std::string text(NodeId id) const;
  std::string_view source() const { return source_; }

 private:
  std::string_view source_;
  std::vector<LintNode> nodes_;
  std::vector<NodeId> child_ids_;  // identity table, so that children() can hand out spans
  std::vector<NodeId> preorder_;
  std::vector<std::uint32_t> preorder_index_;
  std::vector<std::uint32_t> subtree_end_;
};

// Source lines: split at every line feed, a carriage return before it dropped, no empty line
// after a final line feed.
std::vector<std::string_view> split_source_lines(std::string_view text);

bool is_valid_utf8(std::string_view text);
// The Unicode White_Space property of the code point at text[i]; `length` gets its byte length.
bool unicode_space_at(std::string_view text, std::size_t i, std::size_t& length);
std::string_view trim_trailing_unicode_space(std::string_view text);
std::string_view trim_leading_unicode_space(std::string_view text);

// A diagnostic at a node's start point (1-based line, byte column), with no end, the source
// line of that line when the text has it.
Diagnostic node_diagnostic(const LintTree& tree, NodeId node, const std::vector<std::string_view>& lines,
                           std::string_view code, Severity severity, std::string message,
                           std::optional<std::string> suggestion = std::nullopt);
std::optional<std::string> source_line_of(const std::vector<std::string_view>& lines, std::uint64_t line);

}  // namespace velmor::lint
