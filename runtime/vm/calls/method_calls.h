// Method calls. A method frame of a struct gets its `super`: the methods of the types after the one
// that supplied the running method, in the receiver's resolution order.
//
// CallMethod calls a named method on any receiver: a unit variant of a union with methods, a
// struct instance (a field holding a function, an instance method, a static method), a struct
// type (its static methods), a SuperProxy, or any Python object (its attribute). Methods written
// in the language run as frames of the same loop, never recursively on the native stack.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "runtime/frames/frame.h"
#include "runtime/frames/native_scope.h"
#include "runtime/host/host_ops.h"
#include "runtime/value/py_ref.h"
#include "runtime/value/value.h"
#include "runtime/value/vm_error.h"
#include "runtime/vm/calls/call_instructions.h"
#include "runtime/vm/vm.h"

namespace velmor::vm {

// The code and captured scope of a callable the VM runs as a frame: a VMFunction, or an object
// carrying `vm_code`. Nothing (and no error pending) for any other object.
tl::expected<std::optional<std::pair<CodeRef, NativeScopeRef>>, VMError> frame_code_of(PyObject* callable);

// The struct type a Python object stands for in this VM: a type object the VM bound, or one of
// this VM's registry found by name and shape.
std::optional<uint32_t> struct_type_of_pyobject(const VM& vm, PyObject* object);

// Stores the SuperProxy of `receiver` in `target` (or nothing when no parent has a method).
// `owner` names the type that supplied the running method; without it the walk starts after
// the receiver's own type.
tl::expected<void, VMError> prepare_super(VM& vm, Value receiver, const std::optional<std::string>& owner,
                                          Frame& target);

// Enters a frame for a VMFunction (or a code holder) with `args` (taken over); `super` is
// prepared for `receiver` when given. Returns nothing when `callable` is neither: the caller
// calls it through Python, with the arguments untouched.
std::optional<CallResult> enter_method_frame(VM& vm, Frame& frame, PyObject* callable, std::vector<Value>& args,
                                             std::optional<Value> receiver, const std::optional<std::string>& owner);

// A struct method call whose method is known (the VMFunction `method`, resolved by the receiver's
// type): the receiver (below the `argc` arguments on the stack) and the arguments go into a
// frame built aside, with `super` prepared when the method reads it. CallMethodStruct calls it
// where it cannot enter the frame in place, and the generic CallMethod for what its site
// remembered of the type.
CallResult call_adapted_struct_method(VM& vm, Frame& frame, PyObject* method, std::size_t argc, bool reads_super);

CallResult call_method_instruction(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t arg);

}  // namespace velmor::vm
