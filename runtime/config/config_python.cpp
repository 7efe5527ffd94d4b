/*
 * Converts between Python objects and the configuration's native values, and turns native errors
 * into Python exceptions. Arguments come in as owned std::string copies, so nothing returned
 * depends on the Python object's lifetime. A failing C API call normally leaves its exception set
 * and travels on as py::error_already_set; path_or_none instead returns nullptr with the exception
 * set, and python_lower clears the error and falls back to ASCII lower-casing. These functions
 * call the Python C API, so the caller must hold the GIL.
 */
#include "runtime/config/config_python.h"

#include <fmt/format.h>

#include <atomic>

#include "core/config/text_rules.h"
#include "runtime/config/config_docs.h"

namespace py = pybind11;

namespace velmor::config {

void set_error_text(PyObject* type, std::string_view text) {
  PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
  // When decoding fails, its own exception is already set, so callers that throw error_already_set
  // next find one either way.
  if (!message) return;
  PyErr_SetObject(type, message);
  Py_DECREF(message);
}

void throw_config_error(const ConfigError& error) {
  PyObject* type = PyExc_ValueError;
  switch (error.kind) {
    case ConfigError::Kind::FileNotFound: type = PyExc_FileNotFoundError; break;
    case ConfigError::Kind::OSError: type = PyExc_OSError; break;
    case ConfigError::Kind::ValueError: type = PyExc_ValueError; break;
    case ConfigError::Kind::KeyError: type = PyExc_KeyError; break;
    case ConfigError::Kind::TypeError: type = PyExc_TypeError; break;
    case ConfigError::Kind::RuntimeError: type = PyExc_RuntimeError; break;
  }
  set_error_text(type, error.message);
  throw py::error_already_set();
}

namespace {

[[noreturn]] void throw_argument_type(const char* function, const char* param, std::string_view expected,
                                      PyObject* got) {
  const std::string text = fmt::format(msg::kArgumentType, function, param, expected, Py_TYPE(got)->tp_name);
  PyErr_SetString(PyExc_TypeError, text.c_str());
  throw py::error_already_set();
}

}  // namespace

std::optional<std::string> path_argument(const char* function, const char* param, PyObject* value) {
  if (value == nullptr || value == Py_None) return std::nullopt;
  PyObject* fspath = PyOS_FSPath(value);
  if (!fspath) {
    // The error from PyOS_FSPath is dropped so that the new TypeError can name the function and
    // the parameter.
    PyErr_Clear();
    throw_argument_type(function, param, "str or os.PathLike", value);
  }
  py::object held = py::reinterpret_steal<py::object>(fspath);
  py::object bytes;
  // PyOS_FSPath yields str or bytes: a str is encoded with the file-system encoding, while bytes
  // are used unchanged.
  if (PyUnicode_Check(fspath)) {
    bytes = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(fspath));
    if (!bytes) throw py::error_already_set();
  } else {
    bytes = held;
  }
  char* data;
  Py_ssize_t size;
  if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) < 0) throw py::error_already_set();
  return std::string(data, static_cast<size_t>(size));
}

std::string text_argument(const char* function, const char* param, PyObject* value) {
  if (!PyUnicode_Check(value)) throw_argument_type(function, param, "str", value);
  Py_ssize_t size;
  // The buffer belongs to the str object, hence the copy below. A str with a lone surrogate has no
  // UTF-8 form and raises UnicodeEncodeError here.
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (!data) throw py::error_already_set();
  return std::string(data, static_cast<size_t>(size));
}

py::str fs_text(std::string_view bytes) {
  PyObject* text = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

PyObject* path_or_none(const std::optional<std::filesystem::path>& path) {
  if (!path) Py_RETURN_NONE;
  static std::atomic<PyObject*> path_class{nullptr};
  PyObject* cls = path_class.load(std::memory_order_acquire);
  if (!cls) {
    PyObject* module = PyImport_ImportModule("pathlib");
    if (!module) return nullptr;
    cls = PyObject_GetAttrString(module, "Path");
    Py_DECREF(module);
    if (!cls) return nullptr;
    PyObject* expected = nullptr;
    // Two threads can both import the class before either stores it. The loser finds the winner's
    // class in `expected`, drops its own reference and uses that one; the stored reference is kept
    // for the life of the process.
    if (!path_class.compare_exchange_strong(expected, cls)) {
      Py_DECREF(cls);
      cls = expected;
    }
  }
  const std::string& bytes = path->native();
  PyObject* text = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
  if (!text) return nullptr;
  PyObject* result = PyObject_CallOneArg(cls, text);
  Py_DECREF(text);
  return result;
}

py::object scalar_object(const ConfigScalar& value) {
  if (const bool* flag = std::get_if<bool>(&value)) return py::bool_(*flag);
  if (const int64_t* number = std::get_if<int64_t>(&value)) return py::int_(*number);
  if (const double* number = std::get_if<double>(&value)) return py::float_(*number);
  const std::string& text = std::get<std::string>(value);
  PyObject* made = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
  if (!made) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(made);
}

// Decodes, calls str.lower and encodes again. An undecodable byte survives the round trip: 0xFF
// becomes U+DCFF, which has no lower case, and returns as 0xFF. The result can differ in length
// from the input: "İ" takes 2 bytes and its lower case 3.
std::string python_lower(std::string_view text) {
  PyObject* str = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
  if (!str) {
    PyErr_Clear();
    return ascii_lower(text);
  }
  PyObject* lowered = PyObject_CallMethod(str, "lower", nullptr);
  Py_DECREF(str);
  if (!lowered) {
    PyErr_Clear();
    return ascii_lower(text);
  }
  PyObject* bytes = PyUnicode_AsEncodedString(lowered, "utf-8", "surrogateescape");
  Py_DECREF(lowered);
  if (!bytes) {
    PyErr_Clear();
    return ascii_lower(text);
  }
  std::string out(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return out;
}

}  // namespace velmor::config
