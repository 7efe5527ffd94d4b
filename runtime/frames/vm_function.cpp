#include "runtime/frames/vm_function.h"

#include <fmt/format.h>

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

#include <structmember.h>

#include "runtime/code/frame_messages.h"
#include "runtime/code/py_code_object.h"
#include "runtime/code/py_integer.h"
#include "runtime/frames/closure_scope.h"
#include "runtime/frames/native_scope.h"
#include "runtime/frames/scope_keeper.h"
#include "runtime/value/collector_drops.h"
#include "runtime/value/fatal_error.h"
#include "runtime/value/object_table.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_error.h"
#include "runtime/value/value_messages.h"

namespace velmor::vm {
namespace vm_function_impl {

VMFunctionCall installed_call = nullptr;

PyObject* vm_function_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  if (!installed_call) {
    PyErr_SetString(PyExc_RuntimeError, msg::kVMFunctionNotCallable.data());
    return nullptr;
  }
  return installed_call(self, args, nargsf, kwnames);
}

// The cell forgets `self` as its only object, before `self` lets go of the cell.
void forget_closure_object(PyObject* self) {
  if (FuncSlot* slot = as_vm_function(self)->closure.get(); slot && slot->sole_object == self)
    slot->sole_object = nullptr;
}

void construct_fields(PyObject* self, CodeRef code, std::shared_ptr<NativeScope> scope, PyRef context) {
  VMFunctionObject* f = as_vm_function(self);
  std::string name = code ? code->name : std::string();
  new (&f->code) CodeRef(std::move(code));
  // Python may now keep the scope in a cycle through the globals its chain ends at.
  link_scope_keepers(scope);
  new (&f->scope) std::shared_ptr<NativeScope>(std::move(scope));
  new (&f->context) PyRef(std::move(context));
  new (&f->name) std::string(std::move(name));
  new (&f->function_index) std::optional<uint32_t>();
  f->function_table_id = 0;
  new (&f->closure) CellRef<FuncSlot>();
  new (&f->closure_keeper) PyRef();
  new (&f->vm_code) PyRef();
  new (&f->closure_scope) PyRef();
  new (&f->borrow) PyBorrowFlag();
  f->reads_fields_known = false;
  f->reads_fields = false;
  f->reads_fields_type = 0;
  f->reads_fields_param = 0;
  f->reads_fields_version = 0;
  const CodeObject* read = f->code.get();
  f->callback_arity = read && read->vararg_idx < 0 && read->nargs <= kCallbackArguments && read->nargs <= read->nlocals
                          ? static_cast<int8_t>(read->nargs)
                          : int8_t{-1};
  // Python calls the installed call itself once there is one (every function made after the
  // module's start): one call less on every call from Python, a callback's among them.
  f->vectorcall = installed_call ? installed_call : vm_function_vectorcall;
}

PyObject* vm_function_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"code", "closure_scope", "context", nullptr};
  PyObject* code = nullptr;
  PyObject* closure_scope = Py_None;
  PyObject* context = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:VMFunction", const_cast<char**>(keywords), &code,
                                   &closure_scope, &context))
    return nullptr;
  if (!is_code_object(code)) {
    set_error_text(PyExc_TypeError, fmt::format(msg::kArgumentTypeUnquoted, "code", "CodeObject", py_type_name(code)));
    return nullptr;
  }
  auto record = code_object_record(code);
  if (!record) {
    std::move(record.error()).restore();
    return nullptr;
  }
  std::shared_ptr<NativeScope> scope;
  if (closure_scope != Py_None) {
    // A scope that does not convert leaves the function without a native closure.
    if (auto native = py_scope_to_native(closure_scope)) scope = std::move(*native);
  }
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  construct_fields(self, std::move(*record), std::move(scope),
                   context != Py_None ? PyRef::borrow(context) : PyRef());
  VMFunctionObject* f = as_vm_function(self);
  f->vm_code = PyRef::borrow(code);
  if (closure_scope != Py_None) f->closure_scope = PyRef::borrow(closure_scope);
  return self;
}

void vm_function_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  forget_closure_object(self);
  as_vm_function(self)->~VMFunctionObject();
  type->tp_free(self);
  Py_DECREF(type);
}

// The references this object accounts for to its scope: its own, and its cell's when it alone
// keeps a cell of that scope. The scope's bindings are this object's to report, and to clear,
// only when those are all the scope's holders: another function value of the same closure, a
// sibling closure or a running frame may share it.
long scope_references_held(const VMFunctionObject* f) {
  const FuncSlot* slot = f->closure.get();
  const bool owns_cell = !f->closure_keeper && slot && cell_strong_count(slot) == 1;
  return 1 + (owns_cell && slot->scope == f->scope ? 1 : 0);
}

int vm_function_traverse(PyObject* self, visitproc visit, void* arg) {
  VMFunctionObject* f = as_vm_function(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->vm_code.get());
  Py_VISIT(f->closure_scope.get());
  Py_VISIT(f->context.get());
  // The references of a closure cell that several objects hold, and of the scope they share,
  // are their keeper's to report, once for all of them.
  if (f->closure_keeper) {
    Py_VISIT(f->closure_keeper.get());
    return 0;
  }
  // A closure cell this object alone keeps is part of it: its references (its context, which
  // may reach this object through the context's globals) are this object's to report. A cell
  // that something else also holds is not, and visiting it would count its references twice.
  FuncSlot* slot = f->closure.get();
  if (slot && cell_strong_count(slot) == 1) {
    Py_VISIT(slot->context.get());
    Py_VISIT(slot->py_code.get());
  }
  const long held = scope_references_held(f);
  if (f->scope && f->scope.use_count() == held)
    if (int r = traverse_scope_bindings(*f->scope, visit, arg)) return r;
  // Past the scope's bindings: the parent scopes and the Globals map the scope links to, under
  // the same condition.
  return traverse_scope_links(f->scope, held, visit, arg);
}

int vm_function_clear(PyObject* self) {
  VMFunctionObject* f = as_vm_function(self);
  PyRef context;
  PyRef closure_scope;
  std::shared_ptr<NativeScope> scope;
  CellRef<FuncSlot> closure;
  PyRef closure_keeper;
  {
    auto borrow = PyBorrow::exclusive(f->borrow);
    if (!borrow) return -1;
    forget_closure_object(self);
    // A scope something else still holds stays as it is: this object keeps it.
    if (f->scope && f->scope.use_count() == scope_references_held(f)) scope = f->scope;
    context = std::move(f->context);
    closure_scope = std::move(f->closure_scope);
    closure = std::move(f->closure);
    closure_keeper = std::move(f->closure_keeper);
  }
  // Released after the borrow: dropping them may run Python code that reads this function.
  // The scope's bindings and the closure cell wait for a safe point (collector_drops.h): they
  // may hold the last references to a run's values.
  context.reset();
  closure_scope.reset();
  std::vector<Value> later = scope ? scope_take_bindings(*scope) : std::vector<Value>();
  if (closure) later.push_back(closure_value(closure.release()));
  defer_collector_drops(std::move(later));
  // The cell waits with the values: this is not its last reference.
  closure_keeper.reset();
  return 0;
}

// A call with an argument tuple and a keyword dict (f(*a, **k) from C, VMFunction.__call__):
// laid out as a vectorcall here rather than by Python, whose unpacking refuses a keyword name
// that is not a string without naming the function; the function's own check names it. The
// values are borrowed: the call converts them before any code runs.
PyObject* vm_function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  const Py_ssize_t npos = PyTuple_GET_SIZE(args);
  const Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
  std::vector<PyObject*> stack(static_cast<std::size_t>(npos + nkw));
  for (Py_ssize_t i = 0; i < npos; ++i) stack[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
  PyRef names;
  if (nkw != 0) {
    names = PyRef::steal(PyTuple_New(nkw));
    if (!names) return nullptr;
    Py_ssize_t pos = 0;
    Py_ssize_t j = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value) && j < nkw) {
      PyTuple_SET_ITEM(names.get(), j, Py_NewRef(key));
      stack[static_cast<std::size_t>(npos + j)] = value;
      ++j;
    }
  }
  return vm_function_vectorcall(self, stack.data(), static_cast<std::size_t>(npos), names.get());
}

PyObject* vm_function_repr(PyObject* self) {
  auto borrow = PyBorrow::shared(as_vm_function(self)->borrow);
  if (!borrow) return nullptr;
  return py_string(fmt::format(msg::kVMFunctionRepr, as_vm_function(self)->name)).release();
}

PyObject* get_name(PyObject* self, void*) {
  auto borrow = PyBorrow::shared(as_vm_function(self)->borrow);
  if (!borrow) return nullptr;
  return py_string(as_vm_function(self)->name).release();
}

PyObject* get_vm_code(PyObject* self, void*) {
  {
    auto borrow = PyBorrow::shared(as_vm_function(self)->borrow);
    if (!borrow) return nullptr;
  }
  return vm_function_code(self).release();
}

PyObject* get_closure_scope(PyObject* self, void*) {
  VMFunctionObject* f = as_vm_function(self);
  std::shared_ptr<NativeScope> scope;
  {
    auto borrow = PyBorrow::shared(f->borrow);
    if (!borrow) return nullptr;
    if (f->closure_scope) return f->closure_scope.clone().release();
    scope = f->scope;
  }
  if (!scope) Py_RETURN_NONE;
  auto made = native_scope_to_py(*scope);
  if (!made) {
    std::move(made.error()).restore();
    return nullptr;
  }
  return made->release();
}

PyObject* vm_function_reduce(PyObject* self, PyObject*) {
  PyRef code = PyRef::steal(get_vm_code(self, nullptr));
  if (!code) return nullptr;
  PyRef scope = PyRef::steal(get_closure_scope(self, nullptr));
  if (!scope) return nullptr;
  return Py_BuildValue("(O(OOO)O)", reinterpret_cast<PyObject*>(Py_TYPE(self)), code.get(), scope.get(), Py_None,
                       Py_True);
}

PyObject* vm_function_setstate(PyObject* self, PyObject*) {
  VMFunctionObject* f = as_vm_function(self);
  std::shared_ptr<NativeScope> scope;
  std::string name;
  {
    auto borrow = PyBorrow::shared(f->borrow);
    if (!borrow) return nullptr;
    scope = f->scope;
    name = f->name;
  }
  if (name == "<fn>" || name == "<lambda>" || name == "<module>" || !scope) Py_RETURN_NONE;
  auto value = from_pyobject(self);
  if (!value) {
    std::move(value.error()).restore();
    return nullptr;
  }
  scope_set(*scope, name, *value);
  Py_RETURN_NONE;
}

PyGetSetDef vm_function_getset[] = {
    {"vm_code", get_vm_code, nullptr, msg::kDocVmCode, nullptr},
    {"name", get_name, nullptr, msg::kDocFunctionName, nullptr},
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"closure_scope", get_closure_scope, nullptr, msg::kDocClosureScope, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef vm_function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, static_cast<Py_ssize_t>(offsetof(VMFunctionObject, vectorcall)), READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef vm_function_methods[] = {
    {"__reduce__", vm_function_reduce, METH_NOARGS, msg::kDocReduce},
    {"__setstate__", vm_function_setstate, METH_O, msg::kDocFunctionSetstate},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot vm_function_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(vm_function_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(vm_function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(vm_function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(vm_function_clear)},
    {Py_tp_call, reinterpret_cast<void*>(vm_function_call)},
    {Py_tp_repr, reinterpret_cast<void*>(vm_function_repr)},
    {Py_tp_getset, vm_function_getset},
    {Py_tp_methods, vm_function_methods},
    {Py_tp_members, vm_function_members},
    {Py_tp_doc, const_cast<char*>(msg::kVMFunctionDoc)},
    {0, nullptr},
};

PyType_Spec vm_function_spec = {
    "velmor._vorn.VMFunction",
    sizeof(VMFunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL,
    vm_function_slots,
};

}  // namespace vm_function_impl

PyTypeObject* vm_function_type_object() {
  static PyObject* type = nullptr;
  if (!type) {
    type = PyType_FromSpec(&vm_function_impl::vm_function_spec);
    if (!type) python_allocation_failed(msg::kPyAllocationFailed);
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

PyRef new_vm_function(CodeRef code, std::shared_ptr<NativeScope> scope, PyRef context) {
  PyTypeObject* type = vm_function_type_object();
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) python_allocation_failed(msg::kPyAllocationFailed);
  vm_function_impl::construct_fields(self, std::move(code), std::move(scope), std::move(context));
  return PyRef::steal(self);
}

PyRef closure_vm_function(FuncSlot& slot) {
  PyRef f = new_vm_function(slot.code, slot.scope, slot.context.clone());
  VMFunctionObject* made = as_vm_function(f.get());
  made->closure = CellRef<FuncSlot>::share(&slot);
  if (!slot.sole_object && !slot.keeper) {
    slot.sole_object = f.get();
    return f;
  }
  // A second object: both share a keeper from now on. Making it may run the collector, which
  // may clear the first: it is read after.
  made->closure_keeper = closure_keeper_for(slot);
  if (PyObject* first = std::exchange(slot.sole_object, nullptr))
    as_vm_function(first)->closure_keeper = made->closure_keeper.clone();
  return f;
}

PyRef vm_function_code(PyObject* function) {
  VMFunctionObject* f = as_vm_function(function);
  if (!f->vm_code) {
    // A function that left the VM as a value shares the very record the VM runs.
    PyRef made = f->code ? wrap_code_object(f->code) : PyRef::borrow(Py_None);
    if (!f->vm_code) f->vm_code = std::move(made);
  }
  return f->vm_code.clone();
}

void install_vm_function_call(VMFunctionCall call) { vm_function_impl::installed_call = call; }

}  // namespace velmor::vm
