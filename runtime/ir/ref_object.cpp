// Ref compares and hashes by its name alone (positions are where it was written, not what it
// is), with a hash that does not depend on the process; TailCall compares by identity.
#include "runtime/ir/ref_object.h"

#include <fmt/format.h>

#include <atomic>
#include <new>
#include <string>

#include "runtime/code/py_borrow.h"
#include "runtime/context/lazy_type_object.h"
#include "runtime/ir/ir_face_messages.h"
#include "runtime/ir/py_face_support.h"
#include "runtime/value/py_ref.h"

namespace velmor::ir {
namespace ref_object_detail {

using vm::PyBorrow;
using vm::PyRef;

// tp_alloc only zero-fills this memory, so ident is constructed by placement new in ref_new and
// destroyed by hand in ref_dealloc; another member with a constructor would need the same pair.
struct RefObject {
  PyObject_HEAD
  std::string ident;
  std::int64_t start_byte;
  std::int64_t end_byte;
  vm::PyBorrowFlag borrow;
};

// Unchecked cast: the caller must already know that the object is a Ref, as ref_richcompare does
// by testing the type of other first.
RefObject* as_ref(PyObject* o) { return reinterpret_cast<RefObject*>(o); }

// Copies a str argument into out as UTF-8. On failure it returns false with out untouched, so
// ref_setstate can pass the live field directly and keep the old name when the new one is refused.
bool text_argument(PyObject* value, const char* name, std::string& out) {
  if (!PyUnicode_Check(value)) {
    raise_argument_error(PyExc_TypeError, name, fmt::format(msg::kExpectedStr, Py_TYPE(value)->tp_name));
    return false;
  }
  auto text = utf8_text(value);
  if (!text) {
    name_pending_error(name);
    return false;
  }
  out = std::move(*text);
  return true;
}

// All three arguments are optional, so Ref() is valid and gives an empty name with both offsets at
// -1. Unpickling relies on that: from protocol 2 on, the default reduction calls __new__ with the
// type alone, then passes the saved dict to __setstate__.
PyObject* ref_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"ident", "start_byte", "end_byte", nullptr};
  PyObject *ident = nullptr, *start = nullptr, *end = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOO:Ref", const_cast<char**>(keywords), &ident, &start, &end))
    return nullptr;
  std::string text;
  std::int64_t start_byte = -1, end_byte = -1;
  // Arguments are converted before anything is allocated. If a conversion failed after tp_alloc,
  // releasing the object would make ref_dealloc destroy a string that was never constructed.
  if (ident && !text_argument(ident, "ident", text)) return nullptr;
  if (start && !int64_argument(start, "start_byte", start_byte)) return nullptr;
  if (end && !int64_argument(end, "end_byte", end_byte)) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  RefObject* r = as_ref(self);
  new (&r->ident) std::string(std::move(text));
  r->start_byte = start_byte;
  r->end_byte = end_byte;
  r->borrow = {};
  return self;
}

// An instance of a heap type owns a reference to its type, taken by tp_alloc. The type is read
// first because self is gone after tp_free, and released last because tp_free is reached through
// it.
void ref_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  as_ref(self)->ident.~basic_string();
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* ref_get_ident(PyObject* self, void*) {
  auto use = PyBorrow::shared(as_ref(self)->borrow);
  if (!use) return nullptr;
  return new_text(as_ref(self)->ident);
}

PyObject* ref_get_start(PyObject* self, void*) {
  auto use = PyBorrow::shared(as_ref(self)->borrow);
  if (!use) return nullptr;
  return PyLong_FromLongLong(as_ref(self)->start_byte);
}

PyObject* ref_get_end(PyObject* self, void*) {
  auto use = PyBorrow::shared(as_ref(self)->borrow);
  if (!use) return nullptr;
  return PyLong_FromLongLong(as_ref(self)->end_byte);
}

PyObject* ref_repr(PyObject* self) {
  auto use = PyBorrow::shared(as_ref(self)->borrow);
  if (!use) return nullptr;
  return new_text(fmt::format(msg::kRefRepr, as_ref(self)->ident));
}

Py_hash_t ref_hash(PyObject* self) {
  auto use = PyBorrow::shared(as_ref(self)->borrow);
  if (!use) return -1;
  return text_identity_hash(as_ref(self)->ident);
}

// Only == and != are answered; for an ordering such as <, NotImplemented lets Python try the other
// operand and then raise TypeError. An object that is not a Ref is simply unequal: False for ==,
// True for !=.
PyObject* ref_richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  auto use = PyBorrow::shared(as_ref(self)->borrow);
  if (!use) return nullptr;
  bool equal = false;
  if (PyObject_TypeCheck(other, Py_TYPE(self)) || PyObject_TypeCheck(other, ref_type_object())) {
    auto other_use = PyBorrow::shared(as_ref(other)->borrow);
    if (!other_use) return nullptr;
    equal = as_ref(self)->ident == as_ref(other)->ident;
  }
  return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

PyObject* ref_getstate(PyObject* self, PyObject*) {
  auto use = PyBorrow::shared(as_ref(self)->borrow);
  if (!use) return nullptr;
  RefObject* r = as_ref(self);
  PyRef ident = PyRef::steal(new_text(r->ident));
  PyRef start = PyRef::steal(PyLong_FromLongLong(r->start_byte));
  PyRef end = PyRef::steal(PyLong_FromLongLong(r->end_byte));
  if (!ident || !start || !end) return nullptr;
  // The O format takes its own references, so the PyRefs can drop theirs on return. The keys must
  // match the ones ref_setstate asks for.
  return Py_BuildValue("{sOsOsO}", "ident", ident.get(), "start_byte", start.get(), "end_byte", end.get());
}

// The key's value, or null with KeyError set.
PyObject* state_item(PyObject* state, const char* key) {
  // The result is borrowed from the dict, so callers must not release it, and must copy it or take
  // a reference to keep it.
  PyObject* value = PyDict_GetItemString(state, key);
  if (!value && !PyErr_Occurred()) vm::set_error_text(PyExc_KeyError, fmt::format(msg::kStateMissingKey, key));
  return value;
}

// Needs all three keys, though ref_new treats the matching arguments as optional; extra keys are
// ignored. The exclusive borrow keeps the getters, repr and hash out while the fields change.
PyObject* ref_setstate(PyObject* self, PyObject* state) {
  if (!PyDict_Check(state)) {
    raise_argument_error(PyExc_TypeError, "state", fmt::format(msg::kExpectedDict, Py_TYPE(state)->tp_name));
    return nullptr;
  }
  auto use = PyBorrow::exclusive(as_ref(self)->borrow);
  if (!use) return nullptr;
  RefObject* r = as_ref(self);
  PyObject* ident = state_item(state, "ident");
  if (!ident || !text_argument(ident, "ident", r->ident)) return nullptr;
  PyObject* start = state_item(state, "start_byte");
  if (!start || !int64_argument(start, "start_byte", r->start_byte)) return nullptr;
  PyObject* end = state_item(state, "end_byte");
  if (!end || !int64_argument(end, "end_byte", r->end_byte)) return nullptr;
  Py_RETURN_NONE;
}

PyGetSetDef ref_getset[] = {
    {"ident", ref_get_ident, nullptr, nullptr, nullptr},
    {"start_byte", ref_get_start, nullptr, nullptr, nullptr},
    {"end_byte", ref_get_end, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef ref_methods[] = {
    {"__getstate__", ref_getstate, METH_NOARGS, nullptr},
    {"__setstate__", ref_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Hash and richcompare are given together: a type that defines only the comparison is made
// unhashable, and equal Refs must hash alike to work as dict keys.
PyType_Slot ref_slots[] = {
    {Py_tp_doc, const_cast<char*>(msg::kRefDoc)},
    {Py_tp_new, reinterpret_cast<void*>(ref_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(ref_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(ref_repr)},
    {Py_tp_hash, reinterpret_cast<void*>(ref_hash)},
    {Py_tp_richcompare, reinterpret_cast<void*>(ref_richcompare)},
    {Py_tp_getset, ref_getset},
    {Py_tp_methods, ref_methods},
    {0, nullptr},
};

// The part before the last dot becomes __module__, which pickle uses to find the class again. No
// GC flag is set because the fields hold no Python objects and so cannot form a cycle.
PyType_Spec ref_spec = {"velmor._vorn.Ref", sizeof(RefObject), 0, Py_TPFLAGS_DEFAULT, ref_slots};
std::atomic<PyObject*> ref_type_slot{nullptr};

// TailCall: three references, kept as given.
struct TailCallObject {
  PyObject_HEAD
  PyObject* func;
  PyObject* args;
  PyObject* kwargs;
  vm::PyBorrowFlag borrow;
};

TailCallObject* as_tail_call(PyObject* o) { return reinterpret_cast<TailCallObject*>(o); }

// Missing arguments become None, so TailCall() is valid and can be filled by __setstate__. The
// parsed pointers are borrowed; each field takes its own reference.
PyObject* tail_call_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"func", "args", "kwargs", nullptr};
  PyObject *func = Py_None, *call_args = Py_None, *call_kwargs = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOO:TailCall", const_cast<char**>(keywords), &func, &call_args,
                                   &call_kwargs))
    return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  TailCallObject* t = as_tail_call(self);
  t->func = Py_NewRef(func);
  t->args = Py_NewRef(call_args);
  t->kwargs = Py_NewRef(call_kwargs);
  t->borrow = {};
  return self;
}

// Shows the collector the references the object owns, its heap type included. Py_VISIT skips null,
// which matters because tp_alloc starts tracking the object before tail_call_new has filled the
// fields.
int tail_call_traverse(PyObject* self, visitproc visit, void* arg) {
  TailCallObject* t = as_tail_call(self);
  Py_VISIT(t->func);
  Py_VISIT(t->args);
  Py_VISIT(t->kwargs);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

// Breaks cycles, for instance a TailCall whose args list contains it. Py_CLEAR nulls each field
// before releasing it, so code run by the release sees null and not a dying object.
int tail_call_clear(PyObject* self) {
  TailCallObject* t = as_tail_call(self);
  Py_CLEAR(t->func);
  Py_CLEAR(t->args);
  Py_CLEAR(t->kwargs);
  return 0;
}

void tail_call_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Untracked first, so that a collection started by releasing a field does not visit a
  // half-cleared object.
  PyObject_GC_UnTrack(self);
  tail_call_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// A field is null after tail_call_clear; Python code is then given None.
PyObject* field_or_none(PyObject* field) { return Py_NewRef(field ? field : Py_None); }

template <PyObject* TailCallObject::*Field>
PyObject* tail_call_get(PyObject* self, void*) {
  auto use = PyBorrow::shared(as_tail_call(self)->borrow);
  if (!use) return nullptr;
  return field_or_none(as_tail_call(self)->*Field);
}

PyObject* tail_call_repr(PyObject* self) {
  auto use = PyBorrow::shared(as_tail_call(self)->borrow);
  if (!use) return nullptr;
  // func is held by its own reference while its repr runs, since that may be arbitrary Python
  // code. args and kwargs are not shown.
  PyRef func = PyRef::borrow(as_tail_call(self)->func ? as_tail_call(self)->func : Py_None);
  PyRef text = PyRef::steal(PyObject_Repr(func.get()));
  if (!text) return nullptr;
  auto utf8 = utf8_text(text.get());
  if (!utf8) return nullptr;
  return new_text(fmt::format(msg::kTailCallRepr, *utf8));
}

PyObject* tail_call_getstate(PyObject* self, PyObject*) {
  auto use = PyBorrow::shared(as_tail_call(self)->borrow);
  if (!use) return nullptr;
  TailCallObject* t = as_tail_call(self);
  PyRef func = PyRef::steal(field_or_none(t->func)), args = PyRef::steal(field_or_none(t->args)),
        kwargs = PyRef::steal(field_or_none(t->kwargs));
  return Py_BuildValue("{sOsOsO}", "func", func.get(), "args", args.get(), "kwargs", kwargs.get());
}

PyObject* tail_call_setstate(PyObject* self, PyObject* state) {
  if (!PyDict_Check(state)) {
    raise_argument_error(PyExc_TypeError, "state", fmt::format(msg::kExpectedDict, Py_TYPE(state)->tp_name));
    return nullptr;
  }
  auto use = PyBorrow::exclusive(as_tail_call(self)->borrow);
  if (!use) return nullptr;
  TailCallObject* t = as_tail_call(self);
  // kKeys and fields are walked in step, so both must list the same members in the same order.
  static constexpr const char* kKeys[] = {"func", "args", "kwargs"};
  PyObject** fields[] = {&t->func, &t->args, &t->kwargs};
  for (int i = 0; i < 3; ++i) {
    PyObject* value = state_item(state, kKeys[i]);
    if (!value) return nullptr;
    // The new pointer is stored before the old one is released, so the field never points at a
    // freed object, even when the state holds the very value already stored.
    Py_XSETREF(*fields[i], Py_NewRef(value));
  }
  Py_RETURN_NONE;
}

PyGetSetDef tail_call_getset[] = {
    {"func", tail_call_get<&TailCallObject::func>, nullptr, nullptr, nullptr},
    {"args", tail_call_get<&TailCallObject::args>, nullptr, nullptr, nullptr},
    {"kwargs", tail_call_get<&TailCallObject::kwargs>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef tail_call_methods[] = {
    {"__getstate__", tail_call_getstate, METH_NOARGS, nullptr},
    {"__setstate__", tail_call_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot tail_call_slots[] = {
    {Py_tp_doc, const_cast<char*>(msg::kTailCallDoc)},
    {Py_tp_new, reinterpret_cast<void*>(tail_call_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(tail_call_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(tail_call_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(tail_call_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(tail_call_repr)},
    {Py_tp_getset, tail_call_getset},
    {Py_tp_methods, tail_call_methods},
    {0, nullptr},
};

// The GC flag is needed here, unlike in ref_spec, because the fields can lead back to the object;
// it goes with the traverse and clear slots.
PyType_Spec tail_call_spec = {"velmor._vorn.TailCall", sizeof(TailCallObject), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, tail_call_slots};
std::atomic<PyObject*> tail_call_type_slot{nullptr};

}  // namespace ref_object_detail

PyTypeObject* ref_type_object() {
  return embedding::lazy_type_object(ref_object_detail::ref_type_slot, ref_object_detail::ref_spec);
}

PyTypeObject* tail_call_type_object() {
  return embedding::lazy_type_object(ref_object_detail::tail_call_type_slot, ref_object_detail::tail_call_spec);
}

}  // namespace velmor::ir
