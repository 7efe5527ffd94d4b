// VelmorMethod and BoundVelmorMethod: the Python calling convention of struct, union and enum
// methods. A VelmorMethod stored on a class binds itself to the instance it is read through;
// a BoundVelmorMethod calls its function with the instance prepended. A bound method also
// carries what the VM needs to call it natively (the struct slot of the receiver and the
// registry that slot belongs to, and the struct type that supplied the method when it was found
// through `super`); its Python call ignores them.
//
// Both records are fixed once built, so no call can see one half changed.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "runtime/value/py_ref.h"

namespace velmor::vm {

struct BoundMethodObject {
  PyObject_HEAD
  std::optional<std::string> owner;
  std::optional<uint32_t> slot;
  PyRef function;
  PyRef instance;
  uint64_t registry_id;  // 0 when none
  // Python calls the object through this (vectorcall): no argument tuple is made per call.
  vectorcallfunc vectorcall;
};

struct MethodDescriptorObject {
  PyObject_HEAD
  PyRef func;
};

// The classes, created on first use (the interpreter lock held).
PyTypeObject* bound_method_type_object();
PyTypeObject* method_descriptor_type_object();
inline bool is_bound_method(PyObject* o) { return Py_TYPE(o) == bound_method_type_object(); }
inline BoundMethodObject* as_bound_method(PyObject* o) { return reinterpret_cast<BoundMethodObject*>(o); }

// A new bound method. Allocation failure is fatal.
PyRef new_bound_method(PyRef function, PyRef instance, std::optional<std::string> owner = std::nullopt,
                       std::optional<uint32_t> slot = std::nullopt, uint64_t registry_id = 0);

}  // namespace velmor::vm
