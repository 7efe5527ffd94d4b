// The module functions `freeze` and `thaw`, and the host's native entries for them (used when
// a host cannot import velmor._vorn to take the module's own functions).
#include <Python.h>
#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include "runtime/context/call_args.h"
#include "runtime/freeze/freeze_messages.h"
#include "runtime/freeze/py_frozen.h"
#include "runtime/host/host_services.h"
#include "runtime/module_registration.h"

namespace velmor {

namespace {

using vm::PyRef;

PyObject* finish(tl::expected<PyRef, vm::PyError> result) {
  if (!result) {
    std::move(result.error()).restore();
    return nullptr;
  }
  return result->release();
}

PyObject* freeze_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[1] = {nullptr};
  if (!embedding::bind_call_args("freeze", {"obj"}, 1, args, nargs, kwnames, bound)) return nullptr;
  return finish(freeze::freeze_to_bytes(bound[0]));
}

// The argument error of the binding layer: the type mismatch, with a note naming the argument.
void raise_not_bytes(PyObject* got) {
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(got)));
  const char* text = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (!text) PyErr_Clear();
  vm::set_error_text(PyExc_TypeError, fmt::format(freeze::msg::kNotAnInstance, text ? text : Py_TYPE(got)->tp_name, "bytes"));
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value) {
    const std::string note = fmt::format(freeze::msg::kArgumentNote, "data");
    PyRef added = PyRef::steal(PyObject_CallMethod(value, "add_note", "s", note.c_str()));
    if (!added) PyErr_Clear();
  }
  PyErr_Restore(type, value, traceback);
}

PyObject* thaw_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[1] = {nullptr};
  if (!embedding::bind_call_args("thaw", {"data"}, 1, args, nargs, kwnames, bound)) return nullptr;
  PyObject* data = bound[0];
  if (!PyBytes_Check(data)) {
    raise_not_bytes(data);
    return nullptr;
  }
  // The bytes object is immutable and held by the caller for the whole call.
  const auto* start = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(data));
  return finish(freeze::thaw_bytes({start, static_cast<size_t>(PyBytes_GET_SIZE(data))}));
}

PyMethodDef freeze_functions[] = {
    {"freeze", module_fastcall(freeze_function), kModuleFastCall, freeze::msg::kFreezeDoc},
    {"thaw", module_fastcall(thaw_function), kModuleFastCall, freeze::msg::kThawDoc},
    {nullptr, nullptr, 0, nullptr},
};

host::PyResult make_native(PyMethodDef* def) {
  PyObject* function = PyCFunction_NewEx(def, nullptr, nullptr);
  if (!function) return tl::unexpected(vm::PyError::fetch());
  return PyRef::steal(function);
}

}  // namespace

void register_freeze(pybind11::module_& m) {
  add_module_functions(m, freeze_functions);
  host::HostServices& services = host::host_services();
  services.native_freeze = [] { return make_native(&freeze_functions[0]); };
  services.native_thaw = [] { return make_native(&freeze_functions[1]); };
}

}  // namespace velmor
