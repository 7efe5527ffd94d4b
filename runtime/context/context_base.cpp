/*
 * Defines the Python type that holds the state of an execution context and forwards its scope
 * methods to the Scope kept in locals. Attribute access is table driven: a getset row carries a
 * field descriptor as its closure, and a few shared accessors use it to find the slot and check
 * the value. Setters take the exclusive claim because they replace fields, while the scope methods
 * and mark_pure take the shared one; either gives up with null or -1 when the claim is refused.
 * tp_new fills the fields, and the collector hooks use the same claim to keep away from a context
 * whose fields are being changed.
 */
#include "runtime/context/context_base.h"

#include <fmt/format.h>
#include <structmember.h>

#include <atomic>
#include <climits>
#include <iterator>
#include <new>
#include <string>

#include "runtime/context/call_args.h"
#include "runtime/context/embedding_docs.h"
#include "runtime/context/embedding_messages.h"
#include "runtime/context/lazy_type_object.h"
#include "runtime/context/scope_object.h"
#include "runtime/value/py_error.h"
#include "runtime/value/py_ref.h"

namespace velmor::embedding {

namespace {

inline ContextBaseObject* as_context(PyObject* o) { return reinterpret_cast<ContextBaseObject*>(o); }

void raise_context_error(PyObject* kind, const std::string& text) { vm::set_error_text(kind, text); }

// --- attributes ---

enum class FieldKind : uint8_t { Str, Dict, Set, List, Any, Optional, Scope };

// Describes one object attribute and travels as the void* closure of its getset row. Exactly one
// of optional_index and member is meaningful, depending on kind.
struct ObjectField {
  FieldKind kind;
  const char* name;
  int optional_index;  // for Optional
  PyObject* ContextBaseObject::*member;  // for the others
};

// The kind must be tested before the member pointer is used, because optional fields carry a null
// member and live in the optional array instead.
PyObject** field_slot(ContextBaseObject* c, const ObjectField& f) {
  if (f.kind == FieldKind::Optional) return &c->optional[f.optional_index];
  return &(c->*(f.member));
}

constexpr ObjectField object_field(FieldKind kind, const char* name, PyObject* ContextBaseObject::*member) {
  return ObjectField{kind, name, -1, member};
}

// The enumerator's value is the array index, so Result becomes slot 0 and Registry slot 7.
// Reordering ContextOptional moves the slots but needs no change here.
constexpr ObjectField optional_field(const char* name, ContextOptional which) {
  return ObjectField{FieldKind::Optional, name, static_cast<int>(which), nullptr};
}

// The object fields in declared order (the scalars follow them).
const ObjectField kObjectFields[] = {
    object_field(FieldKind::Str, "nd_mode", &ContextBaseObject::nd_mode),
    object_field(FieldKind::Dict, "globals", &ContextBaseObject::globals),
    object_field(FieldKind::Scope, "locals", &ContextBaseObject::locals),
    object_field(FieldKind::Set, "pure_functions", &ContextBaseObject::pure_functions),
    object_field(FieldKind::List, "call_stack", &ContextBaseObject::call_stack),
    object_field(FieldKind::Any, "logger", &ContextBaseObject::logger),
    object_field(FieldKind::Any, "memoization", &ContextBaseObject::memoization),
    object_field(FieldKind::Dict, "_extensions", &ContextBaseObject::extensions),
    optional_field("result", ContextOptional::Result),
    optional_field("jit_executor", ContextOptional::JitExecutor),
    optional_field("jit_matcher", ContextOptional::JitMatcher),
    optional_field("jit_codegen", ContextOptional::JitCodegen),
    optional_field("nd_scheduler", ContextOptional::NdScheduler),
    optional_field("sourcemap", ContextOptional::Sourcemap),
    optional_field("module_policy", ContextOptional::ModulePolicy),
    optional_field("_registry", ContextOptional::Registry),
};

// The interpreter calls a setter with a null value for "del ctx.name". Setters call this before
// anything else, since the type checks that follow would dereference the null; true means the
// error is set and the setter must return -1.
bool refuse_delete(const char* name, PyObject* value) {
  if (value) return false;
  raise_context_error(PyExc_AttributeError, fmt::format(msg::kAttributeNotDeletable, name));
  return true;
}

void raise_attribute_type(const char* name, std::string_view expected, PyObject* got) {
  raise_context_error(PyExc_TypeError,
                      fmt::format(msg::kAttributeType, name, expected, Py_TYPE(got)->tp_name));
}

// Returns a new reference. A null slot, the normal state of an unset optional field, reads as
// None.
PyObject* context_get_object(PyObject* self, void* closure) {
  const auto& field = *static_cast<const ObjectField*>(closure);
  PyObject* value = *field_slot(as_context(self), field);
  return Py_NewRef(value ? value : Py_None);
}

// The type is checked before the claim is taken, so a rejected value leaves the context untouched.
// The setter adds its own reference to the value and does not consume the caller's.
int context_set_object(PyObject* self, PyObject* value, void* closure) {
  const auto& field = *static_cast<const ObjectField*>(closure);
  if (refuse_delete(field.name, value)) return -1;
  bool accepted = true;
  std::string_view expected;
  // These checks accept subclasses, so a dict subclass can serve as globals. A frozenset is
  // refused for pure_functions, which mark_pure has to add to. Optional and Any fields take
  // whatever they are given.
  switch (field.kind) {
    case FieldKind::Str: accepted = PyUnicode_Check(value); expected = msg::kTypeStr; break;
    case FieldKind::Dict: accepted = PyDict_Check(value); expected = msg::kTypeDict; break;
    case FieldKind::Set: accepted = PySet_Check(value); expected = msg::kTypeSet; break;
    case FieldKind::List: accepted = PyList_Check(value); expected = msg::kTypeList; break;
    case FieldKind::Any:
    case FieldKind::Optional:
    case FieldKind::Scope: break;
  }
  if (!accepted) {
    raise_attribute_type(field.name, expected, value);
    return -1;
  }
  ContextBaseObject* c = as_context(self);
  ExclusiveUse use(c->claim);
  if (!use) return -1;
  // None assigned to an optional field is stored as null, the same state as never set. For an Any
  // field such as logger, None is kept as an ordinary object.
  PyObject* stored = field.kind == FieldKind::Optional && value == Py_None ? nullptr : Py_NewRef(value);
  // Released after the field holds the new value: the old one may run a finaliser.
  vm::PyRef old = vm::PyRef::steal(std::exchange(*field_slot(c, field), stored));
  return 0;
}

// The counterpart of ObjectField for the switches, which are plain C++ bools and hold no
// reference. The instances have static storage because the getset table keeps their addresses.
struct BoolField {
  const char* name;
  bool ContextBaseObject::*member;
};
const BoolField kTcoEnabled{"tco_enabled", &ContextBaseObject::tco_enabled};
const BoolField kJitEnabled{"jit_enabled", &ContextBaseObject::jit_enabled};
const BoolField kJitAll{"jit_all", &ContextBaseObject::jit_all};

PyObject* context_get_bool(PyObject* self, void* closure) {
  const auto& field = *static_cast<const BoolField*>(closure);
  return PyBool_FromLong(as_context(self)->*(field.member));
}

int context_set_bool(PyObject* self, PyObject* value, void* closure) {
  const auto& field = *static_cast<const BoolField*>(closure);
  if (refuse_delete(field.name, value)) return -1;
  // Truthy values are not converted: 1 or "yes" raises TypeError. Since True and False are single
  // objects, comparing with Py_True below is enough to read the value.
  if (!PyBool_Check(value)) {
    raise_attribute_type(field.name, msg::kTypeBool, value);
    return -1;
  }
  ContextBaseObject* c = as_context(self);
  ExclusiveUse use(c->claim);
  if (!use) return -1;
  c->*(field.member) = value == Py_True;
  return 0;
}

PyObject* context_get_nd_workers(PyObject* self, void*) { return PyLong_FromLong(as_context(self)->nd_workers); }

int context_set_nd_workers(PyObject* self, PyObject* value, void*) {
  if (refuse_delete("nd_workers", value)) return -1;
  if (!PyLong_Check(value)) {
    raise_attribute_type("nd_workers", msg::kTypeInt, value);
    return -1;
  }
  // A value too large for long long gives -1 with overflow set but no exception, so it passes the
  // first test and is caught by the second. A genuine -1 passes both and is stored. 2147483648
  // fits long long but lies one above INT32_MAX, so it raises OverflowError instead of being
  // truncated. True is accepted as 1, because bool is a subclass of int.
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (n == -1 && PyErr_Occurred()) return -1;
  if (overflow != 0 || n < INT32_MIN || n > INT32_MAX) {
    raise_context_error(PyExc_OverflowError, std::string(msg::kNdWorkersRange));
    return -1;
  }
  ContextBaseObject* c = as_context(self);
  ExclusiveUse use(c->claim);
  if (!use) return -1;
  c->nd_workers = static_cast<int32_t>(n);
  return 0;
}

// The index must be the row's position in kObjectFields: 0 is nd_mode, 7 is _extensions and 15 is
// _registry. Nothing checks that the name in the getset row agrees with the descriptor, so
// inserting a field in the middle means renumbering the rows after it. The const_cast only
// satisfies the void* closure type; the accessors cast back to const.
void* object_closure(size_t i) { return const_cast<ObjectField*>(&kObjectFields[i]); }
void* bool_closure(const BoolField& f) { return const_cast<BoolField*>(&f); }

// The locals row has no setter, so assigning to it raises AttributeError; the scope methods rely
// on that when they cast the field without a check. The __dict__ row works through the offset
// published in context_members.
PyGetSetDef context_getset[] = {
    {"nd_mode", context_get_object, context_set_object, nullptr, object_closure(0)},
    {"globals", context_get_object, context_set_object, nullptr, object_closure(1)},
    {"locals", context_get_object, nullptr, nullptr, object_closure(2)},
    {"pure_functions", context_get_object, context_set_object, nullptr, object_closure(3)},
    {"call_stack", context_get_object, context_set_object, nullptr, object_closure(4)},
    {"logger", context_get_object, context_set_object, nullptr, object_closure(5)},
    {"memoization", context_get_object, context_set_object, nullptr, object_closure(6)},
    {"_extensions", context_get_object, context_set_object, nullptr, object_closure(7)},
    {"result", context_get_object, context_set_object, nullptr, object_closure(8)},
    {"jit_executor", context_get_object, context_set_object, nullptr, object_closure(9)},
    {"jit_matcher", context_get_object, context_set_object, nullptr, object_closure(10)},
    {"jit_codegen", context_get_object, context_set_object, nullptr, object_closure(11)},
    {"nd_scheduler", context_get_object, context_set_object, nullptr, object_closure(12)},
    {"sourcemap", context_get_object, context_set_object, nullptr, object_closure(13)},
    {"module_policy", context_get_object, context_set_object, nullptr, object_closure(14)},
    {"_registry", context_get_object, context_set_object, doc::kRegistryAttribute, object_closure(15)},
    {"nd_workers", context_get_nd_workers, context_set_nd_workers, nullptr, nullptr},
    {"tco_enabled", context_get_bool, context_set_bool, nullptr, bool_closure(kTcoEnabled)},
    {"jit_enabled", context_get_bool, context_set_bool, nullptr, bool_closure(kJitEnabled)},
    {"jit_all", context_get_bool, context_set_bool, nullptr, bool_closure(kJitAll)},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// --- scope methods ---

// Reads attribute `name` into `out`, left empty when the object has no such attribute; false on
// any other error.
bool lookup_attribute(PyObject* object, const char* name, vm::PyRef* out) {
  *out = vm::PyRef::steal(PyObject_GetAttrString(object, name));
  // True with an empty out means that the attribute is missing, so callers have to test out as
  // well as the result. Errors other than AttributeError, such as one raised inside a property,
  // stay set and are passed on.
  if (*out) return true;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
  PyErr_Clear();
  return true;
}

// Returns a borrowed pointer without a type check: tp_new puts a Scope in locals, and Python code
// cannot assign another object to it.
ScopeObject* context_scope(PyObject* self) { return as_scope(as_context(self)->locals); }

// VelmorVarezError("Cannot pop the global scope.") from the product package.
void raise_global_scope_pop() {
  // The exception class is looked up at the time of the error. If the import or a later step
  // fails, that step's own exception stays set, so the caller returns null with an error either
  // way.
  vm::PyRef module = vm::PyRef::steal(PyImport_ImportModule(std::string(msg::kExcModule).c_str()));
  if (!module) return;
  vm::PyRef cls = vm::PyRef::steal(PyObject_GetAttrString(module.get(), std::string(msg::kVarezErrorClass).c_str()));
  if (!cls) return;
  const std::string text(msg::kCannotPopGlobalScope);
  vm::PyRef message = vm::PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!message) return;
  vm::PyRef error = vm::PyRef::steal(PyObject_CallOneArg(cls.get(), message.get()));
  if (!error) return;
  // The type is taken from the created instance, so the type and value handed to the interpreter
  // agree whatever the class call returned.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
}

// pop_frame at depth 2 or more; the VelmorVarezError at depth 1.
PyObject* pop_or_refuse(ScopeObject* scope) {
  // A negative depth is the failure signal of scope_depth and is passed on as null. At depth 2 the
  // pop goes ahead and leaves the global frame; at depth 1 it is refused, because that frame has
  // to outlive the blocks and calls above it.
  const int64_t depth = scope_depth(scope);
  if (depth < 0) return nullptr;
  if (depth < 2) {
    raise_global_scope_pop();
    return nullptr;
  }
  return scope_pop_frame(scope) ? Py_NewRef(Py_None) : nullptr;
}

PyObject* context_push_scope(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[2];
  if (!bind_call_args("push_scope", {"scope", "parent"}, 0, args, nargs, kwnames, bound)) return nullptr;
  ContextBaseObject* c = as_context(self);
  SharedUse use(c->claim);
  if (!use) return nullptr;
  ScopeObject* scope = context_scope(self);
  // The frame is pushed before any names are bound, so the given bindings land in the new frame
  // and disappear with it, instead of changing the caller's frame.
  if (!scope_push_frame(scope)) return nullptr;
  PyObject* given = bound[0];
  if (!given || given == Py_None) return Py_NewRef(Py_None);
  if (PyDict_Check(given)) {
    return scope_bind_items(scope, given, "push_scope", "scope") ? Py_NewRef(Py_None) : nullptr;
  }
  vm::PyRef symbols;
  // An object that is not a dict is read through its _symbols attribute. One without that
  // attribute still gets an empty frame, while one whose _symbols is not a dict raises TypeError.
  if (!lookup_attribute(given, "_symbols", &symbols)) return nullptr;
  if (!symbols) return Py_NewRef(Py_None);
  if (!PyDict_Check(symbols.get())) {
    raise_context_error(PyExc_TypeError,
                        fmt::format(msg::kSymbolsNotDict, Py_TYPE(symbols.get())->tp_name));
    return nullptr;
  }
  return scope_bind_items(scope, symbols.get(), "push_scope", "scope") ? Py_NewRef(Py_None) : nullptr;
}

PyObject* context_pop_scope(PyObject* self, PyObject*) {
  ContextBaseObject* c = as_context(self);
  SharedUse use(c->claim);
  if (!use) return nullptr;
  return pop_or_refuse(context_scope(self));
}

PyObject* context_capture_scope(PyObject* self, PyObject*) {
  ContextBaseObject* c = as_context(self);
  SharedUse use(c->claim);
  if (!use) return nullptr;
  return scope_snapshot(context_scope(self), false);
}

PyObject* context_push_scope_with_capture(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
  PyObject* bound[1];
  // The required count of 1 makes bound[0] non-null from here on. It may still be None or any
  // other object, since binding does not check types.
  if (!bind_call_args("push_scope_with_capture", {"captured"}, 1, args, nargs, kwnames, bound)) return nullptr;
  ContextBaseObject* c = as_context(self);
  SharedUse use(c->claim);
  if (!use) return nullptr;
  return scope_push_frame_with_captures(context_scope(self), bound[0], "push_scope_with_capture")
             ? Py_NewRef(Py_None)
             : nullptr;
}

PyObject* context_sync_captures(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[1];
  if (!bind_call_args("sync_captures", {"captured"}, 1, args, nargs, kwnames, bound)) return nullptr;
  ContextBaseObject* c = as_context(self);
  SharedUse use(c->claim);
  if (!use) return nullptr;
  return scope_sync_to_captures(context_scope(self), bound[0], "sync_captures") ? Py_NewRef(Py_None) : nullptr;
}

PyObject* context_pop_scope_with_sync(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[1];
  if (!bind_call_args("pop_scope_with_sync", {"captured"}, 1, args, nargs, kwnames, bound)) return nullptr;
  ContextBaseObject* c = as_context(self);
  SharedUse use(c->claim);
  if (!use) return nullptr;
  ScopeObject* scope = context_scope(self);
  // The captures are written back first, also when the pop is then refused.
  if (!scope_sync_to_captures(scope, bound[0], "pop_scope_with_sync")) return nullptr;
  return pop_or_refuse(scope);
}

// Records purity in two places: the function's name in pure_functions, and an is_pure flag on its
// code object. The set holds names rather than functions, so two functions with the same __name__
// share one entry.
PyObject* context_mark_pure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[1];
  if (!bind_call_args("mark_pure", {"func"}, 1, args, nargs, kwnames, bound)) return nullptr;
  PyObject* func = bound[0];
  ContextBaseObject* c = as_context(self);
  SharedUse use(c->claim);
  if (!use) return nullptr;
  vm::PyRef name;
  if (!lookup_attribute(func, "__name__", &name)) return nullptr;
  // A callable without __name__, such as a functools.partial object, skips the set but can still
  // have its code object flagged. A __name__ that is not a str is an error.
  if (name) {
    if (!PyUnicode_Check(name.get())) {
      raise_attribute_type("__name__", msg::kTypeStr, name.get());
      return nullptr;
    }
    vm::PyRef pure = vm::PyRef::borrow(c->pure_functions);
    if (PySet_Add(pure.get(), name.get()) < 0) return nullptr;
  }
  vm::PyRef code;
  // vm_code takes precedence, and code is tried only when vm_code is missing. A plain Python
  // function normally has neither, so for it just the name is recorded.
  if (!lookup_attribute(func, "vm_code", &code)) return nullptr;
  if (!code && !lookup_attribute(func, "code", &code)) return nullptr;
  // The flag is optional: a code object that refuses new attributes leaves the call successful,
  // and the name already added stands.
  if (code && PyObject_SetAttrString(code.get(), "is_pure", Py_True) < 0) PyErr_Clear();
  // Returning the function itself lets mark_pure serve as a decorator.
  return Py_NewRef(func);
}

constexpr int kContextFast = METH_FASTCALL | METH_KEYWORDS;

// The detour through void (*)() avoids the compiler's warning about casting between unlike
// function types. The interpreter picks the real signature from the method flags, so this cast
// must go together with kContextFast.
#define VELMOR_CONTEXT_FAST(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

PyMethodDef context_methods[] = {
    {"push_scope", VELMOR_CONTEXT_FAST(context_push_scope), kContextFast, doc::kPushScope},
    {"pop_scope", context_pop_scope, METH_NOARGS, doc::kPopScope},
    {"capture_scope", context_capture_scope, METH_NOARGS, doc::kCaptureScope},
    {"push_scope_with_capture", VELMOR_CONTEXT_FAST(context_push_scope_with_capture), kContextFast,
     doc::kPushScopeWithCapture},
    {"sync_captures", VELMOR_CONTEXT_FAST(context_sync_captures), kContextFast, doc::kSyncCaptures},
    {"pop_scope_with_sync", VELMOR_CONTEXT_FAST(context_pop_scope_with_sync), kContextFast, doc::kPopScopeWithSync},
    {"mark_pure", VELMOR_CONTEXT_FAST(context_mark_pure), kContextFast, doc::kMarkPure},
    {nullptr, nullptr, 0, nullptr},
};

#undef VELMOR_CONTEXT_FAST

// For a type made from a spec, a read-only member with this special name sets tp_dictoffset. That
// gives contexts an instance dictionary, so Python code can add attributes of its own.
PyMemberDef context_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(ContextBaseObject, dict), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// --- object life ---

PyObject* context_tp_new(PyTypeObject* type, PyObject*, PyObject*) {
  // tp_alloc returns zeroed memory, so dict and the optional slots start out null. It does not run
  // C++ constructors, hence the placement new below. The object is already tracked by the
  // collector, so the claim must be built before the allocations that follow, any of which may
  // start a collection that traverses this object.
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  ContextBaseObject* c = as_context(self);
  new (&c->claim) UseClaim();
  c->nd_workers = 0;
  c->tco_enabled = true;
  c->jit_enabled = false;
  c->jit_all = false;
  c->nd_mode = PyUnicode_FromString(std::string(msg::kNdSequential).c_str());
  c->globals = PyDict_New();
  c->locals = new_scope_object().release();
  c->pure_functions = PySet_New(nullptr);
  c->call_stack = PyList_New(0);
  c->logger = Py_NewRef(Py_None);
  c->memoization = Py_NewRef(Py_None);
  c->extensions = PyDict_New();
  // logger and memoization are not tested because taking a reference to None cannot fail. Dropping
  // self runs the normal dealloc, which copes with a half-filled object since Py_CLEAR skips null
  // fields.
  if (!c->nd_mode || !c->globals || !c->locals || !c->pure_functions || !c->call_stack || !c->extensions) {
    Py_DECREF(self);
    return nullptr;
  }
  return self;
}

// Arguments are accepted and ignored, so that subclasses may take their own.
int context_tp_init(PyObject*, PyObject*, PyObject*) { return 0; }

// The type is visited because instances of a heap type own a reference to it. A field that holds a
// reference but is not visited here could hide a cycle from the collector, so a new object field
// needs a line in this function.
int context_tp_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  ContextBaseObject* c = as_context(self);
  // While a setter is exchanging a field, the contents are left unvisited. This errs on the side
  // of keeping objects: references the collector does not see make their targets look externally
  // held, so they survive this collection.
  if (c->claim.exclusive()) return 0;
  // The instance dictionary is visited too: a cycle through an attribute that Python code
  // added would otherwise keep every such context alive for good.
  Py_VISIT(c->dict);
  Py_VISIT(c->globals);
  Py_VISIT(c->locals);
  Py_VISIT(c->pure_functions);
  Py_VISIT(c->call_stack);
  Py_VISIT(c->logger);
  Py_VISIT(c->memoization);
  Py_VISIT(c->extensions);
  for (PyObject* o : c->optional) Py_VISIT(o);
  return 0;
}

// Breaks cycles through globals, extensions and the optional fields. The two dictionaries are
// replaced by empty ones rather than null, so code that still reaches the context during
// finalisation finds real dicts; for the optional fields null is already the unset state.
int context_tp_clear(PyObject* self) {
  ContextBaseObject* c = as_context(self);
  if (!c->claim.try_exclusive()) return -1;
  PyObject* globals = PyDict_New();
  PyObject* extensions = PyDict_New();
  // Both replacements are made before anything is swapped, so a failed allocation leaves the
  // context as it was. The exception is cleared because the collector must not be left with one
  // pending.
  if (!globals || !extensions) {
    Py_XDECREF(globals);
    Py_XDECREF(extensions);
    PyErr_Clear();
    c->claim.release_exclusive();
    return -1;
  }
  vm::PyRef old_globals = vm::PyRef::steal(std::exchange(c->globals, globals));
  vm::PyRef old_extensions = vm::PyRef::steal(std::exchange(c->extensions, extensions));
  vm::PyRef old_optional[static_cast<size_t>(ContextOptional::Count)];
  for (size_t i = 0; i < std::size(c->optional); ++i) old_optional[i] = vm::PyRef::steal(std::exchange(c->optional[i], nullptr));
  // The claim is given up before the old references are dropped, which happens when the PyRef
  // locals go out of scope. Finalisers run at that point and may use the context again.
  c->claim.release_exclusive();
  return 0;
}

void context_tp_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Untracking comes first, since the decrefs below can run code that starts a collection, which
  // must not traverse a half-cleared object.
  PyObject_GC_UnTrack(self);
  ContextBaseObject* c = as_context(self);
  c->claim.try_exclusive();
  Py_CLEAR(c->dict);
  Py_CLEAR(c->nd_mode);
  Py_CLEAR(c->globals);
  Py_CLEAR(c->locals);
  Py_CLEAR(c->pure_functions);
  Py_CLEAR(c->call_stack);
  Py_CLEAR(c->logger);
  Py_CLEAR(c->memoization);
  Py_CLEAR(c->extensions);
  for (PyObject*& o : c->optional) Py_CLEAR(o);
  // The claim was built with placement new, so its destructor is called by hand while the memory
  // still exists.
  c->claim.~UseClaim();
  type->tp_free(self);
  // An instance of a heap type owns a reference to its type. It is released last, through the
  // pointer saved at the top, because self can no longer be read and tp_free is reached through
  // the type.
  Py_DECREF(type);
}

PyType_Slot context_slots[] = {
    {Py_tp_doc, const_cast<char*>(doc::kContextBase)},
    {Py_tp_new, reinterpret_cast<void*>(context_tp_new)},
    {Py_tp_init, reinterpret_cast<void*>(context_tp_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(context_tp_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(context_tp_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(context_tp_clear)},
    {Py_tp_methods, context_methods},
    {Py_tp_getset, context_getset},
    {Py_tp_members, context_members},
    {0, nullptr},
};

// Py_TPFLAGS_BASETYPE allows Python classes to derive from this one. Py_TPFLAGS_HAVE_GC adds the
// collector's header and obliges the type to supply the traverse slot and the untracking in
// dealloc.
PyType_Spec context_spec = {
    "velmor._vorn.ContextBase",
    sizeof(ContextBaseObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE,
    context_slots,
};

std::atomic<PyObject*> context_type_slot{nullptr};

}  // namespace

// The type is requested through the shared atomic slot on each call, so callers need not create it
// beforehand, but they must handle null.
PyTypeObject* context_base_type_object() { return lazy_type_object(context_type_slot, context_spec); }

}  // namespace velmor::embedding
