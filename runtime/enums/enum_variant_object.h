// VelmorEnumVariant: the Python object of one enum variant (or unit union variant) outside the
// VM. It carries its enum and variant names, the qualified name it prints as, and the shared
// method table of its union. Equal and hashed by (enum name, variant name); always true.
#pragma once

#include <Python.h>

#include <string>

#include "runtime/value/py_ref.h"
#include "runtime/value/variant_method_registry.h"

namespace velmor::enums {

struct EnumVariantObject {
  PyObject_HEAD
  std::string enum_name;
  std::string variant_name;
  std::string qualified_name;
  vm::SharedMethodTable methods;
};

// The class, created on first use (the interpreter lock held).
PyTypeObject* velmor_enum_variant_type_object();
inline bool is_enum_variant_object(PyObject* o) { return Py_TYPE(o) == velmor_enum_variant_type_object(); }
inline EnumVariantObject* as_enum_variant(PyObject* o) { return reinterpret_cast<EnumVariantObject*>(o); }

// A new variant object; a null method table becomes a new empty one. Allocation failure is
// fatal.
vm::PyRef new_enum_variant_object(std::string enum_name, std::string variant_name, std::string qualified_name,
                                  vm::SharedMethodTable methods = nullptr);

}  // namespace velmor::enums
