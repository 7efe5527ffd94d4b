// The hashes of the keys the dict forms take (an exact str, a small int), known without asking
// Python: a dict store or read at such a key goes to the dict's known-hash entry points, which
// skip the key's hash call. Never used for any other key: its hash may run Python code.
#pragma once

#include <Python.h>

#include <cstdint>

#include "runtime/value/dict_tables.h"

namespace velmor::vm {

// The hash Python gives an int of at most 47 bits: the int itself (its magnitude is below the
// modulus of the int hash), except that -1, the error mark, hashes as -2.
inline Py_hash_t small_int_key_hash(int64_t n) { return n == -1 ? -2 : static_cast<Py_hash_t>(n); }

// A new reference to the int object of the key n: the interpreter's cached object of a
// small int taken straight (the object a dict built at that key holds, so that a read finds it by
// identity), else PyLong_FromLongLong's (null, with the error set, when memory ran out).
inline PyObject* int_key_object(int64_t n) {
  const uint64_t at = static_cast<uint64_t>(n) - static_cast<uint64_t>(static_cast<int64_t>(velmor_small_int_least));
  if (at < static_cast<uint64_t>(velmor_small_int_count)) {
    PyObject* const cached = reinterpret_cast<PyObject*>(velmor_small_int_objects + at);
    Py_INCREF(cached);
    return cached;
  }
  return PyLong_FromLongLong(n);
}

// The hash of an exact str: the one it holds (a constant's, or one met as a key before), else
// computed now; an exact str's hash runs no Python code and cannot fail.
inline Py_hash_t str_key_hash(PyObject* key) {
  const Py_hash_t held = reinterpret_cast<PyASCIIObject*>(key)->hash;
  return held != -1 ? held : PyObject_Hash(key);
}

// The hash of a key object where it is known without running anything: an exact str's
// (str_key_hash), an exact int's of at most one digit (small_int_key_hash); else -1, for the
// caller to let Python hash the key.
inline Py_hash_t known_key_hash(PyObject* key) {
  if (PyUnicode_CheckExact(key)) return str_key_hash(key);
  if (PyLong_CheckExact(key)) {
    const Py_ssize_t size = Py_SIZE(key);
    if (size >= -1 && size <= 1)
      return small_int_key_hash(size * static_cast<int64_t>(reinterpret_cast<PyLongObject*>(key)->ob_digit[0]));
  }
  return -1;
}

}  // namespace velmor::vm
