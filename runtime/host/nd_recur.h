// The ND recursion handles that need no scheduler: NDVmDecl and NDVmRecur (one thread, a depth
// counter and a memo cache per handle) and NDParallelDecl and NDParallelRecur (shared by the
// threads of the parallel ND map: an atomic depth and a memo cache shared by every handle of
// one declaration call). Every form refuses a call once 300 are running.
//
// Memo caches are keyed by the argument itself (a dict: the hash, then equality), so values
// whose hashes collide, such as -1 and -2, never share an entry; an unhashable argument skips
// the cache. The caches are touched only with the interpreter lock held.
#pragma once

#include <Python.h>

#include <cstdint>

namespace velmor::host {

inline constexpr uint32_t kNdRecurLimit = 300;

PyTypeObject* nd_vm_decl_type();
PyTypeObject* nd_vm_recur_type();
PyTypeObject* nd_parallel_decl_type();
PyTypeObject* nd_parallel_recur_type();

// New references, or null with the Python error set.
PyObject* nd_vm_decl_new(PyObject* lambda, bool memoize);
PyObject* nd_vm_recur_new(PyObject* lambda, bool memoize);
PyObject* nd_parallel_decl_new(PyObject* lambda, bool memoize);

// What the VM's call path reads and writes of an NDVmRecur whose lambda is a compiled function
// (the lambda's code runs in a frame of the calling VM): null for any other object, and for a
// handle of another thread (the caller then calls it through Python, which raises). `cache` is
// the handle's memo dict (borrowed), `depth` its running-call counter.
struct NdVmRecurFields {
  PyObject* lambda;
  PyObject* cache;
  uint32_t* depth;
  bool memoize;
};
bool nd_vm_recur_fields(PyObject* object, NdVmRecurFields& out);

// The lambda of an ND declaration, otherwise the object itself (borrowed).
PyObject* nd_unwrap_lambda(PyObject* function);

// function(a, b) with the thread's ND callback flag set around the call.
PyObject* call_nd_lambda(PyObject* lambda, PyObject* value, PyObject* recur);

// Python's recursion limit counts several units for every ND recursion level (the handle's
// call, the lambda's call and the calls the VM makes on the way). While any ND recursion runs,
// the limit is raised by enough for the 300 levels the ND guard lets through, and put back
// when the last one ends; the ND guard, not Python's, bounds the recursion.
//
// The limit belongs to the interpreter, not to a thread, and setting it rewrites the recursion
// counters of every thread state, also of one that a thread without the interpreter lock is
// creating at that moment (the new state can come out with a counter already past the limit,
// so that its next call fails at once, str() of the error included). So the guards are counted
// for the whole process, under the interpreter lock: only the first raises the limit and only
// the last puts it back, and a parallel driver holds one on its own thread while its pool
// threads start and end, so that they never set the limit themselves.
class NdRecursionHeadroom {
 public:
  NdRecursionHeadroom();
  ~NdRecursionHeadroom();
  NdRecursionHeadroom(const NdRecursionHeadroom&) = delete;
  NdRecursionHeadroom& operator=(const NdRecursionHeadroom&) = delete;
};

// Registers the four classes with the module (they have no Python constructor).
int register_nd_recur_types(PyObject* module);

}  // namespace velmor::host
