/*
 * Implements a Python type whose instances answer attribute access from a private hash map, and
 * builds the RUNTIME and ND instances. A builder fills a plain record, frozen_namespace_object
 * moves its pairs into the map of a new object, and from then on the attribute, repr and dir
 * handlers only read that map. The type object is made on first need and shared through one
 * process-wide slot. The repr, dir and module-function bodies run inside `guarded`, so a standard
 * C++ exception thrown there becomes a Python one.
 */
#include "runtime/context/frozen_namespace.h"

#include <fmt/format.h>
#include <tsl/ordered_map.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string_view>

#include "engine/collections/key_hashing.h"
#include "engine/collections/map_keys.h"
#include "engine/value_word.h"
#include "runtime/context/embedding_docs.h"
#include "runtime/context/embedding_messages.h"
#include "runtime/context/lazy_type_object.h"
#include "runtime/context/native_guard.h"
#include "runtime/value/fatal_error.h"
#include "runtime/value/py_error.h"
#include "runtime/value/value_messages.h"

namespace velmor::embedding {

namespace {

using ConstantMap = tsl::ordered_map<std::string, vm::PyRef, engine::NameHasher, engine::NameEqual>;

// The interpreter allocates this as raw memory, so no constructor or destructor runs by itself:
// frozen_namespace_object constructs both C++ members in place and namespace_dealloc destroys
// them. The head must stay first for the cast in as_namespace to hold.
struct FrozenNamespaceObject {
  PyObject_HEAD
  std::string name;
  ConstantMap constants;  // its order is never shown: listings sort the names
};

inline FrozenNamespaceObject* as_namespace(PyObject* o) { return reinterpret_cast<FrozenNamespaceObject*>(o); }

PyObject* namespace_text(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Building a namespace allocates a handful of small objects; failing that is memory exhaustion.
vm::PyRef namespace_constant(PyObject* made) {
  if (!made) vm::python_allocation_failed(vm::msg::kPyAllocationFailed);
  return vm::PyRef::steal(made);
}

std::vector<std::string> sorted_names(const FrozenNamespaceObject* ns) {
  std::vector<std::string> names;
  names.reserve(ns->constants.size());
  for (const auto& [name, value] : ns->constants) names.push_back(name);
  std::sort(names.begin(), names.end());  // byte-wise
  return names;
}

PyObject* namespace_getattro(PyObject* self, PyObject* attr) {
  // The type's own attributes (__dir__, __class__, __doc__) come first.
  if (PyObject* found = PyObject_GenericGetAttr(self, attr)) return found;
  // Only a missing attribute falls through to the constants; any other error, or a key that is not
  // a str, leaves with the exception still pending.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError) || !PyUnicode_Check(attr)) return nullptr;
  PyErr_Clear();
  Py_ssize_t size = 0;
  // The buffer belongs to `attr`, so the view made from it lasts as long as that object. A str
  // with a lone surrogate has no UTF-8 form and ends here with the error set.
  const char* data = PyUnicode_AsUTF8AndSize(attr, &size);
  if (!data) return nullptr;
  const std::string_view name(data, static_cast<size_t>(size));
  FrozenNamespaceObject* ns = as_namespace(self);
  auto it = ns->constants.find(name);
  if (it != ns->constants.end()) return Py_NewRef(it->second.get());
  const std::string text = fmt::format(msg::kNamespaceNoAttribute, ns->name, name);
  vm::set_error_text(PyExc_AttributeError, text);
  return nullptr;
}

PyObject* namespace_repr(PyObject* self) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    FrozenNamespaceObject* ns = as_namespace(self);
    std::string joined;
    for (const std::string& name : sorted_names(ns)) {
      // An entry contains at least the dot, so `joined` is empty only before the first one; a
      // namespace without constants prints as "NAME()".
      if (!joined.empty()) joined += msg::kNamespaceJoin;
      joined += fmt::format(msg::kNamespaceEntry, ns->name, name);
    }
    return namespace_text(fmt::format(msg::kNamespaceRepr, ns->name, joined));
  });
}

// Lists the constants alone, without the type's own attributes, although namespace_getattro still
// finds those.
PyObject* namespace_dir(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    std::vector<std::string> names = sorted_names(as_namespace(self));
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(names.size()));
    if (!list) return nullptr;
    for (size_t i = 0; i < names.size(); ++i) {
      PyObject* item = namespace_text(names[i]);
      if (!item) {
        Py_DECREF(list);
        return nullptr;
      }
      // Steals the reference to `item`, so only the list has to be released if a later name fails.
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
  });
}

// An instance of a heap type owns a reference to its type. The type is read before the memory is
// freed and released last, because tp_free is still called through it.
void namespace_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  FrozenNamespaceObject* ns = as_namespace(self);
  ns->name.~basic_string();
  ns->constants.~ConstantMap();
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef namespace_methods[] = {
    {"__dir__", namespace_dir, METH_NOARGS, doc::kNamespaceDir},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot namespace_slots[] = {
    {Py_tp_doc, const_cast<char*>(doc::kFrozenNamespace)},
    {Py_tp_dealloc, reinterpret_cast<void*>(namespace_dealloc)},
    {Py_tp_getattro, reinterpret_cast<void*>(namespace_getattro)},
    {Py_tp_repr, reinterpret_cast<void*>(namespace_repr)},
    {Py_tp_methods, namespace_methods},
    {0, nullptr},
};

// Disallowing instantiation keeps Python code from getting an object whose C++ members were never
// constructed. With no instance dict and no setattr slot, assigning to an attribute raises
// AttributeError.
PyType_Spec namespace_spec = {
    "velmor._vorn.FrozenNamespace",
    sizeof(FrozenNamespaceObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    namespace_slots,
};

std::atomic<PyObject*> namespace_type_slot{nullptr};

}  // namespace

FrozenNamespaceRecord build_runtime_namespace() {
  FrozenNamespaceRecord record{std::string(msg::kRuntimeNamespace), {}};
  record.constants.emplace_back(std::string(msg::kSmallintMax),
                                namespace_constant(PyLong_FromLongLong(word::kSmallIntMax)));
  record.constants.emplace_back(std::string(msg::kSmallintMin),
                                namespace_constant(PyLong_FromLongLong(word::kSmallIntMin)));
  return record;
}

FrozenNamespaceRecord build_nd_namespace() {
  FrozenNamespaceRecord record{std::string(msg::kNdNamespace), {}};
  for (std::string_view mode : {msg::kNdSequential, msg::kNdThread, msg::kNdProcess}) {
    record.constants.emplace_back(std::string(mode), namespace_constant(namespace_text(mode)));
  }
  return record;
}

PyTypeObject* frozen_namespace_type_object() { return lazy_type_object(namespace_type_slot, namespace_spec); }

vm::PyRef frozen_namespace_object(FrozenNamespaceRecord record) {
  PyTypeObject* type = frozen_namespace_type_object();
  if (!type) return {};
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return {};
  FrozenNamespaceObject* ns = as_namespace(self);
  // Both members must be constructed before anything can release `self`, since namespace_dealloc
  // destroys them unconditionally.
  new (&ns->name) std::string(std::move(record.name));
  new (&ns->constants) ConstantMap(0, engine::NameHasher{engine::next_map_keys()});
  // Insert keeps the first value if a record repeats a name.
  for (auto& [name, value] : record.constants) ns->constants.insert({std::move(name), std::move(value)});
  return vm::PyRef::steal(self);
}

PyObject* build_runtime_function(PyObject*, PyObject*) {
  return guarded<PyObject*>(nullptr, [] { return frozen_namespace_object(build_runtime_namespace()).release(); });
}

PyObject* build_nd_function(PyObject*, PyObject*) {
  return guarded<PyObject*>(nullptr, [] { return frozen_namespace_object(build_nd_namespace()).release(); });
}

}  // namespace velmor::embedding
