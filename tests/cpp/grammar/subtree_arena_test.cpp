// The nodes of a fresh parse live in memory the tree owns and shares with its copies and with
// the trees reparsed from it. Each of those must stay whole after the others are gone, an edit
// must not disturb a copy, and a parse stopped half-way must resume (or be dropped) cleanly.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "parse_helpers.h"

extern "C" {
extern void* (*ts_current_malloc)(size_t);
extern void* (*ts_current_calloc)(size_t, size_t);
extern void* (*ts_current_realloc)(void*, size_t);
extern void (*ts_current_free)(void*);
}

namespace velmor::grammar_test {
namespace {

// The runtime's blocks still allocated, counted while a LiveBlocks is in force (one thread).
long live_blocks = 0;

void* counted_malloc(size_t size) {
  void* p = std::malloc(size);
  if (p) ++live_blocks;
  return p;
}
void* counted_calloc(size_t count, size_t size) {
  void* p = std::calloc(count, size);
  if (p) ++live_blocks;
  return p;
}
void* counted_realloc(void* pointer, size_t size) {
  void* p = std::realloc(pointer, size);
  if (p && !pointer) ++live_blocks;
  return p;
}
void counted_free(void* pointer) {
  if (pointer) --live_blocks;
  std::free(pointer);
}

// outline() frees the runtime's text with std::free, behind the count's back.
std::string counted_outline(const Tree& tree) {
  char* text = ts_node_string(ts_tree_root_node(tree.get()));
  std::string result = text;
  ts_current_free(text);
  return result;
}

struct LiveBlocks {
  void* (*saved_malloc)(size_t) = ts_current_malloc;
  void* (*saved_calloc)(size_t, size_t) = ts_current_calloc;
  void* (*saved_realloc)(void*, size_t) = ts_current_realloc;
  void (*saved_free)(void*) = ts_current_free;
  LiveBlocks() {
    live_blocks = 0;
    ts_set_allocator(counted_malloc, counted_calloc, counted_realloc, counted_free);
  }
  ~LiveBlocks() { ts_set_allocator(saved_malloc, saved_calloc, saved_realloc, saved_free); }
  LiveBlocks(const LiveBlocks&) = delete;
  LiveBlocks& operator=(const LiveBlocks&) = delete;
};

// Large enough for many arena blocks, with an error in the middle for recovery's nodes unless
// asked otherwise. The lambdas split the parse stack: their nodes come from general reductions,
// some of them of versions dropped later.
std::string program(int units, bool broken = true) {
  std::string source;
  for (int i = 0; i < units; ++i) {
    source += "f" + std::to_string(i) + " = (x, y) => {\n  z = x + y * " + std::to_string(i) + "\n  z\n}\n";
    if (broken && i == units / 2) source += "broken = (1 + \n";
  }
  return source;
}

Tree reparse(TSParser* parser, const TSTree* old_tree, const std::string& source) {
  return Tree(ts_parser_parse_string(parser, old_tree, source.data(), static_cast<uint32_t>(source.size())));
}

struct Parser {
  TSParser* parser = ts_parser_new();
  Parser() { ts_parser_set_language(parser, tree_sitter_velmor()); }
  ~Parser() { ts_parser_delete(parser); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};

TEST(SubtreeArena, CopiesOutliveTheOriginalAlsoOnAnotherThread) {
  const std::string source = program(2000);
  Tree tree = parse(source);
  ASSERT_TRUE(tree);
  const std::string expected = outline(tree);
  Tree copy(ts_tree_copy(tree.get()));
  Tree second(ts_tree_copy(copy.get()));
  tree.reset();
  EXPECT_EQ(outline(copy), expected);
  std::thread([&] { copy.reset(); }).join();
  EXPECT_EQ(outline(second), expected);
}

TEST(SubtreeArena, EditAndReparseKeepTheOldTreesNodes) {
  Parser p;
  std::string source = program(2000);
  Tree first = reparse(p.parser, nullptr, source);
  ASSERT_TRUE(first);
  const std::string first_outline = outline(first);

  // The edited tree is a copy: the original and its nodes stay as they were.
  Tree edited(ts_tree_copy(first.get()));
  const std::size_t at = source.find("z = x");
  ASSERT_NE(at, std::string::npos);
  source.replace(at, 1, "zz");
  const TSPoint start = ts_node_start_point(ts_node_descendant_for_byte_range(
      ts_tree_root_node(edited.get()), static_cast<uint32_t>(at), static_cast<uint32_t>(at)));
  const TSInputEdit edit{static_cast<uint32_t>(at), static_cast<uint32_t>(at + 1),
                         static_cast<uint32_t>(at + 2), start, {start.row, start.column + 1},
                         {start.row, start.column + 2}};
  ts_tree_edit(edited.get(), &edit);
  Tree second = reparse(p.parser, edited.get(), source);
  ASSERT_TRUE(second);
  EXPECT_EQ(outline(first), first_outline);

  // Dropping the trees the new one was made from leaves it whole, and a reparse of that works.
  first.reset();
  edited.reset();
  Tree fresh = parse(source);
  EXPECT_EQ(outline(second), outline(fresh));
  const uint32_t end = static_cast<uint32_t>(source.size());
  const TSPoint end_point = ts_node_end_point(ts_tree_root_node(second.get()));
  source += "tail = 1\n";
  const TSInputEdit append{end, end, static_cast<uint32_t>(source.size()), end_point, end_point,
                           {end_point.row + 1, 0}};
  ts_tree_edit(second.get(), &append);
  Tree third = reparse(p.parser, second.get(), source);
  second.reset();
  EXPECT_EQ(outline(third), outline(parse(source)));
}

// A tree that a fresh parse made wholly in its arena (nothing outside it but the root) goes with
// the arena's blocks, without a walk of its nodes; any other tree is walked. Either way every
// block the parse took comes back, in whatever order the trees sharing the arena go.
TEST(SubtreeArena, EveryBlockComesBackWithTheLastTree) {
  struct Case {
    const char* name;
    std::string source;
  };
  std::string clean;
  for (int i = 0; i < 3000; ++i) clean += "v" + std::to_string(i) + " = a * " + std::to_string(i) + " + b\n";
  std::string long_state = clean + "s = \"" + std::string(100, 'x') + "\"\n";
  const Case cases[] = {
      {"clean", clean},
      {"with a long string", long_state},
      {"ambiguous lambdas", program(2000, false)},
      {"ambiguous lambdas and an error", program(2000)},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveBlocks counted;
    {
      Parser p;
      Tree tree = reparse(p.parser, nullptr, c.source);
      ASSERT_TRUE(tree);
      const std::string expected = counted_outline(tree);
      // Alone; with a copy dropped first; with the original dropped first.
      tree.reset();
      Tree original = reparse(p.parser, nullptr, c.source);
      Tree copy(ts_tree_copy(original.get()));
      copy.reset();
      EXPECT_EQ(counted_outline(original), expected);
      copy.reset(ts_tree_copy(original.get()));
      original.reset();
      EXPECT_EQ(counted_outline(copy), expected);
      copy.reset();
      // Edited and reparsed: the new tree holds the old one's nodes.
      Tree old_tree = reparse(p.parser, nullptr, c.source);
      const uint32_t end = static_cast<uint32_t>(c.source.size());
      const TSPoint end_point = ts_node_end_point(ts_tree_root_node(old_tree.get()));
      const std::string longer = c.source + "tail = 1\n";
      const TSInputEdit append{end, end, static_cast<uint32_t>(longer.size()), end_point, end_point,
                               {end_point.row + 1, 0}};
      ts_tree_edit(old_tree.get(), &append);
      Tree new_tree = reparse(p.parser, old_tree.get(), longer);
      ASSERT_TRUE(new_tree);
      old_tree.reset();
      EXPECT_EQ(counted_outline(new_tree), counted_outline(parse(longer)));
    }
    EXPECT_EQ(live_blocks, 0);
  }
}

TEST(SubtreeArena, StoppedParseResumesOrIsDropped) {
  const std::string source = program(3000);
  const std::string expected = outline(parse(source));
  std::size_t flag = 0;
  {
    // Stopped half-way by the clock (read once per hundred actions), then resumed.
    Parser p;
    ts_parser_set_timeout_micros(p.parser, 1);
    EXPECT_FALSE(reparse(p.parser, nullptr, source));
    ts_parser_set_timeout_micros(p.parser, 0);
    Tree resumed = reparse(p.parser, nullptr, source);
    ASSERT_TRUE(resumed);
    EXPECT_EQ(outline(resumed), expected);
  }
  {
    // Stopped before the first action, parsed again; stopped half-way and reset; stopped
    // half-way with the parser deleted.
    Parser p;
    ts_parser_set_cancellation_flag(p.parser, &flag);
    flag = 1;
    EXPECT_FALSE(reparse(p.parser, nullptr, source));
    flag = 0;
    EXPECT_EQ(outline(reparse(p.parser, nullptr, source)), expected);
    ts_parser_set_timeout_micros(p.parser, 1);
    EXPECT_FALSE(reparse(p.parser, nullptr, source));
    ts_parser_reset(p.parser);
    ts_parser_set_timeout_micros(p.parser, 0);
    EXPECT_EQ(outline(reparse(p.parser, nullptr, source)), expected);
    ts_parser_set_timeout_micros(p.parser, 1);
    EXPECT_FALSE(reparse(p.parser, nullptr, source));
  }
}

}  // namespace
}  // namespace velmor::grammar_test
