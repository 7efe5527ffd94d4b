// Integers past 47 bits made by the 128-bit and limb paths: their cells hold their own limbs,
// GMP reads them like any other number, and a long run of such results keeps no more memory
// than the thread's bounded list of spare cell blocks.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "numeric/numeric_support.h"

namespace velmor::vm {
namespace {

using testing::int_word;

TEST(WideIntegers, ResultsBelow256BitsKeepTheirLimbsInTheCell) {
  const uint64_t live = live_bigint_count.load();
  Value a = int_word("18446744073709551615");  // 2^64 - 1, from text: limbs from GMP
  Value b = *add_values(a, small_int(1));       // 2^64, computed: limbs in the cell
  Value c = *mul_values(b, b);                  // 2^128: past the 128-bit path, limbs in the cell
  Value d = *mul_values(c, c);                  // 2^256: past the cell's limbs, through GMP
  ASSERT_TRUE(b.is(Tag::BigInt));
  EXPECT_EQ(b.as_bigint()->value->_mp_d, b.as_bigint()->own_limbs);
  EXPECT_NE(a.as_bigint()->value->_mp_d, a.as_bigint()->own_limbs);
  EXPECT_EQ(c.as_bigint()->value->_mp_d, c.as_bigint()->own_limbs);
  EXPECT_NE(d.as_bigint()->value->_mp_d, d.as_bigint()->own_limbs);
  EXPECT_EQ(mpz_sizeinbase(b.as_bigint()->value, 2), 65u);
  EXPECT_EQ(mpz_sizeinbase(c.as_bigint()->value, 2), 129u);
  EXPECT_EQ(mpz_sizeinbase(d.as_bigint()->value, 2), 257u);
  Value expected = int_word("340282366920938463463374607431768211456");
  EXPECT_EQ(native_eq(c, expected), 1);
  for (Value v : {a, b, c, d, expected}) drop_value(v);
  EXPECT_EQ(live_bigint_count.load(), live);
}

// Every operation on integers up to and past the cell's four limbs, of both signs, against
// GMP's own numbers: the same value, a small integer exactly when it fits 47 bits, and the limbs
// in the cell for a result past 128 bits made from operands of at most four limbs.
TEST(WideIntegers, ResultsOfUpToFourLimbsAgreeWithGmp) {
  const uint64_t live = live_bigint_count.load();
  const char* magnitudes[] = {"0", "1", "7", "1000000007", "70368744177663", "18446744073709551615",
                              "18446744073709551616",
                              "340282366920938463463374607431768211455",       // 2^128 - 1
                              "12345678901234567890123456789012345678901234567890123456789",
                              "170141183460469231731687303715884105733",       // 2^127 + 5
                              "340282366920938463463374607431768211456",       // 2^128
                              "3138550867693340381917894711603833208051177722232017256451",  // 2^191 + 3
                              "6277101735386680763835789423207666416102355444464034512895",  // 2^192 - 1
                              "57896044618658097711785492504343953926634992332820282019728792003956564819968",
                              "115792089237316195423570985008687907853269984665640564039457584007913129639935",
                              "115792089237316195423570985008687907853269984665640564039457584007913129639936",
                              "2037035976334486086268445688409378161051468393665936250636140449354381299763336706183397376"};
  std::vector<Value> words;
  for (const char* m : magnitudes) {
    words.push_back(int_word(m));
    if (std::string_view(m) != "0") words.push_back(int_word(std::string("-") + m));
  }
  using Op = NumericResult (*)(Value, Value);
  struct Case {
    const char* name;
    Op op;
    void (*gmp)(mpz_ptr, mpz_srcptr, mpz_srcptr);
    bool divides;
  };
  // Subtraction's own rule (sub_values maps its errors for the VM).
  auto minus = [](Value a, Value b) { return numeric_detail::sub_slow(a, b); };
  const Case cases[] = {{"+", add_values, mpz_add, false},     {"-", minus, mpz_sub, false},
                        {"*", mul_values, mpz_mul, false},     {"//", floordiv_values, mpz_fdiv_q, true},
                        {"%", mod_values, mpz_fdiv_r, true}};
  auto view = [](Value v, mpz_ptr out) {
    if (v.is_int()) mpz_set_si(out, v.as_int());
    else mpz_set(out, v.as_bigint()->value);
  };
  auto limbs = [](Value v) { return v.is_int() ? 1 : std::abs(v.as_bigint()->value->_mp_size); };
  auto text = [](mpz_srcptr n) {
    std::unique_ptr<char, void (*)(void*)> digits(mpz_get_str(nullptr, 10, n), free);
    return std::string(digits.get());
  };
  mpz_t x, y, want, got;
  mpz_inits(x, y, want, got, nullptr);
  for (const Case& c : cases) {
    for (Value a : words) {
      for (Value b : words) {
        view(a, x);
        view(b, y);
        if (c.divides && mpz_sgn(y) == 0) continue;
        c.gmp(want, x, y);
        const Value r = *c.op(a, b);
        view(r, got);
        const std::string label = text(x) + " " + c.name + " " + text(y);
        EXPECT_EQ(mpz_cmp(got, want), 0) << label;
        const bool fits_small = mpz_cmp_si(want, word::kSmallIntMax) <= 0 && mpz_cmp_si(want, word::kSmallIntMin) >= 0;
        EXPECT_EQ(r.is_int(), fits_small) << label;
        const int most = BigIntCell::kOwnLimbs;
        if (r.is(Tag::BigInt) && limbs(a) <= most && limbs(b) <= most && limbs(r) <= most) {
          EXPECT_EQ(r.as_bigint()->value->_mp_d, r.as_bigint()->own_limbs) << label;
        }
        drop_value(r);
      }
    }
  }
  mpz_clears(x, y, want, got, nullptr);
  for (Value v : words) drop_value(v);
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
