#include "runtime/context/velmor_runtime.h"

#include <fmt/format.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "runtime/context/call_args.h"
#include "runtime/context/embedding_docs.h"
#include "runtime/context/embedding_messages.h"
#include "runtime/context/lazy_type_object.h"
#include "runtime/context/native_guard.h"
#include "runtime/context/pragma_switches.h"
#include "runtime/context/use_claim.h"
#include "runtime/value/py_ref.h"

namespace velmor::embedding {

namespace {

// Both object pointers are owned references, taken with Py_NewRef and given up in the setters,
// tp_clear or tp_dealloc.
struct VelmorRuntimeObject {
  PyObject_HEAD
  std::vector<std::string> modules;  // first-load order, no duplicates
  PyObject* pragma_context;          // a PragmaContext, or null
  PyObject* context;                 // any object (None included), or null
  UseClaim claim;
};

// An unchecked cast, valid because PyObject_HEAD comes first in the struct; callers must pass an
// instance of this type.
inline VelmorRuntimeObject* as_runtime(PyObject* o) { return reinterpret_cast<VelmorRuntimeObject*>(o); }

// The switch values of a runtime without a pragma context.
constexpr PragmaSwitches kDefaultSwitches{true, 2, false, true, true};

// The test has three outcomes: negative is a failed check, zero is an object of another type, for
// which the argument error is raised here, and positive is a match.
bool runtime_pragma_argument(const char* function, const char* param, PyObject* value, std::string_view expected) {
  const int is = is_pragma_context(value);
  if (is < 0) return false;
  if (is == 0) {
    raise_argument_type(function, param, expected, value);
    return false;
  }
  return true;
}

// --- methods ---

PyObject* runtime_set_pragma_context(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[1];
  if (!bind_call_args("_set_pragma_context", {"pc"}, 1, args, nargs, kwnames, bound)) return nullptr;
  if (!runtime_pragma_argument("_set_pragma_context", "pc", bound[0], msg::kTypePragmaContext)) return nullptr;
  VelmorRuntimeObject* r = as_runtime(self);
  ExclusiveUse use(r->claim);
  if (!use) return nullptr;
  // The new value is in place before the old one is released. `old` is declared after `use`, so it
  // is destroyed first: a finaliser it runs still meets the exclusive claim, and its calls back
  // into this runtime that need a claim are refused.
  vm::PyRef old = vm::PyRef::steal(std::exchange(r->pragma_context, Py_NewRef(bound[0])));
  return Py_NewRef(Py_None);
}

PyObject* runtime_set_context(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[1];
  if (!bind_call_args("_set_context", {"ctx"}, 1, args, nargs, kwnames, bound)) return nullptr;
  VelmorRuntimeObject* r = as_runtime(self);
  ExclusiveUse use(r->claim);
  if (!use) return nullptr;
  // Passing None stores the None object, not null, so a later read of `extensions` looks for
  // `_extensions` on None and fails instead of giving an empty list.
  vm::PyRef old = vm::PyRef::steal(std::exchange(r->context, Py_NewRef(bound[0])));
  return Py_NewRef(Py_None);
}

PyObject* runtime_add_module(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[1];
  if (!bind_call_args("_add_module", {"name"}, 1, args, nargs, kwnames, bound)) return nullptr;
  std::string_view name;
  if (!str_argument("_add_module", "name", bound[0], &name)) return nullptr;
  VelmorRuntimeObject* r = as_runtime(self);
  ExclusiveUse use(r->claim);
  if (!use) return nullptr;
  // Growing the vector can throw, and a C++ exception must not unwind into the interpreter's C
  // frames.
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // A linear search keeps the first position of a name: adding "a", "b", "a" leaves "a", "b",
    // and the repeat still returns None.
    for (const std::string& known : r->modules) {
      if (known == name) return Py_NewRef(Py_None);
    }
    r->modules.emplace_back(name);
    return Py_NewRef(Py_None);
  });
}

// --- attributes ---

PyObject* runtime_get_version(PyObject*, void*) {
  return PyUnicode_FromStringAndSize(msg::kLanguageVersion.data(), static_cast<Py_ssize_t>(msg::kLanguageVersion.size()));
}

// The switches in force: the pragma context's current ones, or the defaults.
bool runtime_switches(PyObject* self, PragmaSwitches* out) {
  VelmorRuntimeObject* r = as_runtime(self);
  SharedUse use(r->claim);
  if (!use) return false;
  if (!r->pragma_context) {
    *out = kDefaultSwitches;
    return true;
  }
  return read_pragma_switches(r->pragma_context, out);
}

// One getter body for the boolean switches, with the member to read fixed at compile time;
// optimize_level is a number and has its own getter.
template <bool PragmaSwitches::*Member>
PyObject* runtime_get_switch(PyObject* self, void*) {
  PragmaSwitches switches;
  if (!runtime_switches(self, &switches)) return nullptr;
  return PyBool_FromLong(switches.*Member);
}

PyObject* runtime_get_optimize(PyObject* self, void*) {
  PragmaSwitches switches;
  if (!runtime_switches(self, &switches)) return nullptr;
  return PyLong_FromLong(switches.optimize_level);
}

PyObject* runtime_get_modules(PyObject* self, void*) {
  VelmorRuntimeObject* r = as_runtime(self);
  // Creating Python objects below may start a collection that runs finalisers; the shared claim
  // makes an `_add_module` call from one fail, so the list length and the `name` reference stay
  // valid.
  SharedUse use(r->claim);
  if (!use) return nullptr;
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(r->modules.size()));
  if (!list) return nullptr;
  for (size_t i = 0; i < r->modules.size(); ++i) {
    const std::string& name = r->modules[i];
    PyObject* item = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    if (!item) {
      // Slots not yet filled are null, which the list's deallocator accepts, so a partly built
      // list can be released.
      Py_DECREF(list);
      return nullptr;
    }
    // Takes over the reference to `item`, so there is no release here.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// [record.to_dict() for record in context._extensions.values()], nothing cached.
PyObject* runtime_get_extensions(PyObject* self, void*) {
  VelmorRuntimeObject* r = as_runtime(self);
  // The attribute read, `values()`, the iteration and each `to_dict()` can run Python code under
  // this claim: it may read the runtime, but its setters are refused.
  SharedUse use(r->claim);
  if (!use) return nullptr;
  if (!r->context) return PyList_New(0);
  vm::PyRef context = vm::PyRef::borrow(r->context);
  vm::PyRef extensions = vm::PyRef::steal(PyObject_GetAttrString(context.get(), "_extensions"));
  if (!extensions) return nullptr;
  vm::PyRef values = vm::PyRef::steal(PyObject_CallMethod(extensions.get(), "values", nullptr));
  if (!values) return nullptr;
  vm::PyRef iterator = vm::PyRef::steal(PyObject_GetIter(values.get()));
  if (!iterator) return nullptr;
  vm::PyRef result = vm::PyRef::steal(PyList_New(0));
  if (!result) return nullptr;
  while (vm::PyRef record = vm::PyRef::steal(PyIter_Next(iterator.get()))) {
    vm::PyRef as_dict = vm::PyRef::steal(PyObject_CallMethod(record.get(), "to_dict", nullptr));
    if (!as_dict || PyList_Append(result.get(), as_dict.get()) < 0) return nullptr;
  }
  // PyIter_Next returns null both at the end and on an error, and only the error indicator tells
  // them apart.
  if (PyErr_Occurred()) return nullptr;
  return result.release();
}

PyObject* runtime_repr(PyObject*) {
  return PyUnicode_FromStringAndSize(msg::kRuntimeRepr.data(), static_cast<Py_ssize_t>(msg::kRuntimeRepr.size()));
}

constexpr int kRuntimeFast = METH_FASTCALL | METH_KEYWORDS;

// The cast goes through `void (*)()` because the four-argument signature differs from PyCFunction;
// kRuntimeFast tells CPython how to call it.
#define VELMOR_RUNTIME_FAST(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

PyMethodDef runtime_methods[] = {
    {"_set_pragma_context", VELMOR_RUNTIME_FAST(runtime_set_pragma_context), kRuntimeFast, doc::kSetPragmaContext},
    {"_set_context", VELMOR_RUNTIME_FAST(runtime_set_context), kRuntimeFast, doc::kSetContext},
    {"_add_module", VELMOR_RUNTIME_FAST(runtime_add_module), kRuntimeFast, doc::kAddModule},
    {nullptr, nullptr, 0, nullptr},
};

#undef VELMOR_RUNTIME_FAST

// The setter column is null throughout, so assigning to these attributes from Python raises
// AttributeError.
PyGetSetDef runtime_getset[] = {
    {"version", runtime_get_version, nullptr, nullptr, nullptr},
    {"tco", runtime_get_switch<&PragmaSwitches::tco_enabled>, nullptr, nullptr, nullptr},
    {"optimize", runtime_get_optimize, nullptr, nullptr, nullptr},
    {"debug", runtime_get_switch<&PragmaSwitches::debug_mode>, nullptr, nullptr, nullptr},
    {"jit", runtime_get_switch<&PragmaSwitches::jit_enabled>, nullptr, nullptr, nullptr},
    {"cache", runtime_get_switch<&PragmaSwitches::cache_enabled>, nullptr, nullptr, nullptr},
    {"modules", runtime_get_modules, nullptr, nullptr, nullptr},
    {"extensions", runtime_get_extensions, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// --- object life ---

PyObject* runtime_tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"pragma_context", nullptr};
  PyObject* pragma_context = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:VelmorRuntime", const_cast<char**>(keywords),
                                   &pragma_context)) {
    return nullptr;
  }
  // Checked before allocation, so a bad argument leaves no half-built object to undo. None counts
  // the same as leaving the argument out.
  if (pragma_context != Py_None &&
      !runtime_pragma_argument("VelmorRuntime", "pragma_context", pragma_context, msg::kTypePragmaContextOrNone)) {
    return nullptr;
  }
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  VelmorRuntimeObject* r = as_runtime(self);
  // tp_alloc gives zeroed memory in which no C++ constructor has run, so these members are
  // constructed in place and tp_dealloc destroys them by hand.
  new (&r->modules) std::vector<std::string>();
  new (&r->claim) UseClaim();
  r->pragma_context = pragma_context == Py_None ? nullptr : Py_NewRef(pragma_context);
  r->context = nullptr;
  return self;
}

int runtime_tp_traverse(PyObject* self, visitproc visit, void* arg) {
  // An instance of a heap type owns a reference to its type, so the collector must be told of it
  // too.
  Py_VISIT(Py_TYPE(self));
  VelmorRuntimeObject* r = as_runtime(self);
  // During an exclusive operation the fields go unreported. The collector then counts those
  // references as coming from outside, which keeps the objects alive for that pass.
  if (r->claim.exclusive()) return 0;
  Py_VISIT(r->pragma_context);
  Py_VISIT(r->context);
  return 0;
}

int runtime_tp_clear(PyObject* self) {
  VelmorRuntimeObject* r = as_runtime(self);
  if (!r->claim.try_exclusive()) return -1;
  // Both fields are emptied under the claim, but the objects are released at the end of the
  // function, after the claim has ended. A finaliser that calls back then finds a usable runtime
  // with no contexts, reporting the default switches.
  vm::PyRef pragma_context = vm::PyRef::steal(std::exchange(r->pragma_context, nullptr));
  vm::PyRef context = vm::PyRef::steal(std::exchange(r->context, nullptr));
  r->claim.release_exclusive();
  return 0;
}

void runtime_tp_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Untracked first, so that a collection started by the releases below does not traverse an
  // object being torn down.
  PyObject_GC_UnTrack(self);
  VelmorRuntimeObject* r = as_runtime(self);
  r->claim.try_exclusive();
  Py_CLEAR(r->pragma_context);
  Py_CLEAR(r->context);
  r->modules.~vector();
  r->claim.~UseClaim();
  type->tp_free(self);
  // Comes last because tp_free is reached through `type`, and this may be the final reference to
  // it.
  Py_DECREF(type);
}

PyType_Slot runtime_slots[] = {
    {Py_tp_doc, const_cast<char*>(doc::kVelmorRuntime)},
    {Py_tp_new, reinterpret_cast<void*>(runtime_tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(runtime_tp_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(runtime_tp_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(runtime_tp_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(runtime_repr)},
    {Py_tp_methods, runtime_methods},
    {Py_tp_getset, runtime_getset},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed from Python. Py_TPFLAGS_HAVE_GC calls
// for the traverse slot and lets cycles through the two contexts be collected.
PyType_Spec runtime_spec = {
    "velmor._vorn.VelmorRuntime",
    sizeof(VelmorRuntimeObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    runtime_slots,
};

std::atomic<PyObject*> runtime_type_slot{nullptr};

}  // namespace

PyTypeObject* velmor_runtime_type_object() { return lazy_type_object(runtime_type_slot, runtime_spec); }

}  // namespace velmor::embedding
