// The typed fast paths (see broadcast_fast_path.h). Each path reads the elements once, runs one
// native loop and builds one list; every obstacle declines silently.
#include "runtime/host/broadcast_fast_path.h"

#include <cmath>
#include <limits>
#include <optional>

namespace velmor::host {
namespace {

using vm::PyRef;

enum class Cmp { Lt, Le, Gt, Ge, Eq, Ne };

// An empty result tells the callers that the symbol is arithmetic or unknown, so float_path and
// int_path try it first and then go on to their own operators.
std::optional<Cmp> comparison_of(std::string_view s) {
  if (s == "<") return Cmp::Lt;
  if (s == "<=") return Cmp::Le;
  if (s == ">") return Cmp::Gt;
  if (s == ">=") return Cmp::Ge;
  if (s == "==") return Cmp::Eq;
  if (s == "!=") return Cmp::Ne;
  return std::nullopt;
}

// Both sides have the same type, so integers are compared exactly as 64-bit values. For doubles
// the IEEE rules hold: with a NaN on either side only Ne is true.
template <class T>
bool compare(Cmp c, T x, T s) {
  switch (c) {
    case Cmp::Lt: return x < s;
    case Cmp::Le: return x <= s;
    case Cmp::Gt: return x > s;
    case Cmp::Ge: return x >= s;
    case Cmp::Eq: return x == s;
    case Cmp::Ne: return x != s;
  }
  return false;
}

// Takes whatever PyFloat_AsDouble converts, so an int operand works with a list of floats. The
// value -1.0 is both a valid result and the error mark, hence the check for a pending error. A str
// or an int too large for a double gives nullopt with the error cleared.
std::optional<double> as_double(PyObject* o) {
  if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
  double d = PyFloat_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return d;
}

// A bool passes, being a subclass of int, and counts as 0 or 1. An int outside the 64-bit range
// gives nullopt.
std::optional<int64_t> int_operand(PyObject* o) {
  if (!PyLong_Check(o)) return std::nullopt;  // a float, a string and the like decline
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (overflow || (v == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return std::nullopt;
  }
  return v;
}

// Python's float floor division and remainder.
double py_fmod(double x, double s) {
  // std::fmod takes the sign of x, Python's remainder that of s. For x = -7 and s = 3, fmod gives
  // -1, the signs differ, and adding 3 gives 2.
  double m = std::fmod(x, s);
  if (m != 0.0) {
    if ((s < 0) != (m < 0)) m += s;
  } else {
    // A zero remainder takes the divisor's sign as well: 6.0 % -3.0 is -0.0.
    m = std::copysign(0.0, s);
  }
  return m;
}
double py_floordiv(double x, double s) {
  // Removing the remainder first makes the division come out near a whole number. For x = -7 and s
  // = 3, m is -1 and div is -6 / 3 = -2; the signs of m and s differ, so div drops to -3, the
  // floor of -2.33.
  double m = std::fmod(x, s);
  double div = (x - m) / s;
  if (m != 0.0 && ((s < 0) != (m < 0))) div -= 1.0;
  double floordiv;
  if (div != 0.0) {
    // Rounding can leave div slightly below the whole number it stands for, and floor would then
    // be one too low; a gap above 0.5 reveals this and is corrected.
    floordiv = std::floor(div);
    if (div - floordiv > 0.5) floordiv += 1.0;
  } else {
    // A zero quotient keeps the sign of the true quotient, so 0.0 // -3.0 is -0.0.
    floordiv = std::copysign(0.0, x / s);
  }
  return floordiv;
}

// Square-and-multiply over the bits of exp; nullopt when the power leaves 64 bits. For 3 to the
// 5th, result becomes 3, base goes 9 then 81, and the last bit gives 3 * 81 = 243. An exponent of
// 0 gives 1, also for base 0. A negative one would skip the loop, so int_path declines it
// beforehand.
std::optional<int64_t> int_pow(int64_t base, int64_t exp) {
  int64_t result = 1;
  while (exp > 0) {
    if (exp & 1)
      if (__builtin_mul_overflow(result, base, &result)) return std::nullopt;
    exp >>= 1;
    // The base is squared only while bits remain. Otherwise a square nobody needs could overflow
    // and decline a power that fits, such as 2^32 to the 1st.
    if (exp > 0 && __builtin_mul_overflow(base, base, &base)) return std::nullopt;
  }
  return result;
}

// PyList_SET_ITEM takes over a reference, so the shared True and False objects need one more for
// each slot.
PyObject* bool_list(const std::vector<uint8_t>& bits) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(bits.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < bits.size(); ++i) {
    PyObject* b = bits[i] ? Py_True : Py_False;
    Py_INCREF(b);
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), b);
  }
  return list;
}

template <class T>
PyObject* number_list(const std::vector<T>& values) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item;
    if constexpr (std::is_same_v<T, double>) item = PyFloat_FromDouble(values[i]);
    else item = PyLong_FromLongLong(values[i]);
    // Releasing a partly filled list is allowed: the slots not yet set are null and the list's
    // deallocation skips them.
    if (!item) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// A null list means its construction failed with the Python error set, which becomes FastFailed
// and not a decline. Otherwise the answer takes over the list's reference.
FastAnswer answer(PyObject* list) {
  if (!list) return FastFailed{};
  return PyRef::steal(list);
}

template <class T>
FastAnswer comparison_list(const std::vector<T>& xs, Cmp c, T s) {
  std::vector<uint8_t> bits(xs.size());
  for (std::size_t i = 0; i < xs.size(); ++i) bits[i] = compare(c, xs[i], s) ? 1 : 0;
  return answer(bool_list(bits));
}

// Every element is computed before the result list is built, so a decline halfway leaves nothing
// to undo.
FastAnswer float_path(const FloatVector& xs, std::string_view op, double s) {
  if (auto c = comparison_of(op)) return comparison_list(xs, *c, s);
  FloatVector out(xs.size());
  const std::size_t n = xs.size();
  if (op == "+") {
    for (std::size_t i = 0; i < n; ++i) out[i] = s + xs[i];
  } else if (op == "-") {
    for (std::size_t i = 0; i < n; ++i) out[i] = xs[i] - s;
  } else if (op == "*") {
    for (std::size_t i = 0; i < n; ++i) out[i] = xs[i] * s;
  } else if (op == "/") {
    // Division by zero declines here and in the two branches below, which leaves the outcome to
    // the generic path.
    if (s == 0.0) return FastDeclined{};
    for (std::size_t i = 0; i < n; ++i) out[i] = xs[i] / s;
  } else if (op == "//") {
    if (s == 0.0) return FastDeclined{};
    for (std::size_t i = 0; i < n; ++i) out[i] = py_floordiv(xs[i], s);
  } else if (op == "%") {
    if (s == 0.0) return FastDeclined{};
    for (std::size_t i = 0; i < n; ++i) out[i] = py_fmod(xs[i], s);
  } else if (op == "**") {
    // The generic operator raises or gives a complex number where IEEE pow gives inf or NaN:
    // those cases decline.
    for (std::size_t i = 0; i < n; ++i) {
      // (-8.0) ** 0.5 is NaN from finite inputs and declines; inf ** 2.0 has an infinite input, so
      // its inf is kept.
      out[i] = std::pow(xs[i], s);
      if (!std::isfinite(out[i]) && std::isfinite(xs[i]) && std::isfinite(s)) return FastDeclined{};
    }
  } else {
    return FastDeclined{};
  }
  return answer(number_list(out));
}

FastAnswer int_path(const IntVector& xs, std::string_view op, int64_t n) {
  if (auto c = comparison_of(op)) return comparison_list(xs, *c, n);
  const std::size_t size = xs.size();
  // True division gives floats even when the quotient is whole: 6 / 3 becomes 2.0.
  if (op == "/") {
    if (n == 0) return FastDeclined{};
    FloatVector out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<double>(xs[i]) / static_cast<double>(n);
    return answer(number_list(out));
  }
  IntVector out(size);
  // The overflow builtins store a wrapped value and report it, so the loops run to the end and the
  // flag is tested once, before any list is made.
  bool overflow = false;
  if (op == "+") {
    for (std::size_t i = 0; i < size; ++i) overflow |= __builtin_add_overflow(xs[i], n, &out[i]);
  } else if (op == "-") {
    for (std::size_t i = 0; i < size; ++i) overflow |= __builtin_sub_overflow(xs[i], n, &out[i]);
  } else if (op == "*") {
    for (std::size_t i = 0; i < size; ++i) overflow |= __builtin_mul_overflow(xs[i], n, &out[i]);
  } else if (op == "//") {
    if (n == 0) return FastDeclined{};
    for (std::size_t i = 0; i < size; ++i) {
      // The quotient would be 2^63, one above the largest int64_t, and the C++ division would be
      // undefined.
      if (n == -1 && xs[i] == std::numeric_limits<int64_t>::min()) return FastDeclined{};
      int64_t q = xs[i] / n, r = xs[i] % n;
      // C++ division truncates towards zero, Python's rounds down. For -7 // 2, q is -3 and r is
      // -1; the signs of r and n differ, so q becomes -4.
      if (r != 0 && ((r < 0) != (n < 0))) --q;
      out[i] = q;
    }
  } else if (op == "%") {
    if (n == 0) return FastDeclined{};
    for (std::size_t i = 0; i < size; ++i) {
      // Every remainder by -1 is 0, and the smallest int64_t % -1 is undefined in C++, so the
      // operator is not used.
      if (n == -1) {
        out[i] = 0;
        continue;
      }
      int64_t r = xs[i] % n;
      // The remainder takes the divisor's sign: -7 % 3 goes from -1 to 2, and 7 % -3 from 1 to -2.
      if (r != 0 && ((r < 0) != (n < 0))) r += n;
      out[i] = r;
    }
  } else if (op == "**") {
    // Python answers a negative exponent with floats, which an integer vector cannot hold.
    if (n < 0) return FastDeclined{};
    for (std::size_t i = 0; i < size; ++i) {
      auto p = int_pow(xs[i], n);
      if (!p) return FastDeclined{};
      out[i] = *p;
    }
  } else {
    return FastDeclined{};
  }
  // One overflowing element declines the whole list, because Python's integers would go on growing
  // past 64 bits.
  if (overflow) return FastDeclined{};
  return answer(number_list(out));
}

}  // namespace

// The first element picks the vector type and the others have to fit it: [1, 2.5] declines. An
// empty list declines too, having no element to choose by, and so does a bool among ints, which
// would otherwise pass as 0 or 1.
NumericVector classify_numeric_list(PyObject* target) {
  if (!PyList_Check(target)) return {};
  const Py_ssize_t size = PyList_GET_SIZE(target);
  if (size == 0) return {};
  PyObject* first = PyList_GET_ITEM(target, 0);
  if (PyBool_Check(first)) return {};
  if (PyLong_Check(first)) {
    IntVector v;
    v.reserve(static_cast<std::size_t>(size));
    // Converting an int runs no Python code, so the size read at the start holds for the whole
    // loop.
    for (Py_ssize_t i = 0; i < size; ++i) {
      PyObject* item = PyList_GET_ITEM(target, i);
      if (!PyLong_Check(item) || PyBool_Check(item)) return {};
      int overflow = 0;
      long long x = PyLong_AsLongLongAndOverflow(item, &overflow);
      if (overflow || (x == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return {};
      }
      v.push_back(x);
    }
    return v;
  }
  if (PyFloat_Check(first)) {
    FloatVector v;
    v.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(target); ++i) {
      // The float conversion may run Python code (__float__) that shrinks the list.
      PyRef item = PyRef::borrow(PyList_GET_ITEM(target, i));
      auto d = as_double(item.get());
      if (!d) return {};
      v.push_back(*d);
    }
    return v;
  }
  return {};
}

// The list decides the path and the operand has to follow. [1, 2] + 0.5 declines, as int_operand
// takes no float, while [1.5] + 2 runs in doubles.
FastAnswer broadcast_fast_path(PyObject* target, std::string_view symbol, PyObject* operand) {
  NumericVector vec = classify_numeric_list(target);
  if (auto* ints = std::get_if<IntVector>(&vec)) {
    auto n = int_operand(operand);
    if (!n) return FastDeclined{};
    return int_path(*ints, symbol, *n);
  }
  if (auto* floats = std::get_if<FloatVector>(&vec)) {
    auto s = as_double(operand);
    if (!s) return FastDeclined{};
    return float_path(*floats, symbol, *s);
  }
  return FastDeclined{};
}

// Arithmetic symbols decline before the list is read. The kept values are built as new number
// objects, and when nothing matches the answer is an empty list, not a decline.
FastAnswer broadcast_fast_filter(PyObject* target, std::string_view symbol, PyObject* operand) {
  auto c = comparison_of(symbol);
  if (!c) return FastDeclined{};
  NumericVector vec = classify_numeric_list(target);
  if (auto* ints = std::get_if<IntVector>(&vec)) {
    auto n = int_operand(operand);
    if (!n) return FastDeclined{};
    IntVector kept;
    for (int64_t x : *ints)
      if (compare(*c, x, *n)) kept.push_back(x);
    return answer(number_list(kept));
  }
  if (auto* floats = std::get_if<FloatVector>(&vec)) {
    auto s = as_double(operand);
    if (!s) return FastDeclined{};
    FloatVector kept;
    for (double x : *floats)
      if (compare(*c, x, *s)) kept.push_back(x);
    return answer(number_list(kept));
  }
  return FastDeclined{};
}

}  // namespace velmor::host
