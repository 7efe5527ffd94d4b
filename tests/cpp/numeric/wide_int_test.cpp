// Integers past 47 bits made by the 128-bit paths: their cells hold their own limbs, GMP reads
// them like any other number, and a long run of such results keeps no more memory than the
// thread's bounded list of spare cell blocks.
#include <gtest/gtest.h>
#include <malloc.h>

#include <vector>

#include "numeric/numeric_support.h"

namespace velmor::vm {
namespace {

using testing::int_word;

TEST(WideIntegers, ResultsBelow128BitsKeepTheirLimbsInTheCell) {
  const uint64_t live = live_bigint_count.load();
  Value a = int_word("18446744073709551615");  // 2^64 - 1, from text: limbs from GMP
  Value b = *add_values(a, small_int(1));       // 2^64, computed: limbs in the cell
  Value c = *mul_values(b, b);                  // 2^128: beyond the wide form, through GMP
  ASSERT_TRUE(b.is(Tag::BigInt));
  EXPECT_EQ(b.as_bigint()->value->_mp_d, b.as_bigint()->own_limbs);
  EXPECT_NE(a.as_bigint()->value->_mp_d, a.as_bigint()->own_limbs);
  EXPECT_NE(c.as_bigint()->value->_mp_d, c.as_bigint()->own_limbs);
  EXPECT_EQ(mpz_sizeinbase(b.as_bigint()->value, 2), 65u);
  EXPECT_EQ(mpz_sizeinbase(c.as_bigint()->value, 2), 129u);
  Value expected = int_word("340282366920938463463374607431768211456");
  EXPECT_EQ(native_eq(c, expected), 1);
  for (Value v : {a, b, c, expected}) drop_value(v);
  EXPECT_EQ(live_bigint_count.load(), live);
}

// s = s + k * k % 7 past 2^46, with a thousand results held at a time now and then.
void integer_loop(int steps) {
  Value s = int_word("70368744177664");
  std::vector<Value> held;
  for (int i = 0; i < steps; ++i) {
    const Value k = small_int(i + 9000000);
    const Value square = *mul_values(k, k);
    const Value rest = *mod_values(square, small_int(7));
    const Value next = *add_values(s, rest);
    drop_value(square);
    drop_value(s);
    s = next;
    if (i % 10000 < 1000) held.push_back(*add_values(s, small_int(i)));
    if (i % 10000 == 1000) {
      for (Value v : held) drop_value(v);
      held.clear();
    }
  }
  for (Value v : held) drop_value(v);
  drop_value(s);
}

TEST(WideIntegers, ALongLoopOfResultsKeepsNoMoreMemory) {
  const uint64_t live = live_bigint_count.load();
  integer_loop(20000);
  const size_t in_use = mallinfo2().uordblks;
  integer_loop(400000);
  EXPECT_LE(mallinfo2().uordblks, in_use + 16 * 1024);
  EXPECT_EQ(live_bigint_count.load(), live);

  // What the thread keeps for the next cells is bounded, however many went at once.
  using Spare = SpareBlocks<sizeof(cell_detail::Block<BigIntCell>)>;
  std::vector<Value> many;
  for (int i = 0; i < 1000; ++i) many.push_back(value_from_int((int64_t{1} << 50) + i));
  for (Value v : many) drop_value(v);
  std::vector<void*> kept;
  while (void* block = Spare::take()) kept.push_back(block);
  EXPECT_LE(kept.size(), kSpareBlocksPerSize);
  for (void* block : kept) Spare::deallocate(block);
}

}  // namespace
}  // namespace velmor::vm
