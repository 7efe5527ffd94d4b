// Item access and membership. The short roads read the container's Python object in place:
// an exact list or tuple indexed by a small int in range, an exact dict whose key is already a
// Python object (a handle) and present. Anything else (a miss, a negative index past the
// start, a subclass, a slice, a user __getitem__) takes the host's road, so that errors carry
// Python's own messages.
#include "runtime/vm/item_instructions.h"

#include <Python.h>

#include <array>
#include <optional>
#include <utility>

#include "core/vm/instruction_args.h"
#include "runtime/structs/struct_registry.h"
#include "runtime/value/object_table.h"
#include "runtime/value/operand_visit.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_error.h"
#include "runtime/value/py_error_mapping.h"
#include "runtime/vm/operator_fallback.h"
#include "runtime/vm/struct_operators.h"

namespace velmor::vm {
namespace item_detail {

inline Value pop_or_nil(OperandStack& stack) {
  if (stack.empty()) return kNil;
  Value v = stack.back();
  stack.pop_back();
  return v;
}

inline void release(VM& vm, Value v) {
  if (value_detail::owns_reference(v)) release_vm_value(vm, v);
}

// A sequence index in range, negative ones counted from the end.
inline std::optional<Py_ssize_t> sequence_index(Value key, Py_ssize_t size) {
  if (!key.is_int()) return std::nullopt;
  int64_t i = key.as_int();
  if (i < 0) i += size;
  if (i < 0 || i >= size) return std::nullopt;
  return static_cast<Py_ssize_t>(i);
}

tl::unexpected<VMError> pending_error() { return tl::unexpected(pyerr_to_vm_error(PyError::fetch())); }

// The item of the short roads, borrowed from the container, or null for the host's road (an
// error is pending when the lookup failed).
PyObject* direct_item_object(PyObject* c, PyObject* k, Value key) {
  if (!c) return nullptr;
  if (PyList_CheckExact(c)) {
    if (auto i = sequence_index(key, PyList_GET_SIZE(c))) return PyList_GET_ITEM(c, *i);
  } else if (PyTuple_CheckExact(c)) {
    if (auto i = sequence_index(key, PyTuple_GET_SIZE(c))) return PyTuple_GET_ITEM(c, *i);
  } else if (PyDict_CheckExact(c) && k) {
    return PyDict_GetItemWithError(c, k);
  }
  return nullptr;
}

// An exact list or tuple indexed by a small int in range whose item needs no conversion (the
// commonest read): the item taken and the container given back in a single visit to the table.
// Empty (operands untouched) for anything else. Nothing here runs Python code.
std::optional<Value> sequence_item_in_one_visit(Value container, Value key) {
  if (!key.is_int()) return std::nullopt;
  ObjectTable::Visit visit(object_table());
  PyObject* c = visit.borrow(container.index());
  PyObject* item = nullptr;
  if (PyList_CheckExact(c)) {
    if (auto i = sequence_index(key, PyList_GET_SIZE(c))) item = PyList_GET_ITEM(c, *i);
  } else if (PyTuple_CheckExact(c)) {
    if (auto i = sequence_index(key, PyTuple_GET_SIZE(c))) item = PyTuple_GET_ITEM(c, *i);
  }
  if (!item) return std::nullopt;
  std::optional<Value> word = word_within_visit(visit, item);
  // The item's word is made before the container goes: giving it back may free the item.
  if (word) visit.release(container.index());
  return word;
}

// The short roads: the operands read in one visit to the table, the item stored and the
// operands given back in one more. Empty (operands untouched) for the host's road.
std::optional<tl::expected<Value, VMError>> direct_item(VM& vm, Value container, Value key) {
  if (!container.is(Tag::Handle)) return std::nullopt;
  if (std::optional<Value> word = sequence_item_in_one_visit(container, key)) return *word;
  auto [c, k] = borrow_handle_objects(std::array<Value, 2>{container, key});
  PyObject* item = direct_item_object(c, k, key);
  if (!item) {
    if (!(k && PyDict_CheckExact(c) && PyErr_Occurred())) return std::nullopt;
    release_handle_words(std::array<Value, 2>{container, key});
    return pending_error();
  }
  // The item is held while it converts (a float subclass may run Python code) and until it is
  // stored, as giving the container back may free it.
  // The interpreter lock is held: the item is held and dropped without PyRef's check for it.
  Py_INCREF(item);
  tl::expected<Value, PyError> v = result_releasing_handles(item, std::array<Value, 2>{container, key});
  Py_DECREF(item);
  if (!key.is(Tag::Handle)) release(vm, key);
  if (!v) return tl::unexpected(pyerr_to_vm_error(std::move(v.error())));
  return *v;
}

tl::expected<Value, VMError> slice_item(Value container, Value start, Value stop, Value step) {
  PyObjectView start_object(start), stop_object(stop), step_object(step), target(container);
  PyRef slice = PyRef::steal(PySlice_New(start_object.get(), stop_object.get(), step_object.get()));
  if (!slice) return pending_error();
  PyRef item = PyRef::steal(PyObject_GetItem(target.get(), slice.get()));
  if (!item) return pending_error();
  auto v = from_pyobject(std::move(item));
  if (!v) return tl::unexpected(pyerr_to_vm_error(std::move(v.error())));
  return *v;
}

// The short roads of SetItem: the operands read in one visit, given back in one more. Empty
// (operands untouched) for the host's road; else the operands are released.
std::optional<ItemResult> direct_store(VM& vm, Value container, Value key, Value value) {
  if (!container.is(Tag::Handle)) return std::nullopt;
  const std::array<Value, 3> words{container, key, value};
  auto [c, k, v] = borrow_handle_objects(words);
  ItemResult result;
  if (PyList_CheckExact(c)) {
    auto i = sequence_index(key, PyList_GET_SIZE(c));
    if (!i) return std::nullopt;
    PyList_SetItem(c, *i, v ? Py_NewRef(v) : to_pyobject(value).release());  // steals the new reference
  } else if (PyDict_CheckExact(c) && k) {
    PyRef converted = v ? PyRef() : to_pyobject(value);
    if (PyDict_SetItem(c, k, v ? v : converted.get()) < 0) result = pending_error();
  } else {
    return std::nullopt;
  }
  release_handle_words(words);
  for (Value w : {key, value})
    if (!w.is(Tag::Handle)) release(vm, w);
  return result;
}

// Exact dicts, sets and frozensets answer membership directly, the operands read in one visit
// and given back in one more. Empty (operands untouched) for any other container.
std::optional<tl::expected<bool, VMError>> direct_contains(VM& vm, Value item, Value container) {
  if (!container.is(Tag::Handle)) return std::nullopt;
  const std::array<Value, 2> words{container, item};
  auto [c, i] = borrow_handle_objects(words);
  const bool dict = PyDict_CheckExact(c);
  if (!dict && !PyAnySet_CheckExact(c)) return std::nullopt;
  PyRef converted = i ? PyRef() : to_pyobject(item);
  PyObject* k = i ? i : converted.get();
  const int found = dict ? PyDict_Contains(c, k) : PySet_Contains(c, k);
  release_handle_words(words);
  if (!item.is(Tag::Handle)) release(vm, item);
  if (found < 0) return pending_error();
  return found == 1;
}

}  // namespace item_detail


ItemResult get_item_instruction(VM& vm, OperandStack& stack, const host::HostHandle& host, uint32_t arg) {
  if (arg == args::kGetItemSliceParts) {
    Value step = item_detail::pop_or_nil(stack);
    Value stop = item_detail::pop_or_nil(stack);
    Value start = item_detail::pop_or_nil(stack);
    Value container = item_detail::pop_or_nil(stack);
    tl::expected<Value, VMError> item = item_detail::slice_item(container, start, stop, step);
    for (Value v : {step, stop, start, container}) item_detail::release(vm, v);
    if (!item) return tl::unexpected(std::move(item.error()));
    stack.push_back(*item);
    return {};
  }
  Value key = item_detail::pop_or_nil(stack);
  Value container = item_detail::pop_or_nil(stack);
  std::optional<tl::expected<Value, VMError>> item = item_detail::direct_item(vm, container, key);
  if (!item) {
    item = host.py_getitem(container, key);
    item_detail::release(vm, key);
    item_detail::release(vm, container);
  }
  if (!*item) return tl::unexpected(std::move(item->error()));
  stack.push_back(**item);
  return {};
}

ItemResult set_item_instruction(VM& vm, OperandStack& stack, const host::HostHandle& host) {
  Value value = item_detail::pop_or_nil(stack);
  Value key = item_detail::pop_or_nil(stack);
  Value container = item_detail::pop_or_nil(stack);
  if (std::optional<ItemResult> stored = item_detail::direct_store(vm, container, key, value))
    return std::move(*stored);
  ItemResult result = host.py_setitem(container, key, value);
  item_detail::release(vm, value);
  item_detail::release(vm, key);
  item_detail::release(vm, container);
  return result;
}

CallResult membership_instruction(VM& vm, Frame& frame, const host::HostHandle& host, OpCode op) {
  Value container = item_detail::pop_or_nil(frame.stack);
  Value item = item_detail::pop_or_nil(frame.stack);
  const bool negate = op == OpCode::NotIn;
  if (container.is(Tag::Struct) && vm.struct_registry) {
    if (auto call = struct_binary_op(*vm.struct_registry, container, item, negate ? "op_not_in" : "op_in"))
      return enter_operator_method(vm, frame, std::move(*call));
  }
  tl::expected<bool, VMError> found = false;
  if (auto direct = item_detail::direct_contains(vm, item, container)) {
    found = std::move(*direct);
  } else {
    tl::expected<Value, VMError> answer = host.py_contains(item, container);
    if (answer) found = answer->is_bool() ? answer->as_bool() : false;
    else found = tl::unexpected(std::move(answer.error()));
    item_detail::release(vm, item);
    item_detail::release(vm, container);
  }
  if (!found) return tl::unexpected(std::move(found.error()));
  frame.stack.push_back(value_from_bool(*found != negate));
  return CallStep::Pushed;
}

}  // namespace velmor::vm
