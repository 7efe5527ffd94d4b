// The map is a Python dict used only as a hash map: nothing shows its order, every listing
// sorts the names. Reads hold a shared borrow and writes an exclusive one, so Python code run
// from inside a read (a value's repr or comparison, the globals lookup) cannot change the map
// under it.
#include "runtime/ir/velmor_meta.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "runtime/code/py_borrow.h"
#include "runtime/context/lazy_type_object.h"
#include "runtime/ir/ir_face_messages.h"
#include "runtime/ir/py_face_support.h"
#include "runtime/value/py_error.h"
#include "runtime/value/py_ref.h"

namespace velmor::ir {
namespace velmor_meta_detail {

using vm::PyBorrow;
using vm::PyRef;

// map is filled in by meta_new and goes back to null only in meta_clear, which is why several
// readers test it first.
struct MetaObject {
  PyObject_HEAD
  PyObject* map;  // dict: name -> value
  vm::PyBorrowFlag borrow;
};

MetaObject* as_meta(PyObject* o) { return reinterpret_cast<MetaObject*>(o); }

// A name that is not a str, or has no UTF-8 form, is shown as empty text; the conversion error is
// cleared so that AttributeError is the one raised.
void raise_no_attribute(PyObject* name) {
  auto text = PyUnicode_Check(name) ? utf8_text(name) : std::nullopt;
  if (!text) PyErr_Clear();
  vm::set_error_text(PyExc_AttributeError, fmt::format(msg::kMetaNoAttribute, text ? *text : std::string()));
}

PyObject* meta_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, ":VelmorMeta", const_cast<char**>(keywords))) return nullptr;
  PyRef map = PyRef::steal(PyDict_New());
  if (!map) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  as_meta(self)->map = map.release();
  as_meta(self)->borrow = {};
  return self;
}

int meta_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(as_meta(self)->map);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int meta_clear(PyObject* self) {
  Py_CLEAR(as_meta(self)->map);
  return 0;
}

void meta_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  meta_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Class attributes win: META.resolve_exports finds the method even if the map has an entry of that
// name. Only an AttributeError from the normal lookup moves on to the map; other exceptions are
// passed on.
PyObject* meta_getattro(PyObject* self, PyObject* name) {
  if (PyObject* found = PyObject_GenericGetAttr(self, name)) return found;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
  // Cleared before the map lookup, because a null from the dict is told apart from a plain miss by
  // whether an error is pending.
  PyErr_Clear();
  auto use = PyBorrow::shared(as_meta(self)->borrow);
  if (!use) return nullptr;
  PyObject* value = as_meta(self)->map ? PyDict_GetItemWithError(as_meta(self)->map, name) : nullptr;
  if (value) return Py_NewRef(value);
  if (!PyErr_Occurred()) raise_no_attribute(name);
  return nullptr;
}

// A null value means deletion. The class is not consulted, so writing a name the class also has
// succeeds without changing what a read finds, and deleting a name that is not in the map raises
// AttributeError.
int meta_setattro(PyObject* self, PyObject* name, PyObject* value) {
  auto use = PyBorrow::exclusive(as_meta(self)->borrow);
  if (!use) return -1;
  PyObject* map = as_meta(self)->map;
  if (!map) return 0;
  if (value) {
    // The replaced value is released after the borrow ends: its finaliser may read us.
    PyRef old = PyRef::borrow(PyDict_GetItemWithError(map, name));
    if (!old && PyErr_Occurred()) return -1;
    int status = PyDict_SetItem(map, name, value);
    // Ended by hand: locals are destroyed in reverse order, so old would otherwise be released
    // while the exclusive borrow was still held.
    use.reset();
    return status;
  }
  PyRef old = PyRef::borrow(PyDict_GetItemWithError(map, name));
  if (!old) {
    if (!PyErr_Occurred()) raise_no_attribute(name);
    return -1;
  }
  int status = PyDict_DelItem(map, name);
  use.reset();
  return status;
}

// The map's names, sorted by code point.
PyRef sorted_names(PyObject* map) {
  PyRef names = PyRef::steal(PyDict_Keys(map));
  if (names && PyList_Sort(names.get()) < 0) return {};
  return names;
}

// Lists the map's names only, so dir() on the object does not show resolve_exports unless such an
// entry was written.
PyObject* meta_dir(PyObject* self, PyObject*) {
  auto use = PyBorrow::shared(as_meta(self)->borrow);
  if (!use) return nullptr;
  return sorted_names(as_meta(self)->map).release();
}

// With title = 'A' and then n = 3 written, the result is VelmorMeta(n=3, title='A').
PyObject* meta_repr(PyObject* self) {
  auto use = PyBorrow::shared(as_meta(self)->borrow);
  if (!use) return nullptr;
  PyObject* map = as_meta(self)->map;
  PyRef names = sorted_names(map);
  if (!names) return nullptr;
  std::string entries;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
    PyObject* name = PyList_GET_ITEM(names.get(), i);
    PyRef value = PyRef::borrow(PyDict_GetItemWithError(map, name));
    if (!value) {
      if (PyErr_Occurred()) return nullptr;
      continue;
    }
    auto name_text = utf8_text(name);
    if (!name_text) return nullptr;
    // Stays in place when the value's repr raises or has no UTF-8 form, so one such value does not
    // fail the whole listing. A name without a UTF-8 form does fail it.
    std::string value_text = "...";
    PyRef shown = PyRef::steal(PyObject_Repr(value.get()));
    if (shown) {
      if (auto text = utf8_text(shown.get())) value_text = std::move(*text);
    }
    PyErr_Clear();
    if (!entries.empty()) entries += ", ";
    entries += *name_text + "=" + value_text;
  }
  if (entries.empty()) return new_text("VelmorMeta()");
  return new_text("VelmorMeta(" + entries + ")");
}

PyObject* meta_richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  if (op == Py_NE) {
    PyRef equal = PyRef::steal(PyObject_RichCompare(self, other, Py_EQ));
    if (!equal) return nullptr;
    int truth = PyObject_IsTrue(equal.get());
    if (truth < 0) return nullptr;
    return PyBool_FromLong(!truth);
  }
  // Another type gives False rather than NotImplemented, so Python does not go on to try the other
  // operand's own __eq__.
  if (!PyObject_TypeCheck(other, velmor_meta_type_object())) Py_RETURN_FALSE;
  auto use = PyBorrow::shared(as_meta(self)->borrow);
  if (!use) return nullptr;
  // An other that is being written counts as unequal; testing the flag first keeps this case apart
  // from a refused borrow.
  if (as_meta(other)->borrow.state == vm::PyBorrowFlag::kWriter) Py_RETURN_FALSE;
  auto other_use = PyBorrow::shared(as_meta(other)->borrow);
  if (!other_use) return nullptr;
  PyObject* mine = as_meta(self)->map;
  PyObject* theirs = as_meta(other)->map;
  if (!mine || !theirs) return PyBool_FromLong(mine == theirs);
  // With equal sizes, finding each of my names in theirs proves that the name sets match, so no
  // pass the other way is needed. Names {a} against {a, b} stop here, 1 against 2.
  if (PyDict_Size(mine) != PyDict_Size(theirs)) Py_RETURN_FALSE;
  // The list of pairs holds its own references while a value's == runs Python code.
  PyRef items = PyRef::steal(PyDict_Items(mine));
  if (!items) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    PyRef other_value = PyRef::borrow(PyDict_GetItemWithError(theirs, PyTuple_GET_ITEM(pair, 0)));
    if (!other_value) {
      if (PyErr_Occurred()) return nullptr;
      Py_RETURN_FALSE;
    }
    int truth = equal_truth(PyTuple_GET_ITEM(pair, 1), other_value.get());
    if (truth < 0) return nullptr;
    if (!truth) Py_RETURN_FALSE;
  }
  Py_RETURN_TRUE;
}

PyObject* meta_resolve_exports(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"globals", nullptr};
  PyObject* globals = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:resolve_exports", const_cast<char**>(keywords), &globals))
    return nullptr;
  auto use = PyBorrow::shared(as_meta(self)->borrow);
  if (!use) return nullptr;
  // Read from the map directly. No entry gives None, while an empty list gives an empty dict.
  PyRef exports = PyRef::borrow(as_meta(self)->map ? PyDict_GetItemString(as_meta(self)->map, "exports") : nullptr);
  if (!exports) {
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
  }
  PyObject* e = exports.get();
  // Subclasses pass, but a frozenset does not, nor does a str, which would otherwise be split into
  // one-letter names.
  if (!PyList_Check(e) && !PyTuple_Check(e) && !PySet_Check(e)) {
    PyErr_SetString(PyExc_TypeError, msg::kExportsKind);
    return nullptr;
  }
  PyRef result = PyRef::steal(PyDict_New());
  PyRef iterator = PyRef::steal(PyObject_GetIter(e));
  if (!result || !iterator) return nullptr;
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    if (!PyUnicode_Check(item.get())) {
      PyErr_SetString(PyExc_TypeError, msg::kExportsEntryKind);
      return nullptr;
    }
    // Any object with item lookup serves as globals. Whatever error the lookup raises is replaced
    // by an AttributeError: exports of ['run', 'helper'] with only run defined fails on helper,
    // and no partial dict is returned.
    PyRef value = PyRef::steal(PyObject_GetItem(globals, item.get()));
    if (!value) {
      PyErr_Clear();
      auto name = utf8_text(item.get());
      if (!name) PyErr_Clear();
      vm::set_error_text(PyExc_AttributeError, fmt::format(msg::kExportsUnknown, name ? *name : std::string()));
      return nullptr;
    }
    if (PyDict_SetItem(result.get(), item.get(), value.get()) < 0) return nullptr;
  }
  // PyIter_Next returns null both at the end and on an error; only the pending error tells them
  // apart.
  if (PyErr_Occurred()) return nullptr;
  return result.release();
}

int meta_bool(PyObject*) { return 1; }

// METH_KEYWORDS makes the interpreter call resolve_exports with three arguments; the cast through
// void (*)() fits that signature into the table's PyCFunction field.
PyMethodDef meta_methods[] = {
    {"__dir__", meta_dir, METH_NOARGS, msg::kMetaDirDoc},
    {"resolve_exports", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(meta_resolve_exports)),
     METH_VARARGS | METH_KEYWORDS, msg::kMetaResolveExportsDoc},
    {nullptr, nullptr, 0, nullptr},
};

// Equality depends on contents that can change, so hashing is refused: hash() raises TypeError.
PyType_Slot meta_slots[] = {
    {Py_tp_doc, const_cast<char*>(msg::kMetaDoc)},
    {Py_tp_new, reinterpret_cast<void*>(meta_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(meta_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(meta_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(meta_clear)},
    {Py_tp_getattro, reinterpret_cast<void*>(meta_getattro)},
    {Py_tp_setattro, reinterpret_cast<void*>(meta_setattro)},
    {Py_tp_repr, reinterpret_cast<void*>(meta_repr)},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_tp_richcompare, reinterpret_cast<void*>(meta_richcompare)},
    {Py_nb_bool, reinterpret_cast<void*>(meta_bool)},
    {Py_tp_methods, meta_methods},
    {0, nullptr},
};

// GC support is needed because a value in the map may refer back to the object.
PyType_Spec meta_spec = {"velmor._vorn.VelmorMeta", sizeof(MetaObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
                         meta_slots};
std::atomic<PyObject*> meta_type_slot{nullptr};

}  // namespace velmor_meta_detail

PyTypeObject* velmor_meta_type_object() {
  return embedding::lazy_type_object(velmor_meta_detail::meta_type_slot, velmor_meta_detail::meta_spec);
}

}  // namespace velmor::ir
