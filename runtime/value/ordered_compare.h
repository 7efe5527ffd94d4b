// The native part of the ordered comparisons Lt, Le, Gt and Ge: small ints by value, big
// integers exactly (also against small ints), and any mix of small ints, floats and NaN
// handles as doubles, where every comparison with NaN is false. Every other pair (a big
// integer against a float included) has no native answer and goes to operator methods and
// Python. Operands are borrowed.
#pragma once

#include <cstdint>
#include <optional>

#include "runtime/value/value.h"

namespace velmor::vm {

enum class Ordering : uint8_t { Lt, Le, Gt, Ge };

namespace ordered_compare_detail {
std::optional<bool> compare_slow(Ordering op, Value a, Value b);
}

template <class T>
constexpr bool apply_ordering(Ordering op, T a, T b) {
  switch (op) {
    case Ordering::Lt:
      return a < b;
    case Ordering::Le:
      return a <= b;
    case Ordering::Gt:
      return a > b;
    case Ordering::Ge:
      return a >= b;
  }
  return false;
}

inline std::optional<bool> native_ordered_compare(Ordering op, Value a, Value b) {
  if (a.is_int() && b.is_int()) return apply_ordering(op, a.as_int(), b.as_int());
  return ordered_compare_detail::compare_slow(op, a, b);
}

}  // namespace velmor::vm
