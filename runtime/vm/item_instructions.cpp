// Item access and membership. The short roads read the container's Python object in place:
// an exact list or tuple indexed by a small int in range, an exact dict whose key is already a
// Python object (a handle) and present. Anything else (a miss, a negative index past the
// start, a subclass, a slice, a user __getitem__) takes the host's road, so that errors carry
// Python's own messages.
#include "runtime/vm/item_instructions.h"

#include <Python.h>

#include <optional>
#include <utility>

#include "core/vm/instruction_args.h"
#include "runtime/structs/struct_registry.h"
#include "runtime/value/object_table.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_error.h"
#include "runtime/value/py_error_mapping.h"
#include "runtime/vm/operator_fallback.h"
#include "runtime/vm/struct_operators.h"

namespace velmor::vm {
namespace item_detail {

inline Value pop_or_nil(std::vector<Value>& stack) {
  if (stack.empty()) return kNil;
  Value v = stack.back();
  stack.pop_back();
  return v;
}

inline void release(VM& vm, Value v) {
  if (value_detail::owns_reference(v)) release_vm_value(vm, v);
}

inline PyObject* handle_object(Value v) { return v.is(Tag::Handle) ? object_table().borrow(v.index()) : nullptr; }

// A sequence index in range, negative ones counted from the end.
inline std::optional<Py_ssize_t> sequence_index(Value key, Py_ssize_t size) {
  if (!key.is_int()) return std::nullopt;
  int64_t i = key.as_int();
  if (i < 0) i += size;
  if (i < 0 || i >= size) return std::nullopt;
  return static_cast<Py_ssize_t>(i);
}

tl::unexpected<VMError> pending_error() { return tl::unexpected(pyerr_to_vm_error(PyError::fetch())); }

// The item of the short roads, or none for the host's road.
std::optional<tl::expected<Value, VMError>> direct_item(Value container, Value key) {
  PyObject* c = handle_object(container);
  if (!c) return std::nullopt;
  PyObject* item = nullptr;
  if (PyList_CheckExact(c)) {
    if (auto i = sequence_index(key, PyList_GET_SIZE(c))) item = PyList_GET_ITEM(c, *i);
  } else if (PyTuple_CheckExact(c)) {
    if (auto i = sequence_index(key, PyTuple_GET_SIZE(c))) item = PyTuple_GET_ITEM(c, *i);
  } else if (PyDict_CheckExact(c)) {
    if (PyObject* k = handle_object(key)) {
      item = PyDict_GetItemWithError(c, k);
      if (!item && PyErr_Occurred()) return pending_error();
    }
  }
  if (!item) return std::nullopt;
  // The item is held while it converts: a float subclass may run Python code.
  auto v = from_pyobject(PyRef::borrow(item));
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

// True when the short road stored the value (which stays the caller's to release).
tl::expected<bool, VMError> direct_store(Value container, Value key, Value value) {
  PyObject* c = handle_object(container);
  if (!c) return false;
  if (PyList_CheckExact(c)) {
    auto i = sequence_index(key, PyList_GET_SIZE(c));
    if (!i) return false;
    PyList_SetItem(c, *i, to_pyobject(value).release());  // steals the new reference
    return true;
  }
  if (PyDict_CheckExact(c)) {
    PyObject* k = handle_object(key);
    if (!k) return false;
    PyObjectView item(value);
    if (PyDict_SetItem(c, k, item.get()) < 0) return pending_error();
    return true;
  }
  return false;
}

// Exact dicts, sets and frozensets answer membership directly.
std::optional<tl::expected<bool, VMError>> direct_contains(Value item, Value container) {
  PyObject* c = handle_object(container);
  if (!c) return std::nullopt;
  int found = 0;
  if (PyDict_CheckExact(c)) {
    PyObjectView k(item);
    found = PyDict_Contains(c, k.get());
  } else if (PyAnySet_CheckExact(c)) {
    PyObjectView k(item);
    found = PySet_Contains(c, k.get());
  } else {
    return std::nullopt;
  }
  if (found < 0) return pending_error();
  return found == 1;
}

}  // namespace item_detail


ItemResult get_item_instruction(VM& vm, std::vector<Value>& stack, const host::HostHandle& host, uint32_t arg) {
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
  std::optional<tl::expected<Value, VMError>> item = item_detail::direct_item(container, key);
  if (!item) item = host.py_getitem(container, key);
  item_detail::release(vm, key);
  item_detail::release(vm, container);
  if (!*item) return tl::unexpected(std::move(item->error()));
  stack.push_back(**item);
  return {};
}

ItemResult set_item_instruction(VM& vm, std::vector<Value>& stack, const host::HostHandle& host) {
  Value value = item_detail::pop_or_nil(stack);
  Value key = item_detail::pop_or_nil(stack);
  Value container = item_detail::pop_or_nil(stack);
  ItemResult result;
  tl::expected<bool, VMError> stored = item_detail::direct_store(container, key, value);
  if (!stored) result = tl::unexpected(std::move(stored.error()));
  else if (!*stored) result = host.py_setitem(container, key, value);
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
  if (auto direct = item_detail::direct_contains(item, container)) {
    found = std::move(*direct);
  } else {
    tl::expected<Value, VMError> answer = host.py_contains(item, container);
    if (answer) found = answer->is_bool() ? answer->as_bool() : false;
    else found = tl::unexpected(std::move(answer.error()));
  }
  item_detail::release(vm, item);
  item_detail::release(vm, container);
  if (!found) return tl::unexpected(std::move(found.error()));
  frame.stack.push_back(value_from_bool(*found != negate));
  return CallStep::Pushed;
}

}  // namespace velmor::vm
