/*
 * Makes the Python object that stands for a declared union and hands out its variants by name.
 * build_union_record constructs the members in place over a shared variant map and copies the
 * map's keys in order, which is the list that variants() returns. Attribute reads end in
 * find_union_variant, which returns the stored object or leaves an AttributeError pending. Since
 * the map holds Python objects, the type takes part in garbage collection through its traverse and
 * clear slots, and the map pointer may be null after a clear.
 */
#include "runtime/enums/union_type_object.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <new>

#include "runtime/enums/enum_messages.h"
#include "runtime/value/fatal_error.h"
#include "runtime/value/py_error.h"
#include "runtime/value/value_messages.h"

namespace velmor::enums {
namespace {

PyObject* union_text(const std::string& s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

void union_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Untracking comes before the destructor, so that a collection started while members are being
  // released cannot traverse a half-destroyed object.
  PyObject_GC_UnTrack(self);
  as_union_type(self)->~UnionTypeObject();
  type->tp_free(self);
  Py_DECREF(type);
}

int union_traverse(PyObject* self, visitproc visit, void* arg) {
  // Instances own a reference to their heap type, so the collector has to be shown the type as
  // well as the variants.
  Py_VISIT(Py_TYPE(self));
  if (const auto& variants = as_union_type(self)->variants)
    for (const auto& [name, entry] : *variants) Py_VISIT(entry.object.get());
  return 0;
}

// Moving the pointer to a local empties the field before any variant is released, so code run by
// that release sees a union without a map. The names list stays filled.
int union_clear(PyObject* self) {
  // The map may be shared: the object only lets go of its own reference.
  std::shared_ptr<UnionVariantMap> dropped = std::move(as_union_type(self)->variants);
  return 0;
}

PyObject* union_repr(PyObject* self) {
  const UnionTypeObject* u = as_union_type(self);
  if (u->type_params.empty()) return union_text(fmt::format(msg::kUnionRepr, u->name));
  // Parameters T and E are printed as "T, E".
  return union_text(fmt::format(msg::kUnionReprWithParams, u->name, fmt::join(u->type_params, ", ")));
}

PyObject* union_str(PyObject* self) { return union_text(as_union_type(self)->name); }

PyObject* union_getattro(PyObject* self, PyObject* name) {
  // The generic lookup wins, so a variant called "variants" is hidden by the method of that name
  // and is reachable only through find_union_variant.
  PyObject* found = PyObject_GenericGetAttr(self, name);
  if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
  PyErr_Clear();
  if (!PyUnicode_Check(name)) {
    vm::set_error_text(PyExc_TypeError, fmt::format(msg::kArgumentNotStr, "attr", Py_TYPE(name)->tp_name));
    return nullptr;
  }
  const char* attr = PyUnicode_AsUTF8(name);
  if (!attr) return nullptr;
  // On a miss the error is already set, and the empty reference becomes the null result that
  // Python expects.
  return find_union_variant(self, attr).release();
}

PyObject* union_variants(PyObject* self, PyObject*) {
  const UnionTypeObject* u = as_union_type(self);
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(u->variant_names.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < u->variant_names.size(); ++i) {
    PyObject* item = union_text(u->variant_names[i]);
    if (!item) {
      Py_DECREF(list);
      return nullptr;
    }
    // The list takes over the reference to item, so there is no decref after this. Slots not yet
    // filled are null, which the list's own release accepts if a later name fails.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

PyMethodDef union_methods[] = {
    {"variants", union_variants, METH_NOARGS, msg::kUnionVariantsDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot union_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(union_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(union_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(union_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(union_repr)},
    {Py_tp_str, reinterpret_cast<void*>(union_str)},
    {Py_tp_getattro, reinterpret_cast<void*>(union_getattro)},
    {Py_tp_methods, union_methods},
    {Py_tp_doc, const_cast<char*>(msg::kUnionTypeDoc)},
    {0, nullptr},
};

PyType_Spec union_spec = {
    "builtins.VelmorUnionType",
    sizeof(UnionTypeObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    union_slots,
};

}  // namespace

PyTypeObject* velmor_union_type_type_object() {
  static PyObject* type = nullptr;
  if (!type) {
    type = PyType_FromSpec(&union_spec);
    if (!type) vm::python_allocation_failed(vm::msg::kPyAllocationFailed);
    reinterpret_cast<PyTypeObject*>(type)->tp_name = "VelmorUnionType";
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

vm::PyRef build_union_record(std::string name, std::vector<std::string> type_params,
                             std::shared_ptr<UnionVariantMap> variants) {
  PyTypeObject* type = velmor_union_type_type_object();
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) vm::python_allocation_failed(vm::msg::kPyAllocationFailed);
  UnionTypeObject* u = as_union_type(self);
  // The collector already tracks the object once tp_alloc returns, so no Python allocation may
  // come between that call and the construction of these members.
  new (&u->name) std::string(std::move(name));
  new (&u->variant_names) std::vector<std::string>();
  new (&u->type_params) std::vector<std::string>(std::move(type_params));
  new (&u->variants) std::shared_ptr<UnionVariantMap>(std::move(variants));
  if (u->variants)
    for (const auto& [variant, entry] : *u->variants) u->variant_names.push_back(variant);
  return vm::PyRef::steal(self);
}

vm::PyRef find_union_variant(PyObject* union_object, std::string_view name) {
  const UnionTypeObject* u = as_union_type(union_object);
  if (u->variants) {
    if (auto it = u->variants->find(std::string(name)); it != u->variants->end()) return it->second.object.clone();
  }
  vm::set_error_text(PyExc_AttributeError, fmt::format(msg::kUnionNoVariant, u->name, name));
  return vm::PyRef();
}

}  // namespace velmor::enums
