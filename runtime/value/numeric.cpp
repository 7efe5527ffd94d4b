// The native numeric rules. Small integers compute in 64-bit registers (products in 128 bits);
// integers of magnitude below 2^128 compute in 128 bits (runtime/value/wide_int.h) and reach GMP
// only when a result leaves that range; big integers are read in place and never copied; floats
// and complex numbers follow the plain IEEE formulas the language fixes, even where Python
// scales or special-cases (complex division, float floor and modulo, the complex power). Where
// an integer becomes a float the result is Python's: a big integer meeting a float is the
// nearest double, the true quotient of two integers is the double nearest the exact quotient,
// and either beyond the double range is an OverflowError. Every division path checks its
// divisor before GMP or the FPU sees it, and every exact integer result that could be huge is
// sized first; an allocation GMP still cannot get fails the operation with MemoryError and
// leaves nothing half made (engine/cells/gmp_memory.h).
#include "runtime/value/numeric.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>

#include "engine/cells/gmp_memory.h"
#include "runtime/value/short_int.h"
#include "runtime/value/wide_int.h"

namespace velmor::vm {
namespace numeric_detail {

// Operand classes of the numeric rules.
enum class Num : uint8_t { I, B, F, C, O };

inline Num classify(Value v) {
  if (v.is_float()) return Num::F;
  switch (v.tag()) {
    case Tag::Int:
      return Num::I;
    case Tag::BigInt:
      return Num::B;
    case Tag::Complex:
      return Num::C;
    case Tag::Handle:
      return (v.bits & kNaNHandleBit) ? Num::F : Num::O;
    default:
      return Num::O;
  }
}

inline bool is_integer_class(Num c) { return c == Num::I || c == Num::B; }

static_assert(sizeof(mp_limb_t) == sizeof(uint64_t));

inline tl::unexpected<NumericError> fail(NumericFailure kind, std::string_view message) {
  return tl::unexpected(NumericError{kind, message});
}
inline tl::unexpected<NumericError> unsupported(std::string_view message) {
  return fail(NumericFailure::Unsupported, message);
}

// An I or F word as a double (small integers convert exactly; a NaN handle reads as NaN).
inline double plain_double(Value v, Num c) {
  if (c == Num::I) return static_cast<double>(v.as_int());
  return v.is_float() ? v.as_float() : std::numeric_limits<double>::quiet_NaN();
}

// An I, B or F word as a double, a big integer rounded to the nearest one; nothing for a big
// integer beyond the double range, which Python refuses with OverflowError.
inline std::optional<double> real_double(Value v, Num c) {
  if (c != Num::B) return plain_double(v, c);
  const double d = bigint_to_nearest_double(v.as_bigint()->value);
  if (std::isinf(d)) return std::nullopt;
  return d;
}

// The power's conversion where the language keeps ±infinity: an integer to a big-integer power.
inline double pow_double(Value v, Num c) {
  return c == Num::B ? bigint_to_nearest_double(v.as_bigint()->value) : plain_double(v, c);
}

inline tl::unexpected<NumericError> out_of_memory() {
  return fail(NumericFailure::Memory, numeric_msg::kIntegerOutOfMemory);
}

inline tl::unexpected<NumericError> int_too_large_for_float() {
  return fail(NumericFailure::Overflow, numeric_msg::kIntTooLargeForFloat);
}

struct Cx {
  double re;
  double im;
};
// A real operand x takes part in complex arithmetic as (x, 0); nothing as in real_double.
inline std::optional<Cx> complex_parts(Value v, Num c) {
  if (c == Num::C) {
    const ComplexCell* z = v.as_complex();
    return Cx{z->re, z->im};
  }
  std::optional<double> x = real_double(v, c);
  if (!x) return std::nullopt;
  return Cx{*x, 0.0};
}

// A read-only GMP view of an integer word: a big integer's own number, or a small integer in a
// limb on the stack (no allocation). Not copyable: the view points into itself.
class IntView {
 public:
  explicit IntView(Value v) {
    if (v.is_int()) {
      int64_t n = v.as_int();
      limb_ = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
      mpz_roinit_n(view_, &limb_, n < 0 ? -1 : (n > 0 ? 1 : 0));
      ptr_ = view_;
    } else {
      ptr_ = v.as_bigint()->value;
    }
  }
  IntView(const IntView&) = delete;
  IntView& operator=(const IntView&) = delete;
  mpz_srcptr get() const { return ptr_; }

 private:
  mp_limb_t limb_ = 0;
  mpz_t view_;
  mpz_srcptr ptr_;
};

// A GMP result under construction; normalise() hands it to a word.
struct TempMpz {
  mpz_t z;
  TempMpz() { mpz_init(z); }
  TempMpz(const TempMpz&) = delete;
  TempMpz& operator=(const TempMpz&) = delete;
  ~TempMpz() { mpz_clear(z); }
  // Runs the GMP calls that fill z: false when memory ran out (z is then a fresh zero).
  template <class Calls>
  bool fill(Calls&& calls) {
    return gmp_attempt({z}, std::forward<Calls>(calls));
  }
  Value normalise() { return normalize_bigint(z); }
  // The result, or MemoryError when `calls` ran out of memory.
  template <class Calls>
  NumericResult compute(Calls&& calls) {
    if (!fill(std::forward<Calls>(calls))) return out_of_memory();
    return normalise();
  }
};

// Bit length of |n| (0 for 0).
inline uint64_t bit_length(mpz_srcptr n) { return mpz_sgn(n) == 0 ? 0 : mpz_sizeinbase(n, 2); }

enum class Arith : uint8_t { Add, Sub, Mul };

constexpr std::string_view unsupported_text(Arith op) {
  switch (op) {
    case Arith::Add:
      return numeric_msg::kUnsupportedAdd;
    case Arith::Sub:
      return numeric_msg::kUnsupportedSub;
    default:
      return numeric_msg::kUnsupportedMul;
  }
}

Value float_arith(Arith op, double x, double y) {
  switch (op) {
    case Arith::Add:
      return value_from_float(x + y);
    case Arith::Sub:
      return value_from_float(x - y);
    default:
      return value_from_float(x * y);
  }
}

NumericResult arith(Arith op, Value a, Value b) {
  // Two integers (two small ones whose result left 47 bits, or a big one among them): 128 bits
  // first, GMP only past them.
  if (wide::WideInt x{}, y{}; wide::wide_of(a, x) && wide::wide_of(b, y)) {
    wide::WideInt r{};
    const bool fits = op == Arith::Add   ? wide::add(x, y, r)
                      : op == Arith::Sub ? wide::sub(x, y, r)
                                         : wide::mul(x, y, r);
    if (fits) return wide::value_from_wide(r);
  }
  // A small integer meeting a plain float (the common mixed case) skips the classification.
  if ((a.is_float() && (b.is_float() || b.is_int())) || (a.is_int() && b.is_float())) {
    const double x = a.is_int() ? static_cast<double>(a.as_int()) : a.as_float();
    const double y = b.is_int() ? static_cast<double>(b.as_int()) : b.as_float();
    return float_arith(op, x, y);
  }
  Num ca = classify(a);
  Num cb = classify(b);
  if (ca == Num::O || cb == Num::O) return unsupported(unsupported_text(op));
  if (ca == Num::C || cb == Num::C) {
    // The textbook formulas, so 0·inf inside a product gives NaN parts as written.
    std::optional<Cx> px = complex_parts(a, ca);
    std::optional<Cx> py = complex_parts(b, cb);
    if (!px || !py) return int_too_large_for_float();
    const Cx x = *px;
    const Cx y = *py;
    switch (op) {
      case Arith::Add:
        return value_from_complex(x.re + y.re, x.im + y.im);
      case Arith::Sub:
        return value_from_complex(x.re - y.re, x.im - y.im);
      case Arith::Mul:
        return value_from_complex(x.re * y.re - x.im * y.im, x.re * y.im + x.im * y.re);
    }
  }
  if (ca == Num::F || cb == Num::F) {
    std::optional<double> x = real_double(a, ca);
    std::optional<double> y = real_double(b, cb);
    if (!x || !y) return int_too_large_for_float();
    return float_arith(op, *x, *y);
  }
  // Operands and result of at most four limbs: GMP's limb functions into the cell's own limbs.
  if (Value out{}; op == Arith::Add   ? short_int::add(a, b, out)
                   : op == Arith::Sub ? short_int::sub(a, b, out)
                                      : short_int::mul(a, b, out))
    return out;
  IntView x(a);
  IntView y(b);
  if (op == Arith::Mul && bit_length(x.get()) + bit_length(y.get()) > kMaxIntegerResultBits + 1)
    return fail(NumericFailure::Memory, numeric_msg::kIntegerTooLarge);
  TempMpz r;
  return r.compute([&] {
    switch (op) {
      case Arith::Add:
        mpz_add(r.z, x.get(), y.get());
        break;
      case Arith::Sub:
        mpz_sub(r.z, x.get(), y.get());
        break;
      case Arith::Mul:
        mpz_mul(r.z, x.get(), y.get());
        break;
    }
  });
}

NumericResult add_slow(Value a, Value b) {
  // Two Python objects (strs, lists, tuples ...) are never native numbers: `str + str` and the
  // like leave here without classifying either word.
  if (a.is(Tag::Handle) && b.is(Tag::Handle) && ((a.bits | b.bits) & kNaNHandleBit) == 0)
    return unsupported(numeric_msg::kUnsupportedAdd);
  return arith(Arith::Add, a, b);
}
NumericResult sub_slow(Value a, Value b) { return arith(Arith::Sub, a, b); }
NumericResult mul_slow(Value a, Value b) { return arith(Arith::Mul, a, b); }

enum class Floor : uint8_t { Div, Mod };

NumericResult floor_op(Floor op, Value a, Value b) {
  if (a.is_int() && b.is_int()) {
    int64_t x = a.as_int();
    int64_t y = b.as_int();
    if (y == 0) return fail(NumericFailure::Division, numeric_msg::kIntegerDivisionByZero);
    int64_t q = x / y;
    int64_t r = x - q * y;
    if (r != 0 && ((r < 0) != (y < 0))) {
      q -= 1;
      r += y;
    }
    // q leaves 47 bits only for -2^46 // -1.
    return op == Floor::Div ? value_from_int(q) : small_int(r);
  }
  if (wide::WideInt x{}, y{}; wide::wide_of(a, x) && wide::wide_of(b, y)) {
    if (y.mag == 0) return fail(NumericFailure::Division, numeric_msg::kIntegerDivisionByZero);
    wide::WideInt q{};
    wide::WideInt r{};
    wide::floor_divmod(x, y, q, r);
    return wide::value_from_wide(op == Floor::Div ? q : r);
  }
  const std::string_view unsupported_message =
      op == Floor::Div ? numeric_msg::kUnsupportedFloorDiv : numeric_msg::kUnsupportedMod;
  Num ca = classify(a);
  Num cb = classify(b);
  if (ca == Num::O || cb == Num::O || ca == Num::C || cb == Num::C)
    return unsupported(unsupported_message);
  if (is_integer_class(ca) && is_integer_class(cb)) {
    IntView x(a);
    IntView y(b);
    if (mpz_sgn(y.get()) == 0)
      return fail(NumericFailure::Division, numeric_msg::kIntegerDivisionByZero);
    if (Value out{}; short_int::floor_div_mod(a, b, op == Floor::Div, out)) return out;
    TempMpz r;
    return r.compute([&] {
      if (op == Floor::Div)
        mpz_fdiv_q(r.z, x.get(), y.get());
      else
        mpz_fdiv_r(r.z, x.get(), y.get());
    });
  }
  // A big integer meets a float: no native rule.
  if (ca == Num::B || cb == Num::B) return unsupported(unsupported_message);
  double x = plain_double(a, ca);
  double y = plain_double(b, cb);
  if (y == 0.0) {
    return fail(NumericFailure::Division, op == Floor::Div ? numeric_msg::kFloatFloorDivisionByZero
                                                           : numeric_msg::kFloatModuloByZero);
  }
  double q = std::floor(x / y);
  return value_from_float(op == Floor::Div ? q : x - y * q);
}

// The power of two doubles: pow itself, except that a negative base to a finite non-integer
// exponent has only a complex value (the principal one).
NumericResult float_power(double x, double y) {
  if (x < 0 && std::isfinite(y) && y != std::floor(y)) return complex_pow(x, 0.0, y, 0.0);
  return value_from_float(std::pow(x, y));
}

constexpr uint64_t kMaxExactExponent = 4294967295ULL;

// base^n exactly, for 0 <= n <= kMaxExactExponent; sized before GMP is asked.
NumericResult exact_power(mpz_srcptr base, uint64_t n) {
  if (mpz_cmpabs_ui(base, 1) <= 0) {  // 0, 1 and -1: no arithmetic, whatever the exponent
    if (mpz_sgn(base) == 0) return small_int(n == 0 ? 1 : 0);
    return small_int(mpz_sgn(base) < 0 && (n & 1) ? -1 : 1);
  }
  long exp = 0;
  double mantissa = std::fabs(mpz_get_d_2exp(&exp, base));
  double bits = static_cast<double>(n) * (static_cast<double>(exp) + std::log2(mantissa));
  if (bits > static_cast<double>(kMaxIntegerResultBits))
    return fail(NumericFailure::Memory, numeric_msg::kIntegerTooLarge);
  TempMpz r;
  return r.compute([&] { mpz_pow_ui(r.z, base, n); });
}

// Both operands small integers.
NumericResult small_int_power(Value base, int64_t n) {
  int64_t b = base.as_int();
  if (n < 0) return value_from_float(std::pow(static_cast<double>(b), static_cast<double>(n)));
  if (n == 0) return small_int(1);
  if (n <= 64) {
    int64_t result = 1;
    int64_t running = b;
    bool overflow = false;
    for (int64_t e = n;;) {
      if ((e & 1) && __builtin_mul_overflow(result, running, &result)) {
        overflow = true;
        break;
      }
      e >>= 1;
      if (e == 0) break;
      if (__builtin_mul_overflow(running, running, &running)) {
        overflow = true;
        break;
      }
    }
    if (!overflow && word::fits_small_int(result)) return small_int(result);
  }
  if (static_cast<uint64_t>(n) <= kMaxExactExponent) {
    IntView view(base);
    return exact_power(view.get(), static_cast<uint64_t>(n));
  }
  return value_from_float(std::pow(static_cast<double>(b), static_cast<double>(n)));
}

}  // namespace numeric_detail

VMError numeric_error_to_vm_error(const NumericError& e) {
  std::string text(e.message);
  switch (e.kind) {
    case NumericFailure::Division:
      return VMError::zero_division_error(std::move(text));
    case NumericFailure::Memory:
      return VMError::memory_limit_exceeded(std::move(text));
    case NumericFailure::Value:
      return VMError::value_error(std::move(text));
    case NumericFailure::Overflow:
      // The error Python's own OverflowError becomes inside the VM.
      return VMError::user_exception("OverflowError", std::move(text), {"OverflowError", "ArithmeticError", "Exception"});
    case NumericFailure::Unsupported:
      break;
  }
  return VMError::type_error(std::move(text));
}

NumericResult truediv_values(Value a, Value b) {
  using namespace numeric_detail;
  Num ca = classify(a);
  Num cb = classify(b);
  if (ca == Num::O || cb == Num::O) return unsupported(numeric_msg::kUnsupportedTrueDiv);
  if (ca == Num::C || cb == Num::C) {
    // No scaling: the quotient is the textbook one, and a divisor whose squared modulus is 0
    // (including by underflow) divides by zero.
    std::optional<Cx> px = complex_parts(a, ca);
    std::optional<Cx> py = complex_parts(b, cb);
    if (!px || !py) return int_too_large_for_float();
    const Cx x = *px;
    const Cx y = *py;
    double t = y.im * y.im + y.re * y.re;
    if (t == 0.0) return fail(NumericFailure::Division, numeric_msg::kDivisionByZero);
    return value_from_complex((y.im * x.im + y.re * x.re) / t, (y.re * x.im - y.im * x.re) / t);
  }
  if (ca == Num::I && cb == Num::I) {
    // Both convert exactly, and IEEE division rounds the exact quotient.
    if (b.as_int() == 0) return fail(NumericFailure::Division, numeric_msg::kDivisionByZero);
    return value_from_float(static_cast<double>(a.as_int()) / static_cast<double>(b.as_int()));
  }
  if (is_integer_class(ca) && is_integer_class(cb)) {
    IntView x(a);
    IntView y(b);
    if (mpz_sgn(y.get()) == 0) return fail(NumericFailure::Division, numeric_msg::kDivisionByZero);
    std::optional<double> q = integer_quotient_to_double(x.get(), y.get());
    if (!q) return fail(NumericFailure::Overflow, numeric_msg::kQuotientTooLargeForFloat);
    return value_from_float(*q);
  }
  // A float takes part: both operands are converted before the divisor is tested, as Python does.
  std::optional<double> x = real_double(a, ca);
  std::optional<double> y = real_double(b, cb);
  if (!x || !y) return int_too_large_for_float();
  if (*y == 0.0) return fail(NumericFailure::Division, numeric_msg::kDivisionByZero);
  return value_from_float(*x / *y);
}

NumericResult floordiv_values(Value a, Value b) {
  return numeric_detail::floor_op(numeric_detail::Floor::Div, a, b);
}
NumericResult mod_values(Value a, Value b) {
  return numeric_detail::floor_op(numeric_detail::Floor::Mod, a, b);
}

NumericResult complex_pow(double x, double y, double a, double b) {
  using namespace numeric_detail;
  if (a == 0.0 && b == 0.0) return value_from_complex(1.0, 0.0);
  if (x != 0.0 || y != 0.0) {
    double r = std::sqrt(x * x + y * y);
    double theta = std::atan2(y, x);
    double log_r = std::log(r);
    double m = std::exp(a * log_r - b * theta);
    double phi = b * log_r + a * theta;
    return value_from_complex(m * std::cos(phi), m * std::sin(phi));
  }
  if (a > 0.0 && b == 0.0) return value_from_complex(0.0, 0.0);
  return fail(NumericFailure::Division, numeric_msg::kZeroToNegativePower);
}

NumericResult pow_values(Value base, Value exponent) {
  using namespace numeric_detail;
  Num cb = classify(base);
  Num ce = classify(exponent);
  if (cb == Num::O || ce == Num::O) return unsupported(numeric_msg::kUnsupportedPow);
  if (cb == Num::C || ce == Num::C) {
    std::optional<Cx> x = complex_parts(base, cb);
    std::optional<Cx> y = complex_parts(exponent, ce);
    if (!x || !y) return int_too_large_for_float();
    return complex_pow(x->re, x->im, y->re, y->im);
  }
  if (ce == Num::I) {
    int64_t n = exponent.as_int();
    if (cb == Num::I) return small_int_power(base, n);
    if (cb == Num::B && n >= 0 && static_cast<uint64_t>(n) <= kMaxExactExponent)
      return exact_power(base.as_bigint()->value, static_cast<uint64_t>(n));
  }
  // A float operand, or a big base to a negative power, is a float power in Python too, whose
  // operands convert as floats do; an integer to a big power stays the language's float power.
  if (cb == Num::F || ce == Num::F || (ce == Num::I && exponent.as_int() < 0)) {
    std::optional<double> x = real_double(base, cb);
    std::optional<double> y = real_double(exponent, ce);
    if (!x || !y) return int_too_large_for_float();
    return float_power(*x, *y);
  }
  return float_power(pow_double(base, cb), pow_double(exponent, ce));
}

NumericResult lshift_values(Value value, Value count) {
  using namespace numeric_detail;
  if (!count.is_int() || !(value.is_int() || value.is(Tag::BigInt)))
    return unsupported(numeric_msg::kUnsupportedLShift);
  int64_t n = count.as_int();
  if (n < 0) return fail(NumericFailure::Value, numeric_msg::kNegativeShiftCount);
  if (n >= (int64_t{1} << 32)) return fail(NumericFailure::Value, numeric_msg::kShiftCountTooLarge);
  if (value.is_int()) {
    int64_t x = value.as_int();
    if (n < 64) {
      int64_t shifted = static_cast<int64_t>(static_cast<uint64_t>(x) << n);
      if ((shifted >> n) == x && word::fits_small_int(shifted)) return small_int(shifted);
    }
    if (x == 0) return small_int(0);
  }
  if (wide::WideInt w{}; n < 128 && wide::wide_of(value, w) && (n == 0 || (w.mag >> (128 - n)) == 0))
    return wide::value_from_wide(wide::WideInt{w.mag << n, w.neg});
  IntView x(value);
  if (bit_length(x.get()) + static_cast<uint64_t>(n) > kMaxIntegerResultBits)
    return fail(NumericFailure::Memory, numeric_msg::kIntegerTooLarge);
  TempMpz r;
  return r.compute([&] { mpz_mul_2exp(r.z, x.get(), static_cast<mp_bitcnt_t>(n)); });
}

NumericResult rshift_values(Value value, Value count) {
  using namespace numeric_detail;
  if (!count.is_int() || !(value.is_int() || value.is(Tag::BigInt)))
    return unsupported(numeric_msg::kUnsupportedRShift);
  int64_t n = count.as_int();
  if (n < 0) return fail(NumericFailure::Value, numeric_msg::kNegativeShiftCount);
  if (value.is_int()) return small_int(value.as_int() >> (n < 63 ? n : 63));
  if (wide::WideInt w{}; wide::wide_of(value, w)) {
    // Toward minus infinity: a negative number that loses any set bit goes one further down.
    if (n >= 128) return small_int(w.neg ? -1 : 0);
    wide::u128 q = w.mag >> n;
    if (w.neg && n > 0 && (w.mag & ((wide::u128{1} << n) - 1)) != 0) q += 1;
    return wide::value_from_wide(wide::WideInt{q, w.neg && q != 0});
  }
  TempMpz r;
  return r.compute([&] {
    mpz_fdiv_q_2exp(r.z, value.as_bigint()->value,
                    static_cast<mp_bitcnt_t>(n < int64_t{4294967295} ? n : int64_t{4294967295}));
  });
}

NumericResult negate_integer(Value v) {
  using namespace numeric_detail;
  if (wide::WideInt w{}; wide::wide_of(v, w)) return wide::value_from_wide(wide::negated(w));
  TempMpz r;
  return r.compute([&] { mpz_neg(r.z, v.as_bigint()->value); });
}

NumericResult invert_integer(Value v) {
  using namespace numeric_detail;
  // ~x is -x - 1.
  if (wide::WideInt w{}, r{}; wide::wide_of(v, w) && wide::sub(wide::negated(w), wide::WideInt{1, false}, r))
    return wide::value_from_wide(r);
  TempMpz r;
  return r.compute([&] { mpz_com(r.z, v.as_bigint()->value); });
}

NumericResult bitwise_values(BitwiseOp op, Value a, Value b) {
  using namespace numeric_detail;
  wide::WideInt x{};
  wide::WideInt y{};
  if (__int128 sx = 0, sy = 0; wide::wide_of(a, x) && wide::wide_of(b, y) && wide::to_signed(x, sx) &&
                               wide::to_signed(y, sy)) {
    const __int128 r = op == BitwiseOp::And ? (sx & sy) : op == BitwiseOp::Or ? (sx | sy) : (sx ^ sy);
    return wide::value_from_wide(wide::from_signed(r));
  }
  IntView ix(a);
  IntView iy(b);
  TempMpz r;
  return r.compute([&] {
    if (op == BitwiseOp::And) mpz_and(r.z, ix.get(), iy.get());
    else if (op == BitwiseOp::Or) mpz_ior(r.z, ix.get(), iy.get());
    else mpz_xor(r.z, ix.get(), iy.get());
  });
}

int native_eq(Value a, Value b) {
  using namespace numeric_detail;
  if (a.is_nil() || b.is_nil()) return a.is_nil() && b.is_nil() ? 1 : 0;
  if (a.is_int() && b.is_int()) return a.bits == b.bits ? 1 : 0;
  if (a.is_bool() && b.is_bool()) return a.as_bool() == b.as_bool() ? 1 : 0;
  Num ca = classify(a);
  Num cb = classify(b);
  if (ca == Num::C || cb == Num::C) {
    Num other = ca == Num::C ? cb : ca;
    if (other == Num::O) return 2;
    if (other == Num::B) {  // exactly, as Python compares a float with an integer
      const ComplexCell* z = (ca == Num::C ? a : b).as_complex();
      mpz_srcptr n = (ca == Num::B ? a : b).as_bigint()->value;
      return z->im == 0.0 && std::isfinite(z->re) && mpz_cmp_d(n, z->re) == 0 ? 1 : 0;
    }
    const Cx x = *complex_parts(a, ca);
    const Cx y = *complex_parts(b, cb);
    return x.re == y.re && x.im == y.im ? 1 : 0;
  }
  if (ca == Num::B && cb == Num::B) return mpz_cmp(a.as_bigint()->value, b.as_bigint()->value) == 0;
  if (ca == Num::B && cb == Num::I) return mpz_cmp_si(a.as_bigint()->value, b.as_int()) == 0;
  if (ca == Num::I && cb == Num::B) return mpz_cmp_si(b.as_bigint()->value, a.as_int()) == 0;
  if ((ca == Num::I || ca == Num::F) && (cb == Num::I || cb == Num::F))
    return plain_double(a, ca) == plain_double(b, cb) ? 1 : 0;
  return 2;
}

double bigint_to_nearest_double(mpz_srcptr n) {
  size_t bits = mpz_sizeinbase(n, 2);
  if (bits <= 53) return mpz_get_d(n);
  if (bits > 1025)  // at least 2^1025: ±infinity, and exp below stays small
    return mpz_sgn(n) < 0 ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  // mpz_get_d_2exp truncates to 53 bits: |n| = |d| · 2^exp with |d| in [0.5, 1), so the kept
  // bits are exp-1 … exp-53 and the first dropped one is exp-54. Bits are read on |n|.
  long exp = 0;
  double d = mpz_get_d_2exp(&exp, n);
  mpz_t magnitude;
  mpz_roinit_n(magnitude, mpz_limbs_read(n), static_cast<mp_size_t>(mpz_size(n)));
  auto half = static_cast<mp_bitcnt_t>(exp - 54);
  if (mpz_tstbit(magnitude, half)) {
    bool above_half = mpz_scan1(magnitude, 0) < half;
    bool odd = mpz_tstbit(magnitude, half + 1);
    if (above_half || odd) d += std::copysign(0x1p-53, d);
  }
  return std::ldexp(d, static_cast<int>(exp));  // overflows to ±infinity
}

// The quotient is scaled by a power of two so that its integer part keeps two or three bits
// beyond the 53 of a double (fewer bits are kept where the result is subnormal); those extra
// bits, and whether anything was left over, decide the rounding, half to even. The scaling is
// chosen from the operands' bit lengths alone, so the division costs what dividing the operands
// costs, and the scaled quotient fits 64 bits.
std::optional<double> integer_quotient_to_double(mpz_srcptr a, mpz_srcptr b) {
  using numeric_detail::TempMpz;
  constexpr int64_t kMantissa = std::numeric_limits<double>::digits;   // 53
  constexpr int64_t kMaxExp = std::numeric_limits<double>::max_exponent;  // 1024
  constexpr int64_t kMinExp = std::numeric_limits<double>::min_exponent;  // -1021
  const bool negative = (mpz_sgn(a) < 0) != (mpz_sgn(b) < 0);
  auto signed_result = [negative](double d) { return negative ? -d : d; };
  if (mpz_sgn(a) == 0) return signed_result(0.0);

  // |a / b| lies in [2^(diff - 1), 2^(diff + 1)).
  const int64_t diff = static_cast<int64_t>(mpz_sizeinbase(a, 2)) - static_cast<int64_t>(mpz_sizeinbase(b, 2));
  if (diff > kMaxExp) return std::nullopt;
  if (diff < kMinExp - kMantissa - 1) return signed_result(0.0);  // below half the least subnormal

  // x = floor(|a| / (|b| · 2^shift)); `inexact` when that dropped anything.
  const int64_t shift = std::max(diff, kMinExp) - kMantissa - 2;
  TempMpz num;
  TempMpz q;
  TempMpz r;
  bool inexact = false;
  const bool divided = gmp_attempt({num.z, q.z, r.z}, [&] {
    mpz_abs(num.z, a);
    if (shift > 0) {
      inexact = mpz_scan1(num.z, 0) < static_cast<mp_bitcnt_t>(shift);
      mpz_tdiv_q_2exp(num.z, num.z, static_cast<mp_bitcnt_t>(shift));
    } else if (shift < 0) {
      mpz_mul_2exp(num.z, num.z, static_cast<mp_bitcnt_t>(-shift));
    }
    mpz_tdiv_qr(q.z, r.z, num.z, b);  // |q| is what matters; r only for its being non-zero
  });
  // Nothing is left held: the run ends with MemoryError as for any allocation it cannot get.
  if (!divided) throw GmpOutOfMemory();
  inexact = inexact || mpz_sgn(r.z) != 0;
  uint64_t x = mpz_getlimbn(q.z, 0);  // at most kMantissa + 3 bits, never 0
  const int64_t x_bits = 64 - __builtin_clzll(x);

  // Round x to kMantissa significant bits (fewer when subnormal), half to even.
  const int64_t extra_bits = std::max(x_bits, kMinExp - shift) - kMantissa;  // 2 or 3
  const uint64_t mask = uint64_t{1} << (extra_bits - 1);
  uint64_t low = x | (inexact ? 1 : 0);
  if ((low & mask) && (low & (3 * mask - 1))) low += mask;
  x = low & ~(2 * mask - 1);
  const double dx = static_cast<double>(x);  // exact: at most kMantissa significant bits

  if (shift + x_bits >= kMaxExp && (shift + x_bits > kMaxExp || dx == std::ldexp(1.0, static_cast<int>(x_bits))))
    return std::nullopt;
  return signed_result(std::ldexp(dx, static_cast<int>(shift)));
}

// ---- Integers of up to kOwnLimbs limbs on GMP's limb functions (runtime/value/short_int.h) ----

namespace short_int {
namespace {

constexpr int kMaxLimbs = BigIntCell::kOwnLimbs;

// An integer word's magnitude as limbs, read in place (a small integer's in `small`); not
// copyable, as `d` may point into it.
struct Limbs {
  mp_limb_t small = 0;
  const mp_limb_t* d = nullptr;
  int n = 0;  // 0 for zero; the top limb is never 0
  bool neg = false;

  Limbs() = default;
  Limbs(const Limbs&) = delete;
  Limbs& operator=(const Limbs&) = delete;
};

// Inline: out of line, its call cost as much as its body (a step past 2^128 makes four).
[[gnu::always_inline]] inline bool limbs_of(Value v, Limbs& out) {
  if (v.is_int()) {
    const int64_t n = v.as_int();
    out.small = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    out.d = &out.small;
    out.n = n != 0 ? 1 : 0;
    out.neg = n < 0;
    return true;
  }
  if (!v.is(Tag::BigInt)) return false;
  mpz_srcptr z = v.as_bigint()->value;
  const int size = z->_mp_size;
  if (size > kMaxLimbs || size < -kMaxLimbs) return false;
  out.d = z->_mp_d;
  out.n = size < 0 ? -size : size;
  out.neg = size < 0;
  return true;
}

// The normalised word of ±(the n limbs at d): the 128-bit path's form when it fits 128 bits,
// else a cell of its own limbs; false for more than kMaxLimbs limbs.
bool word_of(const mp_limb_t* d, int n, bool neg, Value& out) {
  // A remainder by a one-limb divisor (`k % 1000`), most often small: its word at once.
  if (n == 1 && d[0] <= static_cast<mp_limb_t>(word::kSmallIntMax)) {
    const auto magnitude = static_cast<int64_t>(d[0]);
    out = small_int(neg ? -magnitude : magnitude);
    return true;
  }
  while (n > 0 && d[n - 1] == 0) --n;
  if (n > kMaxLimbs) return false;
  if (n <= 2) {
    const wide::u128 mag = n == 0 ? 0 : (n == 1 ? d[0] : (static_cast<wide::u128>(d[1]) << 64) | d[0]);
    out = wide::value_from_wide(wide::WideInt{mag, neg && mag != 0});
    return true;
  }
  out = box_own_limbs(d, n, neg);
  return true;
}

// The remainder of the n limbs at `d` divided by `divisor` (not 0), and the quotient's n limbs
// into `q` unless it is null. A number of at most four limbs takes one hardware division per
// limb (wide::divide_limb_pair): GMP's mpn_divrem_1 and mpn_mod_1 first work out the divisor's
// inverse (mpn_invert_limb), which costs more than the divisions it saves at this size.
mp_limb_t divide_by_limb(const mp_limb_t* d, int n, mp_limb_t divisor, mp_limb_t* q) {
  uint64_t rest = 0;
  for (int i = n; i-- > 0;) {
    // rest < divisor: each step's quotient fits a limb.
    const uint64_t digit = wide::divide_limb_pair(rest, d[i], divisor, rest);
    if (q) q[i] = digit;
  }
  return rest;
}

// ±|a| + ±|b|, b's sign flipped when `negate_b`.
bool signed_sum(const Limbs& a, const Limbs& b, bool negate_b, Value& out) {
  const bool b_neg = b.neg != negate_b;
  mp_limb_t r[kMaxLimbs + 1];
  if (b.n == 0 || a.n == 0) {
    const Limbs& x = a.n == 0 ? b : a;
    const bool neg = a.n == 0 ? b_neg : a.neg;
    return word_of(x.d, x.n, neg, out);
  }
  const bool a_longer = a.n > b.n || (a.n == b.n && mpn_cmp(a.d, b.d, a.n) >= 0);
  const Limbs& x = a_longer ? a : b;  // the larger magnitude
  const Limbs& y = a_longer ? b : a;
  if (a.neg == b_neg) {
    r[x.n] = mpn_add(r, x.d, x.n, y.d, y.n);
    return word_of(r, x.n + 1, a.neg, out);
  }
  mpn_sub(r, x.d, x.n, y.d, y.n);
  return word_of(r, x.n, a_longer ? a.neg : b_neg, out);
}

}  // namespace

bool from_limbs(const mp_limb_t* limbs, int size, bool negative, Value& out) {
  return word_of(limbs, size, negative, out);
}

bool add(Value a, Value b, Value& out) {
  Limbs x, y;
  return limbs_of(a, x) && limbs_of(b, y) && signed_sum(x, y, false, out);
}

bool sub(Value a, Value b, Value& out) {
  Limbs x, y;
  return limbs_of(a, x) && limbs_of(b, y) && signed_sum(x, y, true, out);
}

bool mul(Value a, Value b, Value& out) {
  Limbs x, y;
  if (!limbs_of(a, x) || !limbs_of(b, y)) return false;
  if (x.n == 0 || y.n == 0) {
    out = small_int(0);
    return true;
  }
  // The product has x.n + y.n - 1 or x.n + y.n limbs.
  if (x.n + y.n > kMaxLimbs + 1) return false;
  const Limbs& u = x.n >= y.n ? x : y;
  const Limbs& v = x.n >= y.n ? y : x;
  mp_limb_t r[kMaxLimbs + 1];
  if (v.n == 1) r[u.n] = mpn_mul_1(r, u.d, u.n, v.d[0]);
  else mpn_mul(r, u.d, u.n, v.d, v.n);
  return word_of(r, u.n + v.n, x.neg != y.neg, out);
}

bool floor_div_mod(Value a, Value b, bool quotient, Value& out) {
  Limbs x, y;
  if (!limbs_of(a, x) || !limbs_of(b, y) || y.n == 0) return false;
  const bool opposite = x.neg != y.neg;
  // Each road below writes the limbs it leaves to be read: the quotient's qn (and the carry
  // limb above them where it grows), the remainder's y.n.
  mp_limb_t q[kMaxLimbs + 1];
  mp_limb_t r[kMaxLimbs];
  int qn = 0;
  if (x.n < y.n) {
    std::copy(x.d, x.d + x.n, r);
    std::fill(r + x.n, r + y.n, mp_limb_t{0});
  } else if (y.n == 1) {
    qn = x.n;
    r[0] = divide_by_limb(x.d, x.n, y.d[0], quotient ? q : nullptr);
  } else {
    qn = x.n - y.n + 1;
    mpn_tdiv_qr(q, r, 0, x.d, x.n, y.d, y.n);
  }
  const bool exact = mpn_zero_p(r, y.n) != 0;
  // Floor: opposite signs with a remainder take the next quotient away from zero and the
  // divisor's complement of the remainder.
  if (opposite && !exact) {
    if (quotient) {
      if (qn == 0) {
        q[0] = 1;
        qn = 1;
      } else {
        q[qn] = mpn_add_1(q, q, qn, 1);
        ++qn;
      }
    } else {
      mp_limb_t complement[kMaxLimbs];
      mpn_sub_n(complement, y.d, r, y.n);
      return word_of(complement, y.n, y.neg, out);
    }
  }
  if (quotient) return word_of(q, qn, opposite, out);
  return word_of(r, y.n, y.neg, out);
}

}  // namespace short_int

}  // namespace velmor::vm
