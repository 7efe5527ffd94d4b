#include "runtime/pragma/pragma_type.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <string>

#include "core/pragma/pragma_kind.h"
#include "runtime/pragma/pragma_messages.h"
#include "runtime/pragma/pragma_object.h"

namespace velmor::pragma {

namespace {

struct PragmaTypeObject {
  PyObject_HEAD
  uint8_t value;
};

// One cell per kind number; a filled cell keeps its object for the life of the process.
std::array<std::atomic<PyObject*>, 15> variant_cells{};
// Owns the one reference to the published type; it stays null until an attempt has succeeded
// completely.
std::atomic<PyObject*> type_slot{nullptr};

PyObject* new_variant(PyTypeObject* type, uint8_t value) {
  std::atomic<PyObject*>& cell = variant_cells[value];
  if (PyObject* existing = cell.load(std::memory_order_acquire)) return Py_NewRef(existing);
  PyObject* made = type->tp_alloc(type, 0);
  if (!made) return nullptr;
  // The number is written before the exchange publishes the object; the acquire load above then
  // guarantees that another thread finding the object also sees its value.
  reinterpret_cast<PragmaTypeObject*>(made)->value = value;
  PyObject* expected = nullptr;
  if (!cell.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    // Another thread filled the cell first. The exchange has put its object into expected, and
    // this one is dropped so that the kind keeps a single identity.
    Py_DECREF(made);
    return Py_NewRef(expected);
  }
  return Py_NewRef(made);  // the cell keeps the first reference
}

PyObject* pragma_type_repr(PyObject* self) {
  const PragmaKindInfo* info = pragma_kind_info(pragma_type_value(self));
  const std::string text = fmt::format(msg::kPragmaTypeRepr, info ? info->camel_name : "?");
  return text_object(text);
}

PyObject* pragma_type_int(PyObject* self) { return PyLong_FromLong(pragma_type_value(self)); }

PyObject* pragma_type_get_value(PyObject* self, void*) { return PyLong_FromLong(pragma_type_value(self)); }

PyObject* pragma_type_richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  const long mine = pragma_type_value(self);
  bool equal;
  PyTypeObject* type = Py_TYPE(self);
  // This test must come first: the type defines __int__ but no __index__, so a second variant
  // would fail the index test below.
  if (PyObject_TypeCheck(other, type)) {
    equal = mine == pragma_type_value(other);
  } else if (PyIndex_Check(other)) {
    PyObject* number = PyNumber_Index(other);
    if (!number) {
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
    int overflow = 0;
    const long long theirs = PyLong_AsLongLongAndOverflow(number, &overflow);
    Py_DECREF(number);
    // -1 is also a legitimate result, so only a pending error marks a failure.
    if (theirs == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
    // An integer beyond 64 bits, such as 2**70, sets overflow and is simply unequal, without an
    // error.
    equal = overflow == 0 && theirs == mine;
  } else {
    Py_RETURN_NOTIMPLEMENTED;
  }
  return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

PyObject* pragma_type_all_variants(PyObject* cls, PyObject*) {
  PyObject* list = PyList_New(0);
  if (!list) return nullptr;
  for (const PragmaKindInfo& info : kPragmaKinds) {
    PyObject* variant = new_variant(reinterpret_cast<PyTypeObject*>(cls), static_cast<uint8_t>(info.kind));
    if (!variant || PyList_Append(list, variant) < 0) {
      Py_XDECREF(variant);
      Py_DECREF(list);
      return nullptr;
    }
    Py_DECREF(variant);
  }
  return list;
}

PyMethodDef pragma_type_methods[] = {
    {"all_variants", pragma_type_all_variants, METH_CLASS | METH_NOARGS, doc::kAllVariants},
    {nullptr, nullptr, 0, nullptr},
};

// The null setter makes value read-only.
PyGetSetDef pragma_type_getset[] = {
    {"value", pragma_type_get_value, nullptr, doc::kPragmaTypeValue, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot pragma_type_slots[] = {
    {Py_tp_doc, const_cast<char*>(doc::kPragmaType)},
    {Py_tp_repr, reinterpret_cast<void*>(pragma_type_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(pragma_type_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_nb_int, reinterpret_cast<void*>(pragma_type_int)},
    {Py_tp_methods, pragma_type_methods},
    {Py_tp_getset, pragma_type_getset},
    {0, nullptr},
};

PyType_Spec pragma_type_spec = {
    "velmor._vorn.PragmaType",
    sizeof(PragmaTypeObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    pragma_type_slots,
};

// The class attributes: each variant under both of its names.
bool add_class_attributes(PyTypeObject* type) {
  for (const PragmaKindInfo& info : kPragmaKinds) {
    PyObject* variant = new_variant(type, static_cast<uint8_t>(info.kind));
    if (!variant) return false;
    // The names are copied into strings because PyObject_SetAttrString needs a terminating NUL,
    // which a string_view does not promise.
    const std::string upper(info.upper_name), camel(info.camel_name);
    const bool ok = PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), upper.c_str(), variant) == 0 &&
                    PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), camel.c_str(), variant) == 0;
    Py_DECREF(variant);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// The returned pointer is borrowed from type_slot, so callers must not release it.
PyTypeObject* pragma_type_type_object() {
  if (PyObject* existing = type_slot.load(std::memory_order_acquire)) return reinterpret_cast<PyTypeObject*>(existing);
  PyObject* made = PyType_FromSpec(&pragma_type_spec);
  if (!made) return nullptr;
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(made);
  if (!add_class_attributes(type)) {
    // The variants made so far are instances of this dropped type: empty their cells so that a
    // later attempt makes them afresh with the type it publishes.
    for (std::atomic<PyObject*>& cell : variant_cells) {
      PyObject* held = cell.load(std::memory_order_acquire);
      if (held && Py_TYPE(held) == type && cell.compare_exchange_strong(held, nullptr)) Py_DECREF(held);
    }
    Py_DECREF(made);
    return nullptr;
  }
  PyObject* expected = nullptr;
  if (!type_slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    Py_DECREF(made);
    return reinterpret_cast<PyTypeObject*>(expected);
  }
  return type;
}

PyObject* pragma_variant_object(uint8_t value) {
  PyTypeObject* type = pragma_type_type_object();
  if (!type) return nullptr;
  // This check has to precede new_variant, which would otherwise index past the 15 cells for a
  // large number.
  if (!pragma_kind_info(value)) {
    PyErr_Format(PyExc_ValueError, "%d is not a PragmaType value", static_cast<int>(value));
    return nullptr;
  }
  return new_variant(type, value);
}

// The cast is unchecked: any other object would have unrelated memory read as its value.
uint8_t pragma_type_value(PyObject* variant) { return reinterpret_cast<PragmaTypeObject*>(variant)->value; }

}  // namespace velmor::pragma
