/*
 * Implements a chain of name scopes for closures: each scope has a dict of captured values and an
 * optional parent, which may be another ClosureScope or any object offering _resolve and _set.
 * Reading walks outward from the innermost scope until a value is found. Writing updates the scope
 * that has the name and creates it in the innermost scope if none does. The dict is held by
 * reference, so a write is seen by everyone who shares it. Python code can construct the class
 * directly, and C++ code goes through new_closure_scope; both check that captured is a dict and
 * then share make.
 */
#include "runtime/frames/closure_scope.h"

#include <fmt/format.h>

#include <new>
#include <string>
#include <vector>

#include "runtime/code/frame_messages.h"
#include "runtime/code/py_integer.h"
#include "runtime/value/fatal_error.h"
#include "runtime/value/py_error.h"
#include "runtime/value/text/quoted_names.h"
#include "runtime/value/value_messages.h"

namespace velmor::vm {
namespace closure_scope_impl {

// Expects captured to be a checked dict. A parent of None is stored as an empty reference, so the
// other methods need only one test for "no parent". Returns null with the Python error pending
// when allocation fails.
PyObject* make(PyTypeObject* type, PyObject* captured, PyObject* parent) {
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  new (&as_closure_scope(self)->captured) PyRef(PyRef::borrow(captured));
  new (&as_closure_scope(self)->parent) PyRef(parent && parent != Py_None ? PyRef::borrow(parent) : PyRef());
  return self;
}

PyObject* closure_scope_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"captured", "parent", nullptr};
  PyObject* captured = nullptr;
  PyObject* parent = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:ClosureScope", const_cast<char**>(keywords), &captured,
                                   &parent))
    return nullptr;
  if (!PyDict_Check(captured)) {
    set_error_text(PyExc_TypeError, fmt::format(msg::kArgumentTypeUnquoted, "captured", "dict", py_type_name(captured)));
    return nullptr;
  }
  return make(type, captured, parent);
}

// A chain of any length is freed in a loop: each scope's parent is taken out before the scope
// goes, so the scope's own release never reaches the next one.
void closure_scope_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyRef parent = std::move(as_closure_scope(self)->parent);
  as_closure_scope(self)->~ClosureScopeObject();
  type->tp_free(self);
  Py_DECREF(type);
  // Only a scope held by nothing but this reference may lose its parent here. One that is shared
  // lives on and still needs its parent, so the loop stops there and merely drops the reference.
  while (parent && is_closure_scope(parent.get()) && Py_REFCNT(parent.get()) == 1) {
    PyRef next = std::move(as_closure_scope(parent.get())->parent);
    parent = std::move(next);
  }
}

// The attribute, an empty reference when it does not exist, or the error of asking.
tl::expected<PyRef, PyError> optional_attr(PyObject* object, const char* name) {
  PyRef attr = PyRef::steal(PyObject_GetAttrString(object, name));
  if (attr) return attr;
  // Only a missing attribute counts as absent; an error raised by a property or __getattr__ is
  // passed on to the caller.
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    return PyRef();
  }
  return tl::unexpected(PyError::fetch());
}

// Returns null on each path so that callers can return the call directly. The exception class is
// looked up by name in its Python module, and if the import, the lookup or the construction fails,
// that error is the one left pending.
PyObject* raise_name_error(PyObject* name) {
  const char* text = PyUnicode_AsUTF8(name);
  if (!text) return nullptr;
  PyRef module = PyRef::steal(PyImport_ImportModule(msg::kExcModule.data()));
  if (!module) return nullptr;
  PyRef cls = PyRef::steal(PyObject_GetAttrString(module.get(), msg::kNameErrorClass.data()));
  if (!cls) return nullptr;
  std::string message = fmt::format(msg::kNameNotDefined, text);
  PyRef exc = PyRef::steal(PyObject_CallFunction(cls.get(), "s", message.c_str()));
  if (!exc) return nullptr;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  return nullptr;
}

PyObject* closure_scope_resolve(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"name", nullptr};
  PyObject* name = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U:_resolve", const_cast<char**>(keywords), &name)) return nullptr;
  // Along ClosureScope parents in a loop, so that a chain of any length resolves.
  PyRef scope = PyRef::borrow(self);
  PyRef parent;
  for (;;) {
    ClosureScopeObject* s = as_closure_scope(scope.get());
    // The dict and the parent get their own references because comparing keys can run Python code,
    // which might otherwise release them during the lookup.
    PyRef captured = s->captured.clone();
    parent = s->parent.clone();
    PyObject* found = PyDict_GetItemWithError(captured.get(), name);
    // A value of None does not end the search. With x captured as None here and as 5 in the
    // parent, the result is 5; with no parent it is a name error.
    if (found && found != Py_None) return Py_NewRef(found);
    if (!found && PyErr_Occurred()) return nullptr;
    // At this break parent is either empty or a foreign object, and the code after the loop
    // handles these two cases.
    if (!parent || !is_closure_scope(parent.get())) break;
    scope = std::move(parent);
  }
  if (parent) {
    auto resolve = optional_attr(parent.get(), "_resolve");
    if (!resolve) {
      std::move(resolve.error()).restore();
      return nullptr;
    }
    // A foreign parent answers for the rest of the chain, and its result or its error is returned
    // unchanged.
    if (*resolve) return PyObject_CallOneArg(resolve->get(), name);
  }
  return raise_name_error(name);
}

PyObject* store_here(PyObject* captured, PyObject* name, PyObject* value) {
  if (PyDict_SetItem(captured, name, value) < 0) return nullptr;
  Py_RETURN_NONE;
}

// Assigns to the nearest scope that has the name. With x captured here and y in the parent,
// setting y changes the parent, while setting z, which neither has, creates z here. A parent
// lacking _resolve or _set cannot take the write, so the value is stored here as well.
PyObject* closure_scope_set(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"name", "value", nullptr};
  PyObject* name = nullptr;
  PyObject* value = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UO:_set", const_cast<char**>(keywords), &name, &value))
    return nullptr;
  ClosureScopeObject* s = as_closure_scope(self);
  PyRef captured = s->captured.clone();
  PyRef parent = s->parent.clone();
  // This tests for the key and not its value, so a name captured here as None is overwritten here,
  // although _resolve would look past it.
  int has = PyDict_Contains(captured.get(), name);
  if (has < 0) return nullptr;
  if (has == 1 || !parent) return store_here(captured.get(), name, value);
  auto resolve = optional_attr(parent.get(), "_resolve");
  if (!resolve) {
    std::move(resolve.error()).restore();
    return nullptr;
  }
  if (!*resolve) return store_here(captured.get(), name, value);
  // Only success or failure matters; the resolved value is dropped. Failure means that the parent
  // cannot supply the name, so the error is cleared and the name is created here.
  PyRef resolved = PyRef::steal(PyObject_CallOneArg(resolve->get(), name));
  if (!resolved) {
    PyErr_Clear();
    return store_here(captured.get(), name, value);
  }
  auto setter = optional_attr(parent.get(), "_set");
  if (!setter) {
    std::move(setter.error()).restore();
    return nullptr;
  }
  if (!*setter) return store_here(captured.get(), name, value);
  // A ClosureScope parent repeats the same steps, so the write moves outward until it reaches the
  // scope that holds the name.
  return PyObject_CallFunctionObjArgs(setter->get(), name, value, nullptr);
}

// Pickling and copying rebuild the scope by calling its type with (captured, None). The parent is
// left out, so the rebuilt scope resolves only its own names.
PyObject* closure_scope_reduce(PyObject* self, PyObject*) {
  return Py_BuildValue("(O(OO))", reinterpret_cast<PyObject*>(Py_TYPE(self)), as_closure_scope(self)->captured.get(),
                       Py_None);
}

PyObject* closure_scope_repr(PyObject* self) {
  PyRef captured = as_closure_scope(self)->captured.clone();
  std::vector<std::string> names;
  Py_ssize_t pos = 0;
  PyObject *k = nullptr, *v = nullptr;
  while (PyDict_Next(captured.get(), &pos, &k, &v)) {
    // Keys that are not strings are left out of the printed list; the others appear in the dict's
    // insertion order.
    if (!PyUnicode_Check(k)) continue;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(k, &size);
    if (!text) return nullptr;
    names.emplace_back(text, static_cast<std::size_t>(size));
  }
  std::string repr = fmt::format(msg::kClosureScopeRepr, quoted_name_list(names));
  return PyUnicode_FromStringAndSize(repr.data(), static_cast<Py_ssize_t>(repr.size()));
}

PyMethodDef closure_scope_methods[] = {
    {"_resolve", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(closure_scope_resolve)),
     METH_VARARGS | METH_KEYWORDS, msg::kDocResolve},
    {"_set", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(closure_scope_set)),
     METH_VARARGS | METH_KEYWORDS, msg::kDocSet},
    {"__reduce__", closure_scope_reduce, METH_NOARGS, msg::kDocReduce},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot closure_scope_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(closure_scope_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(closure_scope_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(closure_scope_repr)},
    {Py_tp_methods, closure_scope_methods},
    {Py_tp_doc, const_cast<char*>(msg::kClosureScopeDoc)},
    {0, nullptr},
};

PyType_Spec closure_scope_spec = {
    "velmor._vorn.ClosureScope",
    sizeof(ClosureScopeObject),
    0,
    Py_TPFLAGS_DEFAULT,
    closure_scope_slots,
};

}  // namespace closure_scope_impl

PyTypeObject* closure_scope_type_object() {
  static PyObject* type = nullptr;
  if (!type) {
    type = PyType_FromSpec(&closure_scope_impl::closure_scope_spec);
    if (!type) python_allocation_failed(msg::kPyAllocationFailed);
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

// The C++ way in reports errors as a value and leaves no Python error pending: the type error is
// built directly, and an allocation error is fetched from the interpreter.
tl::expected<PyRef, PyError> new_closure_scope(PyObject* captured, PyObject* parent) {
  if (!PyDict_Check(captured))
    return tl::unexpected(make_py_error(
        PyExc_TypeError,
        fmt::format(msg::kArgumentTypeUnquoted, "captured", "dict", py_type_name(captured))));
  PyObject* made = closure_scope_impl::make(closure_scope_type_object(), captured, parent);
  if (!made) return tl::unexpected(PyError::fetch());
  return PyRef::steal(made);
}

}  // namespace velmor::vm
