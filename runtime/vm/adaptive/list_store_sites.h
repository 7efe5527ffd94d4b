// Item stores that adapt to lists (core/vm/adaptive_forms.h). A SetItem of the VM's copy that
// has met, a few times, an exact list indexed by a small int and a value that is a number, a
// bool, nil or a Python object's handle (a tuple, a str, a list), whatever the expressions,
// becomes SetItemList: the list (and a handle value's object) borrowed, the item replaced and
// the words given back in one visit to the object table, where the generic store takes several
// and goes the general road's checks first. Anything else at the form (a dict, an index out of
// range, a struct value, the table trace armed with a handle value) runs the generic SetItem,
// which also reports the errors.
#pragma once

#include <cstddef>
#include <cstdint>

#include <Python.h>

#include "runtime/code/code_object.h"
#include "runtime/value/value.h"
#include "runtime/vm/vm.h"

namespace velmor::vm::adaptive {

// Words a list store converts without the table and without running Python code.
inline bool plain_stored_word(Value v) { return v.is_int() || v.is_float() || v.is_bool() || v == kNil; }
// Words SetItemList stores: the plain ones and handles, whose objects go in as they are.
inline bool list_stored_word(Value v) { return plain_stored_word(v) || v.is(Tag::Handle); }

// Whether giving back one reference to `object` surely runs no Python code: another reference
// remains, or it is an exact int, float or str, or an exact tuple or list of at most 16 items
// each of which is one of those or keeps a reference after the container's are gone (the
// record a list of tuples or of lists replaces; an item can appear in it more than once).
inline bool drops_without_code(PyObject* object) {
  auto plain = [](PyObject* o) { return PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyUnicode_CheckExact(o); };
  if (Py_REFCNT(object) > 1 || plain(object)) return true;
  if (!PyTuple_CheckExact(object) && !PyList_CheckExact(object)) return false;
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(object);
  if (size > 16) return false;
  PyObject* const* items = PySequence_Fast_ITEMS(object);
  for (Py_ssize_t i = 0; i < size; ++i)
    if (!plain(items[i]) && Py_REFCNT(items[i]) <= size) return false;
  return true;
}

#if PY_VERSION_HEX < 0x030C0000
// The digits of `n` where `held`, an exact int, may take it in place (as many as it has, never
// one of the small ints Python shares), else 0.
inline Py_ssize_t int_digits_in_place(PyObject* held, int64_t n) {
  if (n >= -5 && n <= 256) return 0;
  static_assert(word::kSmallIntMax < (int64_t{1} << (2 * PyLong_SHIFT)), "a small int has at most two digits");
  const uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  const Py_ssize_t digits = (magnitude >> PyLong_SHIFT) == 0 ? 1 : 2;
  const Py_ssize_t size = Py_SIZE(held);
  return (size < 0 ? -size : size) == digits ? digits : 0;
}
#endif

// Whether replace_number_in_place takes `v` into `held`: its test alone, for a step that must know
// of every item before it changes one.
inline bool number_fits_in_place(PyObject* held, Value v) {
  if (Py_REFCNT(held) != 1) return false;
  if (v.is_float()) return PyFloat_CheckExact(held);
#if PY_VERSION_HEX < 0x030C0000
  return v.is_int() && PyLong_CheckExact(held) && int_digits_in_place(held, v.as_int()) != 0;
#else
  return false;
#endif
}

// Whether `held`, an item only its container refers to, took the number of the word `v` in place: an
// exact float takes any float, an exact int an int of as many digits (never one of the small ints
// Python shares, whose objects stay the shared ones). Nothing else can see the object, so the
// store is the same as a new object's, without the one made and the one dropped (the counter of
// `xs[j] = xs[j] + 1`, the cell of `g[i][j] += 1`). Runs no Python code and allocates nothing.
inline bool replace_number_in_place(PyObject* held, Value v) {
  if (Py_REFCNT(held) != 1) return false;
  if (v.is_float()) {
    if (!PyFloat_CheckExact(held)) return false;
    reinterpret_cast<PyFloatObject*>(held)->ob_fval = v.as_float();
    return true;
  }
#if PY_VERSION_HEX < 0x030C0000
  if (!v.is_int() || !PyLong_CheckExact(held)) return false;
  const int64_t n = v.as_int();
  const Py_ssize_t digits = int_digits_in_place(held, n);
  if (digits == 0) return false;
  const uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  digit* const out = reinterpret_cast<PyLongObject*>(held)->ob_digit;
  out[0] = static_cast<digit>(magnitude & PyLong_MASK);
  if (digits == 2) out[1] = static_cast<digit>(magnitude >> PyLong_SHIFT);
  Py_SET_SIZE(held, n < 0 ? -digits : digits);
  return true;
#else
  return false;
#endif
}

// The generic SetItem at index `at` of the copy of `code` met `container[key] = value` with a
// handle, a small int and a plain word: counts it and adapts the instruction when its turn has
// come and the container is an exact list.
void adapt_list_store(const CodeObject& code, std::size_t at, Value container);

// `container[key] = value` of SetItemList: false, with nothing done, unless the container is an
// exact list, the key a small int in range (negative from the end) and the value a word of
// list_stored_word (a handle only while the table trace is not armed). Done, the container's
// and a handle value's words are spent; the item the list held comes back in `replaced`, and the list
// in `freed` where that word was its last reference and nothing else holds the list (else null),
// for the caller to drop in that order, as the generic store drops them (either may run Python
// code as it goes). A number stored over an exact int or float that only the list holds is
// written into that object, which comes back in `replaced` with a reference of its own.
bool store_list_item(Value container, Value key, Value value, PyObject*& replaced, PyObject*& freed);
// store_list_item of `item`, a new object (a literal made outside the table) owned by the caller,
// who still owns it where this is false; done, the list holds it.
bool store_new_list_item(Value container, Value key, PyObject* item, PyObject*& replaced, PyObject*& freed);

}  // namespace velmor::vm::adaptive
