// The spare float sequences of list stores and float literals
// (runtime/vm/adaptive/spare_float_sequences.h).
#include "runtime/vm/adaptive/spare_float_sequences.h"

#include <cstdint>

#include "runtime/value/deferred_decref.h"

namespace velmor::vm::adaptive::spare_detail {

PyObject* spares[2][kSpareFloatItems + 1] = {};

bool wanted = false;

namespace {

// After the interpreter is finalized its objects are gone: the spares are forgotten (never
// given back: no Python call is allowed then), so that an interpreter started again in the
// process never meets them.
void forget_spares() {
  for (auto& kind : spares)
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

// Whether the collector tracks `object`: the link word of its collector header, just before the
// object (CPython 3.11's and 3.12's layout, which _PyObject_GC_IS_TRACKED reads), or else the
// call that says so.
bool tracked(PyObject* object) {
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030D0000
  return reinterpret_cast<const uintptr_t*>(object)[-2] != 0;
#else
  return PyObject_GC_IsTracked(object) != 0;
#endif
}

// The place of the spare of `record`'s kind and size, where it is empty and the record may fill
// it, else null.
PyObject** free_spare_place(PyObject* record) {
  const bool list = PyList_CheckExact(record);
  // A collection stops tracking a tuple of floats, where a new one is tracked until the next:
  // a tuple it passed over goes, so that a spare taken is as a new tuple.
  if (!list && !(PyTuple_CheckExact(record) && tracked(record))) return nullptr;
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

}  // namespace velmor::vm::adaptive::spare_detail
