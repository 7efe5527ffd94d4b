// The module function lint_code and the registration of the linter's names in _vorn.
#include <Python.h>

#include <fmt/format.h>

#include <memory>
#include <string_view>

#include "runtime/context/native_guard.h"
#include "runtime/module_registration.h"
#include "runtime/source_tools/lint_docs.h"
#include "runtime/source_tools/lint_types.h"
#include "tools/linter/lint_driver.h"

namespace velmor {
namespace source_tools {
namespace lint_code_detail {

PyObject* lint_code_body(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"source", "config", nullptr};
  PyObject* source = nullptr;
  PyObject* config = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:lint_code", const_cast<char**>(keywords), &source, &config))
    return nullptr;
  if (!PyUnicode_Check(source)) {
    const std::string text = fmt::format(msg::kArgumentType, "lint_code", "source", "str", Py_TYPE(source)->tp_name);
    PyErr_SetString(PyExc_TypeError, text.c_str());
    return nullptr;
  }
  PyTypeObject* config_type = lint_config_type_object();
  if (!config_type) return nullptr;
  if (config != Py_None && !PyObject_TypeCheck(config, config_type)) {
    const std::string text =
        fmt::format(msg::kArgumentType, "lint_code", "config", "LintConfig or None", Py_TYPE(config)->tp_name);
    PyErr_SetString(PyExc_TypeError, text.c_str());
    return nullptr;
  }
  // The Diagnostic type is made before the run, so that a failure to make it costs no linting.
  if (!diagnostic_type_object() || !severity_type_object()) return nullptr;
  // A str that is no UTF-8 (lone surrogates) is linted with those replaced: lint_code reports
  // what it finds in the text and never raises for its content.
  Py_ssize_t size = 0;
  struct Release {
    void operator()(PyObject* o) const { Py_DECREF(o); }
  };
  std::unique_ptr<PyObject, Release> replaced;
  const char* text = PyUnicode_AsUTF8AndSize(source, &size);
  if (!text) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return nullptr;
    PyErr_Clear();
    replaced.reset(PyUnicode_AsEncodedString(source, "utf-8", "replace"));
    if (!replaced) return nullptr;
    text = PyBytes_AS_STRING(replaced.get());
    size = PyBytes_GET_SIZE(replaced.get());
  }
  const lint::LintOptions options = config == Py_None ? lint::LintOptions{} : lint_options_of(config);
  std::vector<lint::Diagnostic> found =
      lint::lint_code(std::string_view(text, static_cast<std::size_t>(size)), options);
  replaced.reset();
  PyObject* list = PyList_New(0);
  if (!list) return nullptr;
  for (lint::Diagnostic& d : found) {
    PyObject* item = new_diagnostic(std::move(d));
    if (!item || PyList_Append(list, item) < 0) {
      Py_XDECREF(item);
      Py_DECREF(list);
      return nullptr;
    }
    Py_DECREF(item);
  }
  return list;
}

PyObject* lint_code(PyObject*, PyObject* args, PyObject* kwargs) {
  return embedding::guarded<PyObject*>(nullptr, [&] { return lint_code_body(args, kwargs); });
}

PyMethodDef lint_functions[] = {
    {"lint_code", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(lint_code)), METH_VARARGS | METH_KEYWORDS,
     doc::kLintCode},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace lint_code_detail
}  // namespace source_tools

void register_linter(pybind11::module_& m) {
  add_type_object(m, "Severity", source_tools::severity_type_object);
  add_type_object(m, "Diagnostic", source_tools::diagnostic_type_object);
  add_type_object(m, "LintConfig", source_tools::lint_config_type_object);
  add_module_functions(m, source_tools::lint_code_detail::lint_functions);
}

}  // namespace velmor
