// Helpers of the numeric tests: operand words from literals, and results written as short
// texts so that a table row reads like the rule it checks.
#pragma once

#include <fmt/format.h>
#include <gmp.h>

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/value/numeric.h"
#include "runtime/value/object_table.h"
#include "runtime/value/value.h"

namespace velmor::vm::testing {

// An integer word from decimal text (small or big, normalised).
inline Value int_word(std::string_view decimal) {
  mpz_t n;
  mpz_init_set_str(n, std::string(decimal).c_str(), 10);
  Value v = normalize_bigint(n);
  mpz_clear(n);
  return v;
}

// A big-integer word even for a value that would fit a small integer (for the rules that must
// normalise such inputs' results).
inline Value boxed_int_word(std::string_view decimal) {
  mpz_t n;
  mpz_init_set_str(n, std::string(decimal).c_str(), 10);
  Value v = box_bigint(n);
  mpz_clear(n);
  return v;
}

// A Python float NaN in the object table, as the conversion from Python stores it.
inline Value nan_handle_word() {
  return handle_from_pyobject(PyRef::steal(PyFloat_FromDouble(std::nan(""))), /*nan_float=*/true);
}

// Repr-like text of a double: "2.0", "-0.0", "inf", "nan".
inline std::string float_text(double d) {
  if (std::isnan(d)) return "nan";
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".en") == std::string::npos) s += ".0";
  return s;
}

// "5", "big 70368744177664", "3.5", "complex(1.0, 0.0)", or the failure as
// "ZeroDivisionError: ..." / "Unsupported: ..." / "MemoryError: ..." / "ValueError: ..." /
// "OverflowError: ...".
inline std::string describe(Value v) {
  if (v.is_int()) return std::to_string(v.as_int());
  if (v.is(Tag::BigInt)) {
    char* text = mpz_get_str(nullptr, 10, v.as_bigint()->value);
    std::string s = fmt::format("big {}", text);
    void (*free_fn)(void*, size_t);
    mp_get_memory_functions(nullptr, nullptr, &free_fn);
    free_fn(text, std::char_traits<char>::length(text) + 1);
    return s;
  }
  if (v.is_float()) return float_text(v.as_float());
  if (v.is(Tag::Complex))
    return fmt::format("complex({}, {})", float_text(v.as_complex()->re), float_text(v.as_complex()->im));
  if (v.is_bool()) return v.as_bool() ? "True" : "False";
  if (v.is_nil()) return "nil";
  return fmt::format("word {:#x}", v.bits);
}

inline std::string describe(const NumericResult& r) {
  if (r) return describe(*r);
  switch (r.error().kind) {
    case NumericFailure::Division:
      return fmt::format("ZeroDivisionError: {}", r.error().message);
    case NumericFailure::Unsupported:
      return fmt::format("Unsupported: {}", r.error().message);
    case NumericFailure::Memory:
      return fmt::format("MemoryError: {}", r.error().message);
    case NumericFailure::Value:
      return fmt::format("ValueError: {}", r.error().message);
    case NumericFailure::Overflow:
      return fmt::format("OverflowError: {}", r.error().message);
  }
  return "?";
}

// Releases every word it holds when the test ends.
class Words {
 public:
  Words() = default;
  Words(const Words&) = delete;
  Words& operator=(const Words&) = delete;
  ~Words() {
    for (Value v : held_) drop_value(v);
  }
  Value keep(Value v) {
    held_.push_back(v);
    return v;
  }
  NumericResult keep(NumericResult r) {
    if (r) held_.push_back(*r);
    return r;
  }

 private:
  std::vector<Value> held_;
};

}  // namespace velmor::vm::testing
