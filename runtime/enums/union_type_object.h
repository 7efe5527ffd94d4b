// VelmorUnionType: the namespace object a union declaration binds to the union's name. It holds
// the union's variants in declaration order: a struct type object for a variant with fields, a
// VelmorEnumVariant for a unit variant. Reading a variant as an attribute hands out the stored
// object itself. The map is shared by reference count and never changed once built.
#pragma once

#include <Python.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <tsl/ordered_map.h>

#include "runtime/value/py_ref.h"

namespace velmor::enums {

struct UnionVariantEntry {
  bool is_unit = false;
  vm::PyRef object;
};
using UnionVariantMap = tsl::ordered_map<std::string, UnionVariantEntry>;

struct UnionTypeObject {
  PyObject_HEAD
  std::string name;
  std::vector<std::string> variant_names;  // declaration order
  std::vector<std::string> type_params;
  std::shared_ptr<UnionVariantMap> variants;
};

PyTypeObject* velmor_union_type_type_object();
inline bool is_union_type_object(PyObject* o) { return PyObject_TypeCheck(o, velmor_union_type_type_object()); }
inline UnionTypeObject* as_union_type(PyObject* o) { return reinterpret_cast<UnionTypeObject*>(o); }

// The union object over a finished variant map (the variant names are copied from its keys).
// Allocation failure is fatal.
vm::PyRef build_union_record(std::string name, std::vector<std::string> type_params,
                             std::shared_ptr<UnionVariantMap> variants);

// The variant of that name (a new reference), or AttributeError "union '{}' has no variant
// '{}'" pending and an empty reference.
vm::PyRef find_union_variant(PyObject* union_object, std::string_view name);

}  // namespace velmor::enums
