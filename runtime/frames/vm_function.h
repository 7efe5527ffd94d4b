// VMFunction: the Python object that stands for a Velmor function outside the VM: its code,
// its captured scope and the context it was made in. Value conversion builds one from a code
// object (new_vm_function), from a function-table entry (which it remembers by table and
// index) or from a closure cell, which it keeps alive: the closure's scope binds the closure's
// own name only weakly, so a recursive closure handed to Python finds itself as long as the
// object lives, and converting the object back yields the same closure. Python code builds one
// from a CodeObject and a ClosureScope, and pickles it.
//
// Calling one needs a VM and a host, which live with the VM core: it installs the call with
// install_vm_function_call when the module is set up. Tracked by the cycle collector (its
// captured scope, the context of its closure cell, which the cell's keeper reports, and through
// the scope's link the parent scopes and globals, may hold Python objects that refer back to it:
// scope_keeper.h); not subclassable.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/cells/heap_cell.h"
#include "runtime/code/code_object.h"
#include "runtime/code/py_borrow.h"
#include "runtime/frames/func_slot.h"
#include "runtime/value/py_ref.h"

namespace velmor::vm {

class NativeScope;

// The most positional arguments a call of the callback road passes (vm_function_call.cpp).
inline constexpr std::size_t kCallbackArguments = 4;

struct VMFunctionObject {
  PyObject_HEAD
  CodeRef code;
  // The native closure the VM runs the function with; empty when nothing is captured.
  std::shared_ptr<NativeScope> scope;
  PyRef context;
  std::string name;
  // The function-table entry the object was made from: the table's identity and the index.
  std::optional<uint32_t> function_index;
  uint64_t function_table_id;
  // The closure cell the object was made from (one strong reference); empty otherwise.
  CellRef<FuncSlot> closure;
  // The keeper that the objects made from `closure` share once there are two (scope_keeper.h);
  // empty while this is the only one. Declared after the cell, so it goes first and the
  // object's own reference to the cell goes last.
  PyRef closure_keeper;
  // The Python CodeObject of `code`; made on first use when the object came from a value.
  PyRef vm_code;
  // The ClosureScope given to the constructor, unchanged.
  PyRef closure_scope;
  PyBorrowFlag borrow;
  // The callback road's verdict on a struct argument of one type in one place, the only one of
  // its call (vm_function_call.cpp): whether the code only reads its fields, so that the
  // instance may be passed as itself. It holds for the type id and the parameter's index under
  // the registry types version it was found with.
  bool reads_fields_known;
  bool reads_fields;
  uint32_t reads_fields_type;
  uint32_t reads_fields_param;
  uint64_t reads_fields_version;
  // The count of positional arguments the callback road takes for this function, decided once
  // when it is made (its code is never replaced): the code's parameters, where it has no
  // variadic one and at most kCallbackArguments; -1, which no call matches, otherwise.
  int8_t callback_arity;
  // Python calls the object through this (vectorcall): no argument tuple is made per call.
  vectorcallfunc vectorcall;
};

// The class, created on first use (the interpreter lock held).
PyTypeObject* vm_function_type_object();
inline bool is_vm_function(PyObject* o) { return Py_TYPE(o) == vm_function_type_object(); }
inline VMFunctionObject* as_vm_function(PyObject* o) { return reinterpret_cast<VMFunctionObject*>(o); }

// A new VMFunction for the code, with no function index and no closure link; its name is the
// code's. Allocation failure is fatal.
PyRef new_vm_function(CodeRef code, std::shared_ptr<NativeScope> scope, PyRef context);
// The object that stands for closure `slot`, holding it.
PyRef closure_vm_function(FuncSlot& slot);

// The Python CodeObject of the function (made and kept on first use).
PyRef vm_function_code(PyObject* function);

// What `VMFunction.__call__` runs, with the vectorcall convention: positional arguments then
// the keyword values in `args`, the keyword names in `kwnames` (a tuple, or null); a new
// reference, or null with the Python exception set. Installed by the VM core; until then
// calling a VMFunction raises RuntimeError.
using VMFunctionCall = PyObject* (*)(PyObject* function, PyObject* const* args, std::size_t nargsf,
                                     PyObject* kwnames);
void install_vm_function_call(VMFunctionCall call);

}  // namespace velmor::vm
