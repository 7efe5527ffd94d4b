// Spare float sequences: the record a loop replaces in a list (`bodies[j] = step(bodies[j])`,
// a state of floats made again each time) or in a local (`p = step(p)`) goes back to the next
// literal of as many floats, instead of being freed while a new tuple or list and its floats are
// made. An exact tuple or list of at most kSpareFloatItems exact floats, which a list store (or
// a returned record's store into a local) replaced while only the list (or the local) held it
// and only it held its floats, is kept, one per kind and size; BuildTuple and BuildList
// of as many float words write their values into its floats and push it. Nothing can tell the
// kept object from a new one: it is taken only while it and each of its floats have no other
// reference (something that found it through the collector's lists and still holds it keeps it
// from being taken). Records of numbers and strs that a returned record or a literal stored
// into a list item replaces (`recs[j] = rec(w, i)`, `recs[j] = tuple(w, i)`) are kept the same
// way, apart, for the next such record of as many items: each float or int only the record holds
// takes the new number in place, every other item (a str, a shared number) goes as the record is
// kept, nil in its place, so that a kept record holds nothing alive. Everything here runs with
// the interpreter lock held and never runs Python code; the few objects kept when the process
// ends go with it (an interpreter finalized forgets them).
#pragma once

#include <cstdint>
#include <utility>

#include <Python.h>

#include "runtime/value/value.h"

namespace velmor::vm::adaptive {

// Items of the largest sequence kept.
inline constexpr uint32_t kSpareFloatItems = 8;

namespace spare_detail {
// The spares, by kind (0 tuple, 1 list) and number of items; each holds one reference. Guarded
// by the interpreter lock, as every object here.
extern PyObject* spares[2][kSpareFloatItems + 1];
// The spare records of numbers, by kind and number of items, as `spares`.
extern PyObject* records[2][kSpareFloatItems + 1];
// Whether a float literal has found no spare of its size: until then a list store keeps
// nothing, so that the stores of programs that build no float literals test one flag.
extern bool wanted;
// Sets `wanted`, first arranging for the spares to be forgotten when the interpreter goes.
[[gnu::noinline]] void want();
[[gnu::noinline]] void keep_float_sequence(PyObject* replaced);
[[gnu::noinline]] void keep_float_record(PyObject* record);
[[gnu::noinline]] void let_go(PyObject* sequence);
[[gnu::noinline]] void keep_record(PyObject* replaced);
[[gnu::noinline]] void keep_sequence(PyObject* replaced);
[[gnu::noinline]] PyObject* refill_record(PyObject* record, const Value* items, uint32_t count);
}  // namespace spare_detail

// Whether the collector tracks `object`: the link word of its collector header, just before the
// object (CPython 3.11's and 3.12's layout, which _PyObject_GC_IS_TRACKED reads), or else the
// call that says so.
inline bool gc_tracked(PyObject* object) {
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030D0000
  return reinterpret_cast<const uintptr_t*>(object)[-2] != 0;
#else
  return PyObject_GC_IsTracked(object) != 0;
#endif
}

// `replaced`, an item a list store took out of its list, whose reference the caller gives back
// next: kept as the spare of its kind and size where it qualifies, with a reference of the
// spare's own, so that the caller's reference goes without freeing it. The common refusals
// inline: no literal wants a spare, or something else still holds the object.
inline void keep_spare_float_sequence(PyObject* replaced) {
  if (spare_detail::wanted && Py_REFCNT(replaced) == 1)
    spare_detail::keep_float_sequence(replaced);
}

// Whether a float literal wants spares: else a store keeps nothing and need not look for them.
inline bool spares_wanted() { return spare_detail::wanted; }

// Whether `sequence`, held by one reference alone, is an exact tuple or list of one to
// kSpareFloatItems exact floats that only it holds: a record whose last reference goes without
// running code, which qualifies as a spare item by item. One read of the items, for a store that
// must know the first and may then keep the record.
inline bool sole_float_record(PyObject* sequence) {
  if (Py_REFCNT(sequence) != 1) return false;
  PyTypeObject* const type = Py_TYPE(sequence);
  if (type != &PyTuple_Type && type != &PyList_Type) return false;
  const Py_ssize_t size = Py_SIZE(sequence);
  if (size == 0 || size > static_cast<Py_ssize_t>(kSpareFloatItems)) return false;
  PyObject* const* const items = PySequence_Fast_ITEMS(sequence);
  for (Py_ssize_t i = 0; i < size; ++i)
    if (Py_TYPE(items[i]) != &PyFloat_Type || Py_REFCNT(items[i]) != 1) return false;
  return true;
}

// keep_spare_float_sequence of a record that sole_float_record found so in the store that took
// it out: its items are not read again here (the literal that takes the spare reads each again).
inline void keep_sole_float_record(PyObject* record) {
  if (spare_detail::wanted && Py_REFCNT(record) == 1)
    spare_detail::keep_float_record(record);
}

// A new reference to the spare tuple (or list) of `count` items with the floats of `items`
// written in, or null (nothing kept of that size, or it was found and held meanwhile: a spare
// held elsewhere is let go).
inline PyObject* take_spare_float_sequence(const Value* items, uint32_t count, bool tuple) {
  if (count == 0 || count > kSpareFloatItems) return nullptr;
  PyObject* const sequence = std::exchange(spare_detail::spares[tuple ? 0 : 1][count], nullptr);
  if (!sequence) {
    if (!spare_detail::wanted) spare_detail::want();
    return nullptr;
  }
  // Only an object held by nothing else, unchanged, is taken: anything that reached it through
  // the collector may still hold it or one of its floats, or have changed a list's items. A
  // float written before a later one fails the test was the spare's alone all the same.
  bool sole = Py_REFCNT(sequence) == 1 && PySequence_Fast_GET_SIZE(sequence) == static_cast<Py_ssize_t>(count);
  PyObject** const slots = PySequence_Fast_ITEMS(sequence);
  for (uint32_t i = 0; i < count && sole; ++i) {
    PyObject* const item = slots[i];
    sole = PyFloat_CheckExact(item) && Py_REFCNT(item) == 1;
    if (sole) reinterpret_cast<PyFloatObject*>(item)->ob_fval = items[i].as_float();
  }
  if (sole) [[likely]]
    return sequence;
  spare_detail::let_go(sequence);
  return nullptr;
}

// `replaced`, a record that a returned record's store or a literal's store into a list item took
// out of its list or local and that keep_spare_float_sequence did not keep, whose reference the
// caller gives back next: kept as the spare record of its kind and size where it is an exact tuple
// or list of at most kSpareFloatItems numbers, strs, bools and nils that only the store held.
inline void keep_spare_record(PyObject* replaced) {
  if (spare_detail::wanted && Py_REFCNT(replaced) == 1) spare_detail::keep_record(replaced);
}

// keep_spare_float_sequence of `replaced`, or where it is no record of floats only it holds,
// keep_spare_record: for a store that may replace either.
inline void keep_spare_sequence(PyObject* replaced) {
  if (spare_detail::wanted && Py_REFCNT(replaced) == 1) spare_detail::keep_sequence(replaced);
}

// A new reference to the spare record of `count` items (a tuple, or a list where `tuple` is
// false) holding the words of `items`, small ints, floats, bools, nils and handles (each handle's
// reference handed over, as a literal's); null, with nothing done, where none is kept of that size
// or it was found and held meanwhile, or an item cannot be made.
inline PyObject* take_spare_record(const Value* items, uint32_t count, bool tuple) {
  if (count == 0 || count > kSpareFloatItems) return nullptr;
  PyObject* const record = std::exchange(spare_detail::records[tuple ? 0 : 1][count], nullptr);
  if (!record) {
    if (!spare_detail::wanted) spare_detail::want();
    return nullptr;
  }
  return spare_detail::refill_record(record, items, count);
}

}  // namespace velmor::vm::adaptive
