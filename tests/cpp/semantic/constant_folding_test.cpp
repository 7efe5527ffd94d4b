// Constant folding: what folds, to what, and what is left to run time.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "core/semantic/passes/passes.h"
#include "ir_builders.h"

namespace velmor::semantic::test {
namespace {

// Exercises the constant folding pass through the fold helper. One table lists operations that
// must fold, with their exact result; a second lists operations that must come back unchanged
// because they would fail, overflow, or mix kinds the pass does not combine. Trees are compared
// through their text form, and separate tests cover what needs a closer look: the sign bit of
// negated floats and the size limit on folded strings. When a folding rule changes, the boundary
// usually has a row on both sides, one in each table.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Uses a fresh pass per call and consumes the node, so callers that need the input afterwards must
// take its text first.
IR fold(IR node) { return ConstantFoldingPass().run(std::move(node)); }

TEST(ConstantFolding, FoldsByTheRuntimeNumericRules) {
  struct Row {
    IR input;
    IR expected;
  };
  std::vector<Row> rows;
  auto bin = [](IROpCode code, IR a, IR b) { return op(code, std::move(a), std::move(b)); };
  // Powers.
  rows.push_back({bin(IROpCode::Pow, i64(2), i64(20)), i64(1048576)});
  // A negative integer exponent gives a float even when both operands are integers.
  rows.push_back({bin(IROpCode::Pow, i64(2), i64(-1)), f64(0.5)});
  rows.push_back({bin(IROpCode::Pow, i64(0), i64(0)), i64(1)});
  // Zero to a negative power folds to infinity, unlike division by zero, which stays in the tree.
  rows.push_back({bin(IROpCode::Pow, i64(0), i64(-1)), f64(kInf)});
  rows.push_back({bin(IROpCode::Pow, f64(2.0), i64(3)), f64(8.0)});
  rows.push_back({bin(IROpCode::Pow, i64(4), f64(0.5)), f64(2.0)});
  rows.push_back({bin(IROpCode::Pow, i64(-3), i64(3)), i64(-27)});
  // Integer arithmetic and its limits.
  rows.push_back({bin(IROpCode::Sub, i64(-kMax), i64(1)), i64(kMin)});
  // 3037000499 is the largest integer whose square fits in 64 signed bits; the square of
  // 3037000500 would already exceed kMax.
  rows.push_back({bin(IROpCode::Mul, i64(3037000499), i64(3037000499)), i64(9223372030926249001)});
  // Division rounds toward negative infinity, where C++ truncates toward zero. 7 / -2 is -3.5, so
  // the result is -4 and not -3, and the remainder is 7 - (-4 * -2) = -1, taking the divisor's
  // sign.
  rows.push_back({bin(IROpCode::FloorDiv, i64(7), i64(-2)), i64(-4)});
  rows.push_back({bin(IROpCode::Mod, i64(7), i64(-2)), i64(-1)});
  rows.push_back({bin(IROpCode::FloorDiv, i64(-7), i64(2)), i64(-4)});
  rows.push_back({bin(IROpCode::Mod, i64(-7), i64(2)), i64(1)});
  // An exact quotient must not be lowered: a floor correction applied on differing signs alone
  // would give -3.
  rows.push_back({bin(IROpCode::FloorDiv, i64(6), i64(-3)), i64(-2)});
  rows.push_back({bin(IROpCode::FloorDiv, f64(7.5), i64(2)), f64(3.0)});
  // The quotient -3.75 floors to -4, leaving -7.5 + 8 = 0.5.
  rows.push_back({bin(IROpCode::Mod, f64(-7.5), i64(2)), f64(0.5)});
  rows.push_back({bin(IROpCode::Div, i64(1), i64(2)), f64(0.5)});
  rows.push_back({bin(IROpCode::TrueDiv, i64(1), f64(4.0)), f64(0.25)});
  rows.push_back({bin(IROpCode::Add, i64(1), f64(0.5)), f64(1.5)});
  // Shifts and bits.
  rows.push_back({bin(IROpCode::LShift, i64(1), i64(62)), i64(std::int64_t{1} << 62)});
  rows.push_back({bin(IROpCode::RShift, i64(-8), i64(1)), i64(-4)});
  rows.push_back({bin(IROpCode::BXor, i64(6), i64(3)), i64(5)});
  rows.push_back({op(IROpCode::BNot, i64(0)), i64(-1)});
  // Texts.
  rows.push_back({bin(IROpCode::Mul, str("ab"), i64(3)), str("ababab")});
  rows.push_back({bin(IROpCode::Mul, i64(3), str("ab")), str("ababab")});
  rows.push_back({bin(IROpCode::Mul, str("ab"), i64(0)), str("")});
  // The huge count is harmless here because the result has no bytes; the limit concerns the size
  // of the result, not the count.
  rows.push_back({bin(IROpCode::Mul, str(""), i64(1000000000000)), str("")});
  rows.push_back({bin(IROpCode::Add, str("a"), str("b")), str("ab")});
  // Comparisons.
  rows.push_back({bin(IROpCode::Eq, i64(1), f64(1.0)), boolean(true)});
  rows.push_back({bin(IROpCode::Lt, str("a"), str("ab")), boolean(true)});
  rows.push_back({bin(IROpCode::Lt, str("z"), str("\xc3\xa9")), boolean(true)});  // byte order, not signed char
  rows.push_back({bin(IROpCode::Gt, boolean(true), boolean(false)), boolean(true)});
  rows.push_back({bin(IROpCode::Ge, i64(kMin), i64(kMax)), boolean(false)});
  // Truthiness.
  rows.push_back({op(IROpCode::Not, i64(0)), boolean(true)});
  rows.push_back({op(IROpCode::Not, str("")), boolean(true)});
  rows.push_back({op(IROpCode::Not, none()), boolean(true)});
  // NaN counts as true, since it is not equal to zero, so its negation is false.
  rows.push_back({op(IROpCode::Not, f64(kNaN)), boolean(false)});
  // And and Or fold to a boolean, not to one of the operands: 1 and 2 gives true rather than 2.
  rows.push_back({bin(IROpCode::And, i64(1), i64(2)), boolean(true)});
  rows.push_back({bin(IROpCode::Or, i64(0), str("")), boolean(false)});
  // Unary plus is the operand itself, whatever its kind.
  rows.push_back({op(IROpCode::Pos, str("s")), str("s")});
  rows.push_back({op(IROpCode::Pos, bytes({1})), bytes({1})});
  // A third operand is dropped with the folded node.
  rows.push_back({op(IROpCode::Add, i64(1), i64(2), i64(3)), i64(3)});
  // Nested constants fold from the inside out in one traversal.
  rows.push_back({bin(IROpCode::Mul, bin(IROpCode::Add, i64(1), i64(2)), op(IROpCode::Neg, i64(4))), i64(-12)});
  for (Row& row : rows) {
    // Taken before the move, since folding consumes the input and the text is needed to identify a
    // failing row.
    std::string input = text(row.input);
    EXPECT_EQ(text(fold(std::move(row.input))), text(row.expected)) << input;
  }
}

TEST(ConstantFolding, LeavesFailingOverflowingOrForeignCasesToRunTime) {
  std::vector<IR> stay;
  auto bin = [](IROpCode code, IR a, IR b) { return op(code, std::move(a), std::move(b)); };
  // The result, 2097152, would fit easily. It stays because of the exponent: 20 still folds in the
  // table above, 21 does not.
  stay.push_back(bin(IROpCode::Pow, i64(2), i64(21)));
  stay.push_back(bin(IROpCode::Pow, i64(2), i64(62)));
  stay.push_back(bin(IROpCode::Pow, i64(10), i64(19)));  // overflows within the exponent limit
  stay.push_back(bin(IROpCode::Pow, f64(-8.0), f64(1.0 / 3)));
  // The C library's pow returns positive infinity here rather than NaN, so testing the result for
  // NaN would not catch this case; the negative base with a fractional exponent has to be
  // recognised itself.
  stay.push_back(bin(IROpCode::Pow, f64(-kInf), f64(0.5)));  // complex at run time
  stay.push_back(bin(IROpCode::Add, i64(kMax), i64(1)));
  // The quotient would be 2^63, one past kMax. In C++ both this division and the matching
  // remainder are undefined, so they must be ruled out before being computed, although the
  // remainder is mathematically 0.
  stay.push_back(bin(IROpCode::FloorDiv, i64(kMin), i64(-1)));
  stay.push_back(bin(IROpCode::Mod, i64(kMin), i64(-1)));
  stay.push_back(op(IROpCode::Neg, i64(kMin)));
  stay.push_back(bin(IROpCode::Div, i64(1), i64(0)));
  stay.push_back(bin(IROpCode::FloorDiv, i64(1), f64(0.0)));
  // Negative zero compares equal to zero, so it counts as a zero divisor too.
  stay.push_back(bin(IROpCode::Mod, i64(1), f64(-0.0)));
  stay.push_back(bin(IROpCode::Mod, i64(5), i64(0)));
  // 1 shifted by 63 is 2^63, past kMax. A count of 62 is fine for 1 but not for 3, so the value
  // matters as well as the count. Negative counts and counts of 64 are undefined for a 64-bit
  // shift in C++.
  stay.push_back(bin(IROpCode::LShift, i64(1), i64(63)));
  stay.push_back(bin(IROpCode::LShift, i64(3), i64(62)));
  stay.push_back(bin(IROpCode::LShift, i64(1), i64(-1)));
  stay.push_back(bin(IROpCode::LShift, i64(1), i64(64)));
  stay.push_back(bin(IROpCode::RShift, i64(1), i64(64)));
  stay.push_back(bin(IROpCode::Mul, str("ab"), i64(-1)));
  stay.push_back(bin(IROpCode::Eq, f64(kNaN), f64(1.0)));
  // Booleans are not treated as the integers 0 and 1 here, although two booleans do compare with
  // each other in the table above.
  stay.push_back(bin(IROpCode::Eq, boolean(true), i64(1)));
  stay.push_back(bin(IROpCode::Add, boolean(true), i64(1)));
  stay.push_back(bin(IROpCode::Lt, str("a"), i64(1)));
  stay.push_back(bin(IROpCode::Add, str("a"), f64(1.0)));
  stay.push_back(bin(IROpCode::Add, ir::make_big_int("99999999999999999999"), i64(1)));
  stay.push_back(op(IROpCode::Not, bytes()));
  stay.push_back(bin(IROpCode::And, ir::make_decimal("1.5"), i64(1)));
  stay.push_back(op(IROpCode::Neg, boolean(true)));
  stay.push_back(bin(IROpCode::Add, ref("x"), i64(1)));
  stay.push_back(bin(IROpCode::GetItem, lst(), i64(0)));
  stay.push_back(op(IROpCode::Neg, i64(1), i64(2)));  // a unary op needs exactly one operand
  // Integers a double cannot hold exactly: the runtime keeps them as big integers, whose mixed
  // arithmetic and comparisons with floats differ from the nearest-double result.
  stay.push_back(bin(IROpCode::Eq, i64(9007199254740993), f64(9007199254740992.0)));
  stay.push_back(bin(IROpCode::Add, i64(9007199254740993), f64(0.5)));
  stay.push_back(bin(IROpCode::Div, i64(9007199254740993), i64(1)));
  for (IR& node : stay) {
    std::string input = text(node);
    EXPECT_EQ(text(fold(std::move(node))), input);
  }
}

TEST(ConstantFolding, NegatingAFloatFlipsTheSignBit) {
  IR folded = fold(op(IROpCode::Neg, f64(0.0)));
  ASSERT_TRUE(folded.is(ir::IRKind::Float));
  // The bits are compared because -0.0 == 0.0 holds, so an ordinary comparison would also accept a
  // result that lost its sign, as computing 0.0 - 0.0 does.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(folded.float_value()), std::uint64_t{1} << 63);
  IR nan = fold(op(IROpCode::Neg, f64(kNaN)));
  ASSERT_TRUE(nan.is(ir::IRKind::Float));
  EXPECT_TRUE(std::signbit(nan.float_value()) && std::isnan(nan.float_value()));
}

TEST(ConstantFolding, CapsTheSizeOfFoldedTexts) {
  // Source text must not make the analysis build a huge constant, even in dead code.
  IR huge = op(IROpCode::Mul, str("ab"), i64(1000000000000));
  std::string input = text(huge);
  EXPECT_EQ(text(fold(std::move(huge))), input);
  IR power = op(IROpCode::Mul, str("="), op(IROpCode::Pow, i64(10), i64(12)));
  // Folding stops halfway: the inner power becomes 1000000000000, then the repetition is refused
  // because of its size. The expected tree therefore differs from the input.
  EXPECT_EQ(text(fold(std::move(power))), text(op(IROpCode::Mul, str("="), i64(1000000000000))));
  IR at_cap = fold(op(IROpCode::Mul, str("x"), i64(kMaxFoldedStringBytes)));
  ASSERT_TRUE(at_cap.is(ir::IRKind::String));
  // The limit is inclusive: a text of exactly kMaxFoldedStringBytes folds, and one more byte
  // leaves the operation in place.
  EXPECT_EQ(at_cap.text().size(), kMaxFoldedStringBytes);
  EXPECT_TRUE(fold(op(IROpCode::Mul, str("x"), i64(kMaxFoldedStringBytes + 1))).is(ir::IRKind::Op));
  // Concatenation is capped too, so nested sums cannot double their way past the limit.
  std::string half(kMaxFoldedStringBytes / 2 + 1, 'a');
  // Together the two halves exceed the limit by one or two bytes, depending on whether it is even
  // or odd.
  EXPECT_TRUE(fold(op(IROpCode::Add, str(half), str(half))).is(ir::IRKind::Op));
}

}  // namespace
}  // namespace velmor::semantic::test
