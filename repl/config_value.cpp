// Python calls of the configuration editor. Each returns its failure as text, never leaves an
// exception pending, and never lets one escape into the terminal loop.
#include "repl/config_value.h"

#include <fmt/format.h>

#include "repl/config_editor_texts.h"
#include "repl/repl_messages.h"
#include "runtime/value/py_error.h"
#include "runtime/value/py_ref.h"

namespace velmor::repl {

namespace {

using vm::PyRef;

// Carries the editor's values into Python and brings Python's answers and errors back as C++
// strings. A write goes from write_config_change, which takes the interpreter lock, to
// write_config_value, which converts the text, looks up the setter and calls it. Each step that
// yields null ends the write with pending_python_error, which also clears the exception. Reads
// copy their text out of the Python objects before the references are dropped. This helper falls
// back to a given text when there is no readable string, clearing the error that caused it.
std::string utf8_or(PyObject* text, std::string_view fallback) {
  Py_ssize_t size = 0;
  const char* data = text && PyUnicode_Check(text) ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
  if (!data) {
    PyErr_Clear();
    return std::string(fallback);
  }
  return std::string(data, static_cast<size_t>(size));
}

PyObject* new_text(std::string_view text) {
  // With "replace", malformed UTF-8 becomes replacement characters instead of a decoding error.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

}  // namespace

PyObject* parse_config_value(std::string_view text) {
  const ConfigScalar value = parse_config_text(text);
  if (const bool* flag = std::get_if<bool>(&value)) return PyBool_FromLong(*flag);
  if (std::holds_alternative<NoneValue>(value)) Py_RETURN_NONE;
  if (const int64_t* number = std::get_if<int64_t>(&value)) return PyLong_FromLongLong(*number);
  return new_text(std::get<std::string>(value));
}

std::string pending_python_error() {
  // With nothing pending the result is "Exception: ", so callers get a text in the usual form
  // either way.
  if (!PyErr_Occurred()) return fmt::format(msg::kPythonError, msg::kExceptionType, "");
  // The exception is taken out of the interpreter first, because the calls below run Python code
  // and must not start with an error set.
  vm::PyError error = vm::PyError::fetch();
  std::string type(msg::kExceptionType);
  if (error.type() && PyType_Check(error.type())) {
    PyRef name = PyRef::steal(PyType_GetName(reinterpret_cast<PyTypeObject*>(error.type())));
    type = utf8_or(name.get(), type);
  }
  // An exception's own __str__ may raise; utf8_or then clears that second error and the message
  // becomes kStrFailed. An exception without a value gives an empty message.
  PyRef message = PyRef::steal(error.value() ? PyObject_Str(error.value()) : PyUnicode_FromString(""));
  const std::string text = utf8_or(message.get(), msg::kStrFailed);
  PyErr_Clear();
  return fmt::format(msg::kPythonError, type, text);
}

tl::expected<void, std::string> write_config_value(std::string_view name, std::string_view value) {
  PyRef converted = PyRef::steal(parse_config_value(value));
  if (!converted) return tl::unexpected(pending_python_error());
  PyRef module = PyRef::steal(PyImport_ImportModule("velmor._vorn"));
  if (!module) return tl::unexpected(pending_python_error());
  PyRef setter = PyRef::steal(PyObject_GetAttrString(module.get(), "set_config_value"));
  if (!setter) return tl::unexpected(pending_python_error());
  PyRef key = PyRef::steal(new_text(name));
  if (!key) return tl::unexpected(pending_python_error());
  // The nullptr ends the argument list. The result is checked for failure and its value is not
  // used.
  PyRef result = PyRef::steal(PyObject_CallFunctionObjArgs(setter.get(), key.get(), converted.get(), nullptr));
  if (!result) return tl::unexpected(pending_python_error());
  return {};
}

std::string config_change_name(const ConfigChange& change) {
  // A format key "width" is written as "format.width"; other keys go out unchanged.
  return change.is_format ? fmt::format(msg::kFormatKey, change.key) : change.key;
}

EditorMessage write_config_change(const ConfigChange& change) {
  tl::expected<void, std::string> written;
  {
    // The lock covers just the Python work. The references made in write_config_value are gone
    // before it is released, and the message below is built from plain strings.
    ConfigGilHold lock;
    written = write_config_value(config_change_name(change), change.value);
  }
  // The message shows the bare key, without the "format." prefix used for the write.
  if (!written) return EditorMessage{fmt::format(msg::kEditorError, written.error()), MessageKind::Failure};
  return EditorMessage{fmt::format(msg::kSaved, change.key, change.value), MessageKind::Info};
}

tl::expected<std::vector<std::string>, std::string> report_lines_of(PyObject* manager) {
  PyRef report = PyRef::steal(PyObject_CallMethod(manager, "debug_report", nullptr));
  if (!report) return tl::unexpected(pending_python_error());
  const std::string not_list = fmt::format(msg::kPythonError, "TypeError", msg::kReportNotList);
  if (!PyList_Check(report.get())) return tl::unexpected(not_list);
  std::vector<std::string> lines;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(report.get()); ++i) {
    // A borrowed reference, valid while report holds the list; the text is copied into lines, so
    // nothing points into Python memory afterwards.
    PyObject* line = PyList_GET_ITEM(report.get(), i);
    if (!PyUnicode_Check(line)) return tl::unexpected(not_list);
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(line, &size);
    // Reached for a str that has no UTF-8 form, such as one with a lone surrogate.
    if (!data) return tl::unexpected(pending_python_error());
    lines.emplace_back(data, static_cast<size_t>(size));
  }
  return lines;
}

std::string shown_config_path() {
  PyRef module = PyRef::steal(PyImport_ImportModule("velmor.config"));
  // A failed step leaves an empty reference, which makes the following steps empty too, so one
  // fallback at the end covers a failure at any point.
  PyRef path = module ? PyRef::steal(PyObject_CallMethod(module.get(), "get_config_path", nullptr)) : PyRef();
  PyRef text = path ? PyRef::steal(PyObject_Str(path.get())) : PyRef();
  std::string shown = utf8_or(text.get(), msg::kDefaultConfigName);
  PyErr_Clear();
  return shown;
}

}  // namespace velmor::repl
