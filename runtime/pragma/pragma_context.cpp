#include "runtime/pragma/pragma_context.h"

#include <fmt/format.h>

#include <atomic>
#include <new>
#include <string>
#include <utility>

#include "runtime/context/call_args.h"
#include "runtime/context/lazy_type_object.h"
#include "runtime/pragma/pragma_messages.h"
#include "runtime/pragma/pragma_object.h"
#include "runtime/value/py_ref.h"

namespace velmor::pragma {

namespace {

using embedding::ExclusiveUse;
using embedding::SharedUse;
using vm::PyRef;

inline PragmaContextObject* as_context(PyObject* o) { return reinterpret_cast<PragmaContextObject*>(o); }

// A snapshot owns one reference to each collection but does not release it on destruction, so code
// that discards a snapshot must call this. Null fields are skipped.
void release_snapshot(PragmaSnapshot& snapshot) {
  Py_CLEAR(snapshot.warnings);
  Py_CLEAR(snapshot.inline_hints);
  Py_CLEAR(snapshot.pure_functions);
}

// --- object life ---

PyObject* context_tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // kwargs is null when the call has no keywords, but it may also be an empty dict; both are
  // accepted.
  if (PyTuple_GET_SIZE(args) != 0 || (kwargs && PyDict_GET_SIZE(kwargs) != 0)) {
    PyErr_SetString(PyExc_TypeError, "PragmaContext() takes no arguments");
    return nullptr;
  }
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  PragmaContextObject* c = as_context(self);
  // tp_alloc returns zeroed memory and runs no C++ constructors, so the members are built in
  // place. context_tp_dealloc destroys them by hand in turn.
  new (&c->state) PragmaContextState();
  new (&c->claim) embedding::UseClaim();
  // On failure the decref runs context_tp_dealloc on an object whose collections are still null;
  // the release code skips nulls, so that works.
  if (!init_pragma_context_state(c->state)) {
    Py_DECREF(self);
    return nullptr;
  }
  return self;
}

int context_tp_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  PragmaContextObject* c = as_context(self);
  // A writer may be in the middle of changing the vectors, so nothing is visited. The collector
  // then finds references it cannot account for and keeps the objects alive, which costs at most a
  // later collection.
  if (c->claim.exclusive()) return 0;
  for (PyObject* pragma : c->state.pragmas) Py_VISIT(pragma);
  Py_VISIT(c->state.warnings);
  Py_VISIT(c->state.inline_hints);
  Py_VISIT(c->state.pure_functions);
  // The collector needs one visit per owned reference, even when several lead to the same object.
  // Right after push_state the warnings dict is held twice by this context, once by the state and
  // once by the snapshot, and is visited twice.
  for (const PragmaSnapshot& snapshot : c->state.stack) {
    Py_VISIT(snapshot.warnings);
    Py_VISIT(snapshot.inline_hints);
    Py_VISIT(snapshot.pure_functions);
  }
  return 0;
}

int context_tp_clear(PyObject* self) {
  PragmaContextObject* c = as_context(self);
  if (!c->claim.try_exclusive()) return 0;
  std::vector<PyObject*> pragmas = std::move(c->state.pragmas);
  std::vector<PragmaSnapshot> stack = std::move(c->state.stack);
  c->state.pragmas.clear();
  c->state.stack.clear();
  // The claim goes before the first decref: a finaliser may call back into this context, and it
  // then finds empty lists and a free claim.
  c->claim.release_exclusive();
  for (PyObject* pragma : pragmas) Py_DECREF(pragma);
  for (PragmaSnapshot& snapshot : stack) release_snapshot(snapshot);
  return 0;
}

void context_tp_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Untracking comes first, since releasing the state can run Python code and start a collection,
  // which must not walk a half-released object.
  PyObject_GC_UnTrack(self);
  PragmaContextObject* c = as_context(self);
  release_pragma_context_state(c->state);
  c->state.~PragmaContextState();
  c->claim.~UseClaim();
  type->tp_free(self);
  // An instance of a heap type owns a reference to its type. It is dropped last because tp_free is
  // read from the type.
  Py_DECREF(type);
}

// --- methods ---

PyObject* context_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[1];
  if (!embedding::bind_call_args("add", {"pragma"}, 1, args, nargs, kwnames, bound)) return nullptr;
  PyTypeObject* pragma_type = pragma_type_object();
  if (!pragma_type) return nullptr;
  if (!PyObject_TypeCheck(bound[0], pragma_type)) {
    embedding::raise_argument_type("add", "pragma", msg::kTypePragma, bound[0]);
    return nullptr;
  }
  PragmaContextObject* c = as_context(self);
  // Held for the whole of apply_pragma, so Python code run by its checks, such as an `__index__`
  // method, cannot change this context halfway through.
  ExclusiveUse use(c->claim);
  if (!use) return nullptr;
  if (!apply_pragma(c->state, bound[0])) return nullptr;
  Py_RETURN_NONE;
}

PyObject* context_push_state(PyObject* self, PyObject*) {
  PragmaContextObject* c = as_context(self);
  ExclusiveUse use(c->claim);
  if (!use) return nullptr;
  PragmaContextState& s = c->state;
  // Everything that can fail comes before the references are taken.
  try {
    s.stack.reserve(s.stack.size() + 1);
    // The collection fields start as null, so if copying nd_mode throws, no reference has been
    // taken that would need giving back. The exception is caught here because it must not pass
    // into the interpreter's C code.
    s.stack.push_back(PragmaSnapshot{s.nd_mode, nullptr, nullptr, nullptr, s.scalars});
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  PragmaSnapshot& top = s.stack.back();
  top.warnings = Py_NewRef(s.warnings);
  top.inline_hints = Py_NewRef(s.inline_hints);
  top.pure_functions = Py_NewRef(s.pure_functions);
  Py_RETURN_NONE;
}

// Returns null on every path with an exception set: either the intended one or that of the step
// that failed, such as the import.
PyObject* raise_no_state() {
  PyRef module = PyRef::steal(PyImport_ImportModule(std::string(msg::kExcModule).c_str()));
  if (!module) return nullptr;
  PyRef cls = PyRef::steal(PyObject_GetAttrString(module.get(), std::string(msg::kVarezErrorClass).c_str()));
  if (!cls) return nullptr;
  PyRef text = PyRef::steal(text_object(msg::kNoStateToPop));
  if (!text) return nullptr;
  PyRef error = PyRef::steal(PyObject_CallOneArg(cls.get(), text.get()));
  if (!error) return nullptr;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
  return nullptr;
}

PyObject* context_pop_state(PyObject* self, PyObject*) {
  PragmaContextObject* c = as_context(self);
  PragmaSnapshot top;
  PyObject *old_warnings = nullptr, *old_hints = nullptr, *old_pure = nullptr;
  // Doubles as the marker for an empty stack: push_state stores a non-null dict here, so null
  // after the block means that nothing was popped.
  top.warnings = nullptr;
  {
    ExclusiveUse use(c->claim);
    if (!use) return nullptr;
    PragmaContextState& s = c->state;
    if (s.stack.empty()) {
      // Raised outside the claim: making the error runs Python code.
      top.warnings = nullptr;
    } else {
      top = std::move(s.stack.back());
      s.stack.pop_back();
      s.nd_mode = std::move(top.nd_mode);
      // References change hands without touching the counts: the snapshot's go to the state, and
      // the state's former ones go to the locals released below.
      old_warnings = std::exchange(s.warnings, top.warnings);
      old_hints = std::exchange(s.inline_hints, top.inline_hints);
      old_pure = std::exchange(s.pure_functions, top.pure_functions);
      s.scalars = top.scalars;
    }
  }
  if (!top.warnings) return raise_no_state();
  // Released after the claim: the collections' last references may run finalisers.
  Py_DECREF(old_warnings);
  Py_DECREF(old_hints);
  Py_DECREF(old_pure);
  Py_RETURN_NONE;
}

// On success out[0] is borrowed from the caller's arguments, so it must not be released.
// Subclasses of str are accepted.
bool name_argument(const char* function, const char* param, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, PyObject** out) {
  if (!embedding::bind_call_args(function, {param}, 1, args, nargs, kwnames, out)) return false;
  if (!PyUnicode_Check(out[0])) {
    embedding::raise_argument_type(function, param, msg::kTypeStr, out[0]);
    return false;
  }
  return true;
}

// dict[key] as a new reference, or null without an error (a raising lookup counts as missing).
PyRef lookup(PyObject* dict, PyObject* key) {
  // Null means either a missing key or a raising `__hash__` or `__eq__`. Clearing the error treats
  // both alike, and does nothing when there is none.
  PyObject* found = PyDict_GetItemWithError(dict, key);
  if (!found) {
    PyErr_Clear();
    return PyRef();
  }
  // Takes a reference because the dict may lose the entry before the caller has finished with the
  // value.
  return PyRef::borrow(found);
}

PyRef lookup(PyObject* dict, const char* key) {
  PyRef name = PyRef::steal(PyUnicode_FromString(key));
  if (!name) {
    PyErr_Clear();
    return PyRef();
  }
  return lookup(dict, name.get());
}

// Looks for the name, then for "all", and answers True when neither is there. With {"all": False,
// "x": True}, "x" gives True and "y" gives False; with an empty dict both give True.
PyObject* context_is_warning_enabled(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[1];
  if (!name_argument("is_warning_enabled", "name", args, nargs, kwnames, bound)) return nullptr;
  PragmaContextObject* c = as_context(self);
  PyRef warnings;
  {
    SharedUse use(c->claim);
    if (!use) return nullptr;
    // Holding a reference keeps the dict alive after the claim ends, even if a property write
    // replaces it during the lookup.
    warnings = PyRef::borrow(c->state.warnings);
  }
  PyRef found = lookup(warnings.get(), bound[0]);
  if (!found) found = lookup(warnings.get(), "all");
  // The comparison is by identity with False, so a missing entry (null) and values such as 0 or
  // None count as enabled.
  return PyBool_FromLong(found.get() != Py_False);
}

PyObject* context_should_inline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[1];
  if (!name_argument("should_inline", "func_name", args, nargs, kwnames, bound)) return nullptr;
  PragmaContextObject* c = as_context(self);
  PyRef hints;
  {
    SharedUse use(c->claim);
    if (!use) return nullptr;
    hints = PyRef::borrow(c->state.inline_hints);
  }
  PyRef found = lookup(hints.get(), bound[0]);
  if (!found) found = lookup(hints.get(), "__default__");
  // The hints dict can be changed freely from Python, so a value that is not a str is passed over
  // and the answer is "auto". release() hands our reference to the caller.
  if (found && PyUnicode_Check(found.get())) return found.release();
  return PyUnicode_FromString("auto");
}

PyObject* context_is_pure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[1];
  if (!name_argument("is_pure", "func_name", args, nargs, kwnames, bound)) return nullptr;
  PragmaContextObject* c = as_context(self);
  PyRef pure;
  {
    SharedUse use(c->claim);
    if (!use) return nullptr;
    pure = PyRef::borrow(c->state.pure_functions);
  }
  const int in = PySet_Contains(pure.get(), bound[0]);
  // A failed membership test, for example from a raising `__hash__`, is reported as not pure.
  if (in < 0) PyErr_Clear();
  return PyBool_FromLong(in == 1);
}

// --- properties ---

PyObject* get_pragmas(PyObject* self, void*) {
  PragmaContextObject* c = as_context(self);
  SharedUse use(c->claim);
  if (!use) return nullptr;
  const std::vector<PyObject*>& pragmas = c->state.pragmas;
  // Builds a new list, so a caller that edits it does not change the context. The shared claim
  // keeps writers out between sizing the list and filling it, even if the allocation starts a
  // collection that runs finalisers.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(pragmas.size()));
  if (!list) return nullptr;
  for (size_t i = 0; i < pragmas.size(); ++i) PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), Py_NewRef(pragmas[i]));
  return list;
}

// Pairs a property name with a scalar member, so that one getter and one setter serve the whole
// table. The property's closure points to the entry.
struct IntField {
  const char* name;
  int32_t PragmaScalars::*member;
};
struct BoolField {
  const char* name;
  bool PragmaScalars::*member;
};

// context_getset refers to these entries by index. Reordering them without changing the indexes
// there would connect a property to another field.
constexpr IntField kIntFields[] = {
    {"optimize_level", &PragmaScalars::optimize_level},
    {"nd_workers", &PragmaScalars::nd_workers},
    {"nd_batch_size", &PragmaScalars::nd_batch_size},
};
// Tied to context_getset by index as well.
constexpr BoolField kBoolFields[] = {
    {"cache_enabled", &PragmaScalars::cache_enabled}, {"debug_mode", &PragmaScalars::debug_mode},
    {"tco_enabled", &PragmaScalars::tco_enabled},     {"jit_enabled", &PragmaScalars::jit_enabled},
    {"jit_all", &PragmaScalars::jit_all},             {"nd_memoize", &PragmaScalars::nd_memoize},
};

PyObject* get_int(PyObject* self, void* closure) {
  const IntField& field = *static_cast<const IntField*>(closure);
  PragmaContextObject* c = as_context(self);
  SharedUse use(c->claim);
  if (!use) return nullptr;
  return PyLong_FromLong(c->state.scalars.*field.member);
}

int set_int(PyObject* self, PyObject* value, void* closure) {
  const IntField& field = *static_cast<const IntField*>(closure);
  // Python passes a null value for `del ctx.name`, so this must come before the type check, which
  // would dereference it.
  if (refuse_delete(value, field.name)) return -1;
  if (!PyLong_Check(value)) {
    raise_attribute_type(field.name, msg::kTypeInt, value);
    return -1;
  }
  int32_t number;
  if (!int32_from_object(value, field.name, &number)) return -1;
  PragmaContextObject* c = as_context(self);
  ExclusiveUse use(c->claim);
  if (!use) return -1;
  c->state.scalars.*field.member = number;
  return 0;
}

PyObject* get_bool(PyObject* self, void* closure) {
  const BoolField& field = *static_cast<const BoolField*>(closure);
  PragmaContextObject* c = as_context(self);
  SharedUse use(c->claim);
  if (!use) return nullptr;
  return PyBool_FromLong(c->state.scalars.*field.member);
}

int set_bool(PyObject* self, PyObject* value, void* closure) {
  const BoolField& field = *static_cast<const BoolField*>(closure);
  if (refuse_delete(value, field.name)) return -1;
  if (!PyBool_Check(value)) {
    raise_attribute_type(field.name, msg::kTypeBool, value);
    return -1;
  }
  PragmaContextObject* c = as_context(self);
  ExclusiveUse use(c->claim);
  if (!use) return -1;
  // Identity is enough, since True and False are the sole instances of bool.
  c->state.scalars.*field.member = value == Py_True;
  return 0;
}

PyObject* get_nd_mode(PyObject* self, void*) {
  PragmaContextObject* c = as_context(self);
  SharedUse use(c->claim);
  if (!use) return nullptr;
  return text_object(c->state.nd_mode);
}

int set_nd_mode(PyObject* self, PyObject* value, void*) {
  if (refuse_delete(value, "nd_mode")) return -1;
  if (!PyUnicode_Check(value)) {
    raise_attribute_type("nd_mode", msg::kTypeStr, value);
    return -1;
  }
  std::string_view text;
  if (!embedding::str_text(value, &text)) return -1;
  PragmaContextObject* c = as_context(self);
  ExclusiveUse use(c->claim);
  if (!use) return -1;
  c->state.nd_mode.assign(text);
  return 0;
}

// A getset closure is a void pointer, and a pointer to member cannot be cast to one. The closures
// therefore point to the elements of this array, by the indexes used in context_getset.
PyObject* PragmaContextState::*const kCollections[] = {&PragmaContextState::warnings, &PragmaContextState::inline_hints,
                                                       &PragmaContextState::pure_functions};

PyObject* get_collection(PyObject* self, void* closure) {
  PyObject* PragmaContextState::*member = *static_cast<PyObject* PragmaContextState::* const*>(closure);
  PragmaContextObject* c = as_context(self);
  SharedUse use(c->claim);
  if (!use) return nullptr;
  // Hands out the live collection and not a copy, so `ctx.warnings["x"] = False` changes the
  // context directly and without a claim.
  return Py_NewRef(c->state.*member);
}

// The new collection of a property write, made before the context is claimed (copying runs
// Python code); null with the error set.
PyRef new_dict_from(PyObject* value) {
  PyRef made = PyRef::steal(PyDict_New());
  if (!made) return made;
  // A value that is not a dict gives an empty dict and no error.
  if (PyDict_Check(value)) {
    PyObject *key, *item;
    Py_ssize_t pos = 0;
    while (PyDict_Next(value, &pos, &key, &item)) {
      // PyDict_Next lends its references, and storing a key may run a Python `__hash__` or
      // `__eq__` that removes the entry from the source. Holding both keeps them alive for the
      // store.
      PyRef held_key = PyRef::borrow(key), held_item = PyRef::borrow(item);
      if (PyDict_SetItem(made.get(), held_key.get(), held_item.get()) < 0) return PyRef();
    }
  }
  return made;
}

PyRef new_set_from(PyObject* value) {
  PyRef iterator = PyRef::steal(PyObject_GetIter(value));
  if (!iterator) {
    // A TypeError here is taken to mean that the value is not iterable, and gives an empty set.
    // Other exceptions reach the caller, as do failures during the iteration itself, such as an
    // unhashable element.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return PyRef();
    PyErr_Clear();
    return PyRef::steal(PySet_New(nullptr));
  }
  return PyRef::steal(PySet_New(iterator.get()));
}

int set_collection(PyObject* self, PyObject* value, void* closure) {
  PyObject* PragmaContextState::*member = *static_cast<PyObject* PragmaContextState::* const*>(closure);
  const bool is_set = member == &PragmaContextState::pure_functions;
  const char* name = member == &PragmaContextState::warnings       ? "warnings"
                     : member == &PragmaContextState::inline_hints ? "inline_hints"
                                                                   : "pure_functions";
  if (refuse_delete(value, name)) return -1;
  PyRef made = is_set ? new_set_from(value) : new_dict_from(value);
  if (!made) return -1;
  // Declared outside the block so that the replaced collection is released after the claim has
  // ended; its finalisers may use this context again.
  PyRef old;
  {
    PragmaContextObject* c = as_context(self);
    ExclusiveUse use(c->claim);
    if (!use) return -1;
    // made was checked above, so the state does not hold a null collection at any moment.
    old = PyRef::steal(std::exchange(c->state.*member, made.release()));
  }
  return 0;
}

PyGetSetDef context_getset[] = {
    {"pragmas", get_pragmas, nullptr, doc::kPragmas, nullptr},
    {"optimize_level", get_int, set_int, nullptr, const_cast<IntField*>(&kIntFields[0])},
    {"nd_workers", get_int, set_int, nullptr, const_cast<IntField*>(&kIntFields[1])},
    {"nd_batch_size", get_int, set_int, nullptr, const_cast<IntField*>(&kIntFields[2])},
    {"nd_mode", get_nd_mode, set_nd_mode, nullptr, nullptr},
    {"cache_enabled", get_bool, set_bool, nullptr, const_cast<BoolField*>(&kBoolFields[0])},
    {"debug_mode", get_bool, set_bool, nullptr, const_cast<BoolField*>(&kBoolFields[1])},
    {"tco_enabled", get_bool, set_bool, nullptr, const_cast<BoolField*>(&kBoolFields[2])},
    {"jit_enabled", get_bool, set_bool, nullptr, const_cast<BoolField*>(&kBoolFields[3])},
    {"jit_all", get_bool, set_bool, nullptr, const_cast<BoolField*>(&kBoolFields[4])},
    {"nd_memoize", get_bool, set_bool, nullptr, const_cast<BoolField*>(&kBoolFields[5])},
    {"warnings", get_collection, set_collection, doc::kSetWarnings, const_cast<PyObject* PragmaContextState::**>(&kCollections[0])},
    {"inline_hints", get_collection, set_collection, doc::kSetInlineHints,
     const_cast<PyObject* PragmaContextState::**>(&kCollections[1])},
    {"pure_functions", get_collection, set_collection, doc::kSetPureFunctions,
     const_cast<PyObject* PragmaContextState::**>(&kCollections[2])},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
// The fast-call functions take four parameters, unlike PyCFunction. Going through a plain function
// pointer avoids the compiler's mismatch warning; the interpreter picks the real signature from
// the kFast flags.
#define PRAGMA_FAST(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

PyMethodDef context_methods[] = {
    {"add", PRAGMA_FAST(context_add), kFast, doc::kAdd},
    {"push_state", context_push_state, METH_NOARGS, doc::kPushState},
    {"pop_state", context_pop_state, METH_NOARGS, doc::kPopState},
    {"is_warning_enabled", PRAGMA_FAST(context_is_warning_enabled), kFast, doc::kIsWarningEnabled},
    {"should_inline", PRAGMA_FAST(context_should_inline), kFast, doc::kShouldInline},
    {"is_pure", PRAGMA_FAST(context_is_pure), kFast, doc::kIsPure},
    {nullptr, nullptr, 0, nullptr},
};

#undef PRAGMA_FAST

PyType_Slot context_slots[] = {
    {Py_tp_doc, const_cast<char*>(doc::kPragmaContext)},
    {Py_tp_new, reinterpret_cast<void*>(context_tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(context_tp_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(context_tp_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(context_tp_clear)},
    {Py_tp_methods, context_methods},
    {Py_tp_getset, context_getset},
    {0, nullptr},
};

// The GC flag requires the traverse slot above. The base-type flag permits Python subclasses,
// which is why tp_new allocates through the type it is given.
PyType_Spec context_spec = {
    "velmor._vorn.PragmaContext",
    sizeof(PragmaContextObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    context_slots,
};

std::atomic<PyObject*> context_slot{nullptr};

}  // namespace

PyTypeObject* pragma_context_type_object() { return embedding::lazy_type_object(context_slot, context_spec); }

// Makes all three collections before storing one, so a failure leaves the state as it was, with
// the Python error set. The state's collection fields must be null on entry, as they are
// overwritten without being released.
bool init_pragma_context_state(PragmaContextState& state) {
  PyRef warnings = PyRef::steal(PyDict_New());
  PyRef hints = PyRef::steal(PyDict_New());
  PyRef pure = PyRef::steal(PySet_New(nullptr));
  if (!warnings || !hints || !pure) return false;
  state.warnings = warnings.release();
  state.inline_hints = hints.release();
  state.pure_functions = pure.release();
  return true;
}

// The lists are moved out before the first decref, so a finaliser does not meet entries that are
// already released. Afterwards the collections are null: a second call does nothing, but the state
// must be initialised again before use.
void release_pragma_context_state(PragmaContextState& state) {
  std::vector<PyObject*> pragmas = std::move(state.pragmas);
  std::vector<PragmaSnapshot> stack = std::move(state.stack);
  for (PyObject* pragma : pragmas) Py_DECREF(pragma);
  for (PragmaSnapshot& snapshot : stack) release_snapshot(snapshot);
  Py_CLEAR(state.warnings);
  Py_CLEAR(state.inline_hints);
  Py_CLEAR(state.pure_functions);
}

}  // namespace velmor::pragma
