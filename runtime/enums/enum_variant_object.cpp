/*
 * Gives an enum variant its Python behaviour: printing, equality, hashing, two read-only name
 * attributes and the methods of its union. new_enum_variant_object allocates the object and
 * constructs its members in place, and variant_dealloc undoes this. Identity rests on the enum
 * name and variant name alone, so two separately made objects for the same variant are equal and
 * find each other in a dict. Attribute reads go through the getters first and reach the shared
 * method table only when these have no such name.
 */
#include "runtime/enums/enum_variant_object.h"

#include <new>

#include <fmt/format.h>

#include "engine/siphash.h"
#include "runtime/enums/enum_messages.h"
#include "runtime/value/bound_method.h"
#include "runtime/value/fatal_error.h"
#include "runtime/value/py_error.h"
#include "runtime/value/value_messages.h"

namespace velmor::enums {
namespace {

constexpr const char* kVariantDoc =
    "Opaque Python object representing an enum variant.\n"
    "Equality is by (enum_name, variant_name), not by string content.";

PyObject* variant_text(const std::string& s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

void variant_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  as_enum_variant(self)->~EnumVariantObject();
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* variant_repr(PyObject* self) { return variant_text(as_enum_variant(self)->qualified_name); }

int variant_bool(PyObject*) { return 1; }

// Hashes just the two names that variant_richcompare compares; the two functions must change
// together, or equal variants could land in different dict buckets. The qualified name and the
// methods take no part.
Py_hash_t variant_hash(PyObject* self) {
  const EnumVariantObject* v = as_enum_variant(self);
  engine::SipHasher13 h(engine::SipKeys{});
  h.write(v->enum_name.data(), v->enum_name.size());
  // The byte 0xFF cannot occur in UTF-8 text, so it marks where a name ends: "ab" with "c" and "a"
  // with "bc" feed different bytes to the hasher.
  h.write_u8(0xFF);
  h.write(v->variant_name.data(), v->variant_name.size());
  h.write_u8(0xFF);
  auto r = static_cast<Py_hash_t>(h.finish());
  // Python reserves -1 from a hash slot for a raised error, so that result is moved to -2.
  return r == -1 ? -2 : r;
}

PyObject* variant_richcompare(PyObject* self, PyObject* other, int op) {
  // Variants have no order: for < and the like Python tries the other operand and then raises
  // TypeError.
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  bool equal = false;
  if (is_enum_variant_object(other)) {
    const EnumVariantObject* a = as_enum_variant(self);
    const EnumVariantObject* b = as_enum_variant(other);
    equal = a->enum_name == b->enum_name && a->variant_name == b->variant_name;
  }
  // An object of another type leaves equal false, so the string "Color.Red" is unequal to the
  // variant. For != the test reads false == false, which gives True.
  return PyBool_FromLong((op == Py_EQ) == equal);
}

PyObject* variant_enum_name(PyObject* self, void*) { return variant_text(as_enum_variant(self)->enum_name); }
PyObject* variant_variant_name(PyObject* self, void*) { return variant_text(as_enum_variant(self)->variant_name); }

// Generic lookup first; then a method of the variant's union, bound to the variant.
PyObject* variant_getattro(PyObject* self, PyObject* name) {
  PyObject* found = PyObject_GenericGetAttr(self, name);
  if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
  PyErr_Clear();
  if (!PyUnicode_Check(name)) {
    vm::set_error_text(PyExc_TypeError, fmt::format(msg::kArgumentNotStr, "name", Py_TYPE(name)->tp_name));
    return nullptr;
  }
  const char* text = PyUnicode_AsUTF8(name);
  if (!text) return nullptr;
  const EnumVariantObject* v = as_enum_variant(self);
  // The generic lookup has failed by now, so a union method called enum_name or variant_name is
  // hidden by the getter of that name.
  if (v->methods) {
    if (auto it = v->methods->find(std::string(text)); it != v->methods->end())
      return vm::new_bound_method(it->second.clone(), vm::PyRef::borrow(self)).release();
  }
  vm::set_error_text(PyExc_AttributeError, fmt::format(msg::kVariantNoAttribute, v->qualified_name, text));
  return nullptr;
}

PyGetSetDef variant_getset[] = {
    {"enum_name", variant_enum_name, nullptr, nullptr, nullptr},
    {"variant_name", variant_variant_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The hash slot has to stay beside the comparison slot: a type that defines tp_richcompare without
// tp_hash becomes unhashable.
PyType_Slot variant_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(variant_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(variant_repr)},
    {Py_tp_str, reinterpret_cast<void*>(variant_repr)},
    {Py_nb_bool, reinterpret_cast<void*>(variant_bool)},
    {Py_tp_hash, reinterpret_cast<void*>(variant_hash)},
    {Py_tp_richcompare, reinterpret_cast<void*>(variant_richcompare)},
    {Py_tp_getset, variant_getset},
    {Py_tp_getattro, reinterpret_cast<void*>(variant_getattro)},
    {Py_tp_doc, const_cast<char*>(kVariantDoc)},
    {0, nullptr},
};

// The class carries the bare class name: module "builtins" here, type name without it below.
PyType_Spec variant_spec = {
    "builtins.VelmorEnumVariant",
    sizeof(EnumVariantObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    variant_slots,
};

}  // namespace

PyTypeObject* velmor_enum_variant_type_object() {
  static PyObject* type = nullptr;
  if (!type) {
    type = PyType_FromSpec(&variant_spec);
    if (!type) vm::python_allocation_failed(vm::msg::kPyAllocationFailed);
    reinterpret_cast<PyTypeObject*>(type)->tp_name = "VelmorEnumVariant";
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

vm::PyRef new_enum_variant_object(std::string enum_name, std::string variant_name, std::string qualified_name,
                                  vm::SharedMethodTable methods) {
  PyTypeObject* type = velmor_enum_variant_type_object();
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) vm::python_allocation_failed(vm::msg::kPyAllocationFailed);
  // Enum variants are made without a table; the empty one gives each object built here a table to
  // search.
  if (!methods) methods = std::make_shared<vm::MethodTable>();
  EnumVariantObject* v = as_enum_variant(self);
  new (&v->enum_name) std::string(std::move(enum_name));
  new (&v->variant_name) std::string(std::move(variant_name));
  new (&v->qualified_name) std::string(std::move(qualified_name));
  new (&v->methods) vm::SharedMethodTable(std::move(methods));
  return vm::PyRef::steal(self);
}

}  // namespace velmor::enums
