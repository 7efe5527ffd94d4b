// Table visits shared by the instructions that read Python operands in place: all the handles an
// instruction pops are read in one visit, and its result stored and its operands given back in
// one more, instead of one visit per word and per step.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <optional>

#include "runtime/value/object_table.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_ref.h"
#include "runtime/value/value.h"

namespace velmor::vm {

// The objects of the handles among `words`, borrowed (valid while the words are held), in one
// visit; null for every other word. No visit when none is a handle.
template <std::size_t N>
std::array<PyObject*, N> borrow_handle_objects(const std::array<Value, N>& words) {
  std::array<PyObject*, N> out{};
  bool any = false;
  for (Value w : words) any = any || w.is(Tag::Handle);
  if (!any) return out;
  ObjectTable::Visit visit(object_table());
  for (std::size_t i = 0; i < N; ++i)
    if (words[i].is(Tag::Handle)) out[i] = visit.borrow(words[i].index());
  return out;
}

// Exact str, list, tuple and dict objects are always handles of themselves: no other rule of
// from_pyobject applies to them, and storing them needs nothing outside the table.
inline bool is_plain_handle_object(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  return type == &PyUnicode_Type || type == &PyList_Type || type == &PyTuple_Type || type == &PyDict_Type;
}

// The word of an object that needs nothing outside the table: a plain handle object stored in
// the visit (with a new reference; a character's pinned str is its pinned word), a small exact
// int, an exact float that is not NaN (read straight out of the object; a NaN keeps its object),
// a bool, None. Empty for anything else. Runs no Python code.
inline std::optional<Value> word_within_visit(ObjectTable::Visit& visit, PyObject* object) {
  if (is_plain_handle_object(object)) {
    if (const uint32_t pinned = object_table().pinned_index_of(object)) return handle_value(pinned);
    return handle_value(visit.insert(PyRef::borrow(object)));
  }
  if (PyFloat_CheckExact(object)) {
    const double number = PyFloat_AS_DOUBLE(object);
    if (number != number) return std::nullopt;
    return value_from_float(number);
  }
  if (object == Py_None) return kNil;
  if (object == Py_True || object == Py_False) return value_from_bool(object == Py_True);
  if (Value word; exact_small_int_word(object, word)) return word;
  return std::nullopt;
}

// Stores a borrowed result object as a new word and gives back the handles among `operands`, in
// one visit, in that order (the result may be owned by an operand's object). Other operand
// words are left to the caller. A result that needs more than the table (a number, a function)
// is converted first, outside the visit. The handles are given back also when that fails.
template <std::size_t N>
tl::expected<Value, PyError> result_releasing_handles(PyObject* result, const std::array<Value, N>& operands) {
  const bool plain = is_plain_handle_object(result);
  tl::expected<Value, PyError> word = kNil;
  if (!plain) word = from_pyobject(result);
  ObjectTable::Visit visit(object_table());
  if (plain) {
    Py_INCREF(result);
    word = handle_value(visit.insert(PyRef::steal(result)));
  }
  for (Value w : operands)
    if (w.is(Tag::Handle)) visit.release(w.index());
  return word;
}

// Gives back the handles among `words` in one visit; other words are left to the caller.
template <std::size_t N>
void release_handle_words(const std::array<Value, N>& words) {
  bool any = false;
  for (Value w : words) any = any || w.is(Tag::Handle);
  if (!any) return;
  ObjectTable::Visit visit(object_table());
  for (Value w : words)
    if (w.is(Tag::Handle)) visit.release(w.index());
}

}  // namespace velmor::vm
