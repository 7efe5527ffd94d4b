// The flat node table is built breadth first with one tree cursor: each node's children are
// appended together, which makes them contiguous, and no step recurses, however deep the text.
#include "tools/linter/lint_tree.h"

#include "core/unicode_text.h"

#include <algorithm>

namespace velmor::lint {

// Three passes fill the tables: the breadth-first copy of the nodes, the preorder list, and the
// subtree ranges. For a root with two leaf children preorder is 0, 1, 2, the sizes are 3, 1, 1,
// and subtree_end is 3 for the root, 2 and 3 for the leaves.
LintTree::LintTree(TSNode root, std::string_view source) : source_(source) {
  LintNode top;
  top.kind = ts_node_type(root);
  top.field = nullptr;
  top.start_byte = ts_node_start_byte(root);
  top.end_byte = ts_node_end_byte(root);
  top.start = ts_node_start_point(root);
  top.named = ts_node_is_named(root);
  top.extra = ts_node_is_extra(root);
  nodes_.push_back(top);
  std::vector<TSNode> handles{root};
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  // The table grows while it is read: children appended here are reached later by the same index,
  // so the bound must be taken afresh on each turn. handles stays parallel to nodes_, entry for
  // entry.
  for (NodeId at = 0; at < nodes_.size(); ++at) {
    ts_tree_cursor_reset(&cursor, handles[at]);
    // Set before looking for children, so a leaf gets a valid empty range with child_count 0.
    nodes_[at].first_child = static_cast<NodeId>(nodes_.size());
    if (!ts_tree_cursor_goto_first_child(&cursor)) continue;
    do {
      TSNode child = ts_tree_cursor_current_node(&cursor);
      LintNode n;
      n.kind = ts_node_type(child);
      n.field = ts_tree_cursor_current_field_name(&cursor);
      n.parent = at;
      n.start_byte = ts_node_start_byte(child);
      n.end_byte = ts_node_end_byte(child);
      n.start = ts_node_start_point(child);
      n.named = ts_node_is_named(child);
      n.extra = ts_node_is_extra(child);
      nodes_.push_back(n);
      handles.push_back(child);
      // Goes through the index because push_back may have moved the table; a reference taken
      // before the loop could dangle.
      ++nodes_[at].child_count;
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  child_ids_.resize(nodes_.size());
  for (NodeId i = 0; i < nodes_.size(); ++i) child_ids_[i] = i;
  preorder_.reserve(nodes_.size());
  std::vector<NodeId> stack{0};
  while (!stack.empty()) {
    NodeId id = stack.back();
    stack.pop_back();
    preorder_.push_back(id);
    const LintNode& n = nodes_[id];
    // Pushed last to first, so that the first child is popped first and preorder follows the
    // source.
    for (std::uint32_t k = n.child_count; k > 0; --k) stack.push_back(n.first_child + k - 1);
  }
  preorder_index_.resize(nodes_.size());
  subtree_end_.resize(nodes_.size());
  for (std::uint32_t i = 0; i < preorder_.size(); ++i) preorder_index_[preorder_[i]] = i;
  // Sizes from the leaves up: a node comes after its descendants when preorder is read backwards.
  std::vector<std::uint32_t> size(nodes_.size(), 1);
  for (std::size_t i = preorder_.size(); i > 0; --i) {
    const NodeId id = preorder_[i - 1];
    if (nodes_[id].parent != kNoNode) size[nodes_[id].parent] += size[id];
    subtree_end_[id] = preorder_index_[id] + size[id];
  }
}

std::span<const NodeId> LintTree::children(NodeId id) const {
  const LintNode& n = nodes_[id];
  return std::span<const NodeId>(child_ids_.data() + n.first_child, n.child_count);
}

NodeId LintTree::field_child(NodeId id, std::string_view field) const {
  for (NodeId c : children(id))
    if (nodes_[c].field && field == nodes_[c].field) return c;
  return kNoNode;
}

NodeId LintTree::first_child_of_kind(NodeId id, std::string_view kind) const {
  for (NodeId c : children(id))
    if (nodes_[c].kind == kind) return c;
  return kNoNode;
}

std::vector<NodeId> LintTree::named_children(NodeId id, bool with_extras) const {
  std::vector<NodeId> out;
  for (NodeId c : children(id))
    if (nodes_[c].named && (with_extras || !nodes_[c].extra)) out.push_back(c);
  return out;
}

NodeId LintTree::first_named_child(NodeId id, bool with_extras) const {
  for (NodeId c : children(id))
    if (nodes_[c].named && (with_extras || !nodes_[c].extra)) return c;
  return kNoNode;
}

std::string_view LintTree::raw_text(NodeId id) const {
  const LintNode& n = nodes_[id];
  // Offsets that do not fit the source give an empty view; substr would throw when the start lies
  // past the end.
  if (n.start_byte > n.end_byte || n.end_byte > source_.size()) return {};
  return source_.substr(n.start_byte, n.end_byte - n.start_byte);
}

std::string LintTree::text(NodeId id) const {
  std::string_view raw = raw_text(id);
  return is_valid_utf8(raw) ? std::string(raw) : std::string();
}

std::vector<std::string_view> split_source_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    // Drops one carriage return, and only before a line feed: a, CR, LF, LF, b gives the lines a,
    // empty and b, while a carriage return at the very end of the text stays.
    std::size_t stop = end;
    if (stop > start && text[stop - 1] == '\r') --stop;
    lines.push_back(text.substr(start, stop - start));
    start = end + 1;
  }
  return lines;
}

namespace lint_tree_detail {

// Byte length and code point of the UTF-8 sequence at text[i]; 0 when it is not well formed.
std::size_t decode(std::string_view text, std::size_t i, char32_t& cp) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // The lead byte's high bits give the length: 110 means 2, 1110 means 3, 11110 means 4. Other
  // values, such as a continuation byte in lead position, give 0.
  std::size_t length = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + length > text.size()) return 0;
  // Keeps the payload bits of the lead byte: the mask is 0x1F for length 2, 0x0F for 3 and 0x07
  // for 4.
  cp = c & (0xFF >> (length + 1));
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (next & 0x3F);
  }
  // Smallest code point allowed per length, which rejects overlong forms: C0 80 decodes to 0,
  // below 0x80, and is refused. Surrogates and values above 0x10FFFF fail in the same test.
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

bool is_space(char32_t cp) { return unicode::is_unicode_space(cp); }

}  // namespace lint_tree_detail

bool is_valid_utf8(std::string_view text) {
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = lint_tree_detail::decode(text, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool unicode_space_at(std::string_view text, std::size_t i, std::size_t& length) {
  char32_t cp;
  length = lint_tree_detail::decode(text, i, cp);
  if (length == 0) {
    // A malformed byte counts as one non-space byte, so that callers stepping by length keep
    // moving forward.
    length = 1;
    return false;
  }
  return lint_tree_detail::is_space(cp);
}

std::string_view trim_leading_unicode_space(std::string_view text) {
  std::size_t i = 0, n = 0;
  while (i < text.size() && unicode_space_at(text, i, n)) i += n;
  return text.substr(i);
}

std::string_view trim_trailing_unicode_space(std::string_view text) {
  // Walk forward (UTF-8 cannot be decoded backwards safely), remembering where the last
  // non-space character ended.
  std::size_t i = 0, n = 0, keep = 0;
  while (i < text.size()) {
    bool space = unicode_space_at(text, i, n);
    i += n;
    // Recorded after the step, so keep is the end of the character; text made of spaces alone
    // leaves it 0 and gives an empty view.
    if (!space) keep = i;
  }
  return text.substr(0, keep);
}

std::optional<std::string> source_line_of(const std::vector<std::string_view>& lines, std::uint64_t line) {
  // Lines are 1-based; without the test for 0, line - 1 would wrap around to a huge index.
  if (line == 0 || line > lines.size()) return std::nullopt;
  return std::string(lines[line - 1]);
}

Diagnostic node_diagnostic(const LintTree& tree, NodeId node, const std::vector<std::string_view>& lines,
                           std::string_view code, Severity severity, std::string message,
                           std::optional<std::string> suggestion) {
  Diagnostic d;
  d.code = std::string(code);
  d.message = std::move(message);
  d.severity = severity;
  // Widened to 64 bits before the 1 is added, so the sum cannot wrap.
  d.line = std::uint64_t{tree[node].start.row} + 1;
  d.column = std::uint64_t{tree[node].start.column} + 1;
  d.source_line = source_line_of(lines, d.line);
  d.suggestion = std::move(suggestion);
  return d;
}

}  // namespace velmor::lint
