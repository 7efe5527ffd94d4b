// Initialiser of module _vorn: the module definition and its exec step. Each area registers
// its classes and functions in register_runtime_areas (runtime/module/module_areas.cpp); where
// the names appear in the module, and in __all__, is fixed by runtime/module/module_order.cpp.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <string>

#include <fmt/format.h>

#include "runtime/context/embedding_docs.h"
#include "runtime/context/embedding_messages.h"
#include "runtime/module/module_body.h"
#include "runtime/module_registration.h"

namespace py = pybind11;

namespace velmor {
namespace {

int module_exec_slot(PyObject* module) {
  if (!module) return -1;  // the interpreter's pending error stands
  if (!PyModule_Check(module)) {
    const std::string text = fmt::format(embedding::msg::kNotAModule, Py_TYPE(module)->tp_name);
    PyErr_SetString(PyExc_TypeError, text.c_str());
    return -1;
  }
  try {
    py::detail::get_internals();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
    return -1;
  }
  return embedding::module_body(module, register_runtime_areas);
}

PyModuleDef_Slot vorn_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec_slot)},
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef vorn_module = {
    PyModuleDef_HEAD_INIT, "_vorn", embedding::doc::kModule, 0, nullptr, vorn_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace velmor

// Multi-phase initialisation: the definition only; the exec slot does the work.
extern "C" PYBIND11_EXPORT PyObject* PyInit__vorn() { return PyModuleDef_Init(&velmor::vorn_module); }
