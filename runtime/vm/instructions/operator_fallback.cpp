// Operator methods and the Python operator. The method frame gets a call record like every
// other frame the loop enters, so that the call stack keeps one record per suspended frame and
// an error inside the method reports the method's name; it gets no function value and none of
// the JIT bookkeeping of a call.
#include "runtime/vm/instructions/operator_fallback.h"

#include <array>
#include <string>
#include <utility>

#include "runtime/structs/struct_registry.h"
#include "runtime/value/object_table.h"
#include "runtime/value/operand_visit.h"
#include "runtime/value/py_error_mapping.h"
#include "runtime/vm/calls/call_messages.h"
#include "runtime/vm/instructions/global_refresh.h"

namespace velmor::vm {

std::optional<OperatorCall> find_operator_method(VM& vm, OpCode op, MethodOperands methods, Value left, Value right) {
  const bool left_struct = left.is(Tag::Struct);
  const bool right_struct = right.is(Tag::Struct);
  if (!left_struct && (methods == MethodOperands::LeftOnly || !right_struct)) return std::nullopt;
  std::optional<OperatorMethodNames> names = operator_method_names(op);
  structs::StructRegistry* registry = vm.struct_registry.get();
  if (!names || !registry) return std::nullopt;
  if (left_struct) {
    if (auto call = struct_binary_op(*registry, left, right, names->direct)) return call;
  }
  if (right_struct && !names->reflected.empty()) return struct_reflected_op(*registry, left, right, names->reflected);
  return std::nullopt;
}

std::optional<OperatorCall> find_unary_operator_method(VM& vm, OpCode op, Value operand) {
  if (!operand.is(Tag::Struct)) return std::nullopt;
  std::optional<OperatorMethodNames> names = operator_method_names(op);
  structs::StructRegistry* registry = vm.struct_registry.get();
  if (!names || !registry) return std::nullopt;
  return struct_unary_op(*registry, operand, names->direct);
}

CallResult enter_operator_method(VM& vm, Frame& frame, OperatorCall&& call) {
  Frame method = reuse_frame(vm.frame_pool, call.code);
  // No argument count is checked and no defaults are applied: the method's other locals stay nil.
  for (uint8_t i = 0; i < call.argc; ++i) {
    if (i < method.locals.size()) method.locals[i] = call.args[i];
    else release_vm_value(vm, call.args[i]);
  }
  method.closure = std::move(call.scope);
  return push_call_frame(vm, frame, std::move(method));
}

tl::expected<Value, VMError> python_binary_operator(VM& vm, Frame& frame, const host::HostHandle& host,
                                                    host::OperatorIndex index, Value left, Value right) {
  host::HostResult<Value> result = call_into_python(
      vm, frame, host, [&] { return host.call_operator(static_cast<uint8_t>(index), left, right); });
  // The host consumed the handle operands; the rest are still ours.
  if (!left.is(Tag::Handle)) release_vm_value(vm, left);
  if (!right.is(Tag::Handle)) release_vm_value(vm, right);
  return result;
}

namespace {

// The sum of two objects of one exact built-in sequence type (str, list, tuple), or null
// without an error for any other pair. None of these runs Python code.
PyObject* exact_sequence_sum(PyObject* a, PyObject* b) {
  PyTypeObject* type = Py_TYPE(a);
  if (type != Py_TYPE(b)) return nullptr;
  if (type == &PyUnicode_Type) return PyUnicode_Concat(a, b);
  if (type == &PyList_Type || type == &PyTuple_Type) return PySequence_Concat(a, b);
  return nullptr;
}

// `str + str`, `list + list` and `tuple + tuple` without the host's operator: both handles
// borrowed, the sum stored as a new handle, the operands released after it is made (as the
// host's call takes them). Empty for any other pair; a failed concatenation (memory) is an
// error.
std::optional<CallResult> concatenate_sequences(Frame& frame, Value left, Value right) {
  if (!left.is(Tag::Handle) || !right.is(Tag::Handle)) return std::nullopt;
  {
    // Two exact strs: read, joined, stored and given back in one visit. Making a str runs no
    // Python code and no collection (strs are not tracked), so it may happen inside.
    ObjectTable::Visit visit(object_table());
    PyObject* a = visit.borrow(left.index());
    PyObject* b = visit.borrow(right.index());
    if (a && b && PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) {
      PyRef sum = PyRef::steal(PyUnicode_Concat(a, b));
      if (!sum) {
        visit.release(left.index());
        visit.release(right.index());
        visit.end();
        return tl::unexpected(pyerr_to_vm_error(PyError::fetch()));
      }
      const Value word = handle_value(visit.insert(std::move(sum)));
      visit.release(left.index());
      visit.release(right.index());
      visit.end();
      frame.stack.push_back(word);
      return CallStep::Pushed;
    }
  }
  const std::array<Value, 2> operands{left, right};
  auto [a, b] = borrow_handle_objects(operands);  // one visit to the table for both
  PyRef sum = PyRef::steal(exact_sequence_sum(a, b));
  if (!sum) {
    if (!PyErr_Occurred()) return std::nullopt;
    release_handle_words(operands);
    return tl::unexpected(pyerr_to_vm_error(PyError::fetch()));
  }
  // The sum stored and both operands given back in one more visit.
  tl::expected<Value, PyError> word = result_releasing_handles(sum.get(), operands);
  if (!word) return tl::unexpected(pyerr_to_vm_error(std::move(word.error())));
  frame.stack.push_back(*word);
  return CallStep::Pushed;
}

}  // namespace

CallResult binary_operator_fallback(VM& vm, Frame& frame, const host::HostHandle& host, OpCode op,
                                    host::OperatorIndex index, MethodOperands methods, Value left, Value right) {
  if (op == OpCode::Add)
    if (std::optional<CallResult> joined = concatenate_sequences(frame, left, right)) return std::move(*joined);
  if (std::optional<OperatorCall> call = find_operator_method(vm, op, methods, left, right))
    return enter_operator_method(vm, frame, std::move(*call));
  tl::expected<Value, VMError> r = python_binary_operator(vm, frame, host, index, left, right);
  if (!r) return tl::unexpected(std::move(r.error()));
  frame.stack.push_back(*r);
  return CallStep::Pushed;
}

}  // namespace velmor::vm
