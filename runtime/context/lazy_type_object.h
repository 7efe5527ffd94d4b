// The creation rule of the runtime's type objects: made from their spec on first request, kept
// for the life of the process, and the same object for every later request and every import of
// the module. Two threads that both find the slot empty (type creation may let the interpreter
// lock go, through a collection) each build one; the first to publish wins and the other drops
// its copy before anyone saw it, so there is never a second type object in use.
#pragma once

#include <Python.h>

#include <atomic>

namespace velmor::embedding {

// The type object of `slot`, created from `spec` when the slot is empty; null with the error
// set when creation fails (the next request tries again).
inline PyTypeObject* lazy_type_object(std::atomic<PyObject*>& slot, PyType_Spec& spec) {
  if (PyObject* existing = slot.load(std::memory_order_acquire)) return reinterpret_cast<PyTypeObject*>(existing);
  PyObject* made = PyType_FromSpec(&spec);
  if (!made) return nullptr;
  PyObject* expected = nullptr;
  if (!slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    Py_DECREF(made);
    return reinterpret_cast<PyTypeObject*>(expected);
  }
  return reinterpret_cast<PyTypeObject*>(made);
}

}  // namespace velmor::embedding
