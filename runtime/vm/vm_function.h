// VMFunction: the Python object that stands for a Velmor function outside the VM. This file
// holds its native record and what value conversion needs of it: building one from a code
// object (new_vm_function), from a function-table entry (which it remembers by table and
// index) or from a closure cell (which it remembers by weak reference, so that converting it
// back yields the same closure while the cell lives). Calling it from Python arrives with the
// frames of the VM.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/cells/heap_cell.h"
#include "runtime/vm/code_object.h"
#include "runtime/vm/func_slot.h"
#include "runtime/vm/py_ref.h"

namespace velmor::vm {

class NativeScope;

struct VMFunctionObject {
  PyObject_HEAD
  CodeRef code;
  std::shared_ptr<NativeScope> scope;
  PyRef context;
  std::string name;
  // The function-table entry the object was made from: the table's identity and the index.
  std::optional<uint32_t> function_index;
  uint64_t function_table_id;
  WeakCellRef<FuncSlot> closure;
};

// The class, created on first use (the interpreter lock held).
PyTypeObject* vm_function_type_object();
inline bool is_vm_function(PyObject* o) { return Py_TYPE(o) == vm_function_type_object(); }
inline VMFunctionObject* as_vm_function(PyObject* o) { return reinterpret_cast<VMFunctionObject*>(o); }

// A new VMFunction for the code, with no function index and no closure link; its name is the
// code's. Allocation failure is fatal.
PyRef new_vm_function(CodeRef code, std::shared_ptr<NativeScope> scope, PyRef context);

}  // namespace velmor::vm
