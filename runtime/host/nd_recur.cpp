// The ND recursion handles (see nd_recur.h). The four classes are hand-built type objects with
// a call slot and a fixed repr; none has a Python constructor.
#include "runtime/host/nd_recur.h"

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "runtime/frames/vm_function.h"
#include "runtime/host/broadcast_messages.h"
#include "runtime/host/nd_scheduler.h"
#include "runtime/value/py_ref.h"
#include "runtime/value/vm_context.h"

namespace velmor::host {
namespace {

using vm::PyRef;

// The layout shared by NDVmDecl and NDParallelDecl, which decl_call tells apart by their type. It
// holds a strong reference to the lambda and no state of a run, so one declaration can be called
// repeatedly.
struct DeclObject {
  PyObject_HEAD
  PyObject* lambda;
  bool memoize;
};

// What every handle of one NDParallelDecl call shares.
struct SharedRecurState {
  std::atomic<uint32_t> depth{0};
  PyRef cache;  // dict; touched only under the interpreter lock
};

// One layout for both recur classes. When `shared` is null the handle uses its own cache, depth
// and owner; when it is set, the shared state replaces the first two and the owner is not checked.
struct RecurObject {
  PyObject_HEAD
  PyObject* lambda;
  bool memoize;
  // NDVmRecur: own cache and depth, bound to the creating thread.
  PyObject* cache;
  uint32_t depth;
  std::thread::id owner;
  // NDParallelRecur: the shared state of its declaration call.
  std::shared_ptr<SharedRecurState>* shared;
};

PyObject* recur_call(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* decl_call(PyObject* self, PyObject* args, PyObject* kwargs);

void decl_dealloc(PyObject* self) {
  auto* d = reinterpret_cast<DeclObject*>(self);
  // Untracking comes first so that the collector cannot visit the object while its fields are
  // being torn down.
  PyObject_GC_UnTrack(self);
  Py_CLEAR(d->lambda);
  Py_TYPE(self)->tp_free(self);
}
int decl_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(reinterpret_cast<DeclObject*>(self)->lambda);
  return 0;
}
int decl_clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<DeclObject*>(self)->lambda);
  return 0;
}

void recur_dealloc(PyObject* self) {
  auto* r = reinterpret_cast<RecurObject*>(self);
  PyObject_GC_UnTrack(self);
  Py_CLEAR(r->lambda);
  Py_CLEAR(r->cache);
  // A plain pointer to a shared_ptr, because the C allocator runs no C++ constructors or
  // destructors. Deleting it drops this handle's share; for an NDVmRecur it is null and the delete
  // does nothing.
  delete r->shared;
  r->shared = nullptr;
  Py_TYPE(self)->tp_free(self);
}
int recur_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* r = reinterpret_cast<RecurObject*>(self);
  Py_VISIT(r->lambda);
  Py_VISIT(r->cache);
  return 0;
}
// Cycles can form through the memo: a lambda that returns its recur handle leaves that handle
// inside its own cache. Clearing both references lets the collector break them.
int recur_clear(PyObject* self) {
  auto* r = reinterpret_cast<RecurObject*>(self);
  Py_CLEAR(r->lambda);
  Py_CLEAR(r->cache);
  return 0;
}

// Only handles without shared state are bound to their creating thread, as their depth is a plain
// integer. Returns true with a RuntimeError set when the call must be refused.
bool wrong_thread(PyObject* self) {
  auto* r = reinterpret_cast<RecurObject*>(self);
  if (r->shared || r->owner == std::this_thread::get_id()) return false;
  PyErr_SetString(PyExc_RuntimeError, fmt::format(msg::kRecurWrongThread, Py_TYPE(self)->tp_name).c_str());
  return true;
}

// The type is tested before wrong_thread because that function reads RecurObject fields, which a
// declaration does not have. The module path is cut off, so "velmor._vorn.NDVmDecl" prints as
// "NDVmDecl(~~)".
PyObject* repr_of(PyObject* self) {
  if (Py_TYPE(self) == nd_vm_recur_type() && wrong_thread(self)) return nullptr;
  const char* name = Py_TYPE(self)->tp_name;
  const char* dot = std::strrchr(name, '.');
  return PyUnicode_FromFormat("%s(~~)", dot ? dot + 1 : name);
}

PyTypeObject make_type(const char* name, const char* doc, std::size_t size, destructor dealloc,
                       traverseproc traverse, inquiry clear, ternaryfunc call) {
  PyTypeObject t = static_type_object();
  t.tp_name = name;
  t.tp_doc = doc;
  t.tp_basicsize = static_cast<Py_ssize_t>(size);
  // The GC flag obliges every instance to come from PyObject_GC_New and to have a traverse
  // function. Disallowing instantiation makes calling the type from Python a TypeError, so handles
  // come only from the functions here.
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;
  t.tp_dealloc = dealloc;
  t.tp_traverse = traverse;
  t.tp_clear = clear;
  t.tp_call = call;
  t.tp_repr = repr_of;
  return t;
}

// Finishes the static type on first use and returns at once on later calls. Null means that
// PyType_Ready failed, with its exception pending.
PyTypeObject* ready(PyTypeObject* t) {
  if (!(t->tp_flags & Py_TPFLAGS_READY) && PyType_Ready(t) < 0) return nullptr;
  return t;
}

PyTypeObject g_vm_decl = make_type("velmor._vorn.NDVmDecl", msg::kNdVmDeclDoc, sizeof(DeclObject), decl_dealloc,
                                   decl_traverse, decl_clear, decl_call);
PyTypeObject g_parallel_decl = make_type("velmor._vorn.NDParallelDecl", msg::kNdParallelDeclDoc, sizeof(DeclObject),
                                         decl_dealloc, decl_traverse, decl_clear, decl_call);
PyTypeObject g_vm_recur = make_type("velmor._vorn.NDVmRecur", msg::kNdVmRecurDoc, sizeof(RecurObject), recur_dealloc,
                                    recur_traverse, recur_clear, recur_call);
PyTypeObject g_parallel_recur = make_type("velmor._vorn.NDParallelRecur", msg::kNdParallelRecurDoc, sizeof(RecurObject),
                                          recur_dealloc, recur_traverse, recur_clear, recur_call);

PyObject* new_decl(PyTypeObject* type, PyObject* lambda, bool memoize) {
  if (!ready(type)) return nullptr;
  auto* d = PyObject_GC_New(DeclObject, type);
  if (!d) return nullptr;
  d->lambda = Py_NewRef(lambda);
  d->memoize = memoize;
  // Tracked last: the collector may traverse the object from here on, and PyObject_GC_New leaves
  // the fields uninitialised.
  PyObject_GC_Track(d);
  return reinterpret_cast<PyObject*>(d);
}

RecurObject* new_recur(PyTypeObject* type, PyObject* lambda, bool memoize) {
  if (!ready(type)) return nullptr;
  auto* r = PyObject_GC_New(RecurObject, type);
  if (!r) return nullptr;
  r->lambda = Py_NewRef(lambda);
  r->memoize = memoize;
  r->cache = nullptr;
  r->depth = 0;
  // The memory is raw, so the C++ member has to be constructed in place rather than assigned.
  new (&r->owner) std::thread::id(std::this_thread::get_id());
  r->shared = nullptr;
  PyObject_GC_Track(r);
  return r;
}

// The one argument of a call, by position or as the keyword `name` (borrowed), or null with the
// argument error set.
PyObject* single_argument(PyObject* self, PyObject* args, PyObject* kwargs, const char* name) {
  // The common call with one positional argument skips the parser; anything else goes through it,
  // which also produces the argument errors.
  if (!kwargs && PyTuple_GET_SIZE(args) == 1) return PyTuple_GET_ITEM(args, 0);
  const char* kwlist[] = {name, nullptr};
  PyObject* value = nullptr;
  // The parser puts the text after the colon in its messages; for NDVmRecur the format is
  // "O:NDVmRecur".
  const std::string format = fmt::format("O:{}", std::strrchr(Py_TYPE(self)->tp_name, '.') + 1);
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(kwlist), &value)) return nullptr;
  return value;
}

// The memo lookup key: the argument when it hashes, else null (no cache for this call).
bool hashable(PyObject* value) {
  if (PyObject_Hash(value) == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return true;
}

// One level of the recursion: take a depth slot, try the memo, and otherwise call the lambda with
// this same handle so that it can recurse again. The parallel slot is taken on entry, so every
// exit after that has to give it back; the plain counter goes up only around the lambda call.
PyObject* recur_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto* r = reinterpret_cast<RecurObject*>(self);
  if (wrong_thread(self)) return nullptr;
  PyObject* value = single_argument(self, args, kwargs, "value");
  if (!value) return nullptr;
  const bool parallel = r->shared != nullptr;
  SharedRecurState* shared = parallel ? r->shared->get() : nullptr;
  if (parallel) {
    // fetch_add returns the count before the addition, so the call that finds the limit already
    // reached undoes its own step and fails. Relaxed order is enough because the counter does not
    // guard other data.
    if (shared->depth.fetch_add(1, std::memory_order_relaxed) >= kNdRecurLimit) {
      shared->depth.fetch_sub(1, std::memory_order_relaxed);
      PyErr_SetString(PyExc_RecursionError, msg::kNdRecursionDepth);
      return nullptr;
    }
  } else {
    if (r->depth >= kNdRecurLimit) {
      PyErr_SetString(PyExc_RecursionError, msg::kNdRecursionDepth);
      return nullptr;
    }
  }
  PyObject* cache = parallel ? shared->cache.get() : r->cache;
  // Decides the lookup here and the store at the end together, so an unhashable argument such as a
  // list skips both.
  const bool cached = r->memoize && cache && hashable(value);
  if (cached) {
    // The hit is borrowed from the dict, so it gets its own reference before it is returned. Null
    // means either a miss or an error, which the check below separates.
    PyObject* hit = PyDict_GetItemWithError(cache, value);
    if (hit) {
      if (parallel) shared->depth.fetch_sub(1, std::memory_order_relaxed);
      return Py_NewRef(hit);
    }
    if (PyErr_Occurred()) {
      if (parallel) shared->depth.fetch_sub(1, std::memory_order_relaxed);
      return nullptr;  // an __eq__ that raised while comparing keys
    }
  }
  if (!parallel) ++r->depth;
  // The lambda may drop the last outside reference to this handle, yet its depth and cache are
  // still used after the call.
  PyRef keep = PyRef::borrow(self);
  // The result is stored only once the call has succeeded. Failures are therefore not remembered,
  // and a value that recurs on itself finds no entry and runs on until the depth limit stops it.
  PyObject* result = call_nd_lambda(r->lambda, value, self);
  if (parallel) shared->depth.fetch_sub(1, std::memory_order_relaxed);
  else --r->depth;
  if (!result) return nullptr;
  if (cached && PyDict_SetItem(cache, value, result) < 0) {
    Py_DECREF(result);
    return nullptr;
  }
  return result;
}

// Starts a recursion from a seed with a handle made for this call, so two calls of one declaration
// share neither memo nor depth.
PyObject* decl_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto* d = reinterpret_cast<DeclObject*>(self);
  PyObject* seed = single_argument(self, args, kwargs, "seed");
  if (!seed) return nullptr;
  PyRef recur;
  if (Py_TYPE(self) == &g_parallel_decl) {
    RecurObject* r = new_recur(&g_parallel_recur, d->lambda, d->memoize);
    if (!r) return nullptr;
    // Owned from here on, so an early return below releases the half-built handle; its dealloc
    // accepts a null cache and a null `shared`.
    recur = PyRef::steal(reinterpret_cast<PyObject*>(r));
    auto state = std::make_shared<SharedRecurState>();
    state->cache = PyRef::steal(PyDict_New());
    if (!state->cache) return nullptr;
    r->shared = new std::shared_ptr<SharedRecurState>(std::move(state));
  } else {
    recur = PyRef::steal(nd_vm_recur_new(d->lambda, d->memoize));
    if (!recur) return nullptr;
  }
  PyRef lambda = PyRef::borrow(d->lambda);
  NdRecursionHeadroom headroom;
  return call_nd_lambda(lambda.get(), seed, recur.get());
}

// Units of Python's recursion count per ND level, with room to spare.
constexpr int kUnitsPerNdLevel = 8;
constexpr int kHeadroom = static_cast<int>(kNdRecurLimit) * kUnitsPerNdLevel;

// The guards alive in the process and the limit the first one found; read and written only
// with the interpreter lock held.
int g_headroom_guards = 0;
int g_limit_before_headroom = 0;

}  // namespace

// Only the outermost guard changes the limit and the others just count. If it finds 1000, the
// limit becomes 1000 + kHeadroom, however many guards are nested inside.
NdRecursionHeadroom::NdRecursionHeadroom() {
  if (g_headroom_guards++ > 0) return;
  g_limit_before_headroom = Py_GetRecursionLimit();
  Py_SetRecursionLimit(g_limit_before_headroom + kHeadroom);
}

NdRecursionHeadroom::~NdRecursionHeadroom() {
  if (--g_headroom_guards > 0) return;
  // Put back only what the guards set: someone may have changed the limit meanwhile.
  if (Py_GetRecursionLimit() == g_limit_before_headroom + kHeadroom) Py_SetRecursionLimit(g_limit_before_headroom);
}

// These getters ready the type on demand, so they work before register_nd_recur_types has run;
// they return null with an exception set on failure.
PyTypeObject* nd_vm_decl_type() { return ready(&g_vm_decl); }
PyTypeObject* nd_vm_recur_type() { return ready(&g_vm_recur); }
PyTypeObject* nd_parallel_decl_type() { return ready(&g_parallel_decl); }
PyTypeObject* nd_parallel_recur_type() { return ready(&g_parallel_recur); }

PyObject* nd_vm_decl_new(PyObject* lambda, bool memoize) { return new_decl(&g_vm_decl, lambda, memoize); }
PyObject* nd_parallel_decl_new(PyObject* lambda, bool memoize) { return new_decl(&g_parallel_decl, lambda, memoize); }

PyObject* nd_vm_recur_new(PyObject* lambda, bool memoize) {
  // The dict comes first, so a failure here leaves no handle without a cache; its reference then
  // passes to the handle.
  PyRef cache = PyRef::steal(PyDict_New());
  if (!cache) return nullptr;
  RecurObject* r = new_recur(&g_vm_recur, lambda, memoize);
  if (!r) return nullptr;
  r->cache = cache.release();
  return reinterpret_cast<PyObject*>(r);
}

// Lends out the insides of a handle for use without a Python call. The pointers, including the one
// to the live depth counter, are borrowed and hold only while the handle lives. False sets no
// exception: it means another type, another thread, a cleared handle or a lambda that is not a VM
// function.
bool nd_vm_recur_fields(PyObject* object, NdVmRecurFields& out) {
  if (Py_TYPE(object) != &g_vm_recur) return false;
  auto* r = reinterpret_cast<RecurObject*>(object);
  if (r->owner != std::this_thread::get_id() || !r->lambda || !r->cache || !vm::is_vm_function(r->lambda)) return false;
  out = NdVmRecurFields{r->lambda, r->cache, &r->depth, r->memoize};
  return true;
}

// Returns a borrowed pointer: the lambda inside a declaration, or the argument itself when it is
// not one. The caller must keep `function` alive while using it.
PyObject* nd_unwrap_lambda(PyObject* function) {
  if (PyObject* lambda = nd_declaration_lambda(function)) return lambda;
  if (Py_TYPE(function) == &g_vm_decl || Py_TYPE(function) == &g_parallel_decl)
    return reinterpret_cast<DeclObject*>(function)->lambda;
  return function;
}

PyObject* call_nd_lambda(PyObject* lambda, PyObject* value, PyObject* recur) {
  PyObject* args[] = {value, recur};
  // Raised just before the call and lowered on success and failure alike, since a failing call
  // simply returns null here.
  vm::set_nd_call_marker(true);
  PyObject* result = PyObject_Vectorcall(lambda, args, 2, nullptr);
  vm::set_nd_call_marker(false);
  return result;
}

// Adds each type under the part of its name after the last dot, for example "NDVmDecl".
// PyModule_AddObjectRef takes its own reference. The first failure returns -1 and leaves the types
// added before it in the module.
int register_nd_recur_types(PyObject* module) {
  for (PyTypeObject* t : {&g_vm_decl, &g_vm_recur, &g_parallel_decl, &g_parallel_recur}) {
    if (!ready(t)) return -1;
    const char* dot = std::strrchr(t->tp_name, '.');
    if (PyModule_AddObjectRef(module, dot + 1, reinterpret_cast<PyObject*>(t)) < 0) return -1;
  }
  return 0;
}

}  // namespace velmor::host
