// Error recovery in a long stretch that recovers again at every line (the arms of a broken match
// body: `1 => 2,` where an arm needs a block) must cost in proportion to the stretch. Each
// recovery wraps what the previous one kept and the tokens skipped since in a new ERROR; copying
// the kept children every time allocated (and summarised) the square of the stretch. The bytes
// the parser asks the allocator for count the work without a clock: ten times the lines must
// cost about ten times the bytes. The trees themselves stay flat: the kept arms are one ERROR's
// children, not nested ERRORs.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <string>

#include "parse_helpers.h"

extern "C" {
extern void* (*ts_current_malloc)(size_t);
extern void* (*ts_current_calloc)(size_t, size_t);
extern void* (*ts_current_realloc)(void*, size_t);
extern void (*ts_current_free)(void*);
}

namespace velmor::grammar_test {
namespace {

std::size_t requested = 0;

void* counting_malloc(size_t size) {
  requested += size;
  return std::malloc(size);
}
void* counting_calloc(size_t count, size_t size) {
  requested += count * size;
  return std::calloc(count, size);
}
void* counting_realloc(void* pointer, size_t size) {
  requested += size;
  return std::realloc(pointer, size);
}

// The bytes the runtime requests while parsing `source` (its own allocator is put back after).
std::size_t bytes_requested(const std::string& source) {
  auto* saved_malloc = ts_current_malloc;
  auto* saved_calloc = ts_current_calloc;
  auto* saved_realloc = ts_current_realloc;
  auto* saved_free = ts_current_free;
  requested = 0;
  ts_set_allocator(counting_malloc, counting_calloc, counting_realloc, std::free);
  Tree tree = parse(source);
  ts_set_allocator(saved_malloc, saved_calloc, saved_realloc, saved_free);
  EXPECT_TRUE(tree);
  return requested;
}

struct Shape {
  const char* name;
  std::function<std::string(int)> make;  // a source of `lines` broken arms
};

const Shape kShapes[] = {
    {"indented arms at the top", [](int lines) {
       std::string s = "match x {\n";
       for (int i = 0; i < lines; ++i) s += "  1 => 2,\n";
       return s;
     }},
    {"arms in a function body", [](int lines) {
       std::string s = "f = (x) => {\nmatch x {\n";
       for (int i = 0; i < lines; ++i) s += "1 => 2,\n";
       return s;
     }},
    {"arms with comments", [](int lines) {
       std::string s = "g = (x) => {\n  match x {\n";
       for (int i = 0; i < lines; ++i) s += "    1 => 2, # arm\n";
       return s + "  }\n}\n";
     }},
};

TEST(ErrorRecoveryGrowth, TenTimesTheArmsCostAboutTenTimesTheBytes) {
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    const std::size_t small = bytes_requested(shape.make(300));
    const std::size_t large = bytes_requested(shape.make(3000));
    ASSERT_GT(small, 0u);
    // Linear growth gives about 10; the square of the stretch gave 60 to 100.
    EXPECT_LT(static_cast<double>(large) / static_cast<double>(small), 14.0);
  }
}

// The ERROR that holds the kept arms has them all as its own children, in order.
TEST(ErrorRecoveryGrowth, KeptArmsAreOneErrorsChildren) {
  for (int lines : {2, 5, 400}) {
    SCOPED_TRACE(lines);
    const std::string source = kShapes[0].make(lines);
    Tree tree = parse(source);
    ASSERT_TRUE(tree);
    TSNode outer = ts_node_child(ts_tree_root_node(tree.get()), 0);
    ASSERT_STREQ(ts_node_type(outer), "ERROR");
    TSNode inner{};
    for (uint32_t i = 0; i < ts_node_child_count(outer); ++i) {
      TSNode child = ts_node_child(outer, i);
      if (std::string(ts_node_type(child)) == "ERROR") inner = child;
    }
    ASSERT_FALSE(ts_node_is_null(inner));
    // Every arm but the last: pattern, "=>", integer, ",".
    const uint32_t kept = static_cast<uint32_t>(lines - 1);
    ASSERT_EQ(ts_node_child_count(inner), 4 * kept);
    for (uint32_t arm = 0; arm < kept; ++arm) {
      TSNode pattern = ts_node_child(inner, 4 * arm);
      EXPECT_STREQ(ts_node_type(pattern), "pattern");
      EXPECT_EQ(ts_node_start_point(pattern).row, arm + 1);
      EXPECT_EQ(ts_node_start_point(pattern).column, 2u);
      EXPECT_STREQ(ts_node_type(ts_node_child(inner, 4 * arm + 1)), "=>");
      EXPECT_STREQ(ts_node_type(ts_node_child(inner, 4 * arm + 2)), "integer");
      EXPECT_STREQ(ts_node_type(ts_node_child(inner, 4 * arm + 3)), ",");
    }
  }
}

}  // namespace
}  // namespace velmor::grammar_test
