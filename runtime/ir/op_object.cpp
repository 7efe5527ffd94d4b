// The Op class. Fields are stored as given: args and kwargs are never copied or converted, so a
// caller that passes a list sees its own list again. Equality looks at the opcode and the
// children only; the tail flag and the span say where and how, not what.
#include "runtime/ir/op_object.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/context/lazy_type_object.h"
#include "runtime/ir/ir_face_messages.h"
#include "runtime/ir/py_face_support.h"
#include "runtime/value/py_error.h"
#include "runtime/value/py_ref.h"

namespace velmor::ir {
namespace op_object_detail {

using vm::PyBorrow;
using vm::PyRef;

OpObject* as_op(PyObject* o) { return reinterpret_cast<OpObject*>(o); }

// Names that are not simply the upper-cased name of their member.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kOpcodeAliases = {{
    {"or", "OR"},
    {"bool_or", "OR"},
    {"and", "AND"},
    {"bool_and", "AND"},
    {"not", "NOT"},
    {"bool_not", "NOT"},
    {"inv", "BNOT"},
    {"bit_or", "BOR"},
    {"bit_and", "BAND"},
    {"bit_xor", "BXOR"},
    {"set_local", "SET_LOCALS"},
}};

// Returns a new reference that the caller must release, or null with the import or attribute error
// pending. The class is looked up at each use and not kept between calls.
PyObject* opcode_class() {
  PyRef module = PyRef::steal(PyImport_ImportModule(msg::kOpcodeModule));
  if (!module) return nullptr;
  return PyObject_GetAttrString(module.get(), "OpCode");
}

// The member number of an opcode name; false with the lookup's own error.
bool resolve_opcode_name(PyObject* name, std::int32_t& out) {
  // The aliases are lower case, so the name is lowered before the comparison: "Bool_Or" becomes
  // "bool_or" and finds "OR". A name that matches no alias is upper-cased instead, as "call"
  // becomes "CALL", and is then looked up as an attribute of OpCode.
  PyRef lower = PyRef::steal(PyObject_CallMethod(name, "lower", nullptr));
  if (!lower) return false;
  auto lowered = utf8_text(lower.get());
  if (!lowered) return false;
  PyRef member_name;
  for (const auto& [alias, canonical] : kOpcodeAliases) {
    // The loop may run on after a match, since no alias occurs twice in the table.
    if (*lowered == alias) member_name = PyRef::steal(new_text(canonical));
  }
  if (!member_name) member_name = PyRef::steal(PyObject_CallMethod(name, "upper", nullptr));
  if (!member_name) return false;
  PyRef opcode = PyRef::steal(opcode_class());
  if (!opcode) return false;
  PyRef member = PyRef::steal(PyObject_GetAttr(opcode.get(), member_name.get()));
  if (!member) return false;
  // Accepts a member that can act as an integer, as an IntEnum member can; another kind raises
  // TypeError here.
  PyRef index = PyRef::steal(PyNumber_Index(member.get()));
  if (!index) return false;
  long long v = PyLong_AsLongLong(index.get());
  // -1 is both a possible value and the error result, so the pending error decides.
  if (v == -1 && PyErr_Occurred()) return false;
  if (v < INT32_MIN || v > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, msg::kIntOutOfRange);
    return false;
  }
  out = static_cast<std::int32_t>(v);
  return true;
}

// A missing argument and None both give -1, the stored mark for an unknown position. An explicit
// -1 is therefore stored the same way.
bool optional_position(PyObject* value, const char* name, std::int64_t& out) {
  out = -1;
  if (!value || value == Py_None) return true;
  return int64_argument(value, name, out);
}

// Each step that can fail or run Python code comes before the allocation. From tp_alloc onward
// only plain stores follow, so neither other code nor the cycle collector meets a half-built Op.
PyObject* op_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"ident", "args", "kwargs", "start_byte", "end_byte", nullptr};
  PyObject *ident = nullptr, *op_args = nullptr, *op_kwargs = nullptr, *start = nullptr, *end = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOO:Op", const_cast<char**>(keywords), &ident, &op_args,
                                   &op_kwargs, &start, &end))
    return nullptr;
  PyRef stored_args = PyRef::steal(op_args && op_args != Py_None ? Py_NewRef(op_args) : PyTuple_New(0));
  if (!stored_args) return nullptr;
  // A new dict for each Op, so that two Ops made without kwargs do not share one mutable dict.
  PyRef stored_kwargs = PyRef::steal(op_kwargs && op_kwargs != Py_None ? Py_NewRef(op_kwargs) : PyDict_New());
  if (!stored_kwargs) return nullptr;
  std::int64_t start_byte = -1, end_byte = -1;
  if (!optional_position(start, "start_byte", start_byte)) return nullptr;
  if (!optional_position(end, "end_byte", end_byte)) return nullptr;
  std::int32_t number = 0;
  // An integer is tried first and a string only after that; a value that is neither ends in the
  // TypeError. Op("or") thus goes through the name lookup, while Op(5) does not import the opcode
  // module.
  if (!int32_quiet(ident, number)) {
    if (!PyUnicode_Check(ident)) {
      PyErr_SetString(PyExc_TypeError, msg::kIdentKind);
      return nullptr;
    }
    if (!resolve_opcode_name(ident, number)) return nullptr;
  }
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  OpObject* op = as_op(self);
  op->ident = number;
  // The Op takes over the references; op_clear gives them back.
  op->args = stored_args.release();
  op->kwargs = stored_kwargs.release();
  op->tail = false;
  op->start_byte = start_byte;
  op->end_byte = end_byte;
  op->borrow = {};
  return self;
}

// The type is visited as well, because each instance of a heap type owns a reference to it.
// Without this the collector could not free a cycle that runs through the type.
int op_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(as_op(self)->args);
  Py_VISIT(as_op(self)->kwargs);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

// Py_CLEAR sets the field to null before it drops the reference, so code run by that release does
// not meet a dangling pointer. An Op cleared by the collector can still be reached, which is why
// readers treat a null child as None.
int op_clear(PyObject* self) {
  Py_CLEAR(as_op(self)->args);
  Py_CLEAR(as_op(self)->kwargs);
  return 0;
}

// The order matters: the type is read first, the object leaves the collector's list before its
// fields are torn down, and the type's reference is dropped last, since tp_free is reached through
// it.
void op_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  op_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Returns a new reference in both cases and cannot fail, so callers need no null check.
PyObject* child_or_none(PyObject* child) { return Py_NewRef(child ? child : Py_None); }

// Getters.
PyObject* op_get_ident(PyObject* self, void* = nullptr) {
  // The getters take a shared borrow, which is refused with an error while a writer holds this Op,
  // as __setstate__ does during its conversions. The unnamed default argument lets op_method_ident
  // call this getter without a closure.
  auto use = PyBorrow::shared(as_op(self)->borrow);
  if (!use) return nullptr;
  return PyLong_FromLong(as_op(self)->ident);
}
PyObject* op_get_args(PyObject* self, void* = nullptr) {
  auto use = PyBorrow::shared(as_op(self)->borrow);
  if (!use) return nullptr;
  return child_or_none(as_op(self)->args);
}
PyObject* op_get_kwargs(PyObject* self, void* = nullptr) {
  auto use = PyBorrow::shared(as_op(self)->borrow);
  if (!use) return nullptr;
  return child_or_none(as_op(self)->kwargs);
}
PyObject* op_get_tail(PyObject* self, void* = nullptr) {
  auto use = PyBorrow::shared(as_op(self)->borrow);
  if (!use) return nullptr;
  return PyBool_FromLong(as_op(self)->tail);
}
PyObject* op_get_start(PyObject* self, void*) {
  auto use = PyBorrow::shared(as_op(self)->borrow);
  if (!use) return nullptr;
  return PyLong_FromLongLong(as_op(self)->start_byte);
}
PyObject* op_get_end(PyObject* self, void*) {
  auto use = PyBorrow::shared(as_op(self)->borrow);
  if (!use) return nullptr;
  return PyLong_FromLongLong(as_op(self)->end_byte);
}

// Setters: conversions first, then the exclusive borrow for the store.
int op_set_ident(PyObject* self, PyObject* value, void*) {
  // CPython calls a setter with a null value for `del op.ident`.
  if (!value) return refuse_delete();
  std::int64_t wide = 0;
  // The conversion can run the value's __index__, which is Python code that may read this Op. It
  // therefore comes before the exclusive borrow, and a failed conversion leaves the field as it
  // was.
  if (!int64_argument(value, "ident", wide)) return -1;
  if (wide < INT32_MIN || wide > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, msg::kIntOutOfRange);
    return -1;
  }
  auto use = PyBorrow::exclusive(as_op(self)->borrow);
  if (!use) return -1;
  as_op(self)->ident = static_cast<std::int32_t>(wide);
  return 0;
}

// One setter for args and kwargs, chosen by member pointer. Any object is accepted and stored as
// it is, None included.
template <PyObject* OpObject::*Field>
int op_set_child(PyObject* self, PyObject* value, void*) {
  if (!value) return refuse_delete();
  auto use = PyBorrow::exclusive(as_op(self)->borrow);
  if (!use) return -1;
  // The new value is in place and the borrow has ended before the old one is released. That
  // release can run a finaliser that reads or sets this same Op, which would be refused while the
  // writer is still recorded.
  PyObject* old = std::exchange(as_op(self)->*Field, Py_NewRef(value));
  use.reset();
  Py_XDECREF(old);
  return 0;
}

// Raises a TypeError that names the argument when the value is not bool-like. `out` is written
// only on success.
bool bool_argument(PyObject* value, const char* name, bool& out) {
  if (!is_bool_like(value)) {
    raise_argument_error(PyExc_TypeError, name, fmt::format(msg::kExpectedBool, Py_TYPE(value)->tp_name));
    return false;
  }
  int truth = PyObject_IsTrue(value);
  if (truth < 0) return false;
  out = truth != 0;
  return true;
}

int op_set_tail(PyObject* self, PyObject* value, void*) {
  if (!value) return refuse_delete();
  bool tail = false;
  if (!bool_argument(value, "tail", tail)) return -1;
  auto use = PyBorrow::exclusive(as_op(self)->borrow);
  if (!use) return -1;
  as_op(self)->tail = tail;
  return 0;
}

// Shared by start_byte and end_byte. The closure from op_getset carries the attribute's name for
// the error text, so the member pointer and the closure of an entry must name the same field.
template <std::int64_t OpObject::*Field>
int op_set_position(PyObject* self, PyObject* value, void* closure) {
  if (!value) return refuse_delete();
  std::int64_t position = 0;
  if (!int64_argument(value, static_cast<const char*>(closure), position)) return -1;
  auto use = PyBorrow::exclusive(as_op(self)->borrow);
  if (!use) return -1;
  as_op(self)->*Field = position;
  return 0;
}

// "<Op NAME args kwargs>"; the name falls back to the number whenever OpCode cannot give it.
std::string opcode_display_name(std::int32_t ident) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  // A repr may be asked for while an exception is being handled. The pending error is set aside
  // here and put back at the end, so the lookup can fail without a trace.
  PyErr_Fetch(&type, &value, &traceback);
  // The fallback is set first and replaced only when the whole lookup works. If OpCode has no
  // member for 999, the call raises and the name stays "999".
  std::string name = std::to_string(ident);
  PyRef opcode = PyRef::steal(opcode_class());
  // Each step runs only when the one before it gave an object, so a failure passes down the chain
  // as null.
  PyRef number = PyRef::steal(opcode ? PyLong_FromLong(ident) : nullptr);
  PyRef member = PyRef::steal(number ? PyObject_CallOneArg(opcode.get(), number.get()) : nullptr);
  PyRef member_name = PyRef::steal(member ? PyObject_GetAttrString(member.get(), "name") : nullptr);
  if (member_name && PyUnicode_Check(member_name.get())) {
    if (auto text = utf8_text(member_name.get())) name = std::move(*text);
  }
  // Drops what the lookup itself raised; PyErr_Restore then takes back the three saved references,
  // which may all be null.
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  return name;
}

PyObject* op_repr(PyObject* self) {
  // The borrow lasts through the repr of the children. Their code can read this Op, but a setter
  // called on it in that time is refused.
  auto use = PyBorrow::shared(as_op(self)->borrow);
  if (!use) return nullptr;
  OpObject* op = as_op(self);
  PyRef args_repr = PyRef::steal(PyObject_Repr(op->args ? op->args : Py_None));
  if (!args_repr) return nullptr;
  PyRef kwargs_repr = PyRef::steal(PyObject_Repr(op->kwargs ? op->kwargs : Py_None));
  if (!kwargs_repr) return nullptr;
  auto args_text = utf8_text(args_repr.get());
  if (!args_text) return nullptr;
  auto kwargs_text = utf8_text(kwargs_repr.get());
  if (!kwargs_text) return nullptr;
  return new_text(fmt::format(msg::kOpRepr, opcode_display_name(op->ident), *args_text, *kwargs_text));
}

// Only == and != are defined. An ordering such as `a < b` raises TypeError between two Ops, while
// against another type NotImplemented leaves the answer to the other operand. The type check also
// accepts subclasses of Op.
PyObject* op_richcompare(PyObject* self, PyObject* other, int op) {
  const bool other_is_op = PyObject_TypeCheck(other, op_type_object());
  if (op != Py_EQ && op != Py_NE) {
    if (!other_is_op) Py_RETURN_NOTIMPLEMENTED;
    PyErr_SetString(PyExc_TypeError, msg::kNotImplemented);
    return nullptr;
  }
  if (!other_is_op) Py_RETURN_NOTIMPLEMENTED;
  auto use = PyBorrow::shared(as_op(self)->borrow);
  if (!use) return nullptr;
  // An operand that is being written gives NotImplemented and not the borrow error that `self`
  // gives in that state.
  if (as_op(other)->borrow.state == vm::PyBorrowFlag::kWriter) Py_RETURN_NOTIMPLEMENTED;
  auto other_use = PyBorrow::shared(as_op(other)->borrow);
  if (!other_use) return nullptr;
  bool equal = as_op(self)->ident == as_op(other)->ident;
  // The numbers are compared first, so Ops with different opcodes never run the children's
  // comparison, and kwargs are compared only when args are equal.
  if (equal) {
    // Comparing can run Python code, so the children are held by references of their own
    // meanwhile. A missing child counts as None.
    PyRef a = PyRef::borrow(as_op(self)->args ? as_op(self)->args : Py_None);
    PyRef b = PyRef::borrow(as_op(other)->args ? as_op(other)->args : Py_None);
    int truth = equal_truth(a.get(), b.get());
    if (truth < 0) return nullptr;
    equal = truth != 0;
  }
  if (equal) {
    PyRef a = PyRef::borrow(as_op(self)->kwargs ? as_op(self)->kwargs : Py_None);
    PyRef b = PyRef::borrow(as_op(other)->kwargs ? as_op(other)->kwargs : Py_None);
    int truth = equal_truth(a.get(), b.get());
    if (truth < 0) return nullptr;
    equal = truth != 0;
  }
  // Both operators share one comparison; != returns its opposite.
  return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

// Gives copy and pickle a dict with six entries, whose keys must match those that op_setstate
// reads.
PyObject* op_getstate(PyObject* self, PyObject*) {
  auto use = PyBorrow::shared(as_op(self)->borrow);
  if (!use) return nullptr;
  OpObject* op = as_op(self);
  PyRef state = PyRef::steal(PyDict_New());
  if (!state) return nullptr;
  PyRef ident = PyRef::steal(PyLong_FromLong(op->ident));
  PyRef args = PyRef::steal(child_or_none(op->args));
  PyRef kwargs = PyRef::steal(child_or_none(op->kwargs));
  PyRef tail = PyRef::steal(PyBool_FromLong(op->tail));
  PyRef start = PyRef::steal(PyLong_FromLongLong(op->start_byte));
  PyRef end = PyRef::steal(PyLong_FromLongLong(op->end_byte));
  // args, kwargs and tail are not tested, because child_or_none and PyBool_FromLong cannot return
  // null.
  if (!ident || !start || !end) return nullptr;
  const std::pair<const char*, PyObject*> entries[] = {{"ident", ident.get()}, {"args", args.get()},
                                                       {"kwargs", kwargs.get()}, {"tail", tail.get()},
                                                       {"start_byte", start.get()}, {"end_byte", end.get()}};
  for (const auto& [key, value] : entries) {
    if (PyDict_SetItemString(state.get(), key, value) < 0) return nullptr;
  }
  return state.release();
}

// Returns a borrowed reference owned by `state`, or null with an error pending. A missing key
// becomes a KeyError that names it.
PyObject* state_item(PyObject* state, const char* key) {
  PyObject* value = PyDict_GetItemString(state, key);
  if (!value && !PyErr_Occurred()) vm::set_error_text(PyExc_KeyError, fmt::format(msg::kStateMissingKey, key));
  return value;
}

// Each field is stored as soon as it is read; a failure leaves the earlier ones changed. The
// exclusive borrow covers the conversions too, so an __index__ that reads this Op fails.
PyObject* op_setstate(PyObject* self, PyObject* state) {
  if (!PyDict_Check(state)) {
    raise_argument_error(PyExc_TypeError, "state", fmt::format(msg::kExpectedDict, Py_TYPE(state)->tp_name));
    return nullptr;
  }
  PyRef keep = PyRef::borrow(state);
  auto use = PyBorrow::exclusive(as_op(self)->borrow);
  if (!use) return nullptr;
  OpObject* op = as_op(self);
  PyObject* value = state_item(state, "ident");
  std::int64_t wide = 0;
  // The ident is read into a 64-bit value and checked before it is narrowed, so one out of range
  // leaves the field unchanged.
  if (!value || !int64_argument(value, "ident", wide)) return nullptr;
  if (wide < INT32_MIN || wide > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, msg::kIntOutOfRange);
    return nullptr;
  }
  op->ident = static_cast<std::int32_t>(wide);
  // Old children are released after the borrow ends: their finalisers may read this Op.
  PyRef old_args, old_kwargs;
  value = state_item(state, "args");
  if (!value) return nullptr;
  old_args = PyRef::steal(std::exchange(op->args, Py_NewRef(value)));
  value = state_item(state, "kwargs");
  if (!value) return nullptr;
  old_kwargs = PyRef::steal(std::exchange(op->kwargs, Py_NewRef(value)));
  value = state_item(state, "tail");
  if (!value || !bool_argument(value, "tail", op->tail)) return nullptr;
  value = state_item(state, "start_byte");
  if (!value || !int64_argument(value, "start_byte", op->start_byte)) return nullptr;
  value = state_item(state, "end_byte");
  if (!value || !int64_argument(value, "end_byte", op->end_byte)) return nullptr;
  use.reset();
  Py_RETURN_NONE;
}

// Unpickling first calls __new__ with these arguments, and ident is the one it requires. The 0
// only serves to get an object made: __setstate__ then replaces it with the saved opcode.
PyObject* op_getnewargs(PyObject*, PyObject*) { return Py_BuildValue("(i)", 0); }

PyObject* op_method_ident(PyObject* self, PyObject*) { return op_get_ident(self); }
PyObject* op_method_args(PyObject* self, PyObject*) { return op_get_args(self); }
PyObject* op_method_kwargs(PyObject* self, PyObject*) { return op_get_kwargs(self); }
PyObject* op_method_tail(PyObject* self, PyObject*) { return op_get_tail(self); }

// The last column is the closure handed to getter and setter; only the two positions use it, as
// the name in their errors.
PyGetSetDef op_getset[] = {
    {"ident", op_get_ident, op_set_ident, nullptr, nullptr},
    {"args", op_get_args, op_set_child<&OpObject::args>, nullptr, nullptr},
    {"kwargs", op_get_kwargs, op_set_child<&OpObject::kwargs>, nullptr, nullptr},
    {"tail", op_get_tail, op_set_tail, nullptr, nullptr},
    {"start_byte", op_get_start, op_set_position<&OpObject::start_byte>, nullptr, const_cast<char*>("start_byte")},
    {"end_byte", op_get_end, op_set_position<&OpObject::end_byte>, nullptr, const_cast<char*>("end_byte")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// METH_NOARGS functions are still called with a second, null argument, which is why the functions
// above take one they do not use.
PyMethodDef op_methods[] = {
    {"get_ident", op_method_ident, METH_NOARGS, "get_ident($self)\n--\n\n"},
    {"get_args", op_method_args, METH_NOARGS, "get_args($self)\n--\n\n"},
    {"get_kwargs", op_method_kwargs, METH_NOARGS, "get_kwargs($self)\n--\n\n"},
    {"is_tail", op_method_tail, METH_NOARGS, "is_tail($self)\n--\n\n"},
    {"__getstate__", op_getstate, METH_NOARGS, "__getstate__($self)\n--\n\n"},
    {"__setstate__", op_setstate, METH_O, "__setstate__($self, state)\n--\n\n"},
    {"__getnewargs__", op_getnewargs, METH_NOARGS, "__getnewargs__($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Ops compare by value and can change, so hashing is switched off: hash(op) raises TypeError, and
// an Op can be neither a dict key nor a set element.
PyType_Slot op_slots[] = {
    {Py_tp_doc, const_cast<char*>(msg::kOpDoc)},
    {Py_tp_new, reinterpret_cast<void*>(op_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(op_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(op_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(op_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(op_repr)},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_tp_richcompare, reinterpret_cast<void*>(op_richcompare)},
    {Py_tp_getset, op_getset},
    {Py_tp_methods, op_methods},
    {0, nullptr},
};

// BASETYPE lets Python code derive from Op. HAVE_GC is needed because args and kwargs can lead
// back to the Op itself, and it obliges the slots to provide a traverse function.
PyType_Spec op_spec = {"velmor._vorn.Op", sizeof(OpObject), 0,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, op_slots};
// Null until there is a type; op_type_object passes it together with the spec, so registration and
// comparison ask for the type in the same way.
std::atomic<PyObject*> op_type_slot{nullptr};

}  // namespace op_object_detail

PyTypeObject* op_type_object() {
  return embedding::lazy_type_object(op_object_detail::op_type_slot, op_object_detail::op_spec);
}

}  // namespace velmor::ir
