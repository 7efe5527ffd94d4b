/*
 * Narrows Python integers to fixed C++ widths, copies text out of Python objects and builds new
 * ints and strs. The five py_to_ integer readers share one template, convert, which reads the
 * value as a long long first and then tests it against the target width. Failures travel as
 * PyError values in tl::expected, while the functions that build objects pass their result through
 * made, which treats null as fatal. Type names for error messages come from py_type_name, which
 * swallows its own failures so that reporting one error does not raise another.
 */
#include "runtime/code/py_integer.h"

#include <fmt/format.h>

#include <limits>
#include <type_traits>

#include "runtime/code/frame_messages.h"
#include "runtime/value/fatal_error.h"
#include "runtime/value/py_error.h"
#include "runtime/value/value_messages.h"

namespace velmor::vm {
namespace py_integer_impl {

PyError overflow() { return make_py_error(PyExc_OverflowError, std::string(msg::kOutOfRangeIntegral)); }

// The integer behind __index__, as a signed or unsigned 128-bit pair of checks.
template <class T>
tl::expected<T, PyError> convert(PyObject* object) {
  PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) return tl::unexpected(PyError::fetch());
  int overflow_flag = 0;
  long long n = PyLong_AsLongLongAndOverflow(index.get(), &overflow_flag);
  // -1 is a valid value and is also returned on overflow, where no exception is set, so only a
  // pending exception marks a real failure here.
  if (n == -1 && PyErr_Occurred()) return tl::unexpected(PyError::fetch());
  if (overflow_flag < 0) return tl::unexpected(overflow());
  if (overflow_flag > 0) {
    // Above the long long range only uint64_t can still hold the value: 2**63 is read again as
    // unsigned and accepted, while 2**64 fails that read and gets the shared overflow text in
    // place of Python's own.
    if constexpr (std::is_same_v<T, uint64_t>) {
      unsigned long long u = PyLong_AsUnsignedLongLong(index.get());
      if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return tl::unexpected(overflow());
      }
      return static_cast<uint64_t>(u);
    } else {
      return tl::unexpected(overflow());
    }
  }
  if constexpr (std::is_unsigned_v<T>) {
    // The sign is tested before the cast, since a negative n would wrap to a huge unsigned number.
    // For uint8_t, 255 passes while 256 and -1 are refused.
    if (n < 0 || static_cast<unsigned long long>(n) > std::numeric_limits<T>::max())
      return tl::unexpected(overflow());
  } else {
    if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) return tl::unexpected(overflow());
  }
  return static_cast<T>(n);
}

PyRef made(PyObject* object) {
  if (!object) python_allocation_failed(msg::kPyAllocationFailed);
  return PyRef::steal(object);
}

}  // namespace py_integer_impl

tl::expected<uint8_t, PyError> py_to_u8(PyObject* o) { return py_integer_impl::convert<uint8_t>(o); }
tl::expected<uint32_t, PyError> py_to_u32(PyObject* o) { return py_integer_impl::convert<uint32_t>(o); }
tl::expected<uint64_t, PyError> py_to_u64(PyObject* o) { return py_integer_impl::convert<uint64_t>(o); }
tl::expected<int32_t, PyError> py_to_i32(PyObject* o) { return py_integer_impl::convert<int32_t>(o); }
tl::expected<int64_t, PyError> py_to_i64(PyObject* o) { return py_integer_impl::convert<int64_t>(o); }

tl::expected<std::string, PyError> py_to_string(PyObject* object, const char* what) {
  if (!PyUnicode_Check(object))
    return tl::unexpected(
        make_py_error(PyExc_TypeError, fmt::format(msg::kExpectedStr, what, py_type_name(object))));
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  if (!text) return tl::unexpected(PyError::fetch());
  // The explicit size keeps text after an embedded zero character.
  return std::string(text, static_cast<std::size_t>(size));
}

tl::expected<std::string, PyError> py_str_text(PyObject* object) {
  PyRef s = PyRef::steal(PyObject_Str(object));
  if (!s) return tl::unexpected(PyError::fetch());
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(s.get(), &size);
  if (!text) return tl::unexpected(PyError::fetch());
  // The UTF-8 buffer belongs to s, so it is copied before s drops its reference.
  return std::string(text, static_cast<std::size_t>(size));
}

PyRef py_string(const std::string& text) {
  return py_integer_impl::made(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

PyRef py_int(uint64_t n) { return py_integer_impl::made(PyLong_FromUnsignedLongLong(n)); }
PyRef py_int_signed(int64_t n) { return py_integer_impl::made(PyLong_FromLongLong(n)); }

std::string py_type_name(PyObject* object) {
  PyRef name = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__"));
  if (!name || !PyUnicode_Check(name.get())) {
    PyErr_Clear();
    return std::string(msg::kUnknownTypeMark);
  }
  const char* text = PyUnicode_AsUTF8(name.get());
  if (!text) {
    PyErr_Clear();
    return std::string(msg::kUnknownTypeMark);
  }
  return text;
}

PyError make_py_error(PyObject* exception_class, const std::string& text) {
  set_error_text(exception_class, text);
  return PyError::fetch();
}

}  // namespace velmor::vm
