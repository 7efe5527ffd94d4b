// A long repetition (statements of a file or of a block, elements of a list) is parsed as a
// chain of hidden nodes, which the runtime rebalances after the parse so that walking the tree
// stays shallow. Balancing skips subtrees without a repetition, so it must still reach the ones
// below ordinary nodes: every case here must come out with a depth far below its length.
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

}  // namespace
}  // namespace velmor::grammar_test
