// The native numeric rules of the VM: + - * / // % ** and shifts on small integers, big
// integers (GMP), floats and complex numbers, the complex power, and the native equality test.
// Everything here works on the word alone and never touches Python, the object table or a
// registry: a NaN handle (tag 4 with bit 32) is recognised by its bits and read as NaN.
//
// Operands are borrowed. A result word owns a fresh cell when it is a big integer or complex.
// Anything without a native rule is reported as Unsupported, and the dispatch loop then asks
// struct operator methods and Python; so these functions must never guess.
#pragma once

#include <gmp.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include "runtime/value/value.h"
#include "runtime/value/vm_error.h"

namespace velmor::vm {

namespace numeric_msg {
inline constexpr std::string_view kUnsupportedAdd = "unsupported operand types for +";
inline constexpr std::string_view kUnsupportedSub = "unsupported operand types for -";
inline constexpr std::string_view kUnsupportedMul = "unsupported operand types for *";
inline constexpr std::string_view kUnsupportedTrueDiv = "unsupported operand types for /";
inline constexpr std::string_view kUnsupportedFloorDiv = "unsupported operand types for //";
inline constexpr std::string_view kUnsupportedMod = "unsupported operand types for %";
inline constexpr std::string_view kUnsupportedPow = "unsupported operand types for **";
inline constexpr std::string_view kUnsupportedLShift = "unsupported operand type(s) for <<";
inline constexpr std::string_view kUnsupportedRShift = "unsupported operand type(s) for >>";
inline constexpr std::string_view kDivisionByZero = "division by zero";
inline constexpr std::string_view kIntegerDivisionByZero = "integer division or modulo by zero";
inline constexpr std::string_view kFloatFloorDivisionByZero = "float floor division by zero";
inline constexpr std::string_view kFloatModuloByZero = "float modulo by zero";
inline constexpr std::string_view kZeroToNegativePower = "0.0 to a negative or complex power";
inline constexpr std::string_view kNegativeShiftCount = "negative shift count";
inline constexpr std::string_view kShiftCountTooLarge = "shift count too large";
inline constexpr std::string_view kIntegerTooLarge =
    "integer result too large: it would need more than 512 MiB";
inline constexpr std::string_view kIntegerOutOfMemory = "not enough memory for the integer result";
inline constexpr std::string_view kIntTooLargeForFloat = "int too large to convert to float";
inline constexpr std::string_view kQuotientTooLargeForFloat = "integer division result too large for a float";
}  // namespace numeric_msg

// An exact integer result that would need more bits than this is refused before GMP is asked
// (2^32 bits is 512 MiB); one that fits but whose memory cannot be had fails with
// kIntegerOutOfMemory.
inline constexpr uint64_t kMaxIntegerResultBits = uint64_t{1} << 32;

enum class NumericFailure : uint8_t {
  Division,     // ZeroDivisionError
  Unsupported,  // no native rule: operator methods, then Python, decide
  Memory,       // MemoryError: the exact result is beyond kMaxIntegerResultBits, or its memory ran out
  Value,        // ValueError (shift counts)
  Overflow,     // OverflowError: an integer, or an integer quotient, beyond the double range
};

struct NumericError {
  NumericFailure kind;
  std::string_view message;  // one of numeric_msg; static
};

using NumericResult = tl::expected<Value, NumericError>;

// The VM error a numeric failure becomes when nothing else takes the operation over.
VMError numeric_error_to_vm_error(const NumericError& e);

namespace numeric_detail {
NumericResult add_slow(Value a, Value b);
NumericResult sub_slow(Value a, Value b);
NumericResult mul_slow(Value a, Value b);
}  // namespace numeric_detail

// Two small integers stay in registers; only a result outside 47 bits allocates a cell.
inline NumericResult add_values(Value a, Value b) {
  if (a.is_int() && b.is_int()) return value_from_int(a.as_int() + b.as_int());
  return numeric_detail::add_slow(a, b);
}

inline NumericResult mul_values(Value a, Value b) {
  if (a.is_int() && b.is_int()) {
    __int128 p = static_cast<__int128>(a.as_int()) * b.as_int();
    if (p >= word::kSmallIntMin && p <= word::kSmallIntMax) return small_int(static_cast<int64_t>(p));
  }
  return numeric_detail::mul_slow(a, b);
}

NumericResult truediv_values(Value a, Value b);
NumericResult floordiv_values(Value a, Value b);
NumericResult mod_values(Value a, Value b);

// The subtraction answers in the VM's own error form: Ok or TypeError.
inline tl::expected<Value, VMError> sub_values(Value a, Value b) {
  if (a.is_int() && b.is_int()) return value_from_int(a.as_int() - b.as_int());
  NumericResult r = numeric_detail::sub_slow(a, b);
  if (r) return *r;
  return tl::unexpected(numeric_error_to_vm_error(r.error()));
}

// Base x + yi to the power a + bi, by the polar formula without special cases for integer
// exponents.
NumericResult complex_pow(double x, double y, double a, double b);

// The native part of the Pow instruction: integer, float and complex powers; Unsupported for
// operands the loop hands to op_pow and Python.
NumericResult pow_values(Value base, Value exponent);

// The native part of LShift / RShift: the value a small or big integer, the count a small int.
NumericResult lshift_values(Value value, Value count);
NumericResult rshift_values(Value value, Value count);

// The native part of Neg and BNot on an integer word (small or big; nothing else).
NumericResult negate_integer(Value v);
NumericResult invert_integer(Value v);

enum class BitwiseOp : uint8_t { And, Or, Xor };
// The native part of BAnd, BOr and BXor on two integer words (small or big; nothing else).
NumericResult bitwise_values(BitwiseOp op, Value a, Value b);

// 0 not equal, 1 equal, 2 undecided (Python decides).
int native_eq(Value a, Value b);

// The double nearest to n (ties to even), ±infinity when that is beyond the double range.
double bigint_to_nearest_double(mpz_srcptr n);

// The double nearest to the exact quotient a / b (ties to even; underflow gives a signed zero),
// or nothing when the rounded quotient is beyond the double range. b must not be 0.
std::optional<double> integer_quotient_to_double(mpz_srcptr a, mpz_srcptr b);

}  // namespace velmor::vm
