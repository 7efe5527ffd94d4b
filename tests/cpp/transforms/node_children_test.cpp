// The children readers of the lowering against the runtime's answer by index, at the sizes where
// they read differently: a few children (a buffer on the stack), many (one buffer of the thread)
// and more than that buffer holds (a cursor), with comments among them; and a program's
// statements, read from a list up to a few thousand and through a cursor past that.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/ir/ir_debug_text.h"
#include "core/parser/transform_helpers.h"
#include "transform_fixture.h"

namespace velmor::parser {
namespace {

std::vector<TSNode> by_index(TSNode node, bool named_only) {
  std::vector<TSNode> out;
  for (std::uint32_t i = 0, n = ts_node_child_count(node); i < n; ++i) {
    TSNode child = ts_node_child(node, i);
    if (named_only && (!ts_node_is_named(child) || std::strcmp(ts_node_type(child), "comment") == 0)) continue;
    out.push_back(child);
  }
  return out;
}

template <class List>
void expect_same(const List& got, const std::vector<TSNode>& want, std::size_t items) {
  ASSERT_EQ(got.size(), want.size()) << items << " items";
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(ts_node_eq(got[i], want[i])) << items << " items, child " << i;
  }
}

// The items of the list of a one-statement program `[0, # note\n 1, ...]`.
TSNode list_items(const testing::ParsedSource& parsed) {
  std::vector<TSNode> stack{parsed.root()};
  while (!stack.empty()) {
    TSNode node = stack.back();
    stack.pop_back();
    const std::string_view kind = ts_node_type(node);
    if (kind == "collection_items") return node;
    for (TSNode child : named_children(node)) stack.push_back(child);
  }
  return parsed.root();
}

TEST(NodeChildren, ReadersAgreeWithTheRuntimeAtEverySize) {
  for (std::size_t items : {1, 3, 7, 40, 1500, 3000}) {
    std::string source = "[";
    for (std::size_t i = 0; i < items; ++i) source += std::to_string(i) + (i % 3 == 0 ? ", # note\n" : ", ");
    source += "]\n";
    testing::ParsedSource parsed{source};
    ASSERT_FALSE(parsed.has_syntax_error());
    TSNode list = list_items(parsed);
    ASSERT_GT(ts_node_child_count(list), items);
    expect_same(named_children(list), by_index(list, true), items);
    expect_same(every_child(list), by_index(list, false), items);
    expect_same(all_children(list), by_index(list, false), items);
    expect_same(named_among(every_child(list)), by_index(list, true), items);
    const ChildClasses class_of(list);
    for (TSNode child : every_child(list)) {
      EXPECT_EQ(is_comment(child), std::strcmp(ts_node_type(child), "comment") == 0);
      EXPECT_EQ(is_named_kept(child), ts_node_is_named(child) && !is_comment(child));
      EXPECT_EQ(class_of(child), node_class(child));
      EXPECT_EQ(class_of.of_symbol(class_of.symbol(child), child), node_class(child));
    }
  }
}

// Every node of a few programs, among them nodes of one named child, of one that is a comment
// and of none, and statements that are imports: the readers agree with the runtime on each, a
// node's kind by its symbol with the kind of its type name, and lowering a node whose symbol was
// read before gives what lowering it alone gives.
TEST(NodeChildren, ReadersAgreeWithTheRuntimeOnEveryNode) {
  constexpr std::string_view kSources[] = {
      "f = (x, y: int) => {\n  return x\n}\n",
      "g(a)\nh()\nreturn\n",
      "[ # only a note\n]\n[1 # after\n]\n",
      "if a { # note\n} else { b }\n",
      "import(\"math\")\nimport(\"a.b\")\nx = (1 # c\n) * -2 + y % 3\n",
      "z = 1 < a <= 2 # c\nw = a ?? b - c // d\n",
      // A node of more named children than a list holds inline and no other child: read straight
      // into the block reserved for them.
      "a = 1\nb = 2\nc = 3\nd = 4\ne = 5 # c\nf = 6\n",
      // A node of every NodeKind.
      "@logged\nscale = (x: float, k: float = 2, *rest) => { f(x, k=1) + g(*rest) }\n"
      "if a { g(1, k=2) } elif c { d } else { h(k=1, j=2) }\n[1, *xs]\n",
  };
  for (std::string_view text : kSources) {
    testing::ParsedSource parsed{std::string(text)};
    std::vector<TSNode> stack{parsed.root()};
    while (!stack.empty()) {
      TSNode node = stack.back();
      stack.pop_back();
      SCOPED_TRACE(ts_node_type(node));
      const std::vector<TSNode> all = by_index(node, false);
      expect_same(named_children(node), by_index(node, true), ts_node_child_count(node));
      expect_same(every_child(node), all, ts_node_child_count(node));
      EXPECT_EQ(node_kind(node), node_kind_by_name(ts_node_type(node))) << ts_node_type(node);
      // The dispatch on a symbol read before agrees with the one that reads it, error included.
      const TransformResult read = transform_node(node, parsed.source());
      const TransformResult given = transform_node_of(node, ts_node_symbol(node), parsed.source());
      ASSERT_EQ(read.has_value(), given.has_value()) << ts_node_type(node);
      if (read) {
        EXPECT_TRUE(*read == *given) << ts_node_type(node);
      } else {
        EXPECT_EQ(read.error(), given.error()) << ts_node_type(node);
      }
      stack.insert(stack.end(), all.begin(), all.end());
    }
  }
}

// A list of the nodes keeps them through copies and moves, whether they live in the list itself
// or in a heap block, and a moved-from list is empty and usable again.
TEST(NodeChildren, NodeListsKeepTheirNodesThroughCopiesAndMoves) {
  std::string source = "[";
  for (int i = 0; i < 40; ++i) source += std::to_string(i) + ", ";
  source += "]\n";
  testing::ParsedSource parsed{source};
  const std::vector<TSNode> want_all = by_index(list_items(parsed), true);
  for (std::size_t size : {0, 3, 4, 5, 40}) {
    const std::vector<TSNode> want(want_all.begin(), want_all.begin() + static_cast<std::ptrdiff_t>(size));
    NodeVec built;
    for (TSNode node : want) built.push_back(node);
    expect_same(built, want, size);
    NodeVec copied(built);
    expect_same(copied, want, size);
    NodeVec assigned;
    assigned.push_back(want_all.back());
    assigned = copied;
    expect_same(assigned, want, size);
    NodeVec moved(std::move(copied));
    expect_same(moved, want, size);
    EXPECT_TRUE(copied.empty());
    copied.append(want.data(), want.size());
    expect_same(copied, want, size);
    NodeVec move_assigned;
    for (std::size_t i = 0; i < 6; ++i) move_assigned.push_back(want_all.back());
    move_assigned = std::move(moved);
    expect_same(move_assigned, want, size);
    EXPECT_TRUE(moved.empty());
  }
}

TEST(NodeChildren, EveryStatementOfAProgramIsLoweredInOrderAtEverySize) {
  for (std::size_t count : {1, 50, 5000}) {
    std::string source = "# first\n";
    for (std::size_t i = 0; i < count; ++i) {
      source += "v" + std::to_string(i) + " = " + std::to_string(i) + "  # note\n";
    }
    testing::ParsedSource parsed{source};
    ASSERT_FALSE(parsed.has_syntax_error());
    TransformResult program = transform_to_ir(parsed.root(), parsed.source());
    ASSERT_TRUE(program.has_value()) << program.error();
    const ir::NodeList& statements = program->list();
    ASSERT_EQ(statements.size(), count);
    for (std::size_t i = 0; i < count; i += count / 7 + 1) {
      const std::string name = "\"v" + std::to_string(i) + "\"";
      EXPECT_NE(ir::ir_debug_text(statements[i]).find(name), std::string::npos) << count << " statements, " << i;
    }
    EXPECT_NE(ir::ir_debug_text(statements.back()).find("\"v" + std::to_string(count - 1) + "\""), std::string::npos);
  }
}

}  // namespace
}  // namespace velmor::parser
