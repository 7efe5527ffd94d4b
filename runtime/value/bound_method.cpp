/*
 * Turns a function stored on a class into a callable method through two garbage-collected heap
 * types. Reading the descriptor through an instance creates a bound record, and calling that
 * record, by tp_call or by vectorcall, passes the instance as first argument. The records hold C++
 * members in memory that Python allocates, so they are constructed in place after tp_alloc and
 * destroyed by hand in the dealloc functions. Both type objects are built on first use and kept in
 * function-local statics.
 */
#include "runtime/value/bound_method.h"

#include <algorithm>
#include <cstddef>
#include <new>
#include <utility>
#include <vector>

#include <structmember.h>

#include "runtime/value/fatal_error.h"
#include "runtime/value/method_messages.h"
#include "runtime/value/value_messages.h"

namespace velmor::vm {
namespace {

PyObject* constant_text(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// ---- BoundVelmorMethod ----

void bound_dealloc(PyObject* self) {
  // Read first, because the type is still needed once the object's memory is gone.
  PyTypeObject* type = Py_TYPE(self);
  // Untracked before its fields are destroyed, so that a collection started by a decref cannot
  // traverse a half-destroyed record.
  PyObject_GC_UnTrack(self);
  as_bound_method(self)->~BoundMethodObject();
  type->tp_free(self);
  // An instance of a heap type owns a reference to its type. It is dropped last, as tp_free is
  // read from that type.
  Py_DECREF(type);
}

int bound_traverse(PyObject* self, visitproc visit, void* arg) {
  // The collector has to see the instance's reference to its heap type, or a cycle through the
  // type could not be freed.
  Py_VISIT(Py_TYPE(self));
  BoundMethodObject* m = as_bound_method(self);
  Py_VISIT(m->function.get());
  Py_VISIT(m->instance.get());
  return 0;
}

int bound_clear(PyObject* self) {
  BoundMethodObject* m = as_bound_method(self);
  // Cleared fields read as None, as the record's fields are never absent.
  PyRef function = std::exchange(m->function, PyRef::borrow(Py_None));
  // Both old references sit in locals and are dropped on return, so a finaliser they trigger finds
  // both fields already None.
  PyRef instance = std::exchange(m->instance, PyRef::borrow(Py_None));
  return 0;
}

PyObject* bound_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  BoundMethodObject* m = as_bound_method(self);
  // Held across the call: the call may clear the record.
  PyRef function = m->function.clone();
  PyRef instance = m->instance.clone();
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  // For arguments (a, b), n is 2 and the new tuple is (instance, a, b). Keywords are passed on
  // unchanged.
  PyRef full = PyRef::steal(PyTuple_New(n + 1));
  if (!full) return nullptr;
  // PyTuple_SET_ITEM takes over a reference: the instance gives up the local one, while each
  // borrowed argument below needs a new one.
  PyTuple_SET_ITEM(full.get(), 0, instance.release());
  for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(full.get(), i + 1, Py_NewRef(PyTuple_GET_ITEM(args, i)));
  return PyObject_Call(function.get(), full.get(), kwargs);
}

// The same call without argument tuples (a method value handed to map, sorted or any caller
// that calls by vectorcall): the instance goes in front of the arguments, into the slot the
// caller left free before them when it says so, else into a copy of the arguments on the stack.
PyObject* bound_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  BoundMethodObject* m = as_bound_method(self);
  // Held across the call: the call may clear the record.
  PyRef function = m->function.clone();
  PyRef instance = m->instance.clone();
  // PyVectorcall_NARGS masks out the offset flag, which shares the word with the count.
  const std::size_t n = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
  if ((nargsf & PY_VECTORCALL_ARGUMENTS_OFFSET) != 0) {
    PyObject** slots = const_cast<PyObject**>(args) - 1;
    PyObject* const saved = slots[0];
    // The slot is only lent, so its old content is put back after the call, on failure too. The
    // inner call gets a plain n + 1 without the offset flag, because the slot before this one was
    // not offered.
    slots[0] = instance.get();
    PyObject* result = PyObject_Vectorcall(function.get(), slots, n + 1, kwnames);
    slots[0] = saved;
    return result;
  }
  // Keyword values follow the positional ones in `args`, and kwnames holds only their names. A
  // call m(1, 2, k=3) has n = 2 and total = 3; the stack becomes instance, 1, 2, 3, with 3
  // positional arguments passed on.
  const std::size_t total = n + (kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)) : 0);
  constexpr std::size_t kInline = 8;
  PyObject* inline_stack[kInline];
  std::vector<PyObject*> more;
  PyObject** stack = inline_stack;
  // One place is for the instance: seven arguments still fit the inline array, eight need nine
  // places and go to the vector.
  if (total + 1 > kInline) {
    more.resize(total + 1);
    stack = more.data();
  }
  stack[0] = instance.get();
  std::copy(args, args + total, stack + 1);
  return PyObject_Vectorcall(function.get(), stack, n + 1, kwnames);
}

PyObject* bound_repr(PyObject*) { return constant_text(msg::kBoundMethodRepr); }

// A type made from a spec tells CPython through this member where each instance keeps its
// vectorcall pointer.
PyMemberDef bound_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, static_cast<Py_ssize_t>(offsetof(BoundMethodObject, vectorcall)), READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot bound_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(bound_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(bound_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(bound_clear)},
    {Py_tp_call, reinterpret_cast<void*>(bound_call)},
    {Py_tp_repr, reinterpret_cast<void*>(bound_repr)},
    {Py_tp_members, bound_members},
    {Py_tp_doc, const_cast<char*>(msg::kBoundMethodDoc)},
    {0, nullptr},
};

// Python code cannot instantiate this type, which would leave the C++ members unconstructed;
// records come from new_bound_method. Without the base-type flag it cannot be subclassed either,
// so the exact type test in is_bound_method is enough.
PyType_Spec bound_spec = {
    "velmor._vorn.BoundVelmorMethod",
    sizeof(BoundMethodObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_VECTORCALL,
    bound_slots,
};

// ---- VelmorMethod ----

MethodDescriptorObject* as_descriptor(PyObject* o) { return reinterpret_cast<MethodDescriptorObject*>(o); }

PyObject* descriptor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"func", nullptr};
  PyObject* func = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:VelmorMethod", const_cast<char**>(keywords), &func))
    return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  // The parsed argument is borrowed, so the descriptor takes its own reference, constructed in the
  // raw memory from tp_alloc.
  new (&as_descriptor(self)->func) PyRef(PyRef::borrow(func));
  return self;
}

void descriptor_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  as_descriptor(self)->~MethodDescriptorObject();
  type->tp_free(self);
  Py_DECREF(type);
}

int descriptor_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_descriptor(self)->func.get());
  return 0;
}

int descriptor_clear(PyObject* self) {
  // The old function is released on return, after the field already reads None.
  PyRef func = std::exchange(as_descriptor(self)->func, PyRef::borrow(Py_None));
  return 0;
}

PyObject* descriptor_get(PyObject* self, PyObject* instance, PyObject*) {
  // Read through the class there is no instance to bind, so the descriptor returns itself.
  // Otherwise the record gets the default owner, slot and registry id, that is, none.
  if (!instance || instance == Py_None) return Py_NewRef(self);
  return new_bound_method(as_descriptor(self)->func.clone(), PyRef::borrow(instance)).release();
}

PyObject* descriptor_repr(PyObject*) { return constant_text(msg::kMethodDescriptorRepr); }

PyType_Slot descriptor_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(descriptor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(descriptor_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(descriptor_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(descriptor_clear)},
    {Py_tp_descr_get, reinterpret_cast<void*>(descriptor_get)},
    {Py_tp_repr, reinterpret_cast<void*>(descriptor_repr)},
    {Py_tp_doc, const_cast<char*>(msg::kMethodDescriptorDoc)},
    {0, nullptr},
};

PyType_Spec descriptor_spec = {
    "velmor._vorn.VelmorMethod",
    sizeof(MethodDescriptorObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    descriptor_slots,
};

// `slot` refers to the caller's static, so the type is built once and its reference is kept from
// then on. The interpreter lock guards the test and the store.
PyTypeObject* made_type(PyObject*& slot, PyType_Spec& spec) {
  if (!slot) {
    slot = PyType_FromSpec(&spec);
    if (!slot) python_allocation_failed(msg::kPyAllocationFailed);
  }
  return reinterpret_cast<PyTypeObject*>(slot);
}

}  // namespace

PyTypeObject* bound_method_type_object() {
  static PyObject* type = nullptr;
  return made_type(type, bound_spec);
}

PyTypeObject* method_descriptor_type_object() {
  static PyObject* type = nullptr;
  return made_type(type, descriptor_spec);
}

PyRef new_bound_method(PyRef function, PyRef instance, std::optional<std::string> owner, std::optional<uint32_t> slot,
                       uint64_t registry_id) {
  PyTypeObject* type = bound_method_type_object();
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) python_allocation_failed(msg::kPyAllocationFailed);
  BoundMethodObject* m = as_bound_method(self);
  // The members are raw memory here, so they are constructed rather than assigned; assignment
  // would first treat that memory as a live object.
  new (&m->owner) std::optional<std::string>(std::move(owner));
  new (&m->slot) std::optional<uint32_t>(slot);
  // A null function or instance is stored as None, which lets the call paths clone both without a
  // test.
  new (&m->function) PyRef(function ? std::move(function) : PyRef::borrow(Py_None));
  new (&m->instance) PyRef(instance ? std::move(instance) : PyRef::borrow(Py_None));
  m->registry_id = registry_id;
  // Set on each record, since CPython reads the pointer from the instance and not from the type.
  m->vectorcall = bound_vectorcall;
  return PyRef::steal(self);
}

}  // namespace velmor::vm
