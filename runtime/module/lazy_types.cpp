#include "runtime/module/lazy_types.h"

#include <string_view>

#include "runtime/module/module_order.h"
#include "runtime/module_registration.h"

namespace velmor {
namespace embedding {
namespace msg {
inline constexpr const char* kClassNotMade = "velmor._vorn: a class could not be made";
}  // namespace msg

namespace {

// The stand-in is a capsule of the accessor under this name.
constexpr const char* kStandInName = "velmor._vorn.class_at_first_use";

using TypeAccessor = PyTypeObject* (*)();

PyObject* dict_name = nullptr;  // "__dict__", interned

bool is_dict_name(PyObject* name) {
  return name == dict_name || (PyUnicode_Check(name) && PyUnicode_GET_LENGTH(name) == 8 &&
                               PyUnicode_CompareWithASCIIString(name, "__dict__") == 0);
}

// The class of `stand_in`, made now and bound under `name` in `namespace_` in its place. New
// reference; null with the error set.
PyObject* bind_class(PyObject* namespace_, PyObject* name, PyObject* stand_in) {
  auto accessor = reinterpret_cast<TypeAccessor>(PyCapsule_GetPointer(stand_in, kStandInName));
  if (!accessor) return nullptr;
  PyObject* type = reinterpret_cast<PyObject*>(accessor());
  if (!type) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, msg::kClassNotMade);
    return nullptr;
  }
  // Replacing the value keeps the name's place in the namespace.
  if (PyDict_SetItem(namespace_, name, type) < 0) return nullptr;
  return Py_NewRef(type);
}

bool bind_all(PyObject* module) {
  PyObject* namespace_ = PyModule_GetDict(module);  // borrowed
  Py_ssize_t position = 0;
  PyObject* name = nullptr;
  PyObject* value = nullptr;
  // Replacing a value does not change the dictionary's size, so the walk goes on safely.
  while (PyDict_Next(namespace_, &position, &name, &value)) {
    if (!is_lazy_type(value)) continue;
    PyObject* type = bind_class(namespace_, name, value);
    if (!type) return false;
    Py_DECREF(type);
  }
  return true;
}

PyObject* lazy_module_getattro(PyObject* module, PyObject* name) {
  PyObject* value = PyModule_Type.tp_getattro(module, name);
  if (!value) return nullptr;
  if (is_lazy_type(value)) {
    PyObject* type = bind_class(PyModule_GetDict(module), name, value);
    Py_DECREF(value);
    return type;
  }
  if (is_dict_name(name) && !bind_all(module)) {
    Py_DECREF(value);
    return nullptr;
  }
  return value;
}

PyType_Slot lazy_module_slots[] = {
    {Py_tp_getattro, reinterpret_cast<void*>(lazy_module_getattro)},
    {0, nullptr},
};

// Named as the module type is, so that the module's type reads the same: "module" of builtins,
// and in messages (the type keeps the pointer to the literal).
PyType_Spec lazy_module_spec = {"builtins.module", 0, 0, Py_TPFLAGS_DEFAULT, lazy_module_slots};
constexpr const char* kLazyModuleTypeName = "module";

PyObject* lazy_module_type = nullptr;  // made once, kept for the process

}  // namespace

bool is_lazy_type(PyObject* value) {
  return PyCapsule_CheckExact(value) && PyCapsule_IsValid(value, kStandInName);
}

bool bind_lazy_types_on_first_read(PyObject* module) {
  if (!dict_name) {
    dict_name = PyUnicode_InternFromString("__dict__");
    if (!dict_name) return false;
  }
  if (!lazy_module_type) {
    PyObject* bases = PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyModule_Type));
    if (!bases) return false;
    lazy_module_type = PyType_FromSpecWithBases(&lazy_module_spec, bases);
    Py_DECREF(bases);
    if (!lazy_module_type) return false;
    reinterpret_cast<PyTypeObject*>(lazy_module_type)->tp_name = kLazyModuleTypeName;
  }
  return PyObject_SetAttrString(module, "__class__", lazy_module_type) == 0;
}

}  // namespace embedding

void add_type_object(pybind11::module_& m, const char* name, PyTypeObject* (*accessor)()) {
  // A name outside the published order is made now: only the module body binds stand-ins.
  if (!embedding::find_module_entry(name)) {
    PyTypeObject* type = accessor();
    if (!type || PyModule_AddObjectRef(m.ptr(), name, reinterpret_cast<PyObject*>(type)) < 0)
      throw pybind11::error_already_set();
    return;
  }
  PyObject* stand_in = PyCapsule_New(reinterpret_cast<void*>(accessor), embedding::kStandInName, nullptr);
  if (!stand_in) throw pybind11::error_already_set();
  int added = PyModule_AddObjectRef(m.ptr(), name, stand_in);
  Py_DECREF(stand_in);
  if (added < 0) throw pybind11::error_already_set();
}

}  // namespace velmor
