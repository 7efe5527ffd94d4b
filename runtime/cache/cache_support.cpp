/*
 * Guards access to shared objects and turns Python arguments into C++ values for the cache
 * classes. The two access classes work on one counter: negative while a writer holds it, otherwise
 * the number of readers. The argument functions check a type and leave through raise_argument_type
 * on a mismatch, which always throws. All of it uses the Python C API, so the caller must hold the
 * GIL.
 */
#include "runtime/cache/cache_support.h"

#include <fmt/format.h>

#include "runtime/cache/cache_messages.h"

namespace velmor::cache {

SharedAccess::SharedAccess(const AccessFlag& flag) : flag_(flag) {
  if (flag_.state < 0) {
    PyErr_SetString(PyExc_RuntimeError, std::string(msg::kAlreadyMutablyBorrowed).c_str());
    // Thrown before the counter is touched; the destructor of a half-built object does not run, so
    // nothing needs undoing.
    throw py::error_already_set();
  }
  ++flag_.state;
}

ExclusiveAccess::ExclusiveAccess(AccessFlag& flag) : flag_(flag) {
  if (flag_.state != 0) {
    PyErr_SetString(PyExc_RuntimeError, std::string(msg::kAlreadyBorrowed).c_str());
    throw py::error_already_set();
  }
  flag_.state = -1;
}

std::string type_name(py::handle object) {
  PyObject* name = PyType_GetName(Py_TYPE(object.ptr()));
  if (!name) {
    PyErr_Clear();
    // tp_name may include the module path, unlike the name asked for above.
    return Py_TYPE(object.ptr())->tp_name;
  }
  std::string text = text_of(name);
  Py_DECREF(name);
  return text;
}

std::string text_of(py::handle str) {
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(str.ptr(), &size)) return std::string(data, static_cast<size_t>(size));
  // A str with lone surrogates has no UTF-8 form; each one becomes "?" instead of failing the
  // call.
  PyErr_Clear();
  py::object raw = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(str.ptr(), "utf-8", "replace"));
  if (!raw) throw py::error_already_set();
  return std::string(PyBytes_AS_STRING(raw.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(raw.ptr())));
}

void raise_argument_type(py::handle got, std::string_view expected, const char* param) {
  const std::string text = fmt::format(msg::kNotAnInstance, got.is_none() ? "NoneType" : type_name(got), expected);
  py::object error = py::reinterpret_steal<py::object>(PyObject_CallFunction(PyExc_TypeError, "s", text.c_str()));
  if (!error) throw py::error_already_set();
  const std::string note = fmt::format(msg::kArgumentNote, param);
  py::object added = py::reinterpret_steal<py::object>(PyObject_CallMethod(error.ptr(), "add_note", "s", note.c_str()));
  // Losing the note is acceptable; the TypeError itself is still raised.
  if (!added) PyErr_Clear();
  PyErr_SetObject(PyExc_TypeError, error.ptr());
  throw py::error_already_set();
}

std::string str_argument(py::handle value, const char* param) {
  if (!PyUnicode_Check(value.ptr())) raise_argument_type(value, "str", param);
  return text_of(value);
}

bool bool_argument(py::handle value, const char* param) {
  if (!PyBool_Check(value.ptr())) raise_argument_type(value, "bool", param);
  return value.ptr() == Py_True;
}

py::dict dict_argument(py::handle value, const char* param, bool none_allowed) {
  if (none_allowed && value.is_none()) return py::dict();
  if (!PyDict_Check(value.ptr())) raise_argument_type(value, "dict", param);
  return py::reinterpret_borrow<py::dict>(value);
}

std::optional<uint64_t> u64_argument(py::handle value, const char* param) {
  if (value.is_none()) return std::nullopt;
  // Accepts whatever has __index__, so True gives 1. Negative values and those above 64 bits raise
  // OverflowError below.
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) {
    PyErr_Clear();
    raise_argument_type(value, "int", param);
  }
  const unsigned long long n = PyLong_AsUnsignedLongLong(index.ptr());
  // The largest 64-bit value equals the error mark, so only a pending exception tells them apart.
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  return static_cast<uint64_t>(n);
}

void split_class_doc(py::module_& m, const char* name) {
  py::object cls = m.attr(name);
  const std::string doc = text_of(cls.attr("__doc__"));
  const size_t end = doc.find("\n--\n\n");
  // The separator is five characters long. Without one the docstring is left unchanged.
  if (end != std::string::npos) cls.attr("__doc__") = py::str(doc.substr(end + 5));
}

std::string hit_rate(uint64_t hits, uint64_t misses) {
  const uint64_t lookups = hits + misses;
  // No lookups gives "0.0%" instead of a division by zero; 1 hit and 3 misses give "25.0%".
  const double rate = lookups == 0 ? 0.0 : static_cast<double>(hits) / static_cast<double>(lookups) * 100.0;
  return fmt::format(msg::kHitRate, rate);
}

}  // namespace velmor::cache
