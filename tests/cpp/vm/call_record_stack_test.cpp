// The call-record stack on its own: records survive the buffer's growth, cuts forget only what
// lies above the depth, a moved-from stack (as a nested run leaves it) is empty and usable, and a
// run nested on the stack itself sees only its own records.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runtime/vm/call_record_stack.h"

namespace velmor::vm {
namespace {

// Records whose start bytes are their positions, so any reorder or lost record shows.
void push_records(CallRecordStack& stack, uint32_t count, std::string_view name = "f") {
  const uint32_t first = static_cast<uint32_t>(stack.size());
  for (uint32_t i = first; i < first + count; ++i) stack.push_back(CallRecord{name, i});
}

std::vector<uint32_t> start_bytes(const CallRecordStack& stack) {
  std::vector<uint32_t> out;
  for (const CallRecord& r : stack) out.push_back(r.start_byte);
  return out;
}

std::vector<uint32_t> counting(uint32_t n) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < n; ++i) out.push_back(i);
  return out;
}

TEST(CallRecordStack, PushesAcrossGrowthKeepEarlierRecordsInOrder) {
  CallRecordStack stack;
  const std::string name = "outer";
  push_records(stack, 3, name);
  // Filled in place, as a call fills it.
  CallRecord& filled = stack.push_uninitialised();
  filled.name_data = name.data();
  filled.name_size = static_cast<uint32_t>(name.size());
  filled.start_byte = 3;
  push_records(stack, 1000 - 4, "inner");

  ASSERT_EQ(stack.size(), 1000u);
  EXPECT_EQ(start_bytes(stack), counting(1000));
  EXPECT_EQ(stack[0].name(), "outer");
  EXPECT_EQ(stack[3].name(), "outer");
  EXPECT_EQ(stack[4].name(), "inner");
  EXPECT_EQ(stack.back().start_byte, 999u);
}

TEST(CallRecordStack, CutForgetsOnlyRecordsAboveTheDepth) {
  struct Case {
    uint32_t size;
    std::size_t depth;
    std::size_t expected;
  } cases[] = {
      {5, 7, 5}, {5, 5, 5}, {5, 4, 4}, {5, 1, 1}, {5, 0, 0}, {0, 0, 0},
  };
  for (const Case& c : cases) {
    CallRecordStack stack;
    // A depth above the size is one the buffer has held: the frame's records were cut by an
    // unwind before the frame itself returned.
    push_records(stack, c.size + 3);
    stack.cut_to(c.size);
    stack.cut_to(c.depth);
    EXPECT_EQ(stack.size(), c.expected) << c.size << " cut to " << c.depth;
    // The next push lands right above the kept records.
    push_records(stack, 2);
    EXPECT_EQ(start_bytes(stack), counting(static_cast<uint32_t>(c.expected) + 2)) << c.size << " cut to " << c.depth;
  }
}

TEST(CallRecordStack, MovedFromStacksAreEmptyAndUsable) {
  CallRecordStack outer;
  push_records(outer, 100);

  // A nested run's save and restore.
  CallRecordStack saved = std::exchange(outer, {});
  EXPECT_TRUE(outer.empty());
  EXPECT_EQ(outer.begin(), outer.end());
  push_records(outer, 70, "nested");
  EXPECT_EQ(start_bytes(outer), counting(70));
  outer = std::move(saved);
  EXPECT_EQ(start_bytes(outer), counting(100));
  EXPECT_EQ(outer[0].name(), "f");

  CallRecordStack moved(std::move(outer));
  EXPECT_TRUE(outer.empty());
  EXPECT_EQ(moved.size(), 100u);
  push_records(outer, 2);
  EXPECT_EQ(start_bytes(outer), counting(2));
  moved.clear();
  EXPECT_TRUE(moved.empty());
  push_records(moved, 3);
  EXPECT_EQ(start_bytes(moved), counting(3));
}

// A nested run's records start above the interrupted run's, which it neither sees nor cuts, and
// which come back as they were however far the nested run (or one nested in it) grew the buffer.
TEST(CallRecordStack, NestedRunsSeeOnlyTheirOwnRecords) {
  for (uint32_t nested : {0u, 3u, 500u}) {
    CallRecordStack stack;
    push_records(stack, 5, "outer");
    const std::size_t below = stack.nest();
    EXPECT_TRUE(stack.empty());
    push_records(stack, nested, "nested");
    EXPECT_EQ(start_bytes(stack), counting(nested));
    const std::size_t middle = stack.nest();
    push_records(stack, 300, "inner");
    stack.cut_to(0);
    stack.unnest(middle);
    EXPECT_EQ(start_bytes(stack), counting(nested)) << nested;
    stack.cut_to(0);
    stack.unnest(below);
    EXPECT_EQ(start_bytes(stack), counting(5)) << nested;
    EXPECT_EQ(stack[4].name(), "outer");
    push_records(stack, 2);
    EXPECT_EQ(start_bytes(stack), counting(7)) << nested;
  }
}

}  // namespace
}  // namespace velmor::vm
