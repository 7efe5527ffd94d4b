// The arithmetic rules case by case: integer edges at 47 bits, floor rules, division by zero,
// the float and complex formulas, powers, shifts and the size cap, native equality, and the
// rounding of big integers and integer quotients to doubles.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/cells/live_counters.h"
#include "numeric/numeric_support.h"

namespace velmor::vm {
namespace {

using testing::boxed_int_word;
using testing::describe;
using testing::float_text;
using testing::int_word;
using testing::nan_handle_word;
using testing::Words;

// Runs numeric operators on pairs of operand words and compares the outcome, rendered as text,
// with a table. A row names its operator by symbol; a dispatcher picks the native function, and
// the result or the error becomes a string in which "big " marks a boxed integer. Operand and
// result cells are handed to a Words object local to the test body, and the fixture compares the
// live cell counts before and after. Equality, conversion to double and integer quotients are
// called directly, and a last test counts GMP allocations through replaced memory functions.
std::string apply(std::string_view op, Value a, Value b, Words& words) {
  // Subtraction is handled apart because its error is of another type, rendered through display().
  // That is why a bad operand reads "TypeError: ..." for - and "Unsupported: ..." for the other
  // operators.
  if (op == "-") {
    auto r = sub_values(a, b);
    if (r) return describe(words.keep(*r));
    return fmt::format("{}", r.error().display());
  }
  // Stays null for a symbol that matches none of the lines below, so a mistyped row fails on the
  // text "unknown operator" instead of calling through a null pointer.
  NumericResult (*fn)(Value, Value) = nullptr;
  if (op == "+") fn = add_values;
  if (op == "*") fn = mul_values;
  if (op == "/") fn = truediv_values;
  if (op == "//") fn = floordiv_values;
  if (op == "%") fn = mod_values;
  if (op == "**") fn = pow_values;
  if (op == "<<") fn = lshift_values;
  if (op == ">>") fn = rshift_values;
  if (fn == nullptr) return "unknown operator";
  return describe(words.keep(fn(a, b)));
}

// Cells created by a test are all released at its end.
class NumericTest : public ::testing::Test {
 protected:
  // Records the counts as a baseline instead of assuming zero, so cells that were alive before the
  // test do not disturb the comparison.
  void SetUp() override {
    bigints_ = live_bigint_count.load();
    complexes_ = live_complex_count.load();
  }
  // Runs after the test body has returned, when its local Words object is already destroyed; a
  // cell still counted here was left behind by the test or by an operation.
  void TearDown() override {
    EXPECT_EQ(live_bigint_count.load(), bigints_);
    EXPECT_EQ(live_complex_count.load(), complexes_);
  }
  uint64_t bigints_ = 0;
  uint64_t complexes_ = 0;
};

// One case of a table. The operands are plain words, so a boxed one must be kept by the Words
// object of the test for as long as the rows are in use.
struct Row {
  Value a;
  std::string op;
  Value b;
  std::string expected;
};

void check_rows(const std::vector<Row>& rows, Words& words) {
  for (const Row& row : rows) {
    // EXPECT lets the remaining rows run after a mismatch, and the streamed operands identify the
    // row that failed.
    EXPECT_EQ(apply(row.op, row.a, row.b, words), row.expected)
        << describe(row.a) << " " << row.op << " " << describe(row.b);
  }
}

TEST_F(NumericTest, IntegerRulesAtTheSmallIntegerEdges) {
  Words w;
  Value big46 = w.keep(int_word("70368744177664"));  // 2^46, the first big integer
  // Small integers span -2^46 to 2^46 - 1, so the same magnitude is boxed when positive and small
  // when negative. Results are normalised both ways: 2^46 - 1 comes back small. Division floors:
  // -7 // 2 is floor(-3.5) = -4, and the remainder -7 - 2 * -4 = 1 takes the sign of the divisor.
  // -2^46 // -1 gives 2^46, the one quotient of two small integers that needs a box.
  check_rows(
      {
          {small_int(70368744177663), "+", small_int(1), "big 70368744177664"},
          {big46, "-", small_int(1), "70368744177663"},
          {small_int(-70368744177664), "-", small_int(1), "big -70368744177665"},
          {small_int(1 << 30), "*", small_int(1 << 30), "big 1152921504606846976"},
          {small_int(int64_t{1} << 40), "*", small_int(-64), "-70368744177664"},
          {small_int(70368744177663), "*", small_int(70368744177663),
           "big 4951760157141380362108141569"},
          {small_int(-7), "//", small_int(2), "-4"},
          {small_int(-7), "%", small_int(2), "1"},
          {small_int(7), "//", small_int(-2), "-4"},
          {small_int(7), "%", small_int(-2), "-1"},
          {small_int(-70368744177664), "//", small_int(-1), "big 70368744177664"},
          {small_int(-70368744177664), "%", small_int(-1), "0"},
          {w.keep(int_word("-1267650600228229401496703205377")), "//", small_int(2),
           "big -633825300114114700748351602689"},
          {w.keep(int_word("-1267650600228229401496703205377")), "%", small_int(2), "1"},
          {small_int(5), "//", w.keep(int_word("-1267650600228229401496703205376")), "-1"},
          {big46, "//", big46, "1"},
          // A boxed input that would fit still gives a normalised result.
          {w.keep(boxed_int_word("5")), "+", small_int(1), "6"},
          {w.keep(boxed_int_word("5")), "*", w.keep(boxed_int_word("-3")), "-15"},
          {small_int(7), "/", small_int(2), "3.5"},
          {small_int(4), "/", small_int(2), "2.0"},
      },
      w);
}

// Big integers that fit 64 bits are computed in 128 bits; the results at the int64 edges, and
// past them, are those of the general rules.
TEST_F(NumericTest, IntegerRulesAtTheInt64Edges) {
  Words w;
  Value max64 = w.keep(int_word("9223372036854775807"));
  Value min64 = w.keep(int_word("-9223372036854775808"));
  Value two63 = w.keep(int_word("9223372036854775808"));  // one limb, past int64
  // 10^14 lies above 2^46 and far below 2^63, so it is boxed although it fits 64 bits, and its
  // quotients and remainders can come back small.
  Value e14 = w.keep(int_word("100000000000000"));
  // min64 // -1 is 2^63, which int64 cannot hold, so the division cannot be done in 64 bits. min64
  // // 7 floors to -1317624576693539402, and 7 times that is 6 below min64, hence the remainder 6.
  // Results are normalised by value: two63 + min64 is a small 0, while two63 - 1 stays big.
  check_rows(
      {
          {max64, "+", small_int(1), "big 9223372036854775808"},
          {min64, "-", small_int(1), "big -9223372036854775809"},
          {min64, "//", small_int(-1), "big 9223372036854775808"},
          {min64, "%", small_int(-1), "0"},
          {min64, "//", small_int(7), "big -1317624576693539402"},
          {min64, "%", small_int(7), "6"},
          {max64, "*", max64, "big 85070591730234615847396907784232501249"},
          {min64, "*", min64, "big 85070591730234615865843651857942052864"},
          {two63, "-", small_int(1), "big 9223372036854775807"},
          {two63, "+", min64, "0"},
          {e14, "%", small_int(7), "2"},
          {e14, "//", small_int(-7), "-14285714285715"},
          {e14, "-", e14, "0"},
          {e14, "//", small_int(0), "ZeroDivisionError: integer division or modulo by zero"},
      },
      w);
}

TEST_F(NumericTest, DivisionByZeroAndUnsupportedOperands) {
  Words w;
  // 2^80, too large for 64 bits, so the zero divisor is also met outside the int64 range.
  Value big80 = w.keep(int_word("1208925819614629174706176"));
  Value one_two_j = w.keep(value_from_complex(1, 2));
  // A negative zero divides like a positive one, also as the imaginary part of a complex zero. The
  // text depends on operator and operands: // and % share one message for two integers, but have
  // separate ones once a float takes part. Booleans are not numbers here, and // and % refuse a
  // big integer paired with a float, and complex operands.
  check_rows(
      {
          {small_int(1), "/", small_int(0), "ZeroDivisionError: division by zero"},
          {value_from_float(1.0), "/", value_from_float(-0.0), "ZeroDivisionError: division by zero"},
          {one_two_j, "/", small_int(0), "ZeroDivisionError: division by zero"},
          {one_two_j, "/", w.keep(value_from_complex(0, -0.0)), "ZeroDivisionError: division by zero"},
          {value_from_float(1.0), "//", value_from_float(0.0),
           "ZeroDivisionError: float floor division by zero"},
          {small_int(1), "//", value_from_float(-0.0), "ZeroDivisionError: float floor division by zero"},
          {value_from_float(1.0), "%", small_int(0), "ZeroDivisionError: float modulo by zero"},
          {small_int(5), "%", small_int(0), "ZeroDivisionError: integer division or modulo by zero"},
          {big80, "//", small_int(0), "ZeroDivisionError: integer division or modulo by zero"},
          {small_int(1), "+", kTrue, "Unsupported: unsupported operand types for +"},
          {kTrue, "*", small_int(2), "Unsupported: unsupported operand types for *"},
          {kNil, "/", small_int(2), "Unsupported: unsupported operand types for /"},
          {small_int(1), "-", kFalse, "TypeError: unsupported operand types for -"},
          {big80, "%", value_from_float(1.5), "Unsupported: unsupported operand types for %"},
          {value_from_float(1.5), "//", big80, "Unsupported: unsupported operand types for //"},
          {one_two_j, "//", small_int(1), "Unsupported: unsupported operand types for //"},
          {small_int(1), "%", one_two_j, "Unsupported: unsupported operand types for %"},
          {handle_value(7), "+", small_int(1), "Unsupported: unsupported operand types for +"},
      },
      w);
}

TEST_F(NumericTest, FloatAndComplexFormulas) {
  Words w;
  const double inf = std::numeric_limits<double>::infinity();
  Value big = w.keep(int_word("18014398509481983"));  // 2^54 - 1: not a double
  // The float rows follow the plain formulas, which can differ from Python: 1 / 0.1 rounds to
  // 10.0, so 1 // 0.1 is 10.0 and the remainder is 0.0, where Python gives 9.0 for the quotient.
  // 5.0 % inf is nan because the formula multiplies inf by floor(0.0). In the complex product inf
  // * 2, the imaginary part contains inf * 0, which is nan. For (1+2j) / (3+4j) the parts are 11 /
  // 25 and 2 / 25.
  check_rows(
      {
          // floor(a / b) and a - b·floor(a / b), in doubles.
          {small_int(1), "//", value_from_float(0.1), "10.0"},
          {small_int(1), "%", value_from_float(0.1), "0.0"},
          {value_from_float(5.0), "%", value_from_float(inf), "nan"},
          {value_from_float(-7.5), "//", small_int(2), "-4.0"},
          {value_from_float(-7.5), "%", small_int(2), "0.5"},
          {w.keep(nan_handle_word()), "+", small_int(1), "nan"},
          {w.keep(nan_handle_word()), "//", small_int(1), "nan"},
          // A big integer meets a float as the nearest double (2^54 here), and one beyond the
          // double range is refused as Python refuses it.
          {big, "+", value_from_float(0.0), float_text(18014398509481984.0)},
          {big, "/", small_int(1), float_text(18014398509481984.0)},
          {w.keep(int_word("1" + std::string(400, '0'))), "*", value_from_float(0.5),
           "OverflowError: int too large to convert to float"},
          {value_from_float(1.0), "/", w.keep(int_word("1" + std::string(400, '0'))),
           "OverflowError: int too large to convert to float"},
          {w.keep(int_word("1" + std::string(400, '0'))), "-", w.keep(value_from_complex(0, 1)),
           "OverflowError: int too large to convert to float"},
          // Complex numbers: a real operand is (x, 0), products and quotients as written.
          {w.keep(value_from_complex(1, 2)), "*", w.keep(value_from_complex(3, 4)),
           "complex(-5.0, 10.0)"},
          {w.keep(value_from_complex(inf, 0)), "*", small_int(2), "complex(inf, nan)"},
          {small_int(1), "-", w.keep(value_from_complex(0, 1)), "complex(1.0, -1.0)"},
          {w.keep(value_from_complex(1, 2)), "/", w.keep(value_from_complex(3, 4)),
           "complex(0.44, 0.08)"},
          // No scaling: the squared modulus of the divisor overflows, the quotient is zero.
          {w.keep(value_from_complex(1, 1)), "/", w.keep(value_from_complex(1e200, 1e200)),
           "complex(0.0, 0.0)"},
          // ...or underflows to zero, which divides by zero.
          {w.keep(value_from_complex(1, 1)), "/", w.keep(value_from_complex(1e-200, 0)),
           "ZeroDivisionError: division by zero"},
      },
      w);
}

TEST_F(NumericTest, PowersAndTheirSizeCap) {
  Words w;
  Value zero_j = w.keep(value_from_complex(0, 0));
  // 2^70, beyond 64 bits: as an exponent it sends the power to doubles, as a base with a small
  // non-negative exponent it is raised exactly.
  Value big70 = w.keep(int_word("1180591620717411303424"));
  // A non-negative integer exponent below 2^32 gives an exact integer. A negative one, or one from
  // 2^32 up, goes through doubles: 2 ** -1 is 0.5, 1 ** 2^70 is 1.0 and 0 ** -1 is inf. The cap is
  // on the size of the result, not on the exponent: 3 ** 4294967295 would need about 1.58 * 2^32
  // bits and is refused, while -1 with the same exponent is simply -1. A negative float to a
  // fractional power becomes complex.
  check_rows(
      {
          {zero_j, "**", small_int(0), "complex(1.0, 0.0)"},
          {zero_j, "**", small_int(-1), "ZeroDivisionError: 0.0 to a negative or complex power"},
          {zero_j, "**", w.keep(value_from_complex(1, 1)),
           "ZeroDivisionError: 0.0 to a negative or complex power"},
          {zero_j, "**", small_int(2), "complex(0.0, 0.0)"},
          {w.keep(value_from_complex(std::nan(""), 0)), "**", value_from_float(0.0),
           "complex(1.0, 0.0)"},
          {small_int(2), "**", small_int(64), "big 18446744073709551616"},
          {small_int(-3), "**", small_int(3), "-27"},
          {small_int(2), "**", small_int(-1), "0.5"},
          {small_int(0), "**", small_int(-1), "inf"},
          {small_int(2), "**", w.keep(int_word("4294967296")), "inf"},
          {small_int(1), "**", big70, "1.0"},
          {small_int(2), "**", big70, "inf"},
          {big70, "**", small_int(2), "big 1393796574908163946345982392040522594123776"},
          {big70, "**", small_int(-1), float_text(std::pow(1180591620717411303424.0, -1))},
          // The power reads a big integer as the nearest double (2^54 here), not truncated.
          {w.keep(int_word("18014398509481983")), "**", small_int(-1), float_text(0x1p-54)},
          {value_from_float(-8.0), "**", value_from_float(0.5),
           describe(w.keep(complex_pow(-8.0, 0.0, 0.5, 0.0)))},
          {kTrue, "**", small_int(2), "Unsupported: unsupported operand types for **"},
          // Exact results beyond 2^32 bits are refused before GMP is asked.
          {small_int(3), "**", w.keep(int_word("4294967295")),
           "MemoryError: integer result too large: it would need more than 512 MiB"},
          {big70, "**", small_int(int64_t{1} << 30),
           "MemoryError: integer result too large: it would need more than 512 MiB"},
          {small_int(-1), "**", w.keep(int_word("4294967295")), "-1"},
      },
      w);
}

TEST_F(NumericTest, Shifts) {
  Words w;
  // 2^100, so a right shift by 99 leaves 2.
  Value big100 = w.keep(int_word("1267650600228229401496703205376"));
  // Two limits apply to left shifts. A count of 2^32 is refused as a count, while 2^32 - 1 is
  // accepted but fails on the result size when the value is 2^100; zero shifted by that count is
  // still 0. Right shifts floor, so -5 >> 1000 settles at -1 and not 0. A big integer is refused
  // as a shift count.
  check_rows(
      {
          {small_int(1), "<<", small_int(64), "big 18446744073709551616"},
          {small_int(1), "<<", small_int(45), "35184372088832"},
          {small_int(1), "<<", small_int(46), "big 70368744177664"},
          {small_int(-1), "<<", small_int(46), "-70368744177664"},
          {small_int(0), "<<", small_int(4294967295), "0"},
          {small_int(1), "<<", small_int(-1), "ValueError: negative shift count"},
          {small_int(1), "<<", small_int(4294967296), "ValueError: shift count too large"},
          {small_int(-5), ">>", small_int(1000), "-1"},
          {big100, ">>", small_int(99), "2"},
          {big100, ">>", small_int(70368744177663), "0"},
          {w.keep(int_word("-1267650600228229401496703205377")), ">>", small_int(1),
           "big -633825300114114700748351602689"},
          {kTrue, "<<", small_int(1), "Unsupported: unsupported operand type(s) for <<"},
          {small_int(1), ">>", big100, "Unsupported: unsupported operand type(s) for >>"},
          {big100, "<<", small_int(4294967295),
           "MemoryError: integer result too large: it would need more than 512 MiB"},
      },
      w);
}

TEST_F(NumericTest, NativeEquality) {
  Words w;
  Value nan = value_from_float(std::nan(""));
  // A second representation of NaN, held in a handle word rather than in a float; it too must be
  // unequal to itself.
  Value nan_handle = w.keep(nan_handle_word());
  // 2^53 + 1, the smallest positive integer that no double holds; rounded, it would equal 2^53.
  Value big53p1 = w.keep(int_word("9007199254740993"));
  struct EqRow {
    Value a;
    Value b;
    // 1 means equal and 0 unequal. 2 is a third answer, expected below for a boolean against an
    // integer, a big integer against a float, and a handle against itself or a complex number.
    int expected;
  };
  // Identical bits do not settle equality: a NaN is unequal to itself, and a handle paired with
  // itself yields 2. Big integer 2^53 + 1 against complex 2^53 yields 0, which holds only if the
  // integer is not rounded first.
  const std::vector<EqRow> rows = {
      {small_int(1), value_from_float(1.0), 1},
      {nan, nan, 0},
      {nan_handle, nan_handle, 0},
      {nan_handle, nan, 0},
      {value_from_float(0.0), value_from_float(-0.0), 1},
      {w.keep(value_from_complex(3, 0)), small_int(3), 1},
      {small_int(3), w.keep(value_from_complex(3, -0.0)), 1},
      {w.keep(value_from_complex(3, 1)), small_int(3), 0},
      // Complex against a big integer compares exactly, as Python does.
      {w.keep(value_from_complex(9007199254740992.0, 0)), big53p1, 0},
      {w.keep(value_from_complex(9007199254740992.0, 0)), w.keep(int_word("9007199254740992")), 1},
      {w.keep(value_from_complex(std::numeric_limits<double>::infinity(), 0)), big53p1, 0},
      {kTrue, small_int(1), 2},
      {kTrue, kTrue, 1},
      {kFalse, kTrue, 0},
      {kNil, kNil, 1},
      {kNil, small_int(0), 0},
      {handle_value(3), kNil, 0},
      {w.keep(boxed_int_word("5")), small_int(5), 1},
      {big53p1, w.keep(int_word("9007199254740993")), 1},
      {big53p1, value_from_float(9007199254740992.0), 2},
      {handle_value(3), handle_value(3), 2},
      {w.keep(value_from_complex(1, 0)), handle_value(3), 2},
  };
  for (const EqRow& row : rows)
    EXPECT_EQ(native_eq(row.a, row.b), row.expected) << describe(row.a) << " == " << describe(row.b);
}

TEST(BigIntToDouble, NearestConversion) {
  struct ConvRow {
    const char* decimal;
    double nearest;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // From 2^53 to 2^54 doubles lie 2 apart, so odd integers there are ties and go to the neighbour
  // with the even significand: 2^53 + 1 goes down to 2^53, and 2^53 + 3 goes up to 2^53 + 4. From
  // 2^54 the spacing is 4, so 2^54 + 1 is only a quarter of the way up.
  const std::vector<ConvRow> rows = {
      {"9007199254740993", 9007199254740992.0},     // tie, even below
      {"9007199254740995", 9007199254740996.0},     // tie, even above
      {"-9007199254740995", -9007199254740996.0},
      {"18014398509481983", 18014398509481984.0},  // tie, even above
      {"18014398509481985", 18014398509481984.0},  // below half
      {"36028797018963967", 36028797018963968.0},  // above half
      {"9223372036854775807", 9223372036854775808.0},
  };
  for (const ConvRow& row : rows) {
    mpz_t n;
    mpz_init_set_str(n, row.decimal, 10);
    EXPECT_EQ(bigint_to_nearest_double(n), row.nearest) << row.decimal;
    mpz_clear(n);
  }
  // 2^1024 - 1 rounds to infinity (beyond the double range), 2^1024 - 2^970 - 1 to the largest
  // double.
  mpz_t n;
  mpz_init(n);
  // Both signs must behave alike, so n is rebuilt from scratch in each pass and negated when
  // needed.
  for (int sign : {1, -1}) {
    mpz_ui_pow_ui(n, 2, 1024);
    if (sign < 0) mpz_neg(n, n);
    EXPECT_EQ(bigint_to_nearest_double(n), sign * inf);
    // The step toward zero has to follow the sign: subtracting 1 from a negative value would
    // increase its magnitude.
    if (sign > 0) mpz_sub_ui(n, n, 1); else mpz_add_ui(n, n, 1);  // one step toward zero
    EXPECT_EQ(bigint_to_nearest_double(n), sign * inf);
    // The largest double is 2^1024 - 2^971, an integer that mpz_set_d takes over exactly.
    mpz_set_d(n, std::numeric_limits<double>::max());
    // Bit 970 is clear at this point, so setting it adds 2^970. It must happen before the
    // negation, because GMP treats a negative number as two's complement in bit operations, and
    // setting the bit would then reduce the magnitude.
    mpz_setbit(n, 970);  // half way from the largest double to 2^1024: the tie goes to 2^1024
    if (sign < 0) mpz_neg(n, n);
    EXPECT_EQ(bigint_to_nearest_double(n), sign * inf);
    // One unit below the tie is enough to round back to the largest double, so the conversion has
    // to take the lowest bits into account.
    if (sign > 0) mpz_sub_ui(n, n, 1); else mpz_add_ui(n, n, 1);  // one step toward zero
    EXPECT_EQ(bigint_to_nearest_double(n), sign * std::numeric_limits<double>::max());
  }
  mpz_clear(n);
}

// The quotient of two integers rounds once, from the exact value, as Python's does.
TEST(IntegerQuotient, RoundsTheExactQuotient) {
  struct QuotientRow {
    std::string a;
    std::string b;
    std::optional<double> expected;  // nothing: beyond the double range
  };
  // 10^400 and the other long operands here exceed the double range, so converting both sides
  // first would give inf / inf or a zero quotient.
  const std::string ten400 = "1" + std::string(400, '0');
  const std::string ten399 = "1" + std::string(399, '0');
  const std::string ten310 = "1" + std::string(310, '0');
  // Numerator and denominator may be far out of range while the quotient is not: 10^400 / 10^399
  // is 10.0, and 10^400 / 10^92 is 1e308. A quotient that is too small becomes a subnormal or a
  // signed zero, not a failure; only one that is too large gives no value.
  const std::vector<QuotientRow> rows = {
      {"9223372036854775807", "-9223372036854775808", -1.0},
      {ten400, ten399, 10.0},
      {"9007199254740993", "1", 9007199254740992.0},
      {"9007199254740995", "1", 9007199254740996.0},
      {"1", "3", 1.0 / 3.0},
      {"-1", "3", -1.0 / 3.0},
      {"0", "-7", -0.0},
      {"1", ten310, 1e-310},  // subnormal
      {"1", "2" + std::string(310, '0'), 5e-311},
      {"1", ten400, 0.0},
      {"-1", ten400, -0.0},
      {ten400, "3", std::nullopt},
      {ten400, "1" + std::string(92, '0'), 1e308},
  };
  for (const QuotientRow& row : rows) {
    mpz_t a, b;
    mpz_init_set_str(a, row.a.c_str(), 10);
    mpz_init_set_str(b, row.b.c_str(), 10);
    std::optional<double> q = integer_quotient_to_double(a, b);
    // Must stop on a mismatch: the comparison below dereferences the expected value whenever a
    // quotient is present.
    ASSERT_EQ(q.has_value(), row.expected.has_value()) << row.a << " / " << row.b;
    if (q) {
      EXPECT_EQ(*q, *row.expected) << row.a << " / " << row.b;
      // Checked separately because -0.0 == 0.0 holds, so the comparison above would accept a zero
      // with the wrong sign.
      EXPECT_EQ(std::signbit(*q), std::signbit(*row.expected)) << row.a << " / " << row.b;
    }
    mpz_clear(a);
    mpz_clear(b);
  }
  // The largest quotient below the double range, and the first one that rounds beyond it.
  mpz_t a, one;
  mpz_init(a);
  // With a divisor of 1 the exact quotient is a itself, which places it precisely on the edge of
  // the range.
  mpz_init_set_ui(one, 1);
  mpz_set_d(a, std::numeric_limits<double>::max());
  EXPECT_EQ(integer_quotient_to_double(a, one), std::numeric_limits<double>::max());
  // Adds 2^970, half the spacing at the top of the range. The tie rounds to 2^1024, which is
  // reported as no value, whereas bigint_to_nearest_double returns infinity for the same number.
  mpz_setbit(a, 970);
  EXPECT_EQ(integer_quotient_to_double(a, one), std::nullopt);
  mpz_clear(a);
  mpz_clear(one);
}

// Counts GMP allocations made by this thread while armed; cells are counted by the live
// counters, and they are the only other memory a numeric operation can ask for.
thread_local bool counting_allocations = false;
// Thread-local like the flag, so GMP calls on other threads do not count.
thread_local int gmp_allocations = 0;
// The functions in use before the test. They must be filled in before the counting wrappers are
// installed, because the wrappers forward through these pointers.
void* (*gmp_alloc)(size_t) = nullptr;
void* (*gmp_realloc)(void*, size_t, size_t) = nullptr;
void (*gmp_free)(void*, size_t) = nullptr;
// Forwards to the saved allocator, so a block obtained here can still be released after the
// original functions are back in place.
void* counting_gmp_alloc(size_t n) {
  if (counting_allocations) ++gmp_allocations;
  return gmp_alloc(n);
}
// Growing an existing number counts as well, since it also requests memory.
void* counting_gmp_realloc(void* p, size_t old_size, size_t n) {
  if (counting_allocations) ++gmp_allocations;
  return gmp_realloc(p, old_size, n);
}

TEST_F(NumericTest, SmallIntegersAndFloatsNeverAllocate) {
  mp_get_memory_functions(&gmp_alloc, &gmp_realloc, &gmp_free);
  // The free function is installed unchanged, as only requests for memory are of interest.
  mp_set_memory_functions(counting_gmp_alloc, counting_gmp_realloc, gmp_free);
  // Truncates to -23456248059221; times 3 that is -70368744177663, one above the smallest small
  // integer.
  const Value a = small_int(-70368744177664 / 3);
  const Value b = small_int(12345);
  // Armed only after the operands exist and disarmed before the first EXPECT, so just the
  // operations in between are counted.
  counting_allocations = true;
  // Collects a bit of the results so that they are used; it is printed if the allocation check
  // fails.
  int64_t sink = 0;
  // Products and shifts land next to the 47-bit edge without crossing it.
  for (auto* op : {add_values, mul_values, truediv_values, floordiv_values, mod_values}) {
    for (Value x : {a, b, value_from_float(2.5), value_from_float(-0.0)}) {
      NumericResult r = op(x, small_int(3));
      // A failed result adds 0, so a refused operand pair is allowed here, and its error path is
      // covered by the allocation count too.
      sink += r ? static_cast<int64_t>(r->bits & 1) : 0;
    }
  }
  for (auto* op : {pow_values, lshift_values, rshift_values}) {
    // The large operand a is left out: a ** 2 and a << 2 would leave the small range and need a
    // big integer.
    for (Value x : {b, small_int(-7), value_from_float(2.5)}) {
      NumericResult r = op(x, small_int(2));
      sink += r ? static_cast<int64_t>(r->bits & 1) : 0;
    }
  }
  // Shifting a by one gives -46912496118442, still small. The result is read without a check, so
  // this line relies on the shift succeeding.
  sink += lshift_values(a, small_int(1))->bits & 1;
  sink += sub_values(a, b)->bits & 1;
  sink += native_eq(a, value_from_float(1.5));
  counting_allocations = false;
  // Restores the process-wide GMP functions, so that tests running later do not go through the
  // wrappers.
  mp_set_memory_functions(gmp_alloc, gmp_realloc, gmp_free);
  EXPECT_EQ(gmp_allocations, 0) << sink;
  // No Words object holds the results in this test, so the cell counts are compared right after
  // the operations.
  EXPECT_EQ(live_bigint_count.load(), bigints_);
  EXPECT_EQ(live_complex_count.load(), complexes_);
}

}  // namespace
}  // namespace velmor::vm
