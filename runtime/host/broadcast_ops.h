// The broadcast operations on Python objects: mapping a function over the leaves of nested
// lists and tuples, combining elements with an operand, filtering by a mask or a predicate,
// and the ND map. They follow the C API's convention (a new reference, or null with the Python
// error set) and never change their inputs.
//
// Nesting is bounded by the per-thread `broadcast_depth` (1,000 levels), so input-sized nesting
// fails with a clear error instead of exhausting the C stack; the counter is restored on every
// way out.
#pragma once

#include <Python.h>

#include <cstdint>

namespace velmor::host {

inline constexpr uint32_t kBroadcastNestingLimit = 1000;

// The thread's nesting counter (shared with the VM's native broadcast).
uint32_t& broadcast_depth();

// RAII level of the nesting counter; `entered()` is false (and nothing counted) at the limit.
class BroadcastLevel {
 public:
  BroadcastLevel();
  ~BroadcastLevel();
  BroadcastLevel(const BroadcastLevel&) = delete;
  BroadcastLevel& operator=(const BroadcastLevel&) = delete;
  bool entered() const { return entered_; }

 private:
  bool entered_;
};

// 1 leaf, 0 container, -1 error (reading the type's name failed).
int is_broadcast_scalar(PyObject* object);
// 1 boolean mask, 0 not, -1 error.
int is_bool_mask(PyObject* object);

PyObject* broadcast_map(PyObject* target, PyObject* function);
PyObject* broadcast_binary(PyObject* target, PyObject* op, PyObject* operand, bool filter);
PyObject* broadcast_mask_filter(PyObject* target, PyObject* mask);
PyObject* broadcast_predicate_filter(PyObject* target, PyObject* predicate);
PyObject* broadcast_nd_map(PyObject* target, PyObject* function);

// function(argument) with the thread's ND callback flag set around the call.
PyObject* call_nd_callback(PyObject* function, PyObject* argument);

}  // namespace velmor::host
