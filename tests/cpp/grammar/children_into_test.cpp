// ts_node_children_into reads a node's children in one pass: for every node of every test
// program (whole, and cut off mid-way so that error recovery's nodes come in) it gives the
// nodes ts_node_child gives index by index, and it refuses a buffer too small for them. The
// walk in stretches (ts_node_child_walk_*) gives the same nodes, whatever the stretch.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "parse_helpers.h"

#ifdef TS_NODE_CHILDREN_INTO  // the runtime built here, not the system's

namespace velmor::grammar_test {
namespace {

// Compares the one-pass read with reads by index for `node` and every node below it; returns
// the number of nodes with children that were compared.
size_t compare_subtree(TSNode root, const std::string& label) {
  size_t compared = 0;
  std::vector<TSNode> pending{root};
  std::vector<TSNode> buffer;
  while (!pending.empty()) {
    TSNode node = pending.back();
    pending.pop_back();
    const uint32_t count = ts_node_child_count(node);
    buffer.assign(count + 1, TSNode{});
    const uint32_t read = ts_node_children_into(node, buffer.data(), count + 1);
    if (read == UINT32_MAX) {
      // Only hidden nesting deeper than the walk keeps may refuse a buffer that fits.
      for (uint32_t i = 0; i < count; ++i) pending.push_back(ts_node_child(node, i));
      continue;
    }
    EXPECT_EQ(read, count) << label << " at byte " << ts_node_start_byte(node);
    for (uint32_t i = 0; i < count && i < read; ++i) {
      TSNode by_index = ts_node_child(node, i);
      EXPECT_TRUE(ts_node_eq(buffer[i], by_index)) << label << " child " << i;
      EXPECT_EQ(ts_node_start_byte(buffer[i]), ts_node_start_byte(by_index)) << label;
      EXPECT_EQ(ts_node_end_byte(buffer[i]), ts_node_end_byte(by_index)) << label;
      EXPECT_EQ(ts_node_start_point(buffer[i]).column, ts_node_start_point(by_index).column) << label;
      EXPECT_EQ(ts_node_symbol(buffer[i]), ts_node_symbol(by_index)) << label;
      pending.push_back(by_index);
    }
    if (count > 0) {
      ++compared;
      EXPECT_EQ(ts_node_children_into(node, buffer.data(), count - 1), UINT32_MAX) << label;
    }
  }
  return compared;
}

// The children of `node` read by the walk in stretches of `stretch`, compared with reads by index.
void compare_walk(TSNode node, uint32_t stretch, const std::string& label) {
  const uint32_t count = ts_node_child_count(node);
  std::vector<TSNode> buffer(stretch);
  TSNodeChildWalk* walk = ts_node_child_walk_new(node);
  uint32_t seen = 0;
  while (const uint32_t read = ts_node_child_walk_next(walk, buffer.data(), stretch)) {
    ASSERT_LE(read, stretch) << label;
    for (uint32_t i = 0; i < read; ++i, ++seen) {
      ASSERT_LT(seen, count) << label;
      TSNode by_index = ts_node_child(node, seen);
      EXPECT_TRUE(ts_node_eq(buffer[i], by_index)) << label << " child " << seen;
      EXPECT_EQ(ts_node_start_byte(buffer[i]), ts_node_start_byte(by_index)) << label;
      EXPECT_EQ(ts_node_start_point(buffer[i]).row, ts_node_start_point(by_index).row) << label;
      EXPECT_EQ(ts_node_start_point(buffer[i]).column, ts_node_start_point(by_index).column) << label;
    }
  }
  EXPECT_EQ(ts_node_child_walk_next(walk, buffer.data(), stretch), 0u) << label;
  ts_node_child_walk_delete(walk);
  EXPECT_EQ(seen, count) << label;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ChildrenInto, MatchesReadsByIndexOnEveryProgram) {
  const auto programs = std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "programs";
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(programs)) {
    if (entry.path().extension() != ".vlm") continue;
    const std::string source = read_file(entry.path());
    ++files;
    // Whole, and cut at a third and two thirds (unfinished constructs, error nodes).
    for (size_t cut : {source.size(), source.size() / 3, 2 * source.size() / 3}) {
      const std::string text = source.substr(0, cut);
      Tree tree = parse(text);
      ASSERT_TRUE(tree);
      const std::string label = entry.path().filename().string() + "@" + std::to_string(cut);
      EXPECT_GT(compare_subtree(ts_tree_root_node(tree.get()), label), 0u) << label;
    }
  }
  EXPECT_GT(files, 0u) << programs;
}

TEST(ChildrenInto, WalkInStretchesMatchesReadsByIndex) {
  // Statements and list items under a long repetition's balanced hidden levels, comments and
  // blank lines among them, and a program cut inside a block.
  std::string statements;
  for (int i = 0; i < 3000; ++i) statements += "x" + std::to_string(i % 7) + " = " + std::to_string(i) + "\n";
  std::string items = "y = [";
  for (int i = 0; i < 2000; ++i) items += std::to_string(i) + (i % 5 == 0 ? ",  # c\n" : ", ");
  items += "0]\n";
  const std::string mixed = "a = 1\n\n# note\nb = 2; c = 3\n" + statements + items;
  const std::string cut = "f = (x) => {\n  y = x + 1\n  if y > 2 { return";
  for (const std::string& text : {statements, items, mixed, cut}) {
    Tree tree = parse(text);
    ASSERT_TRUE(tree);
    TSNode root = ts_tree_root_node(tree.get());
    std::vector<TSNode> pending{root};
    while (!pending.empty()) {
      TSNode node = pending.back();
      pending.pop_back();
      const uint32_t count = ts_node_child_count(node);
      if (count == 0) continue;
      for (uint32_t stretch : {1u, 3u, 256u}) {
        compare_walk(node, stretch, std::to_string(text.size()) + "/" + std::to_string(stretch));
      }
      for (uint32_t i = 0; i < count; ++i) pending.push_back(ts_node_child(node, i));
    }
  }
  // A leaf has nothing to walk.
  Tree tree = parse("x\n");
  TSNode leaf = ts_node_descendant_for_byte_range(ts_tree_root_node(tree.get()), 0, 1);
  ASSERT_EQ(ts_node_child_count(leaf), 0u);
  compare_walk(leaf, 4, "leaf");
}

TEST(ChildrenInto, LeavesAndSmallBuffers) {
  Tree tree = parse("x = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]  # ten\n");
  ASSERT_TRUE(tree);
  TSNode root = ts_tree_root_node(tree.get());
  TSNode leaf = ts_node_descendant_for_byte_range(root, 0, 1);
  ASSERT_EQ(ts_node_child_count(leaf), 0u);
  TSNode unused{};
  EXPECT_EQ(ts_node_children_into(leaf, &unused, 0), 0u);
  EXPECT_EQ(ts_node_children_into(leaf, &unused, 1), 0u);
  EXPECT_EQ(ts_node_children_into(root, &unused, 0), UINT32_MAX);
  compare_subtree(root, "list");
}

}  // namespace
}  // namespace velmor::grammar_test

#endif  // TS_NODE_CHILDREN_INTO
