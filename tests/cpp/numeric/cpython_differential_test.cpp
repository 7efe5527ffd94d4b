// Differential test of the native numeric operations against CPython. A seeded generator makes
// operand pairs around the places where the rules change (47-bit and 64-bit integer edges,
// doubles' exact-integer limit and range, signed zeros, infinities, NaNs, subnormals, complex
// numbers, bools and nil); every operator runs natively, and cpython_reference.py (next to this
// file) compares each outcome with CPython's, or with the language's own rule where that
// differs, listed there.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "numeric/numeric_support.h"

namespace py = pybind11;

namespace velmor::vm {
namespace {

using testing::Words;

constexpr uint64_t kSeed = 0x5eed2024u;
constexpr int kPairs = 4000;
// Exact integer results between this size and the size cap are not computed by the test.
constexpr double kHeavyBits = 200000;

// The operand's Python number, made here rather than by the runtime's conversion, so that the
// test does not depend on the code next to what it checks.
py::object to_python(Value v) {
  if (v.is_int()) return py::int_(v.as_int());
  if (v.is(Tag::BigInt)) {
    char* hex = mpz_get_str(nullptr, 16, v.as_bigint()->value);
    PyObject* n = PyLong_FromString(hex, nullptr, 16);
    void (*free_fn)(void*, size_t);
    mp_get_memory_functions(nullptr, nullptr, &free_fn);
    free_fn(hex, std::char_traits<char>::length(hex) + 1);
    return py::reinterpret_steal<py::object>(n);
  }
  if (v.is_float()) return py::float_(v.as_float());
  if (v.is(Tag::Handle) && (v.bits & kNaNHandleBit)) return py::float_(std::nan(""));
  if (v.is(Tag::Complex))
    return py::reinterpret_steal<py::object>(PyComplex_FromDoubles(v.as_complex()->re, v.as_complex()->im));
  if (v.is_bool()) return py::bool_(v.as_bool());
  if (v.is_nil()) return py::none();
  throw std::logic_error("no Python number for this word");
}

const char* word_class(Value v) {
  if (v.is_int()) return "I";
  if (v.is(Tag::BigInt)) return "B";
  if (v.is_float()) return "F";
  if (v.is(Tag::Complex)) return "C";
  return "O";
}

const char* failure_name(NumericFailure kind) {
  switch (kind) {
    case NumericFailure::Division:
      return "division";
    case NumericFailure::Unsupported:
      return "unsupported";
    case NumericFailure::Memory:
      return "memory";
    case NumericFailure::Value:
      return "value";
    case NumericFailure::Overflow:
      return "overflow";
  }
  return "?";
}

py::tuple outcome(const NumericResult& r) {
  if (r) return py::make_tuple("ok", to_python(*r), word_class(*r));
  return py::make_tuple(failure_name(r.error().kind), std::string(r.error().message));
}

class OperandSource {
 public:
  explicit OperandSource(uint64_t seed) : rng_(seed) {}

  // A new operand word; the caller owns it.
  Value next() {
    switch (pick(20)) {
      case 0: case 1: case 2: case 3: case 4: case 5:
        return small();
      case 6: case 7: case 8: case 9:
        return big();
      case 10: case 11: case 12: case 13: case 14:
        return value_from_float(real());
      case 15: case 16:
        return complex();
      case 17:
        return testing::nan_handle_word();
      default: {
        const Value others[] = {kTrue, kFalse, kNil};
        return others[pick(3)];
      }
    }
  }

 private:
  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  int64_t between(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng_); }

  Value small() {
    static const int64_t fixed[] = {0, 1, -1, 2, -2, 3, -3, 5, 7, -7, 10, 64, 100, -100, 1000};
    switch (pick(4)) {
      case 0:
        return small_int(fixed[pick(std::size(fixed))]);
      case 1: {  // around the 47-bit edges and the product and shift boundaries below them
        static const int ks[] = {22, 23, 31, 32, 45, 46};
        int64_t n = (int64_t{1} << ks[pick(std::size(ks))]) + between(-3, 2);
        if (pick(2)) n = -n;
        return small_int(std::clamp(n, word::kSmallIntMin, word::kSmallIntMax));
      }
      case 2:
        return small_int(between(word::kSmallIntMin, word::kSmallIntMax));
      default:
        return small_int(between(-1000000, 1000000));
    }
  }

  Value big() {
    mpz_t n;
    mpz_init(n);
    if (pick(2)) {  // ±(2^k + δ) at the edges that matter: 47, 53 and 64 bits, double range
      static const unsigned ks[] = {46, 46, 47, 52, 53, 54, 62, 63, 63, 64, 64, 65, 100, 127, 1023, 1024, 1100};
      mpz_ui_pow_ui(n, 2, ks[pick(std::size(ks))]);
      int64_t delta = pick(2) ? between(-1, 1) : between(-1000, 1000);
      if (delta >= 0)
        mpz_add_ui(n, n, static_cast<unsigned long>(delta));
      else
        mpz_sub_ui(n, n, static_cast<unsigned long>(-delta));
    } else {  // random digits: mostly a few limbs, sometimes around the double range
      unsigned bits = pick(4) ? static_cast<unsigned>(between(47, 200)) : static_cast<unsigned>(between(1000, 1100));
      std::vector<uint64_t> limbs(bits / 64 + 1);
      for (uint64_t& limb : limbs) limb = rng_();
      mpz_import(n, limbs.size(), -1, sizeof(uint64_t), 0, 0, limbs.data());
      mpz_tdiv_r_2exp(n, n, bits);
      mpz_setbit(n, bits - 1);
    }
    if (pick(2)) mpz_neg(n, n);
    Value v = normalize_bigint(n);
    mpz_clear(n);
    return v;
  }

  double real() {
    constexpr double inf = std::numeric_limits<double>::infinity();
    static const double fixed[] = {
        0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 0.1, 2.5, -2.5, 3.0, 7.0, -7.0, 1e16, 0x1p53, 0x1p63,
        0x1p46, -0x1p46, 1e300, -1e300, 1e-300, std::numeric_limits<double>::max(),
        -std::numeric_limits<double>::max(), std::numeric_limits<double>::min(), 5e-324, -5e-324,
        1e-310, inf, -inf, std::nan(""), -std::nan("")};
    switch (pick(5)) {
      case 0:
      case 1:
        return fixed[pick(std::size(fixed))];
      case 2: {  // any bit pattern of a finite double, subnormals included
        uint64_t bits = rng_() & ~(uint64_t{0x7FF} << 52);
        bits |= pick(2047) << 52;
        return std::bit_cast<double>(bits);
      }
      case 3:
        return std::uniform_real_distribution<double>(-1000, 1000)(rng_);
      default:
        return static_cast<double>(between(-1000000, 1000000)) / (pick(2) ? 1 : 8);
    }
  }

  Value complex() {
    static const double special[][2] = {{0, 0}, {-0.0, 0}, {0, -0.0}, {1, 0}, {0, 1},
                                        {INFINITY, 0}, {NAN, 0}, {1e200, 1e200}, {1e-200, 0}};
    if (pick(3) == 0) {
      const double* p = special[pick(std::size(special))];
      return value_from_complex(p[0], p[1]);
    }
    auto part = [&] {
      return pick(3) ? std::uniform_real_distribution<double>(-10, 10)(rng_) : real();
    };
    double re = part();
    return value_from_complex(re, part());
  }

  std::mt19937_64 rng_;
};

// log2 of an integer word's magnitude (0 for 0 and ±1).
double magnitude_bits(Value v) {
  if (v.is_int()) return v.as_int() == 0 ? 0 : std::log2(std::fabs(static_cast<double>(v.as_int())));
  long exp = 0;
  double d = mpz_get_d_2exp(&exp, v.as_bigint()->value);
  return static_cast<double>(exp) + std::log2(std::fabs(d));
}

// Exact results too heavy to compute here but within the cap: these pairs are left out.
bool too_heavy(std::string_view op, Value a, Value b) {
  bool integers = (a.is_int() || a.is(Tag::BigInt)) && b.is_int();
  if (!integers || b.as_int() < 0) return false;
  auto n = static_cast<double>(b.as_int());
  if (op == "**") {
    if (b.as_int() > 4294967295) return false;
    double bits = n * magnitude_bits(a);
    return bits > kHeavyBits && bits <= static_cast<double>(kMaxIntegerResultBits);
  }
  if (op == "<<") {
    if (b.as_int() >= (int64_t{1} << 32) || (a.is_int() && a.as_int() == 0)) return false;
    double bits = n + magnitude_bits(a);
    return bits > kHeavyBits && bits <= static_cast<double>(kMaxIntegerResultBits);
  }
  return false;
}

std::filesystem::path reference_script() {
  if (const char* dir = std::getenv("VELMOR_SOURCE_DIR"))
    return std::filesystem::path(dir) / "tests/cpp/numeric/cpython_reference.py";
  return std::filesystem::path(__FILE__).parent_path() / "cpython_reference.py";
}

TEST(NumericDifferential, EveryOperatorAgreesWithCPythonOrTheLanguageRule) {
  py::dict scope;
  scope["__builtins__"] = py::module_::import("builtins");
  scope["__name__"] = "cpython_reference";
  py::eval_file(reference_script().string(), scope);
  py::object check = scope["check"];

  using BinaryOp = NumericResult (*)(Value, Value);
  struct Operator {
    const char* symbol;
    BinaryOp fn;
  };
  auto sub = +[](Value a, Value b) -> NumericResult {
    auto r = sub_values(a, b);
    if (r) return *r;
    if (r.error().kind() == VMErrorKind::UserException && r.error().type_name() == "OverflowError") {
      EXPECT_EQ(r.error().text(), numeric_msg::kIntTooLargeForFloat);
      return tl::unexpected(NumericError{NumericFailure::Overflow, numeric_msg::kIntTooLargeForFloat});
    }
    EXPECT_EQ(r.error().kind(), VMErrorKind::TypeError);
    return tl::unexpected(NumericError{NumericFailure::Unsupported, numeric_msg::kUnsupportedSub});
  };
  const Operator operators[] = {{"+", add_values},       {"-", sub},
                                {"*", mul_values},       {"/", truediv_values},
                                {"//", floordiv_values}, {"%", mod_values},
                                {"**", pow_values},      {"<<", lshift_values},
                                {">>", rshift_values}};

  Words words;
  OperandSource source(kSeed);
  std::vector<std::string> failures;
  std::map<std::string, int> decided_by;
  int skipped = 0;
  auto record = [&](const py::tuple& verdict) {
    decided_by[verdict[1].cast<std::string>()] += 1;
    if (!verdict[0].is_none()) failures.push_back(verdict[0].cast<std::string>());
  };

  for (int i = 0; i < kPairs; ++i) {
    Value a = words.keep(source.next());
    // Now and then the same value on both sides (cancellation, x == x, x // x).
    Value b = source.next();
    if (i % 8 == 7) {
      drop_value(b);
      b = a;
    } else {
      words.keep(b);
    }
    py::object pa = to_python(a);
    py::object pb = to_python(b);
    for (const Operator& op : operators) {
      if (too_heavy(op.symbol, a, b)) {
        ++skipped;
        continue;
      }
      NumericResult r = op.fn(a, b);
      if (r && r->is_float() && std::isnan(r->as_float())) {
        EXPECT_EQ(r->bits, word::kCanonicalNaN) << "NaN results are boxed canonically";
      }
      record(check(op.symbol, pa, pb, outcome(r)).cast<py::tuple>());
      if (r) drop_value(*r);
    }
    record(check("==", pa, pb, py::make_tuple("eq", native_eq(a, b))).cast<py::tuple>());
  }

  std::cout << "[ numeric ] seed " << kSeed << ", " << kPairs << " pairs, " << skipped
            << " heavy exact results left out; decided by:\n";
  for (const auto& [name, count] : decided_by) std::cout << "    " << count << "  " << name << "\n";
  std::string shown;
  for (size_t i = 0; i < failures.size() && i < 40; ++i) shown += failures[i] + "\n";
  EXPECT_TRUE(failures.empty()) << failures.size() << " differences, first ones:\n" << shown;
}

}  // namespace
}  // namespace velmor::vm
