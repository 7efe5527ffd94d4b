/*
 * Builds the Python heap type for VMFunctionObject and creates its instances. The object mixes a
 * Python header with C++ members, so new_vm_function constructs those members by hand and the
 * dealloc slot destroys them by hand.
 */
#include "runtime/vm/vm_function.h"

#include <new>

#include "runtime/vm/fatal_error.h"
#include "runtime/vm/value_messages.h"

namespace velmor::vm {
namespace {

// Untracking comes first so that the collector cannot visit half-destroyed members. The type is
// read before the memory is freed and released last, because an instance of a heap type owns a
// reference to it.
void vm_function_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  as_vm_function(self)->~VMFunctionObject();
  type->tp_free(self);
  Py_DECREF(type);
}

int vm_function_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_vm_function(self)->context.get());
  return 0;
}

// Drops the one member reference that traverse reports, which is enough to break a cycle through
// the context; the other members last until dealloc.
int vm_function_clear(PyObject* self) {
  as_vm_function(self)->context.reset();
  return 0;
}

PyObject* vm_function_name(PyObject* self, void*) {
  const std::string& name = as_vm_function(self)->name;
  return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

PyGetSetDef vm_function_getset[] = {
    {"__name__", vm_function_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot vm_function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(vm_function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(vm_function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(vm_function_clear)},
    {Py_tp_getset, vm_function_getset},
    {0, nullptr},
};

// Instantiation from Python is disallowed because it would bypass the member construction in
// new_vm_function.
PyType_Spec vm_function_spec = {
    "velmor._vorn.VMFunction",
    sizeof(VMFunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    vm_function_slots,
};

}  // namespace

PyTypeObject* vm_function_type_object() {
  static PyObject* type = nullptr;
  if (!type) {
    type = PyType_FromSpec(&vm_function_spec);
    if (!type) fatal_error(msg::kPyAllocationFailed);
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

PyRef new_vm_function(CodeRef code, std::shared_ptr<NativeScope> scope, PyRef context) {
  PyTypeObject* type = vm_function_type_object();
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) fatal_error(msg::kPyAllocationFailed);
  // Copied before code is moved from below; a null code gives an empty name.
  std::string name = code ? code->name : std::string();
  // tp_alloc runs no C++ constructors, so each non-trivial member needs placement new; plain
  // assignment would act on an object that does not exist yet.
  new (&as_vm_function(self)->code) CodeRef(std::move(code));
  new (&as_vm_function(self)->scope) std::shared_ptr<NativeScope>(std::move(scope));
  new (&as_vm_function(self)->context) PyRef(std::move(context));
  new (&as_vm_function(self)->name) std::string(std::move(name));
  new (&as_vm_function(self)->function_index) std::optional<uint32_t>();
  as_vm_function(self)->function_table_id = 0;
  new (&as_vm_function(self)->closure) WeakCellRef<FuncSlot>();
  return PyRef::steal(self);
}

}  // namespace velmor::vm
