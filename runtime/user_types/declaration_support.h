// What the declaration instructions (MakeStruct, MakeTrait, MakeEnum, MakeUnion) share: reading
// the declaration constant through the Python object protocol with the texts a malformed one
// fails with, the method tables whose functions capture the declaring frame, and binding the
// declared object as a global of the host and of the VM's own table (retiring the object a
// redeclaration displaces).
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "runtime/frames/frame.h"
#include "runtime/frames/native_scope.h"
#include "runtime/host/host_ops.h"
#include "runtime/structs/abstract_member.h"
#include "runtime/value/py_ref.h"
#include "runtime/value/variant_method_registry.h"
#include "runtime/value/vm_error.h"
#include "runtime/vm/vm.h"

namespace velmor::vm {

template <class T>
using DeclResult = tl::expected<T, VMError>;

// "'{type}' object is not an instance of '{expected}'" ("'None' is not an instance of ..." for
// None); the type is named by its qualified name.
std::string not_an_instance_text(PyObject* object, std::string_view expected);

// The constant at `index` as a Python tuple, or "{instruction}: bad constant: {...}".
DeclResult<PyRef> declaration_constant(const Frame& frame, uint32_t index, std::string_view instruction);

// Item i of a tuple; a missing item is the Python error's text as RuntimeError.
DeclResult<PyRef> decl_tuple_item(PyObject* tuple, Py_ssize_t i);
// The text of a str object; anything else is a RuntimeError naming its type.
DeclResult<std::string> string_of(PyObject* object);
// Every element of an iterable, each a str.
DeclResult<std::vector<std::string>> strings_of(PyObject* iterable);
// The object must be a tuple, else RuntimeError with the not-an-instance text.
DeclResult<void> decl_expect_tuple(PyObject* object);

// A Python error as a RuntimeError with its display text.
VMError python_failure();

// The three method tables of a declaration's methods table.
struct MethodTables {
  MethodTable methods;
  MethodTable static_methods;
  structs::AbstractMemberSet abstract_members;
};
// Builds them from an iterable of (name, code or None[, is_static]); each function captures the
// locals of the declaring frame.
DeclResult<MethodTables> build_method_tables(VM& vm, const host::HostHandle& host, const Frame& frame,
                                             PyObject* table);
// A VMFunction object for the code (a CodeObject, else TypeError "Expected CodeObject: {}") with
// a scope of `bindings` (taken over) under the declaring frame's parent.
DeclResult<PyRef> method_function(VM& vm, const host::HostHandle& host, const Frame& frame, PyObject* code,
                                  ScopeBindings bindings);

// Stores the object as a handle, binds it through the host and records it in the VM's own
// globals, retiring what it displaced there.
DeclResult<void> bind_declared_global(VM& vm, const host::HostHandle& host, std::string_view name, PyRef object);
// A value the VM's globals held under a name a declaration rebound: a displaced struct type
// object is marked shadowed, and every displaced object leaves the VM's type maps.
void retire_global_value(VM& vm, Value previous);

}  // namespace velmor::vm
