// Python surface of the configuration: the classes ConfigSource, ConfigValue, ConfigManager,
// FormatConfig, and the module functions for the directories, the file editor
// and the key lists.
#include <Python.h>
#include <pybind11/pybind11.h>

#include "core/config/config_editor.h"
#include "core/config/config_keys.h"
#include "core/config/xdg_dirs.h"
#include "runtime/config/config_docs.h"
#include "runtime/config/config_objects.h"
#include "runtime/config/config_python.h"
#include "runtime/context/call_args.h"
#include "runtime/module_registration.h"

namespace py = pybind11;

namespace velmor {

namespace {

using namespace velmor::config;

// The path of one resolver as a pathlib.Path or None; running out of memory is MemoryError.
template <std::optional<std::filesystem::path> (*Resolve)()>
PyObject* directory_function(PyObject*, PyObject*) {
  // A C++ exception must not unwind through the interpreter's C frames, so running out of memory
  // is turned into a Python error here.
  try {
    return path_or_none(Resolve());
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

template <size_t N>
PyObject* text_list(const std::array<std::string_view, N>& items) {
  // Each call builds a new list, so a Python caller can change the result without touching the
  // constant table.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(N));
  if (!list) return nullptr;
  for (size_t i = 0; i < N; ++i) {
    PyObject* item = PyUnicode_FromStringAndSize(items[i].data(), static_cast<Py_ssize_t>(items[i].size()));
    if (!item) {
      // Releasing the list also releases the items stored so far; its unfilled slots are still
      // null, which list deallocation allows.
      Py_DECREF(list);
      return nullptr;
    }
    // Takes over the reference to `item`, so there is no Py_DECREF after it.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

PyObject* valid_config_keys(PyObject*, PyObject*) {
  // Sized from kConfigKeys itself, so a key added to that table appears here without another
  // change.
  std::array<std::string_view, kConfigKeys.size()> names;
  for (size_t i = 0; i < names.size(); ++i) names[i] = kConfigKeys[i].name;
  return text_list(names);
}
PyObject* valid_format_keys(PyObject*, PyObject*) { return text_list(kFormatKeys); }
PyObject* optimization_completions(PyObject*, PyObject*) { return text_list(kOptimizationCompletions); }

// The value as the editor writes it: bool before int, an int within 64 bits, str, or None.
EditValue edit_value(PyObject* value) {
  if (value == Py_None) return RemoveKey{};
  // bool is a subclass of int in Python, so testing for int first would store True as the number
  // 1.
  if (PyBool_Check(value)) return value == Py_True;
  if (PyLong_Check(value)) {
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Overflow is signalled through the flag without an exception: 2**63 sets it and becomes
    // UnsupportedValue, while a plain -1 has neither flag nor exception and is kept.
    if (overflow) return UnsupportedValue{};
    return static_cast<int64_t>(number);
  }
  if (PyUnicode_Check(value)) {
    Py_ssize_t size;
    const char* data = PyUnicode_AsUTF8AndSize(value, &size);
    if (!data) throw py::error_already_set();
    return std::string(data, static_cast<size_t>(size));
  }
  // Other types, such as float or list, raise nothing here; they go on to config::set_config_value
  // as UnsupportedValue.
  return UnsupportedValue{};
}

PyObject* set_config_value(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // A `path` slot that stays null is read by path_argument as None.
  PyObject* bound[3] = {nullptr, nullptr, nullptr};
  if (!embedding::bind_call_args("set_config_value", {"key", "value", "path"}, 2, args, nargs, kwnames, bound)) {
    return nullptr;
  }
  try {
    const std::string key = text_argument("set_config_value", "key", bound[0]);
    const EditValue value = edit_value(bound[1]);
    const std::optional<std::string> path = path_argument("set_config_value", "path", bound[2]);
    // The config:: qualifier is needed because this function has the same name and would otherwise
    // be found first.
    ConfigResult done = config::set_config_value(key, value, path);
    if (!done) throw_config_error(done.error());
  } catch (py::error_already_set& error) {
    error.restore();
    return nullptr;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_OSError, error.what());
    return nullptr;
  }
  Py_RETURN_NONE;
}

// CPython's function objects keep a pointer to their row, so the table needs static lifetime. The
// null row marks its end.
PyMethodDef config_functions[] = {
    {"get_config_dir", directory_function<config_dir>, METH_NOARGS, doc::kGetConfigDir},
    {"get_state_dir", directory_function<state_dir>, METH_NOARGS, doc::kGetStateDir},
    {"get_cache_dir", directory_function<cache_dir>, METH_NOARGS, doc::kGetCacheDir},
    {"get_data_dir", directory_function<data_dir>, METH_NOARGS, doc::kGetDataDir},
    {"get_config_path", directory_function<config::get_config_path>, METH_NOARGS, doc::kGetConfigPath},
    {"set_config_value", module_fastcall(set_config_value), kModuleFastCall, doc::kSetConfigValue},
    {"optimization_completions", optimization_completions, METH_NOARGS, doc::kOptimizationCompletions},
    {"valid_config_keys", valid_config_keys, METH_NOARGS, doc::kValidConfigKeys},
    {"valid_format_keys", valid_format_keys, METH_NOARGS, doc::kValidFormatKeys},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void register_config_classes(py::module_& m) {
  // The setting lasts until `options` is destroyed at the end of this function, so it must be
  // created before the register calls it is meant to cover.
  py::options options;
  options.disable_function_signatures();
  register_config_source(m);
  register_config_value(m);
  register_config_manager(m);
  add_module_functions(m, config_functions);
  register_format_config(m);
}

}  // namespace velmor
