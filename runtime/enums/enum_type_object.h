// VelmorEnumType: the object an enum declaration binds to the enum's name. Reading one of its
// variants as an attribute gives a new VelmorEnumVariant each time; the class is handed out at
// run time only, never added to the module.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/value/py_ref.h"

namespace velmor::enums {

struct EnumTypeObject {
  PyObject_HEAD
  std::string name;
  std::vector<std::string> variant_names;  // declaration order
  uint32_t enum_id;
};

PyTypeObject* velmor_enum_type_type_object();
inline bool is_enum_type_object(PyObject* o) { return Py_TYPE(o) == velmor_enum_type_type_object(); }
inline EnumTypeObject* as_enum_type(PyObject* o) { return reinterpret_cast<EnumTypeObject*>(o); }

// A new enum type object (the names are copied). Allocation failure is fatal.
vm::PyRef enum_type_descriptor(std::string name, uint32_t enum_id, std::vector<std::string> variant_names);

}  // namespace velmor::enums
