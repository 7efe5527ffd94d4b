/*
 * Puts a native Scope behind a Python heap type, with methods, item syntax and garbage collection
 * support. A Python call has its arguments bound and checked, then a shared or exclusive claim is
 * taken on the object, and then the Scope operation runs; the outcome goes back as a new
 * reference, or as a failure value with a Python error set. The functions outside the anonymous
 * namespace take the claim themselves, so the method wrappers around them must not claim first. A
 * claim is a scoped local that lasts until the function returns, which keeps the symbol map still
 * while it is read or copied.
 */
#include "runtime/context/scope_object.h"

#include <fmt/format.h>

#include <atomic>
#include <new>
#include <string>

#include "runtime/context/call_args.h"
#include "runtime/context/embedding_docs.h"
#include "runtime/context/embedding_messages.h"
#include "runtime/context/lazy_type_object.h"
#include "runtime/context/native_guard.h"
#include "runtime/value/py_error.h"

namespace velmor::embedding {

namespace {

void raise_scope_error(PyObject* kind, const std::string& text) { vm::set_error_text(kind, text); }

// Binds the items of `dict` with `set`, in iteration order. The caller holds the exclusive
// claim. Each item is held while it is bound: releasing a replaced value may run a finaliser
// that changes the dict, which ends the walk.
bool bind_scope_items(Scope& scope, PyObject* dict, const char* function, const char* param) {
  // A finaliser's change is noticed by comparing sizes: in a dict of 3 items, one added key makes
  // the check after `set` see 4 against 3, and the walk stops with RuntimeError. The items bound
  // up to then, the current one included, stay bound.
  const Py_ssize_t size = PyDict_GET_SIZE(dict);
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    vm::PyRef held_key = vm::PyRef::borrow(key);
    vm::PyRef held_value = vm::PyRef::borrow(value);
    if (!PyUnicode_Check(key)) {
      raise_scope_error(PyExc_TypeError,
                        fmt::format(msg::kDictKeyType, function, param, Py_TYPE(key)->tp_name));
      return false;
    }
    std::string_view text;
    if (!str_text(key, &text)) return false;
    scope.set(NameArg{text, key}, value);
    if (PyDict_GET_SIZE(dict) != size) {
      raise_scope_error(PyExc_RuntimeError, std::string(msg::kDictChangedSize));
      return false;
    }
  }
  return true;
}

// Dict subclasses pass as well. The function and parameter names are there for the error text, so
// each caller gives the names its Python caller knows.
bool dict_argument(const char* function, const char* param, PyObject* value) {
  if (PyDict_Check(value)) return true;
  raise_argument_type(function, param, msg::kTypeDict, value);
  return false;
}

// One `name` argument, bound and read as text.
bool name_argument(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   NameArg* name) {
  PyObject* bound[1];
  if (!bind_call_args(function, {"name"}, 1, args, nargs, kwnames, bound)) return false;
  if (!str_argument(function, "name", bound[0], &name->text)) return false;
  // No reference is taken here, so the NameArg is good only as long as the arguments of the
  // running call.
  name->object = bound[0];
  return true;
}

// `name` and `value` arguments.
bool name_value_arguments(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                          NameArg* name, PyObject** value) {
  PyObject* bound[2];
  if (!bind_call_args(function, {"name", "value"}, 2, args, nargs, kwnames, bound)) return false;
  // `*value` is written last, after the name has been checked, so a false return leaves the
  // caller's value pointer untouched.
  if (!str_argument(function, "name", bound[0], &name->text)) return false;
  name->object = bound[0];
  *value = bound[1];
  return true;
}

PyObject* new_int(uint64_t n) { return PyLong_FromUnsignedLongLong(n); }

// Builds a list of new strings from `names`, leaving out those also in `less`, which may be null
// to keep them all. The list starts empty and grows by appending because the number left out is
// not known beforehand. For example, names {a, b} with less {a} give ["b"]. The order is the
// iteration order of the set.
PyObject* name_list(const NameSet& names, const NameSet* less) {
  PyObject* list = PyList_New(0);
  if (!list) return nullptr;
  for (const std::string& name : names) {
    if (less && less->contains(name)) continue;
    PyObject* item = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    // Both failures share this exit, and `item` is null in the first, hence Py_XDECREF.
    // PyList_Append takes a reference of its own, so the local one must be dropped after a success
    // too.
    if (!item || PyList_Append(list, item) < 0) {
      Py_XDECREF(item);
      Py_DECREF(list);
      return nullptr;
    }
    Py_DECREF(item);
  }
  return list;
}

void raise_name_error(std::string_view name) {
  raise_scope_error(PyExc_NameError, fmt::format(msg::kNameNotDefined, name));
}

// --- methods ---

PyObject* scope_m_push_frame(PyObject* self, PyObject*) {
  return scope_push_frame(as_scope(self)) ? Py_NewRef(Py_None) : nullptr;
}

// The method name goes along to the native function so that errors about the dict or its keys name
// this method.
PyObject* scope_m_push_frame_with_captures(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) {
  PyObject* bound[1];
  if (!bind_call_args("push_frame_with_captures", {"captured"}, 1, args, nargs, kwnames, bound)) return nullptr;
  return scope_push_frame_with_captures(as_scope(self), bound[0], "push_frame_with_captures") ? Py_NewRef(Py_None)
                                                                                              : nullptr;
}

PyObject* scope_m_pop_frame(PyObject* self, PyObject*) {
  return scope_pop_frame(as_scope(self)) ? Py_NewRef(Py_None) : nullptr;
}

// Shared by `resolve`, `_resolve` and item access. It takes the shared claim itself, so its
// callers only prepare the name. An unbound name raises NameError here, also for `scope[name]`,
// where a dict would raise KeyError.
PyObject* scope_lookup_or_raise(PyObject* self, NameArg name) {
  ScopeObject* s = as_scope(self);
  SharedUse use(s->claim);
  if (!use) return nullptr;
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* value = s->scope.lookup(name.text);
    if (!value) {
      raise_name_error(name.text);
      return nullptr;
    }
    // The value is borrowed from the scope. The new reference is taken while the claim is still
    // held, so that a later rebinding cannot free the object under the caller.
    return Py_NewRef(value);
  });
}

PyObject* scope_m_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NameArg name;
  if (!name_argument("get", args, nargs, kwnames, &name)) return nullptr;
  ScopeObject* s = as_scope(self);
  SharedUse use(s->claim);
  if (!use) return nullptr;
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* value = s->scope.lookup(name.text);
    // A missing name and a name bound to None both give None here. A caller that must tell them
    // apart can use `contains`, or `resolve`, which raises for the missing one.
    return Py_NewRef(value ? value : Py_None);
  });
}

PyObject* scope_m_resolve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NameArg name;
  if (!name_argument("resolve", args, nargs, kwnames, &name)) return nullptr;
  return scope_lookup_or_raise(self, name);
}

// Differs from `resolve` only in the function name that argument errors report.
PyObject* scope_m_resolve_private(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NameArg name;
  if (!name_argument("_resolve", args, nargs, kwnames, &name)) return nullptr;
  return scope_lookup_or_raise(self, name);
}

// Common body of the three binding methods `set`, `_set` and `_set_param`. The Scope member to
// call is a template argument, so the three differ only in that member and in the name used in
// error texts. The arguments are checked before the exclusive claim is taken, so a bad name fails
// without touching the scope.
template <void (Scope::*Op)(NameArg, PyObject*)>
PyObject* scope_binding_method(const char* function, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  NameArg name;
  PyObject* value = nullptr;
  if (!name_value_arguments(function, args, nargs, kwnames, &name, &value)) return nullptr;
  ScopeObject* s = as_scope(self);
  ExclusiveUse use(s->claim);
  if (!use) return nullptr;
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    (s->scope.*Op)(name, value);
    return Py_NewRef(Py_None);
  });
}

PyObject* scope_m_set(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return scope_binding_method<&Scope::set>("set", self, args, nargs, kwnames);
}

PyObject* scope_m_assign(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return scope_binding_method<&Scope::assign>("_set", self, args, nargs, kwnames);
}

PyObject* scope_m_set_param(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return scope_binding_method<&Scope::set_param>("_set_param", self, args, nargs, kwnames);
}

// Does not fit the shared template, because the Scope member takes only the text of the name and
// its result goes back to Python as a bool.
PyObject* scope_m_set_existing(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NameArg name;
  PyObject* value = nullptr;
  if (!name_value_arguments("set_existing", args, nargs, kwnames, &name, &value)) return nullptr;
  ScopeObject* s = as_scope(self);
  ExclusiveUse use(s->claim);
  if (!use) return nullptr;
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    return PyBool_FromLong(s->scope.set_existing(name.text, value));
  });
}

// A false result from the scope is returned as False, not raised. `del scope[name]` makes the same
// call and turns false into KeyError.
PyObject* scope_m_remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NameArg name;
  if (!name_argument("remove", args, nargs, kwnames, &name)) return nullptr;
  ScopeObject* s = as_scope(self);
  ExclusiveUse use(s->claim);
  if (!use) return nullptr;
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* { return PyBool_FromLong(s->scope.remove(name.text)); });
}

PyObject* scope_m_contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NameArg name;
  if (!name_argument("contains", args, nargs, kwnames, &name)) return nullptr;
  ScopeObject* s = as_scope(self);
  SharedUse use(s->claim);
  if (!use) return nullptr;
  // Asks `find`, not the `lookup` that `get` and `resolve` go through. The test is on the pointer,
  // so a name bound to None counts as contained.
  return PyBool_FromLong(s->scope.find(name.text) != nullptr);
}

PyObject* scope_m_update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[1];
  if (!bind_call_args("update", {"other"}, 1, args, nargs, kwnames, bound)) return nullptr;
  // This check has to come before scope_bind_items, which reads the object with dict macros that
  // do not check its type.
  if (!dict_argument("update", "other", bound[0])) return nullptr;
  return scope_bind_items(as_scope(self), bound[0], "update", "other") ? Py_NewRef(Py_None) : nullptr;
}

PyObject* scope_m_owner_frame(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NameArg name;
  if (!name_argument("owner_frame", args, nargs, kwnames, &name)) return nullptr;
  ScopeObject* s = as_scope(self);
  SharedUse use(s->claim);
  if (!use) return nullptr;
  std::optional<size_t> owner = s->scope.owner_frame(name.text);
  // The test is whether the optional holds an index, not whether the index is nonzero: an owner in
  // frame 0 gives 0, and a name without an owner gives None.
  return owner ? new_int(*owner) : Py_NewRef(Py_None);
}

PyObject* scope_m_mark_global_read(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NameArg name;
  if (!name_argument("mark_global_read", args, nargs, kwnames, &name)) return nullptr;
  ScopeObject* s = as_scope(self);
  // A shared claim is enough here although a mark is recorded, so this call is not refused while
  // another reader holds the scope.
  SharedUse use(s->claim);
  if (!use) return nullptr;
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    s->scope.mark_global_read(name.text);
    return Py_NewRef(Py_None);
  });
}

// Copies the current bindings into a new dict, with the stored name objects as keys. Changing the
// dict does not rebind anything in the scope, though the values are the same objects. The shared
// claim stays for the whole loop because filling a dict can allocate and so start a collection,
// whose finalisers may try to change this scope; they are refused rather than invalidating the
// iteration.
PyObject* scope_items_dict(ScopeObject* s) {
  SharedUse use(s->claim);
  if (!use) return nullptr;
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  for (const auto& [text, binding] : s->scope.symbols()) {
    if (PyDict_SetItem(dict, binding.name.get(), binding.value.get()) < 0) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  return dict;
}

PyObject* scope_m_items(PyObject* self, PyObject*) { return scope_items_dict(as_scope(self)); }

// The getter builds a fresh dict on each access, so `scope._symbols[name] = x` changes a temporary
// and not the scope.
PyObject* scope_get_symbols(PyObject* self, void*) { return scope_items_dict(as_scope(self)); }

PyObject* scope_m_snapshot(PyObject* self, PyObject*) { return scope_snapshot(as_scope(self), false); }

PyObject* scope_m_globals_snapshot(PyObject* self, PyObject*) { return scope_snapshot(as_scope(self), true); }

PyObject* scope_m_sync_to_captures(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[1];
  if (!bind_call_args("sync_to_captures", {"captured"}, 1, args, nargs, kwnames, bound)) return nullptr;
  return scope_sync_to_captures(as_scope(self), bound[0], "sync_to_captures") ? Py_NewRef(Py_None) : nullptr;
}

PyObject* scope_m_current_frame_names(PyObject* self, PyObject*) {
  ScopeObject* s = as_scope(self);
  SharedUse use(s->claim);
  if (!use) return nullptr;
  return name_list(s->scope.current().names, nullptr);
}

PyObject* scope_m_current_frame_token(PyObject* self, PyObject*) {
  ScopeObject* s = as_scope(self);
  SharedUse use(s->claim);
  if (!use) return nullptr;
  return new_int(s->scope.current().token);
}

PyObject* scope_m_depth(PyObject* self, PyObject*) {
  int64_t depth = scope_depth(as_scope(self));
  // A negative depth means that scope_depth has already set the error, so nothing is raised here.
  return depth < 0 ? nullptr : PyLong_FromLongLong(depth);
}

// Lists the modified names of the current frame without its parameters: modified {x, y} with
// params {x} gives ["y"].
PyObject* scope_m_modified_names(PyObject* self, PyObject*) {
  ScopeObject* s = as_scope(self);
  SharedUse use(s->claim);
  if (!use) return nullptr;
  const Scope::Frame& frame = s->scope.current();
  return name_list(frame.modified, &frame.params);
}

PyObject* scope_m_getstate(PyObject* self, PyObject*) { return scope_get_state(as_scope(self)); }

PyObject* scope_m_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[1];
  if (!bind_call_args("__setstate__", {"state"}, 1, args, nargs, kwnames, bound)) return nullptr;
  return scope_set_state(as_scope(self), bound[0]) ? Py_NewRef(Py_None) : nullptr;
}

// --- item protocol ---

PyObject* scope_subscript(PyObject* self, PyObject* key) {
  // The key serves twice, as the name object and as the source of the text that str_argument fills
  // in.
  NameArg name{{}, key};
  if (!str_argument("__getitem__", "name", key, &name.text)) return nullptr;
  return scope_lookup_or_raise(self, name);
}

int scope_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
  // Python calls this one slot for both assignment and deletion; a null `value` means deletion.
  // The function name is chosen first so that a key of the wrong type is reported under the right
  // operation.
  const char* function = value ? "__setitem__" : "__delitem__";
  NameArg name{{}, key};
  if (!str_argument(function, "name", key, &name.text)) return -1;
  ScopeObject* s = as_scope(self);
  ExclusiveUse use(s->claim);
  if (!use) return -1;
  return guarded<int>(-1, [&]() -> int {
    if (value) {
      // Item assignment goes through `assign`, as `_set` does, and not through `set`.
      s->scope.assign(name, value);
      return 0;
    }
    if (s->scope.remove(name.text)) return 0;
    // The KeyError carries the key object itself, as a dict's would.
    PyErr_SetObject(PyExc_KeyError, key);
    return -1;
  });
}

// --- object life ---

PyObject* scope_tp_new(PyTypeObject* type, PyObject*, PyObject*) {
  // The one-frame state is made here, not in __init__: unpickling creates the object through
  // __new__ alone and then restores the saved state into it.
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  ScopeObject* s = as_scope(self);
  try {
    new (&s->scope) Scope();
  } catch (const std::bad_alloc&) {
    // Nothing was constructed: free the raw object without running the destructor.
    PyObject_GC_UnTrack(self);
    // The object goes back through the type's own free function, and the reference to the type
    // that allocation took for the instance is then dropped. Without that the type would gain one
    // reference for each failed creation.
    type->tp_free(self);
    Py_DECREF(type);
    return PyErr_NoMemory();
  }
  // tp_alloc only gives zeroed memory, so both C++ members need placement new. The claim comes
  // after the part that can fail, which leaves a single member to think about on the failure path
  // above.
  new (&s->claim) UseClaim();
  return self;
}

// Binds on top of what the object already holds and does not reset it, so a second `__init__` call
// adds to or replaces the existing names. `Scope()` and `Scope(None)` both leave the state made by
// `__new__` as it is.
int scope_tp_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"symbols", nullptr};
  PyObject* symbols = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:Scope", const_cast<char**>(keywords), &symbols)) return -1;
  if (symbols == Py_None) return 0;
  if (!PyDict_Check(symbols)) {
    raise_argument_type("Scope", "symbols", msg::kTypeDictOrNone, symbols);
    return -1;
  }
  return scope_bind_items(as_scope(self), symbols, "Scope", "symbols") ? 0 : -1;
}

int scope_tp_traverse(PyObject* self, visitproc visit, void* arg) {
  // Instances of a heap type own a reference to their type, so it has to be visited too. This
  // comes before the claim test because it does not depend on the state of the scope.
  Py_VISIT(Py_TYPE(self));
  ScopeObject* s = as_scope(self);
  // An exclusive operation may be halfway through moving references around.
  if (s->claim.exclusive()) return 0;
  // Values hidden by an inner frame are no longer in the symbol map; the shadow entries hold them.
  // Both places are visited, or a cycle through a hidden value could not be collected. Py_VISIT
  // skips null, which covers entries that saved nothing.
  for (const auto& [text, binding] : s->scope.symbols()) Py_VISIT(binding.value.get());
  for (const Scope::Frame& frame : s->scope.frames()) {
    for (const Scope::ShadowEntry& entry : frame.shadow) Py_VISIT(entry.saved.get());
  }
  return 0;
}

int scope_tp_clear(PyObject* self) {
  ScopeObject* s = as_scope(self);
  // Refused while any operation runs; the collector gets no exception, the scope stays whole.
  if (!s->claim.try_exclusive()) return -1;
  s->scope.clear_objects();
  s->claim.release_exclusive();
  return 0;
}

void scope_tp_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Untracking comes first, so that a collection started by a finaliser below does not traverse a
  // half-destroyed scope.
  PyObject_GC_UnTrack(self);
  ScopeObject* s = as_scope(self);
  // The result is not checked: at a reference count of zero no caller is left that could be
  // holding a claim. The scope then counts as exclusively held while its values are released.
  s->claim.try_exclusive();
  s->scope.~Scope();
  s->claim.~UseClaim();
  type->tp_free(self);
  // The type is released last, after its tp_free has been used; the pointer was saved at the top
  // because the object is gone by now.
  Py_DECREF(type);
}

// These flags make Python pass the arguments as an array, a count and a tuple of keyword names, so
// each function registered with them must have that four-parameter signature.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// The detour through `void (*)()` avoids the compiler warning about casting between incompatible
// function types. The cast also hides a wrong signature from the compiler, so the flags beside
// each entry must be right.
#define VELMOR_SCOPE_FAST(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

PyMethodDef scope_methods[] = {
    {"push_frame", scope_m_push_frame, METH_NOARGS, doc::kScopePushFrame},
    {"push_frame_with_captures", VELMOR_SCOPE_FAST(scope_m_push_frame_with_captures), kFast,
     doc::kScopePushFrameWithCaptures},
    {"pop_frame", scope_m_pop_frame, METH_NOARGS, doc::kScopePopFrame},
    {"get", VELMOR_SCOPE_FAST(scope_m_get), kFast, doc::kScopeGet},
    {"resolve", VELMOR_SCOPE_FAST(scope_m_resolve), kFast, doc::kScopeResolve},
    {"_resolve", VELMOR_SCOPE_FAST(scope_m_resolve_private), kFast, doc::kScopeResolvePrivate},
    {"set", VELMOR_SCOPE_FAST(scope_m_set), kFast, doc::kScopeSet},
    {"_set", VELMOR_SCOPE_FAST(scope_m_assign), kFast, doc::kScopeAssign},
    {"_set_param", VELMOR_SCOPE_FAST(scope_m_set_param), kFast, doc::kScopeSetParam},
    {"set_existing", VELMOR_SCOPE_FAST(scope_m_set_existing), kFast, doc::kScopeSetExisting},
    {"remove", VELMOR_SCOPE_FAST(scope_m_remove), kFast, doc::kScopeRemove},
    {"contains", VELMOR_SCOPE_FAST(scope_m_contains), kFast, doc::kScopeContains},
    {"update", VELMOR_SCOPE_FAST(scope_m_update), kFast, doc::kScopeUpdate},
    {"owner_frame", VELMOR_SCOPE_FAST(scope_m_owner_frame), kFast, doc::kScopeOwnerFrame},
    {"mark_global_read", VELMOR_SCOPE_FAST(scope_m_mark_global_read), kFast, doc::kScopeMarkGlobalRead},
    {"items", scope_m_items, METH_NOARGS, doc::kScopeItems},
    {"snapshot", scope_m_snapshot, METH_NOARGS, doc::kScopeSnapshot},
    {"globals_snapshot", scope_m_globals_snapshot, METH_NOARGS, doc::kScopeGlobalsSnapshot},
    {"sync_to_captures", VELMOR_SCOPE_FAST(scope_m_sync_to_captures), kFast, doc::kScopeSyncToCaptures},
    {"current_frame_names", scope_m_current_frame_names, METH_NOARGS, doc::kScopeCurrentFrameNames},
    {"current_frame_token", scope_m_current_frame_token, METH_NOARGS, doc::kScopeCurrentFrameToken},
    {"depth", scope_m_depth, METH_NOARGS, doc::kScopeDepth},
    {"_modified_names", scope_m_modified_names, METH_NOARGS, doc::kScopeModifiedNames},
    {"__getstate__", scope_m_getstate, METH_NOARGS, doc::kScopeGetState},
    {"__setstate__", VELMOR_SCOPE_FAST(scope_m_setstate), kFast, doc::kScopeSetState},
    {nullptr, nullptr, 0, nullptr},
};

#undef VELMOR_SCOPE_FAST

// The setter is null, so assigning to `_symbols` from Python raises AttributeError.
PyGetSetDef scope_getset[] = {
    {"_symbols", scope_get_symbols, nullptr, doc::kScopeSymbols, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type keeps using the method and getset tables after it is made, so they need static storage.
// The `{0, nullptr}` entry ends the list.
PyType_Slot scope_slots[] = {
    {Py_tp_doc, const_cast<char*>(doc::kScope)},
    {Py_tp_new, reinterpret_cast<void*>(scope_tp_new)},
    {Py_tp_init, reinterpret_cast<void*>(scope_tp_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(scope_tp_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(scope_tp_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(scope_tp_clear)},
    {Py_tp_methods, scope_methods},
    {Py_tp_getset, scope_getset},
    {Py_mp_subscript, reinterpret_cast<void*>(scope_subscript)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(scope_ass_subscript)},
    {0, nullptr},
};

// Py_TPFLAGS_HAVE_GC goes together with the traverse and clear slots and with the untracking in
// dealloc. Py_TPFLAGS_BASETYPE is absent, so Python code cannot subclass Scope.
PyType_Spec scope_spec = {
    "velmor._vorn.Scope",
    sizeof(ScopeObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    scope_slots,
};

std::atomic<PyObject*> scope_type_slot{nullptr};

}  // namespace

PyTypeObject* scope_type_object() { return lazy_type_object(scope_type_slot, scope_spec); }

vm::PyRef new_scope_object() {
  PyTypeObject* type = scope_type_object();
  if (!type) return {};
  // Calls the allocator directly and skips `__init__`, so no Python-level call is made and no
  // symbols are bound. Null arguments are fine because scope_tp_new does not look at them.
  return vm::PyRef::steal(scope_tp_new(type, nullptr, nullptr));
}

bool scope_push_frame(ScopeObject* s) {
  ExclusiveUse use(s->claim);
  if (!use) return false;
  return guarded<bool>(false, [&] {
    s->scope.push_frame();
    return true;
  });
}

// The dict type is checked before the claim and the push, so an argument that is not a dict leaves
// the depth unchanged.
bool scope_push_frame_with_captures(ScopeObject* s, PyObject* captured, const char* function) {
  if (!dict_argument(function, "captured", captured)) return false;
  ExclusiveUse use(s->claim);
  if (!use) return false;
  return guarded<bool>(false, [&] {
    s->scope.push_function_frame();
    // Uses the inner helper and not scope_bind_items, which would ask for a second exclusive claim
    // on a scope this call already holds.
    return bind_scope_items(s->scope, captured, function, "captured");
  });
}

bool scope_pop_frame(ScopeObject* s) {
  ExclusiveUse use(s->claim);
  if (!use) return false;
  return guarded<bool>(false, [&] {
    s->scope.pop_frame();
    return true;
  });
}

// `items` must already be known to be a dict. `update` and `__init__` both check that first, each
// with its own error text.
bool scope_bind_items(ScopeObject* s, PyObject* items, const char* function, const char* param) {
  ExclusiveUse use(s->claim);
  if (!use) return false;
  return guarded<bool>(false, [&] { return bind_scope_items(s->scope, items, function, param); });
}

// Splits the visible bindings by owner: `module_frame` true keeps those owned by frame 0, false
// keeps the rest. The two snapshots together hold each symbol once.
PyObject* scope_snapshot(ScopeObject* s, bool module_frame) {
  SharedUse use(s->claim);
  if (!use) return nullptr;
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  for (const auto& [text, binding] : s->scope.symbols()) {
    std::optional<size_t> owner = s->scope.owner_frame(text);
    // An empty optional compares unequal to 0, so a name without an owner goes to the non-module
    // snapshot. With owner 2 and `module_frame` false both sides are false and the name is kept;
    // with owner 0 it is skipped.
    if ((owner == size_t{0}) != module_frame) continue;
    if (PyDict_SetItem(dict, binding.name.get(), binding.value.get()) < 0) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  return dict;
}

// Refreshes the captured dict from the scope and adds no names of its own. With captured {a: 1, b:
// 2, c: 3}, `a` a parameter of the current frame, b bound to 5 and c unbound, the result is {a: 1,
// b: 5, c: 3}. The scope itself is only read, so a shared claim is enough. On a failure, the
// entries already written stay.
bool scope_sync_to_captures(ScopeObject* s, PyObject* captured, const char* function) {
  if (!dict_argument(function, "captured", captured)) return false;
  SharedUse use(s->claim);
  if (!use) return false;
  // The keys are taken once: writing back may run code (a finaliser of a replaced value) that
  // changes the dict.
  vm::PyRef keys = vm::PyRef::steal(PyDict_Keys(captured));
  if (!keys) return false;
  const Py_ssize_t count = PyList_GET_SIZE(keys.get());
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* key = PyList_GET_ITEM(keys.get(), i);
    if (!PyUnicode_Check(key)) {
      raise_scope_error(PyExc_TypeError,
                        fmt::format(msg::kDictKeyType, function, "captured", Py_TYPE(key)->tp_name));
      return false;
    }
    std::string_view text;
    if (!str_text(key, &text)) return false;
    // A parameter belongs to the call and not to the captured variable of the same name, so its
    // value must not overwrite the capture.
    if (s->scope.current().params.contains(text)) continue;
    PyObject* value = s->scope.find(text);
    if (!value) continue;
    // `find` returns a borrowed pointer, and storing into the dict can run other code, so the
    // value is held across the store.
    vm::PyRef held = vm::PyRef::borrow(value);
    if (PyDict_SetItem(captured, key, held.get()) < 0) return false;
  }
  return true;
}

int64_t scope_depth(ScopeObject* s) {
  SharedUse use(s->claim);
  if (!use) return -1;
  return static_cast<int64_t>(s->scope.depth());
}

}  // namespace velmor::embedding
