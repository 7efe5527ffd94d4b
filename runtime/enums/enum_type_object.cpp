/*
 * Makes the Python object that stands for a declared enum and answers attribute reads on it with
 * variant objects. enum_type_descriptor allocates the object and constructs its C++ members in
 * place; the dealloc slot destroys them by hand. A read tries the attributes of the class first,
 * then searches the declared names, and a hit builds a fresh variant from the enum and variant
 * names. The class is created on first use and kept in a static, so the interpreter lock must be
 * held.
 */
#include "runtime/enums/enum_type_object.h"

#include <fmt/format.h>

#include <algorithm>
#include <new>

#include "runtime/enums/enum_messages.h"
#include "runtime/enums/enum_registry.h"
#include "runtime/enums/enum_variant_object.h"
#include "runtime/value/fatal_error.h"
#include "runtime/value/py_error.h"
#include "runtime/value/value_messages.h"

namespace velmor::enums {
namespace {

PyObject* enum_type_text(const std::string& s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

void enum_type_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  as_enum_type(self)->~EnumTypeObject();
  type->tp_free(self);
  // An instance of a heap type owns a reference to its type. It is given back last because tp_free
  // is reached through the type.
  Py_DECREF(type);
}

PyObject* enum_type_repr(PyObject* self) { return enum_type_text(fmt::format(msg::kEnumRepr, as_enum_type(self)->name)); }
PyObject* enum_type_str(PyObject* self) { return enum_type_text(as_enum_type(self)->name); }

PyObject* enum_type_getattro(PyObject* self, PyObject* name) {
  PyObject* found = PyObject_GenericGetAttr(self, name);
  // Only a missing attribute goes on to the variants; another error reaches the caller unchanged.
  if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
  PyErr_Clear();
  if (!PyUnicode_Check(name)) {
    vm::set_error_text(PyExc_TypeError, fmt::format(msg::kArgumentNotStr, "attr", Py_TYPE(name)->tp_name));
    return nullptr;
  }
  const char* attr = PyUnicode_AsUTF8(name);
  if (!attr) return nullptr;
  const EnumTypeObject* e = as_enum_type(self);
  const std::string_view wanted(attr);
  if (std::find(e->variant_names.begin(), e->variant_names.end(), wanted) != e->variant_names.end())
    return new_enum_variant_object(e->name, std::string(wanted), qualified_name(e->name, wanted)).release();
  vm::set_error_text(PyExc_AttributeError, fmt::format(msg::kEnumNoVariant, e->name, wanted));
  return nullptr;
}

PyType_Slot enum_type_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(enum_type_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(enum_type_repr)},
    {Py_tp_str, reinterpret_cast<void*>(enum_type_str)},
    {Py_tp_getattro, reinterpret_cast<void*>(enum_type_getattro)},
    {Py_tp_doc, const_cast<char*>(msg::kEnumTypeDoc)},
    {0, nullptr},
};

PyType_Spec enum_type_spec = {
    "builtins.VelmorEnumType",
    sizeof(EnumTypeObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    enum_type_slots,
};

}  // namespace

PyTypeObject* velmor_enum_type_type_object() {
  static PyObject* type = nullptr;
  if (!type) {
    type = PyType_FromSpec(&enum_type_spec);
    if (!type) vm::python_allocation_failed(vm::msg::kPyAllocationFailed);
    reinterpret_cast<PyTypeObject*>(type)->tp_name = "VelmorEnumType";
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

vm::PyRef enum_type_descriptor(std::string name, uint32_t enum_id, std::vector<std::string> variant_names) {
  PyTypeObject* type = velmor_enum_type_type_object();
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) vm::python_allocation_failed(vm::msg::kPyAllocationFailed);
  EnumTypeObject* e = as_enum_type(self);
  // tp_alloc returns zeroed memory and runs no C++ constructor, so both members must be
  // constructed before anything reads or destroys them.
  new (&e->name) std::string(std::move(name));
  new (&e->variant_names) std::vector<std::string>(std::move(variant_names));
  e->enum_id = enum_id;
  return vm::PyRef::steal(self);
}

}  // namespace velmor::enums
