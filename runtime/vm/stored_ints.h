// The int objects of the values that dict stores put in: a small int's is the interpreter's own,
// and one past the small ints is shared by the stores of one value that follow each other (the
// VM remembers the last one made). Python's own stores of one int put one object in; the VM's
// would otherwise make one per store. Never used for a key: a key's object is the dict's to keep.
#pragma once

#include <Python.h>

#include <cstdint>

#include "runtime/value/dict_key_hash.h"
#include "runtime/value/dict_tables.h"
#include "runtime/vm/vm.h"

namespace velmor::vm {

// A new reference to an int object of `n`, the value of a store made with the interpreter lock
// held: the object the VM's last such store made where that was of the same value (else made
// now, and remembered). Null, with the error set, when memory ran out.
[[gnu::always_inline]] inline PyObject* stored_int_object(VM& vm, int64_t n) {
  if (vm.stored_int_value == n && vm.stored_int) return Py_NewRef(vm.stored_int.get());
  PyObject* const made = int_key_object(n);
  const uint64_t at = static_cast<uint64_t>(n) - static_cast<uint64_t>(static_cast<int64_t>(velmor_small_int_least));
  if (made && at >= static_cast<uint64_t>(velmor_small_int_count)) {
    // The old object goes at once (the lock is held), and an int's release runs nothing.
    PyObject* const old = vm.stored_int.release();
    vm.stored_int = PyRef::steal(Py_NewRef(made));
    vm.stored_int_value = n;
    Py_XDECREF(old);
  }
  return made;
}

}  // namespace velmor::vm
