// The spare float sequences of list stores and float literals
// (runtime/vm/adaptive/spare_float_sequences.h).
#include "runtime/vm/adaptive/spare_float_sequences.h"

#include <bit>
#include <cstdint>

#include "runtime/value/deferred_decref.h"
#include "runtime/value/object_table.h"
#include "runtime/vm/adaptive/list_store_sites.h"

namespace velmor::vm::adaptive::spare_detail {

PyObject* spares[2][kSpareFloatItems + 1] = {};

PyObject* records[2][kSpareFloatItems + 1] = {};

bool wanted = false;

namespace {

// After the interpreter is finalized its objects are gone: the spares are forgotten (never
// given back: no Python call is allowed then), so that an interpreter started again in the
// process never meets them.
void forget_spares() {
  for (auto* kept : {&spares, &records})
    for (auto& kind : *kept)
      for (PyObject*& spare : kind) spare = nullptr;
  wanted = false;
}

}  // namespace

void want() {
  // Nothing is kept where the spares could not be forgotten.
  static const bool forgotten_at_exit = Py_AtExit(forget_spares) == 0;
  wanted = forgotten_at_exit;
}

namespace {

// The place of the spare of `record`'s kind and size, where it is empty and the record may fill
// it, else null.
PyObject** free_spare_place(PyObject* record) {
  const bool list = PyList_CheckExact(record);
  // A collection stops tracking a tuple of floats, where a new one is tracked until the next:
  // a tuple it passed over goes, so that a spare taken is as a new tuple.
  if (!list && !(PyTuple_CheckExact(record) && gc_tracked(record))) return nullptr;
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(record);
  if (size == 0 || size > static_cast<Py_ssize_t>(kSpareFloatItems)) return nullptr;
  PyObject*& spare = spares[list ? 1 : 0][size];
  return spare ? nullptr : &spare;
}

}  // namespace

void keep_float_sequence(PyObject* replaced) {
  PyObject** const place = free_spare_place(replaced);
  if (!place) return;
  PyObject* const* items = PySequence_Fast_ITEMS(replaced);
  for (Py_ssize_t i = 0, size = PySequence_Fast_GET_SIZE(replaced); i < size; ++i)
    if (!PyFloat_CheckExact(items[i]) || Py_REFCNT(items[i]) != 1) return;
  *place = Py_NewRef(replaced);
}

void keep_float_record(PyObject* record) {
  if (PyObject** const place = free_spare_place(record)) *place = Py_NewRef(record);
}

// Where giving the spare's reference back frees a list whose items were changed meanwhile, an
// item's finaliser could run Python code inside the literal's step: the reference then waits in
// the queue of deferred ones. Floats alone go at once.
void let_go(PyObject* sequence) {
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(sequence);
  PyObject* const* items = PySequence_Fast_ITEMS(sequence);
  bool floats = true;
  for (Py_ssize_t i = 0; i < size && floats; ++i) floats = PyFloat_CheckExact(items[i]);
  if (Py_REFCNT(sequence) > 1 || floats) Py_DECREF(sequence);
  else defer_decref(sequence);
}

namespace {

// Whether `item`, of a spare record, is one the record may hold as it waits: a number to be
// written over, a bool or nil. Only a list found through the collector and changed meanwhile
// holds anything else (a tuple's items never change).
bool waiting_item(PyObject* item) {
  return PyFloat_CheckExact(item) || PyLong_CheckExact(item) || item == Py_None || item == Py_True ||
         item == Py_False;
}

// The object of a small int, float, bool or nil word; null, with Python's error cleared, when
// memory fails.
PyObject* number_item(Value w) {
  PyObject* const item = w.is_int()     ? PyLong_FromLongLong(w.as_int())
                         : w.is_float() ? PyFloat_FromDouble(w.as_float())
                                        : Py_NewRef(w.is_nil() ? Py_None : (w.as_bool() ? Py_True : Py_False));
  if (!item) PyErr_Clear();
  return item;
}

}  // namespace

void keep_record(PyObject* replaced) {
  const bool list = PyList_CheckExact(replaced);
  if (!list && !PyTuple_CheckExact(replaced)) return;
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(replaced);
  if (size == 0 || size > static_cast<Py_ssize_t>(kSpareFloatItems)) return;
  PyObject*& place = records[list ? 1 : 0][size];
  if (place) return;
  // A number only the record holds waits to be written over; a str or a shared number goes now
  // (without running code), nil in its place, so that the record keeps nothing alive. Anything
  // else and the record goes as it would have, its items changed unseen.
  PyObject** const items = PySequence_Fast_ITEMS(replaced);
  PyTypeObject* const str = &PyUnicode_Type;
  PyObject* const none = Py_None;
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* const item = items[i];
    PyTypeObject* const type = Py_TYPE(item);
    const bool number = type == &PyFloat_Type || type == &PyLong_Type;
    if (number && Py_REFCNT(item) == 1) continue;
    if (!number && type != str) {
      if (item == none || type == &PyBool_Type) continue;
      return;
    }
    items[i] = Py_NewRef(none);
    Py_DECREF(item);
  }
  place = Py_NewRef(replaced);
}

void keep_sequence(PyObject* replaced) {
  if (!PyList_CheckExact(replaced) && !PyTuple_CheckExact(replaced)) return;
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(replaced);
  if (size == 0 || size > static_cast<Py_ssize_t>(kSpareFloatItems)) return;
  PyObject* const* items = PySequence_Fast_ITEMS(replaced);
  for (Py_ssize_t i = 0; i < size; ++i)
    if (!PyFloat_CheckExact(items[i]) || Py_REFCNT(items[i]) != 1) return keep_record(replaced);
  keep_float_record(replaced);
}

PyObject* refill_record(PyObject* record, const Value* items, uint32_t count) {
  PyObject** const slots = PySequence_Fast_ITEMS(record);
  bool sole = Py_REFCNT(record) == 1 && PySequence_Fast_GET_SIZE(record) == static_cast<Py_ssize_t>(count);
  if (sole && PyList_CheckExact(record))
    for (uint32_t i = 0; i < count && sole; ++i) sole = waiting_item(slots[i]);
  if (!sole) [[unlikely]] {
    let_go(record);
    return nullptr;
  }
  // Items replaced, given back once the record is whole again: numbers, bools and nil, whose
  // going runs no code.
  PyObject* dropped[kSpareFloatItems];
  uint32_t drops = 0;
  uint32_t handles = 0;  // the words that are handles, as bits
  for (uint32_t i = 0; i < count; ++i) {
    const Value w = items[i];
    PyObject* const old = slots[i];
    if (w.is(Tag::Handle)) {
      handles |= 1u << i;
      continue;
    }
    if (w.is_float() && Py_TYPE(old) == &PyFloat_Type && Py_REFCNT(old) == 1) {
      reinterpret_cast<PyFloatObject*>(old)->ob_fval = w.as_float();
      continue;
    }
    if (w.is_int() && replace_number_in_place(old, w)) continue;
    PyObject* const item = (w.is_int() || w.is_float() || w.is_bool() || w.is_nil()) ? number_item(w) : nullptr;
    if (!item) [[unlikely]] {
      // Another word, or memory failed: the record goes, whole, its words untouched.
      for (uint32_t k = 0; k < drops; ++k) Py_DECREF(dropped[k]);
      let_go(record);
      return nullptr;
    }
    dropped[drops++] = old;
    slots[i] = item;
  }
  if (handles != 0) {
    ObjectTable::Visit visit(object_table());
    for (uint32_t left = handles; left != 0; left &= left - 1) {
      const int i = std::countr_zero(left);
      dropped[drops++] = slots[i];
      slots[i] = visit.take(items[i].index());
    }
  }
  for (uint32_t i = 0; i < drops; ++i) Py_DECREF(dropped[i]);
  // A collection may have stopped tracking the tuple as it waited: it is tracked as a new one is.
  if (PyTuple_CheckExact(record) && !gc_tracked(record)) PyObject_GC_Track(record);
  return record;
}

}  // namespace velmor::vm::adaptive::spare_detail
