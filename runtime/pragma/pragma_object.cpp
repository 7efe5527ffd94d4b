#include "runtime/pragma/pragma_object.h"

#include <fmt/format.h>

#include <atomic>
#include <new>
#include <string>
#include <utility>

#include "runtime/context/call_args.h"
#include "runtime/context/lazy_type_object.h"
#include "runtime/pragma/pragma_messages.h"
#include "runtime/pragma/pragma_type.h"
#include "runtime/value/py_ref.h"

namespace velmor::pragma {

namespace {

bool check_type_argument(const char* function, const char* param, PyObject* value, bool attribute) {
  PyTypeObject* type = pragma_type_type_object();
  if (!type) return false;
  if (PyObject_TypeCheck(value, type)) return true;
  if (attribute) {
    raise_attribute_type(param, msg::kTypePragmaType, value);
  } else {
    embedding::raise_argument_type(function, param, msg::kTypePragmaType, value);
  }
  return false;
}

// None -> no line; else a 32-bit int.
bool line_argument(PyObject* value, const char* what, int32_t* line, bool* has_line) {
  if (value == nullptr || value == Py_None) {
    *has_line = false;
    *line = 0;
    return true;
  }
  if (!int32_from_object(value, what, line)) return false;
  *has_line = true;
  return true;
}

PyObject* pragma_tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"type", "directive", "value", "options", "line", nullptr};
  // Only `line` may be omitted, so only line_object needs a default; None then means no line.
  PyObject *kind, *directive, *value, *options, *line_object = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|O:Pragma", const_cast<char**>(keywords), &kind, &directive,
                                   &value, &options, &line_object)) {
    return nullptr;
  }
  // All checks come before the allocation, so a bad argument leaves no half-built object to undo.
  if (!check_type_argument("Pragma", "type", kind, false)) return nullptr;
  if (!PyUnicode_Check(directive)) {
    embedding::raise_argument_type("Pragma", "directive", msg::kTypeStr, directive);
    return nullptr;
  }
  int32_t line;
  bool has_line;
  if (!line_argument(line_object, "line", &line, &has_line)) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  PragmaObject* p = as_pragma(self);
  new (&p->claim) embedding::UseClaim();
  // Argument parsing gave borrowed references, so the object takes its own to each.
  p->type = Py_NewRef(kind);
  p->directive = Py_NewRef(directive);
  p->value = Py_NewRef(value);
  p->options = Py_NewRef(options);
  p->line = line;
  p->has_line = has_line;
  return self;
}

int pragma_tp_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  PragmaObject* p = as_pragma(self);
  // During an exclusive use the fields may be changing. Leaving references unreported makes the
  // collector treat their targets as held from outside, so it keeps them for this pass.
  if (p->claim.exclusive()) return 0;
  Py_VISIT(p->type);
  Py_VISIT(p->value);
  Py_VISIT(p->options);
  return 0;
}

int pragma_tp_clear(PyObject* self) {
  PragmaObject* p = as_pragma(self);
  if (!p->claim.try_exclusive()) return 0;
  vm::PyRef value = vm::PyRef::steal(std::exchange(p->value, Py_NewRef(Py_None)));
  vm::PyRef options = vm::PyRef::steal(std::exchange(p->options, Py_NewRef(Py_None)));
  p->claim.release_exclusive();
  return 0;
}

void pragma_tp_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Untracking comes first so that a collection started by the releases below cannot visit a
  // half-dismantled object.
  PyObject_GC_UnTrack(self);
  PragmaObject* p = as_pragma(self);
  Py_CLEAR(p->type);
  Py_CLEAR(p->directive);
  Py_CLEAR(p->value);
  Py_CLEAR(p->options);
  p->claim.~UseClaim();
  type->tp_free(self);
  // An instance of a heap type owns a reference to its type. It goes last, since tp_free is still
  // read from the type.
  Py_DECREF(type);
}

// --- attributes ---

PyObject* read_field(PyObject* self, PyObject* PragmaObject::*field) {
  PragmaObject* p = as_pragma(self);
  embedding::SharedUse use(p->claim);
  if (!use) return nullptr;
  return Py_NewRef(p->*field);
}

int write_field(PyObject* self, PyObject* PragmaObject::*field, PyObject* value) {
  PragmaObject* p = as_pragma(self);
  embedding::ExclusiveUse use(p->claim);
  if (!use) return -1;
  // The new reference is stored before the old one is dropped, so the field never holds a dangling
  // pointer, even when the same object is assigned again.
  vm::PyRef old = vm::PyRef::steal(std::exchange(p->*field, Py_NewRef(value)));
  return 0;
}

PyObject* get_type(PyObject* self, void*) { return read_field(self, &PragmaObject::type); }
PyObject* get_value(PyObject* self, void*) { return read_field(self, &PragmaObject::value); }
PyObject* get_options(PyObject* self, void*) { return read_field(self, &PragmaObject::options); }

PyObject* get_directive(PyObject* self, void*) {
  PragmaObject* p = as_pragma(self);
  embedding::SharedUse use(p->claim);
  if (!use) return nullptr;
  // A new str with the same text (an exact str, even when a subclass instance was stored).
  return PyUnicode_FromObject(p->directive);
}

PyObject* get_line(PyObject* self, void*) {
  PragmaObject* p = as_pragma(self);
  embedding::SharedUse use(p->claim);
  if (!use) return nullptr;
  if (!p->has_line) Py_RETURN_NONE;
  return PyLong_FromLong(p->line);
}

int set_type(PyObject* self, PyObject* value, void*) {
  if (refuse_delete(value, "type")) return -1;
  if (!check_type_argument("Pragma", "type", value, true)) return -1;
  return write_field(self, &PragmaObject::type, value);
}

int set_directive(PyObject* self, PyObject* value, void*) {
  if (refuse_delete(value, "directive")) return -1;
  if (!PyUnicode_Check(value)) {
    raise_attribute_type("directive", msg::kTypeStr, value);
    return -1;
  }
  return write_field(self, &PragmaObject::directive, value);
}

int set_value(PyObject* self, PyObject* value, void*) {
  if (refuse_delete(value, "value")) return -1;
  return write_field(self, &PragmaObject::value, value);
}

int set_options(PyObject* self, PyObject* value, void*) {
  if (refuse_delete(value, "options")) return -1;
  return write_field(self, &PragmaObject::options, value);
}

int set_line(PyObject* self, PyObject* value, void*) {
  if (refuse_delete(value, "line")) return -1;
  int32_t line;
  bool has_line;
  if (!line_argument(value, "line", &line, &has_line)) return -1;
  PragmaObject* p = as_pragma(self);
  embedding::ExclusiveUse use(p->claim);
  if (!use) return -1;
  p->line = line;
  p->has_line = has_line;
  return 0;
}

PyObject* pragma_repr(PyObject* self) {
  vm::PyRef directive, value;
  {
    PragmaObject* p = as_pragma(self);
    embedding::SharedUse use(p->claim);
    if (!use) return nullptr;
    directive = vm::PyRef::borrow(p->directive);
    value = vm::PyRef::borrow(p->value);
  }
  vm::PyRef value_repr = vm::PyRef::steal(PyObject_Repr(value.get()));
  if (!value_repr) return nullptr;
  return PyUnicode_FromFormat("<Pragma %U=%U>", directive.get(), value_repr.get());
}

PyGetSetDef pragma_getset[] = {
    {"type", get_type, set_type, nullptr, nullptr},
    {"directive", get_directive, set_directive, nullptr, nullptr},
    {"value", get_value, set_value, nullptr, nullptr},
    {"options", get_options, set_options, nullptr, nullptr},
    {"line", get_line, set_line, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot pragma_slots[] = {
    {Py_tp_doc, const_cast<char*>(doc::kPragma)},
    {Py_tp_new, reinterpret_cast<void*>(pragma_tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(pragma_tp_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(pragma_tp_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(pragma_tp_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(pragma_repr)},
    {Py_tp_getset, pragma_getset},
    {0, nullptr},
};

PyType_Spec pragma_spec = {
    "velmor._vorn.Pragma",
    sizeof(PragmaObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    pragma_slots,
};

std::atomic<PyObject*> pragma_slot{nullptr};

}  // namespace

PyTypeObject* pragma_type_object() { return embedding::lazy_type_object(pragma_slot, pragma_spec); }

bool int32_from_object(PyObject* value, const char* what, int32_t* out) {
  // Floats and strings stop here with TypeError, while True passes and becomes 1.
  if (!PyIndex_Check(value)) {
    PyErr_Format(PyExc_TypeError, "'%s' must be %s, not %.200s", what, "int", Py_TYPE(value)->tp_name);
    return false;
  }
  vm::PyRef number = vm::PyRef::steal(PyNumber_Index(value));
  if (!number) return false;
  int overflow = 0;
  const long long wide = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
  // -1 is both a legal value and the error return, so only a pending exception marks failure.
  if (wide == -1 && PyErr_Occurred()) return false;
  // Integers too big for long long set `overflow` without raising; the bounds catch the rest.
  // 2147483647 passes, 2147483648 raises OverflowError.
  if (overflow != 0 || wide < INT32_MIN || wide > INT32_MAX) {
    const std::string text(msg::kOutOfRange);
    PyErr_SetString(PyExc_OverflowError, text.c_str());
    return false;
  }
  *out = static_cast<int32_t>(wide);
  return true;
}

void raise_attribute_type(const char* name, std::string_view expected, PyObject* got) {
  const std::string text = fmt::format(msg::kAttributeType, name, expected, Py_TYPE(got)->tp_name);
  PyErr_SetString(PyExc_TypeError, text.c_str());
}

bool refuse_delete(PyObject* value, const char* name) {
  // Python calls a setter with a null value for `del p.line`. Setters call this first because
  // their later checks dereference the value; assigning None is not a deletion and passes.
  if (value) return false;
  const std::string text = fmt::format(msg::kAttributeNotDeletable, name);
  PyErr_SetString(PyExc_AttributeError, text.c_str());
  return true;
}

PyObject* text_object(std::string_view text) {
  // The explicit length means the view need not be null-terminated.
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

}  // namespace velmor::pragma
