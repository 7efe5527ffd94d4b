// Every holder but Identifier and Lvalue shares one layout (up to three object fields and a
// byte span), so one traverse, clear and dealloc serve them all; CallMember extends Member's
// layout with its params. Identifier and Lvalue own a copy of their text, hash it the same way
// in every process, and equal a str of the same text.
#include "runtime/transformer/transformer_classes.h"

#include <fmt/format.h>

#include <atomic>
#include <new>
#include <string>

#include "runtime/context/lazy_type_object.h"
#include "runtime/ir/ir_face_messages.h"
#include "runtime/ir/py_face_support.h"
#include "runtime/module_registration.h"
#include "runtime/value/py_ref.h"

namespace velmor::transformer {
namespace transformer_classes_detail {

namespace msg = ir::msg;
using vm::PyRef;

// CPython takes the part before the "--" line as the signature for introspection and shows only
// the rest as the doc, so the layout of these strings matters.
inline constexpr const char* kCallDoc = "Call(func, args=None, kwargs=None)\n--\n\nFunction call: func(args, kwargs)";
inline constexpr const char* kParamsDoc =
    "Params(args=None, kwargs=None)\n--\n\nParameter container for function/method calls.";
inline constexpr const char* kMemberDoc = "Member(ident)\n--\n\nAttribute access member: .attr";
inline constexpr const char* kCallMemberDoc = "CallMember(ident, params=None)\n--\n\nMethod call member: .method(args)";
inline constexpr const char* kSetAttrTargetDoc =
    "SetAttrTarget(base, members)\n--\n\nTarget for attribute assignment: obj.attr = value";
inline constexpr const char* kIdentifierDoc = "Identifier(value)\n--\n\nIdentifier token (wrapper around string).";
inline constexpr const char* kLvalueDoc = "Lvalue(value)\n--\n\nLeft-value in assignment (wrapper around string).";
inline constexpr const char* kExpectedParams = "'{}' object is not an instance of 'Params'";

// The meaning of each index in fields depends on the class: index 0 is func in a Call, args in a
// Params and ident in a Member. Slots a class does not use stay null. Each non-null field is an
// owned reference.
struct HolderObject {
  PyObject_HEAD
  PyObject* fields[3];
  // Both positions start at -1 and are exposed to Python only by Call.
  std::int64_t start_byte;
  std::int64_t end_byte;
};

HolderObject* as_holder(PyObject* o) { return reinterpret_cast<HolderObject*>(o); }

// One slot per type, null until that type is made. member_type also reads call_member_slot to
// learn whether the Member and CallMember pair already exists.
std::atomic<PyObject*> call_slot{nullptr}, params_slot{nullptr}, member_slot{nullptr}, call_member_slot{nullptr},
    set_attr_target_slot{nullptr}, identifier_slot{nullptr}, lvalue_slot{nullptr};

// Declared early because the CallMember functions need the type before its spec is defined.
PyTypeObject* params_type();

// Takes its own reference to each field, so callers keep and release theirs. The list must hold at
// most three non-null objects, as the array has no room for more.
PyObject* new_holder(PyTypeObject* type, std::initializer_list<PyObject*> fields) {
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  HolderObject* h = as_holder(self);
  std::size_t i = 0;
  for (PyObject* field : fields) h->fields[i++] = Py_NewRef(field);
  for (; i < 3; ++i) h->fields[i] = nullptr;
  h->start_byte = -1;
  h->end_byte = -1;
  return self;
}

// args: None gives (), a tuple stays, anything else becomes a one-element tuple.
PyRef args_value(PyObject* args) {
  // An omitted argument arrives as null and is treated like None. Only tuples pass unchanged: 5
  // becomes (5,), and the list [1, 2] becomes ([1, 2],), not (1, 2).
  if (!args || args == Py_None) return PyRef::steal(PyTuple_New(0));
  if (PyTuple_Check(args)) return PyRef::borrow(args);
  return PyRef::steal(PyTuple_Pack(1, args));
}

// Null or None gives a fresh dict, so holders do not share a default. Anything else is stored as
// it is, without a check that it is a dict.
PyRef kwargs_value(PyObject* kwargs) {
  if (!kwargs || kwargs == Py_None) return PyRef::steal(PyDict_New());
  return PyRef::borrow(kwargs);
}

// Instances of heap types own a reference to their type, so the type is visited along with the
// fields; otherwise the collector could not account for cycles that run through it.
int holder_traverse(PyObject* self, visitproc visit, void* arg) {
  for (PyObject* field : as_holder(self)->fields) Py_VISIT(field);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

// Py_CLEAR nulls the slot before releasing the object, so code run by that release cannot reach a
// dying field. This is why readers must allow for null fields.
int holder_clear(PyObject* self) {
  for (PyObject*& field : as_holder(self)->fields) Py_CLEAR(field);
  return 0;
}

// Untracking comes first so the collector cannot traverse a half-cleared object. The type is saved
// at the start and released last, because tp_free still needs it and the instance held a reference
// to it.
void holder_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  holder_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// The closure carries the field index, put there by field_index in the getset tables. A cleared
// field reads as None.
PyObject* field_get(PyObject* self, void* closure) {
  PyObject* field = as_holder(self)->fields[reinterpret_cast<std::intptr_t>(closure)];
  return Py_NewRef(field ? field : Py_None);
}

// Stores the value without the conversion the constructors do: assigning 5 to args keeps 5, not
// (5,). Py_XSETREF puts the new value in place before releasing the old one, whose destructor may
// run Python code that reads this field.
int field_set(PyObject* self, PyObject* value, void* closure) {
  if (!value) return ir::refuse_delete();
  Py_XSETREF(as_holder(self)->fields[reinterpret_cast<std::intptr_t>(closure)], Py_NewRef(value));
  return 0;
}

void* field_index(std::intptr_t i) { return reinterpret_cast<void*>(i); }

// Returns a borrowed reference, unlike field_get, so callers must not release it.
PyObject* field_or_none(PyObject* self, int i) {
  PyObject* field = as_holder(self)->fields[i];
  return field ? field : Py_None;
}

// "<Name repr repr ...>" of the given objects.
PyObject* holder_repr(const char* name, std::initializer_list<PyObject*> shown) {
  // A Params made from 5 alone shows as "<Params (5,) {}>".
  std::string text = fmt::format("<{}", name);
  for (PyObject* object : shown) {
    // PyObject_Repr may run Python code and fail; the null result then leaves its exception
    // pending for the caller.
    PyRef r = PyRef::steal(PyObject_Repr(object));
    if (!r) return nullptr;
    auto utf8 = ir::utf8_text(r.get());
    if (!utf8) return nullptr;
    text += ' ';
    text += *utf8;
  }
  text += '>';
  return ir::new_text(text);
}

// Call.
PyObject* call_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"func", "args", "kwargs", nullptr};
  PyObject *func = nullptr, *call_args = nullptr, *call_kwargs = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:Call", const_cast<char**>(keywords), &func, &call_args,
                                   &call_kwargs))
    return nullptr;
  PyRef a = args_value(call_args), k = kwargs_value(call_kwargs);
  // Either conversion can fail to allocate. The PyRefs release whatever was made, and new_holder
  // takes references of its own.
  if (!a || !k) return nullptr;
  return new_holder(type, {func, a.get(), k.get()});
}

PyObject* call_repr(PyObject* self) {
  return holder_repr("Call", {field_or_none(self, 0), field_or_none(self, 1), field_or_none(self, 2)});
}

// Gives copy and pickle the arguments for call_new. The stored args is normally a tuple already,
// so args_value leaves it unchanged. The byte positions are not included, and a new Call starts
// with both at -1.
PyObject* call_getnewargs(PyObject* self, PyObject*) {
  return PyTuple_Pack(3, field_or_none(self, 0), field_or_none(self, 1), field_or_none(self, 2));
}

// Here the closure is only a flag: null selects start_byte, anything else end_byte.
PyObject* position_get(PyObject* self, void* closure) {
  HolderObject* h = as_holder(self);
  return PyLong_FromLongLong(closure ? h->end_byte : h->start_byte);
}

int position_set(PyObject* self, PyObject* value, void* closure) {
  if (!value) return ir::refuse_delete();
  std::int64_t position = 0;
  // The value is converted into a local first, so a failed conversion leaves the old position in
  // place.
  if (!ir::int64_argument(value, closure ? "end_byte" : "start_byte", position)) return -1;
  (closure ? as_holder(self)->end_byte : as_holder(self)->start_byte) = position;
  return 0;
}

// The last column is the closure: a field index for field_get and field_set, but for the position
// accessors only null or non-null. The all-null row ends the table, as CPython requires.
PyGetSetDef call_getset[] = {
    {"func", field_get, field_set, nullptr, field_index(0)},
    {"args", field_get, field_set, nullptr, field_index(1)},
    {"kwargs", field_get, field_set, nullptr, field_index(2)},
    {"start_byte", position_get, position_set, nullptr, nullptr},
    {"end_byte", position_get, position_set, nullptr, field_index(1)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef call_methods[] = {
    {"__getnewargs__", call_getnewargs, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Params.
PyObject* params_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"args", "kwargs", nullptr};
  PyObject *params_args = nullptr, *params_kwargs = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:Params", const_cast<char**>(keywords), &params_args,
                                   &params_kwargs))
    return nullptr;
  PyRef a = args_value(params_args), k = kwargs_value(params_kwargs);
  if (!a || !k) return nullptr;
  return new_holder(type, {a.get(), k.get()});
}

PyObject* params_repr(PyObject* self) {
  return holder_repr("Params", {field_or_none(self, 0), field_or_none(self, 1)});
}

// Returns the first two fields whatever they mean, which lets SetAttrTarget use it too for base
// and members.
PyObject* params_getnewargs(PyObject* self, PyObject*) {
  return PyTuple_Pack(2, field_or_none(self, 0), field_or_none(self, 1));
}

// The keys must match kKeys in params_setstate, which reads this dict back.
PyObject* params_getstate(PyObject* self, PyObject*) {
  return Py_BuildValue("{sOsO}", "args", field_or_none(self, 0), "kwargs", field_or_none(self, 1));
}

// Restores args and kwargs from a dict as they are, without the conversion params_new applies.
// Keys other than these two are ignored.
PyObject* params_setstate(PyObject* self, PyObject* state) {
  if (!PyDict_Check(state)) {
    ir::raise_argument_error(PyExc_TypeError, "state", fmt::format(msg::kExpectedDict, Py_TYPE(state)->tp_name));
    return nullptr;
  }
  static constexpr const char* kKeys[] = {"args", "kwargs"};
  for (int i = 0; i < 2; ++i) {
    // The lookup returns a borrowed reference, hence the Py_NewRef when the value is stored.
    PyObject* value = PyDict_GetItemString(state, kKeys[i]);
    if (!value) {
      // Fields are replaced one by one, so when kwargs is missing, args has already taken its new
      // value.
      PyErr_SetString(PyExc_KeyError, fmt::format(msg::kStateMissingKey, kKeys[i]).c_str());
      return nullptr;
    }
    Py_XSETREF(as_holder(self)->fields[i], Py_NewRef(value));
  }
  Py_RETURN_NONE;
}

PyGetSetDef params_getset[] = {
    {"args", field_get, field_set, nullptr, field_index(0)},
    {"kwargs", field_get, field_set, nullptr, field_index(1)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef params_methods[] = {
    {"__getnewargs__", params_getnewargs, METH_NOARGS, nullptr},
    {"__getstate__", params_getstate, METH_NOARGS, nullptr},
    {"__setstate__", params_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Member and CallMember.
PyObject* member_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"ident", nullptr};
  PyObject* ident = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:Member", const_cast<char**>(keywords), &ident)) return nullptr;
  return new_holder(type, {ident});
}

PyObject* member_repr(PyObject* self) { return holder_repr("Member", {field_or_none(self, 0)}); }
PyObject* member_getnewargs(PyObject* self, PyObject*) { return PyTuple_Pack(1, field_or_none(self, 0)); }

PyGetSetDef member_getset[] = {
    {"ident", field_get, field_set, nullptr, field_index(0)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef member_methods[] = {
    {"__getnewargs__", member_getnewargs, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Shared by the constructor and the params setter, so what either stores in field 1 is a Params.
// On a mismatch it sets a TypeError naming the actual type and returns false.
bool params_argument(PyObject* value) {
  if (PyObject_TypeCheck(value, params_type())) return true;
  ir::raise_argument_error(PyExc_TypeError, "params", fmt::format(kExpectedParams, Py_TYPE(value)->tp_name));
  return false;
}

PyObject* call_member_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"ident", "params", nullptr};
  PyObject *ident = nullptr, *params = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:CallMember", const_cast<char**>(keywords), &ident, &params))
    return nullptr;
  PyRef stored;
  // Omitted or None params become a new empty Params, with () and {}, made by calling the type.
  if (!params || params == Py_None) {
    stored = PyRef::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(params_type())));
  } else if (params_argument(params)) {
    stored = PyRef::borrow(params);
  }
  // Also reached when params_argument refused the value: stored is then still empty and the
  // TypeError is pending.
  if (!stored) return nullptr;
  return new_holder(type, {ident, stored.get()});
}

// Stricter than field_set: None is refused here, although the constructor accepts it.
int call_member_set_params(PyObject* self, PyObject* value, void*) {
  if (!value) return ir::refuse_delete();
  if (!params_argument(value)) return -1;
  Py_XSETREF(as_holder(self)->fields[1], Py_NewRef(value));
  return 0;
}

// Shows the args and kwargs inside the Params instead of the Params itself, so CallMember(i,
// Params(5)) ends in "(5,) {}>". The type check must come before the fields are read, since a
// cleared params slot yields None, which has no holder layout.
PyObject* call_member_repr(PyObject* self) {
  PyObject* params = field_or_none(self, 1);
  const bool has_params = PyObject_TypeCheck(params, params_type());
  return holder_repr("CallMember", {field_or_none(self, 0), has_params ? field_or_none(params, 0) : Py_None,
                                    has_params ? field_or_none(params, 1) : Py_None});
}

PyObject* call_member_getnewargs(PyObject* self, PyObject*) {
  return PyTuple_Pack(2, field_or_none(self, 0), field_or_none(self, 1));
}

// ident is not listed because CallMember inherits that accessor from Member; both keep it in field
// 0.
PyGetSetDef call_member_getset[] = {
    {"params", field_get, call_member_set_params, nullptr, field_index(1)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef call_member_methods[] = {
    {"__getnewargs__", call_member_getnewargs, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// SetAttrTarget.
PyObject* set_attr_target_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"base", "members", nullptr};
  PyObject *base = nullptr, *members = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:SetAttrTarget", const_cast<char**>(keywords), &base, &members))
    return nullptr;
  return new_holder(type, {base, members});
}

PyObject* set_attr_target_repr(PyObject* self) {
  return holder_repr("SetAttrTarget", {field_or_none(self, 0), field_or_none(self, 1)});
}

PyGetSetDef set_attr_target_getset[] = {
    {"base", field_get, field_set, nullptr, field_index(0)},
    {"members", field_get, field_set, nullptr, field_index(1)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// params_getnewargs fits here because base and members are also fields 0 and 1.
PyMethodDef set_attr_target_methods[] = {
    {"__getnewargs__", params_getnewargs, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Identifier and Lvalue.
struct WordObject {
  PyObject_HEAD
  std::string value;
};

WordObject* as_word(PyObject* o) { return reinterpret_cast<WordObject*>(o); }

PyObject* word_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"value", nullptr};
  PyObject* value = nullptr;
  // The format names no function, since Identifier and Lvalue share this constructor.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O", const_cast<char**>(keywords), &value)) return nullptr;
  if (!PyUnicode_Check(value)) {
    ir::raise_argument_error(PyExc_TypeError, "value", fmt::format(msg::kExpectedStr, Py_TYPE(value)->tp_name));
    return nullptr;
  }
  // A str can lack a UTF-8 form, for example when it holds a lone surrogate; construction then
  // fails with the error attributed to "value".
  auto text = ir::utf8_text(value);
  if (!text) {
    ir::name_pending_error("value");
    return nullptr;
  }
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  // tp_alloc only gives zeroed memory, so the string is constructed in place. This must happen
  // before the object can be released, because word_dealloc destroys the string unconditionally.
  // The text was converted before allocation, so no failure can come in between.
  new (&as_word(self)->value) std::string(std::move(*text));
  return self;
}

// The string is destroyed by hand because tp_free knows nothing of C++ members. As in
// holder_dealloc, the type is released last.
void word_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  as_word(self)->value.~basic_string();
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* word_text(PyObject* self) { return ir::new_text(as_word(self)->value); }
PyObject* word_get_value(PyObject* self, void*) { return word_text(self); }
Py_hash_t word_hash(PyObject* self) { return ir::text_identity_hash(as_word(self)->value); }

PyObject* word_richcompare(PyObject* self, PyObject* other, int op) {
  // Words have no ordering; NotImplemented lets Python try the other operand and then raise
  // TypeError for <, > and the like.
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  bool equal = false;
  // The types must match exactly, so Identifier('x') and Lvalue('x') are unequal, while each
  // equals the str 'x'.
  if (Py_IS_TYPE(other, Py_TYPE(self))) {
    equal = as_word(self)->value == as_word(other)->value;
  } else if (PyUnicode_Check(other)) {
    auto text = ir::utf8_text(other);
    // A str without a UTF-8 form cannot match any stored text, so its error is cleared and it
    // counts as unequal. A pending exception beside a valid result would break CPython's calling
    // rules.
    if (!text) PyErr_Clear();
    equal = text && *text == as_word(self)->value;
  }
  return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

// Passes a plain str, the only kind of argument word_new accepts.
PyObject* word_getnewargs(PyObject* self, PyObject*) {
  PyRef text = PyRef::steal(word_text(self));
  if (!text) return nullptr;
  return PyTuple_Pack(1, text.get());
}

// value has no setter: the hash is computed from the text, so changing it would lose the object in
// any dict or set that holds it.
PyGetSetDef word_getset[] = {
    {"value", word_get_value, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef word_methods[] = {
    {"__getnewargs__", word_getnewargs, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Holders can form cycles, for example a Call assigned to its own func, so they need the
// collector. Without Py_TPFLAGS_BASETYPE, Python code cannot subclass them.
constexpr unsigned kHolderFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;

// Expands to a slot list ending in the {0, nullptr} entry that CPython requires. The shared
// dealloc, traverse and clear rely on the instance being a HolderObject.
#define VELMOR_HOLDER_SLOTS(doc, new_fn, repr_fn, getset, methods)                                     \
  {                                                                                                    \
    {Py_tp_doc, const_cast<char*>(doc)}, {Py_tp_new, reinterpret_cast<void*>(new_fn)},                 \
        {Py_tp_dealloc, reinterpret_cast<void*>(holder_dealloc)},                                      \
        {Py_tp_traverse, reinterpret_cast<void*>(holder_traverse)},                                    \
        {Py_tp_clear, reinterpret_cast<void*>(holder_clear)}, {Py_tp_repr, reinterpret_cast<void*>(repr_fn)}, \
        {Py_tp_getset, getset}, {Py_tp_methods, methods}, {0, nullptr},                                \
  }

PyType_Slot call_slots[] = VELMOR_HOLDER_SLOTS(kCallDoc, call_new, call_repr, call_getset, call_methods);
PyType_Slot params_slots[] = VELMOR_HOLDER_SLOTS(kParamsDoc, params_new, params_repr, params_getset, params_methods);
PyType_Slot member_slots[] = VELMOR_HOLDER_SLOTS(kMemberDoc, member_new, member_repr, member_getset, member_methods);
PyType_Slot call_member_slots[] = VELMOR_HOLDER_SLOTS(kCallMemberDoc, call_member_new, call_member_repr,
                                                      call_member_getset, call_member_methods);
PyType_Slot set_attr_target_slots[] = VELMOR_HOLDER_SLOTS(kSetAttrTargetDoc, set_attr_target_new, set_attr_target_repr,
                                                          set_attr_target_getset, set_attr_target_methods);
#undef VELMOR_HOLDER_SLOTS

// repr and str share word_text, so both give the bare text without quotes.
#define VELMOR_WORD_SLOTS(doc)                                                                          \
  {                                                                                                     \
    {Py_tp_doc, const_cast<char*>(doc)}, {Py_tp_new, reinterpret_cast<void*>(word_new)},                \
        {Py_tp_dealloc, reinterpret_cast<void*>(word_dealloc)}, {Py_tp_repr, reinterpret_cast<void*>(word_text)}, \
        {Py_tp_str, reinterpret_cast<void*>(word_text)}, {Py_tp_hash, reinterpret_cast<void*>(word_hash)}, \
        {Py_tp_richcompare, reinterpret_cast<void*>(word_richcompare)}, {Py_tp_getset, word_getset},     \
        {Py_tp_methods, word_methods}, {0, nullptr},                                                    \
  }

PyType_Slot identifier_slots[] = VELMOR_WORD_SLOTS(kIdentifierDoc);
PyType_Slot lvalue_slots[] = VELMOR_WORD_SLOTS(kLvalueDoc);
#undef VELMOR_WORD_SLOTS

PyType_Spec call_spec = {"velmor._vorn.Call", sizeof(HolderObject), 0, kHolderFlags, call_slots};
PyType_Spec params_spec = {"velmor._vorn.Params", sizeof(HolderObject), 0, kHolderFlags, params_slots};
// Member is a base type only while CallMember is made from it (see member_type).
PyType_Spec member_spec = {"velmor._vorn.Member", sizeof(HolderObject), 0, kHolderFlags | Py_TPFLAGS_BASETYPE,
                           member_slots};
// Its basic size equals Member's, so the inherited ident accessor reads the same memory in both
// types.
PyType_Spec call_member_spec = {"velmor._vorn.CallMember", sizeof(HolderObject), 0, kHolderFlags,
                                call_member_slots};
PyType_Spec set_attr_target_spec = {"velmor._vorn.SetAttrTarget", sizeof(HolderObject), 0, kHolderFlags,
                                    set_attr_target_slots};
PyType_Spec identifier_spec = {"velmor._vorn.Identifier", sizeof(WordObject), 0, Py_TPFLAGS_DEFAULT,
                               identifier_slots};
PyType_Spec lvalue_spec = {"velmor._vorn.Lvalue", sizeof(WordObject), 0, Py_TPFLAGS_DEFAULT, lvalue_slots};

PyTypeObject* params_type() { return embedding::lazy_type_object(params_slot, params_spec); }

// Made once, together: CallMember derives from Member, and Member stops being a base type
// afterwards, so Python code cannot derive from either.
PyTypeObject* member_type() {
  // A filled call_member_slot means both types exist, since Member is made first.
  if (call_member_slot.load(std::memory_order_acquire)) {
    return reinterpret_cast<PyTypeObject*>(member_slot.load(std::memory_order_acquire));
  }
  // Member must still carry Py_TPFLAGS_BASETYPE here, or CPython would refuse to create a type
  // derived from it.
  PyTypeObject* member = embedding::lazy_type_object(member_slot, member_spec);
  if (!member) return nullptr;
  PyRef bases = PyRef::steal(PyTuple_Pack(1, reinterpret_cast<PyObject*>(member)));
  if (!bases) return nullptr;
  PyObject* call_member = PyType_FromSpecWithBases(&call_member_spec, bases.get());
  if (!call_member) return nullptr;
  PyObject* expected = nullptr;
  // If another call has stored its CallMember in the meantime, the exchange fails and the one made
  // here is released, so a single type remains in use.
  if (!call_member_slot.compare_exchange_strong(expected, call_member)) Py_DECREF(call_member);
  // Clearing the flag does not affect the existing CallMember; it only stops further subclassing.
  // PyType_Modified then drops what CPython has cached about the type.
  member->tp_flags &= ~Py_TPFLAGS_BASETYPE;
  PyType_Modified(member);
  return member;
}

// Runs member_type first because that is what fills the slot. The result is borrowed from the
// slot.
PyTypeObject* call_member_type() {
  if (!member_type()) return nullptr;
  return reinterpret_cast<PyTypeObject*>(call_member_slot.load(std::memory_order_acquire));
}

PyTypeObject* call_type() { return embedding::lazy_type_object(call_slot, call_spec); }
PyTypeObject* set_attr_target_type() { return embedding::lazy_type_object(set_attr_target_slot, set_attr_target_spec); }
PyTypeObject* identifier_type() { return embedding::lazy_type_object(identifier_slot, identifier_spec); }
PyTypeObject* lvalue_type() { return embedding::lazy_type_object(lvalue_slot, lvalue_spec); }

}  // namespace transformer_classes_detail

// Passes the functions that make the types, not the types themselves. Each type name here matches
// the last part of the name in its spec.
void register_transformer_classes(pybind11::module_& m) {
  using namespace transformer_classes_detail;
  add_type_object(m, "Params", params_type);
  add_type_object(m, "Lvalue", lvalue_type);
  add_type_object(m, "Identifier", identifier_type);
  add_type_object(m, "Member", member_type);
  add_type_object(m, "CallMember", call_member_type);
  add_type_object(m, "Call", call_type);
  add_type_object(m, "SetAttrTarget", set_attr_target_type);
}

}  // namespace velmor::transformer
