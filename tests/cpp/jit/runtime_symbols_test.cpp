// The runtime symbols that compiled traces call, and the bound of the per-thread memo table.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <thread>

#include "core/jit/runtime_symbols.h"

namespace {

// Checks the helpers that compiled code calls on raw 64-bit value words, so most inputs are
// written as bit patterns. The unboxing results fit an integer held in the low 47 bits,
// sign-extended from bit 46. The memo test runs in threads of its own because the table belongs to
// a thread and must start empty.
constexpr uint64_t kInt5 = 0x7FF8000000000005ULL;

uint64_t bits(double d) { return std::bit_cast<uint64_t>(d); }

TEST(RuntimeSymbolsTest, Unboxing) {
  EXPECT_EQ(velmor_unbox_int(kInt5), 5);
  EXPECT_EQ(velmor_unbox_int(0x7FF87FFFFFFFFFFFULL), -1);
  // Only bit 46 of the payload is set, which is the smallest value 47 bits can hold.
  EXPECT_EQ(velmor_unbox_int(0x7FF8400000000000ULL), -(int64_t{1} << 46));
  EXPECT_EQ(velmor_unbox_int(0xFFF8000000000007ULL), 7);
  EXPECT_EQ(velmor_unbox_int(~uint64_t{0}), -1);
  EXPECT_EQ(velmor_unbox_int(0x7FF9000000000000ULL), 0);
  EXPECT_EQ(velmor_unbox_int(bits(1.5)), 0);

  EXPECT_EQ(velmor_unbox_float(bits(1.5)), 1.5);
  EXPECT_EQ(velmor_unbox_float(kInt5), 0.0);
  EXPECT_EQ(velmor_unbox_float(0xFFF8000000000000ULL), 0.0);
  EXPECT_TRUE(std::isnan(velmor_unbox_float(0x7FF0000000000001ULL)));
  EXPECT_EQ(velmor_unbox_float(bits(-1.0)), -1.0);
}

TEST(RuntimeSymbolsTest, Builtins) {
  EXPECT_EQ(velmor_call_builtin(0, 0x7FF8000000000003ULL, 0, 1), bits(3.0));
  EXPECT_EQ(velmor_call_builtin(0, 0x7FF87FFFFFFFFFFEULL, 0, 1), bits(-2.0));
  // Id 1 answers with the all-ones word instead of a float, as does 0x102, while 0x100 answers
  // like id 0.
  EXPECT_EQ(velmor_call_builtin(1, kInt5, 0, 1), ~uint64_t{0});
  EXPECT_EQ(velmor_call_builtin(0x102, kInt5, 0, 1), ~uint64_t{0});
  EXPECT_EQ(velmor_call_builtin(0x100, 0x7FF8000000000003ULL, 0, 1), bits(3.0));
}

TEST(RuntimeSymbolsTest, MemoTableIsPerThreadAndBounded) {
  std::thread([] {
    EXPECT_EQ(memo_lookup(1, 2), -1);
    memo_store(1, 2, 42);
    EXPECT_EQ(memo_lookup(1, 2), 42);
    std::thread([] { EXPECT_EQ(memo_lookup(1, 2), -1); }).join();
    memo_store(1, 2, 7);
    EXPECT_EQ(memo_lookup(1, 2), 7);
    // Since -1 also means a miss, a stored -1 can't be told from an absent entry.
    memo_store(1, 2, -1);
    EXPECT_EQ(memo_lookup(1, 2), -1);
    for (uint64_t i = 0; i < 4 * velmor::jit::kMemoCapacity; ++i) memo_store(3, i, static_cast<int64_t>(i));
    EXPECT_LE(velmor::jit::memo_entry_count(), velmor::jit::kMemoCapacity);
    const uint64_t last = 4 * velmor::jit::kMemoCapacity - 1;
    EXPECT_EQ(memo_lookup(3, last), static_cast<int64_t>(last));  // the newest entry is kept
  }).join();
}

}  // namespace
