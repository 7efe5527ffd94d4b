// Small uniform ways for the VM loop and the host operations to read Python tuples and lists,
// to call a Python callable with VM values, and to fall back on the `operator` module. All run
// with the interpreter lock held and report failure as a result, never as a pending Python
// error.
//
// Operand ownership is not uniform, and deliberately so: call_python_binary and py_bitwise_op
// consume their operands that are handles (tag 4) and leave every other operand to the
// caller; py_invert consumes nothing.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "runtime/value/py_error.h"
#include "runtime/value/py_ref.h"
#include "runtime/value/value.h"
#include "runtime/value/vm_error.h"

namespace velmor::vm {

template <class T>
using VmResult = tl::expected<T, VMError>;

// The object itself (borrowed) when it is a tuple or a tuple subclass.
VmResult<PyObject*> expect_tuple(PyObject* object);
// One word per item, each owning its reference; on failure nothing is left owned.
tl::expected<std::vector<Value>, PyError> values_from_py_list(PyObject* list);

VmResult<PyRef> tuple_item(PyObject* tuple, std::size_t index);
VmResult<bool> tuple_item_bool(PyObject* tuple, std::size_t index);
VmResult<uint64_t> tuple_item_usize(PyObject* tuple, std::size_t index);
VmResult<std::string> tuple_item_string(PyObject* tuple, std::size_t index);

// callable(a, b), the result converted to a word.
VmResult<Value> call_python_binary(PyObject* callable, Value a, Value b);
// fn(a, b) for a C function of the abstract object API (PyNumber_Add ...), with the operands
// and the result handled as by call_python_binary.
VmResult<Value> call_binary_function(PyObject* (*fn)(PyObject*, PyObject*), Value a, Value b);
// operator.invert(v).
VmResult<Value> py_invert(Value v);
// operator.<name>(a, b), e.g. "and_", "or_", "xor".
VmResult<Value> py_bitwise_op(std::string_view name, Value a, Value b);

// True when getattr(callable, name) can only fail for the attributes the call protocol looks
// up on a Python callee ("vm_code", "pass_context"): builtin functions and bound builtin
// methods, method descriptors, slot wrappers and method wrappers, and the builtin types, whose attributes are fixed and include
// neither. Asking such a callable would only make and discard an AttributeError. False means
// "ask".
bool lacks_call_attributes(PyObject* callable);

// The `_registry` attribute of the run's context object (null when the run has none).
VmResult<PyRef> context_registry(PyObject* context);

}  // namespace velmor::vm
