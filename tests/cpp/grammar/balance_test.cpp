// A long repetition (statements of a file or of a block, elements of a list) is parsed as a
// chain of hidden nodes, which the runtime rebalances after the parse so that walking the tree
// stays shallow. Balancing skips subtrees without a repetition, so it must still reach the ones
// below ordinary nodes: every case here must come out with a depth far below its length. The
// rotations re-summarise the nodes they move, so every node's counts and ranges must still
// agree with its children afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "parse_helpers.h"

namespace velmor::grammar_test {
namespace {

// The depth of the tree counting hidden nodes, from its dot graph ("tree_A -> tree_B" edges).
size_t hidden_depth(const Tree& tree) {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buffer, &size);
  ts_tree_print_dot_graph(tree.get(), out);
  std::fclose(out);
  std::istringstream lines(std::string(buffer, size));
  std::free(buffer);
  std::unordered_map<std::string, std::string> parent;
  std::string line;
  while (std::getline(lines, line)) {
    const size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const size_t end = line.find(' ', arrow + 4);
    parent[line.substr(arrow + 4, end - arrow - 4)] = line.substr(0, arrow);
  }
  // Each node's depth, climbing to the first node already known (or the root) without recursion.
  std::unordered_map<std::string, size_t> depth;
  size_t deepest = 0;
  for (const auto& entry : parent) {
    std::vector<std::string> path;
    std::string node = entry.first;
    while (!depth.count(node)) {
      auto above = parent.find(node);
      if (above == parent.end()) {
        depth[node] = 0;
        break;
      }
      path.push_back(node);
      node = above->second;
    }
    size_t d = depth.at(node);
    for (auto it = path.rbegin(); it != path.rend(); ++it) depth[*it] = ++d;
    deepest = std::max(deepest, depth.at(entry.first));
  }
  return deepest;
}

std::string repeat(const std::string& unit, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += unit;
  return out;
}

TEST(Balance, LongRepetitionsComeOutShallow) {
  constexpr int kLength = 4000;
  const struct {
    const char* name;
    std::string source;
  } cases[] = {
      {"statements of the file", repeat("x = 1\n", kLength)},
      {"statements of a block", "a = 1\nf = () => {\n" + repeat("  y = 2\n", kLength) + "}\nb = 2\n"},
      {"elements of a list in a call in a block",
       "g = () => {\n  print([" + repeat("1, ", kLength) + "2])\n}\n"},
  };
  for (const auto& c : cases) {
    Tree tree = parse(c.source);
    ASSERT_TRUE(tree) << c.name;
    EXPECT_LT(hidden_depth(tree), 100u) << c.name;
  }
}

// Every node's child counts and error flag agree with its children, read through a cursor (which
// walks the hidden nodes the balancing rebuilt), and every leaf stands where the text says: an
// anonymous leaf's text is its type, and each point is the one its byte offset is at. The
// positions of a walk add up the sizes of the hidden nodes before each node, so a stale size in
// one of them shows as leaves out of place.
void expect_summaries_agree(const Tree& tree, const std::string& source, const char* name) {
  std::vector<uint32_t> line_starts{0};
  for (uint32_t i = 0; i < source.size(); ++i) {
    if (source[i] == '\n') line_starts.push_back(i + 1);
  }
  auto point_at = [&](uint32_t byte) {
    const auto line = std::upper_bound(line_starts.begin(), line_starts.end(), byte) - line_starts.begin() - 1;
    return TSPoint{static_cast<uint32_t>(line), byte - line_starts[static_cast<size_t>(line)]};
  };
  std::vector<TSNode> pending{ts_tree_root_node(tree.get())};
  while (!pending.empty()) {
    TSNode node = pending.back();
    pending.pop_back();
    const uint32_t start = ts_node_start_byte(node);
    const uint32_t end = ts_node_end_byte(node);
    ASSERT_LE(end, source.size()) << name;
    EXPECT_EQ(ts_node_start_point(node).row, point_at(start).row) << name << " at " << start;
    EXPECT_EQ(ts_node_start_point(node).column, point_at(start).column) << name << " at " << start;
    EXPECT_EQ(ts_node_end_point(node).row, point_at(end).row) << name << " at " << start;
    EXPECT_EQ(ts_node_end_point(node).column, point_at(end).column) << name << " at " << start;
    TSTreeCursor cursor = ts_tree_cursor_new(node);
    std::vector<TSNode> children;
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      do children.push_back(ts_tree_cursor_current_node(&cursor));
      while (ts_tree_cursor_goto_next_sibling(&cursor));
    }
    ts_tree_cursor_delete(&cursor);
    ASSERT_EQ(ts_node_child_count(node), children.size()) << name << " at " << start;
    if (children.empty()) {
      if (!ts_node_is_named(node) && !ts_node_is_missing(node)) {
        EXPECT_EQ(source.substr(start, end - start), ts_node_type(node)) << name << " at " << start;
      }
      continue;
    }
    uint32_t named = 0;
    bool error_below = false;
    for (TSNode child : children) {
      named += ts_node_is_named(child) ? 1 : 0;
      error_below = error_below || ts_node_has_error(child) || ts_node_is_missing(child);
      EXPECT_LE(start, ts_node_start_byte(child)) << name;
      EXPECT_LE(ts_node_end_byte(child), end) << name;
      pending.push_back(child);
    }
    EXPECT_EQ(ts_node_named_child_count(node), named) << name << " at " << start;
    if (error_below) {
      EXPECT_TRUE(ts_node_has_error(node)) << name << " at " << start;
    }
  }
}

TEST(Balance, RotatedNodesAgreeWithTheirChildren) {
  constexpr int kLength = 3000;
  const struct {
    const char* name;
    std::string source;
  } cases[] = {
      {"statements of the file", repeat("x = 1\n", kLength)},
      {"statements over lines of several widths",
       repeat("a = 1; bb = 22\n# note\nccc = [1,\n 2]\n", kLength / 3)},
      {"statements of a block", "f = () => {\n" + repeat("  y = 2\n", kLength) + "}\n"},
      {"elements of a list", "z = [" + repeat("1, \"s\", 2.5,\n", kLength) + "3]\n"},
      {"errors among the statements", repeat("x = 1\ny = (2 +\nz = 3\n", kLength / 3)},
      {"a list cut off", "z = [" + repeat("1, 2,\n", kLength)},
  };
  for (const auto& c : cases) {
    Tree tree = parse(c.source);
    ASSERT_TRUE(tree) << c.name;
    expect_summaries_agree(tree, c.source, c.name);
  }
}

}  // namespace
}  // namespace velmor::grammar_test
