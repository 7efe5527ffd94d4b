// VelmorStructType: a struct type as Python sees it. A struct declaration binds one to the
// struct's name (it is the VM's marker of a registered type), a union declaration makes one
// per variant with fields. Calling it from Python binds the arguments to the fields, applies
// the defaults, refuses a type with unresolved abstract members, builds a detached proxy and
// runs the type's `init` on it; only the static methods are attributes of the type.
//
// SuperProxy: the table of parent methods that `super` denotes inside a method or `init`.
// Reading a method from it gives a method bound to the instance, remembering which type
// supplied it, so that a `super` call inside that method goes on further up the order.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/vm/type_annotation.h"
#include "runtime/value/py_ref.h"
#include "runtime/value/variant_method_registry.h"

namespace velmor::structs {

struct StructType;

// Everything a struct type object holds but its `shadowed` flag.
struct StructTypeData {
  std::string name;
  std::vector<std::string> field_names;
  std::vector<vm::PyRef> field_defaults;                          // empty: required field
  std::vector<std::optional<vm::TypeAnnotation>> field_checks;    // may be shorter than the fields
  std::vector<std::optional<vm::TypeAnnotation>> field_annotations;
  vm::MethodTable methods;
  vm::MethodTable static_methods;
  std::vector<std::string> parents;
  std::vector<std::string> mro;
  std::vector<std::string> traits;
  std::vector<std::pair<std::string, bool>> abstract_members;  // (name, is_static)
  vm::PyRef ctx_weakref;
  vm::PyRef init;
  uint64_t registry_id = 0;
};

struct StructTypeObject {
  PyObject_HEAD
  StructTypeData data;
  std::atomic<bool> shadowed;
  // struct_type_object_signature(data), worked out once: every struct pattern naming the type
  // compares it with its subject's.
  uint64_t signature;
};

PyTypeObject* velmor_struct_type_type_object();
inline bool is_struct_type_object(PyObject* o) { return PyObject_TypeCheck(o, velmor_struct_type_type_object()); }
inline StructTypeObject* as_struct_type_object(PyObject* o) { return reinterpret_cast<StructTypeObject*>(o); }

// A new type object. Allocation failure is fatal.
vm::PyRef new_struct_type_object(StructTypeData data);

// The digest the registry type of the same declaration has (StructType::shape_signature).
uint64_t struct_type_object_signature(const StructTypeData& data);

// Sets the flag a redeclaration of the name leaves on the object it displaced.
void mark_struct_type_shadowed(PyObject* type_object);

struct SuperProxyObject {
  PyObject_HEAD
  vm::MethodTable methods;
  std::optional<uint32_t> slot;
  vm::PyRef instance;
  std::unordered_map<std::string, std::string> owners;  // method name -> supplying type
  uint64_t registry_id;
};

PyTypeObject* super_proxy_type_object();
inline bool is_super_proxy(PyObject* o) { return Py_TYPE(o) == super_proxy_type_object(); }
inline SuperProxyObject* as_super_proxy(PyObject* o) { return reinterpret_cast<SuperProxyObject*>(o); }

vm::PyRef new_super_proxy(vm::MethodTable methods, std::optional<uint32_t> slot, vm::PyRef instance,
                          std::unordered_map<std::string, std::string> owners, uint64_t registry_id);

}  // namespace velmor::structs
