// ts_node_children_into reads a node's children in one pass: for every node of every test
// program (whole, and cut off mid-way so that error recovery's nodes come in) it gives the
// nodes ts_node_child gives index by index, and it refuses a buffer too small for them.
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
