// The broadcast and ND instructions (see broadcast_instructions.h). A Velmor function broadcast
// over plain lists and tuples re-enters this VM for every element (call_function_value) instead
// of going through Python; every other form goes to the host's broadcast and ND operations.
// Nesting shares the thread's broadcast counter with the host's operations, so a leaf nested
// 1,000 levels deep fails with a clear error instead of exhausting the C stack.
#include "runtime/vm/instructions/broadcast_instructions.h"

#include <atomic>
#include <unordered_map>

#include "core/vm/instruction_args.h"
#include "runtime/host/broadcast_messages.h"
#include "runtime/host/broadcast_ops.h"
#include "runtime/host/nd_counters.h"
#include "runtime/host/nd_recur.h"
#include "runtime/host/nd_scheduler.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_error_mapping.h"
#include "runtime/vm/execution.h"
#include "runtime/vm/instructions/global_refresh.h"

namespace velmor::vm {
namespace {

// An empty stack gives nil instead of an error, so the caller goes on with nil as the operand. The
// word's reference passes to the caller, which stores it in PoppedOperands at once.
Value pop_broadcast_operand(OperandStack& stack) {
  if (stack.empty()) return kNil;
  Value v = stack.back();
  stack.pop_back();
  return v;
}

// Releases the popped operands when the instruction ends, whichever way.
struct PoppedOperands {
  // Must outlive this object, since the destructor reaches the struct registry through it.
  VM& vm;
  // Slot 0 takes the function or operator, slot 1 the target, seed or data, slot 2 the extra
  // operand of a broadcast. Slots that are not filled stay nil.
  Value values[3] = {kNil, kNil, kNil};
  // Runs on early error returns too. On success it runs after the result is pushed and the locals
  // are refreshed, so the operands stay held for as long as host or VM code may use them.
  ~PoppedOperands() {
    for (Value v : values)
      if (value_detail::owns_reference(v)) release_value(vm.struct_registry.get(), v);
  }
};

// Only reads the word: its reference stays with PoppedOperands, and the returned object is a
// separate one. A null conversion becomes a VM error made from the pending Python exception.
tl::expected<PyRef, VMError> operand_as_python(Value v) {
  PyRef object = to_pyobject(v);
  if (!object) return tl::unexpected(pyerr_to_vm_error(PyError::fetch()));
  return object;
}

// The new word belongs to the stack. python_text picks which of the two mappings turns a
// conversion error into a VM error: broadcast passes false, the ND instructions pass true.
tl::expected<void, VMError> push_python_result(Frame& frame, PyRef result, bool python_text) {
  tl::expected<Value, PyError> v = from_pyobject(std::move(result));
  if (!v) return tl::unexpected(python_text ? python_error_to_vm_error(std::move(v.error()))
                                            : pyerr_to_vm_error(std::move(v.error())));
  frame.stack.push_back(*v);
  return {};
}

// One element: the function called in a nested run of this VM; a new Python object.
tl::expected<PyRef, VMError> broadcast_call_element(VM& vm, const host::HostHandle& host, Value function, PyObject* element) {
  tl::expected<Value, PyError> argument = from_pyobject(element);
  if (!argument) return tl::unexpected(pyerr_to_vm_error(std::move(argument.error())));
  // The function gets a copy of a struct element, never the element's instance itself.
  if (argument->is(Tag::Struct) && vm.struct_registry->is_live(argument->index())) {
    // The memo starts empty for each element, so a copy made for one element is never found again
    // for the next.
    std::unordered_map<uint32_t, uint32_t> memo;
    // Copied before the handle is given back, as the instance's fields may go with its last
    // handle.
    const uint32_t copy = vm.struct_registry->deep_copy_instance(argument->index(), memo);
    vm.struct_registry->release_struct_handle(argument->index());
    *argument = structs::struct_value(copy);
  }
  RunResult r = call_function_value(vm, function, *argument, host);
  if (!r) return tl::unexpected(std::move(r.error()));
  PyRef object = to_pyobject(*r);
  // The result is released after its conversion but before the null check, so it is given back
  // whether or not the conversion worked.
  if (value_detail::owns_reference(*r)) release_value(vm.struct_registry.get(), *r);
  if (!object) return tl::unexpected(pyerr_to_vm_error(PyError::fetch()));
  return object;
}

// The filter's counterpart of broadcast_call_element. The function may return any value, as
// is_truthy reduces it to a bool, and a struct element is passed on without the copy made there.
tl::expected<bool, VMError> broadcast_test_element(VM& vm, const host::HostHandle& host, Value function, PyObject* element) {
  tl::expected<Value, PyError> argument = from_pyobject(element);
  if (!argument) return tl::unexpected(pyerr_to_vm_error(std::move(argument.error())));
  RunResult r = call_function_value(vm, function, *argument, host);
  if (!r) return tl::unexpected(std::move(r.error()));
  // Truth is read while the result is still held; the release comes next, ahead of the error
  // check, so both outcomes give it back.
  tl::expected<bool, PyError> truth = is_truthy(*r);
  if (value_detail::owns_reference(*r)) release_value(vm.struct_registry.get(), *r);
  if (!truth) return tl::unexpected(pyerr_to_vm_error(std::move(truth.error())));
  return *truth;
}

// Maps the function over a nested value by calling itself for each item, keeping lists as lists
// and tuples as tuples. Doubling over [1, (2, 3)] calls the function on 1, then recurses into the
// tuple, builds [4, 6], turns that into (4, 6) and returns [2, (4, 6)]. The first failing element
// ends the whole walk and its error is passed up unchanged.
tl::expected<PyRef, VMError> broadcast_apply(VM& vm, const host::HostHandle& host, Value function, PyObject* element) {
  // Taken before the scalar test, so a leaf counts as a level too: at the 1 in [[1]] three calls
  // are active.
  host::BroadcastLevel level;
  if (!level.entered()) return tl::unexpected(VMError::runtime_error(host::msg::kBroadcastNesting));
  if (host::is_broadcast_scalar(element) == 1) return broadcast_call_element(vm, host, function, element);
  auto fail = [] { return tl::unexpected(pyerr_to_vm_error(PyError::fetch())); };
  PyRef out = PyRef::steal(PyList_New(0));
  if (!out) return fail();
  // Exact types only, as the items are read by index. A subclass goes through its own iterator
  // below and comes out as a plain list.
  if (PyList_CheckExact(element) || PyTuple_CheckExact(element)) {
    const bool tuple = PyTuple_CheckExact(element);
    // The size is read again on every turn because the called function may change the list; a size
    // kept from the start could index past its end.
    for (Py_ssize_t i = 0; i < (tuple ? PyTuple_GET_SIZE(element) : PyList_GET_SIZE(element)); ++i) {
      // Holds a reference of its own, so the item survives even if the function removes it from
      // the list.
      PyRef item = PyRef::borrow(tuple ? PyTuple_GET_ITEM(element, i) : PyList_GET_ITEM(element, i));
      auto mapped = broadcast_apply(vm, host, function, item.get());
      if (!mapped) return mapped;
      if (PyList_Append(out.get(), mapped->get()) < 0) return fail();
    }
    // Items are collected in a list because a tuple cannot grow; the null check below covers a
    // failed conversion.
    if (tuple) out = PyRef::steal(PyList_AsTuple(out.get()));
    if (!out) return fail();
    return out;
  }
  PyRef it = PyRef::steal(PyObject_GetIter(element));
  // An element that gives no iterator is a leaf. The exception must be cleared before the function
  // runs, or it would still be pending during later Python calls.
  if (!it) {
    PyErr_Clear();
    return broadcast_call_element(vm, host, function, element);
  }
  while (PyObject* raw = PyIter_Next(it.get())) {
    PyRef item = PyRef::steal(raw);
    auto mapped = broadcast_apply(vm, host, function, item.get());
    if (!mapped) return mapped;
    if (PyList_Append(out.get(), mapped->get()) < 0) return fail();
  }
  // PyIter_Next returns null both at the end and on an error; only a pending exception tells them
  // apart.
  if (PyErr_Occurred()) return fail();
  return out;
}

// Tests the top level only and does not descend into nested containers. The kept items are the
// original objects: x > 1 over (1, 2, 3) gives (2, 3). A target that cannot be iterated counts as
// one element, so x > 3 over 5 gives [5] and over 2 gives [].
tl::expected<PyRef, VMError> broadcast_filter_native(VM& vm, const host::HostHandle& host, Value function,
                                                     PyObject* target) {
  auto fail = [] { return tl::unexpected(pyerr_to_vm_error(PyError::fetch())); };
  PyRef out = PyRef::steal(PyList_New(0));
  if (!out) return fail();
  auto keep_if = [&](PyObject* element) -> tl::expected<void, VMError> {
    auto holds = broadcast_test_element(vm, host, function, element);
    if (!holds) return tl::unexpected(std::move(holds.error()));
    if (*holds && PyList_Append(out.get(), element) < 0) return tl::unexpected(pyerr_to_vm_error(PyError::fetch()));
    return {};
  };
  // A scalar gets an empty reference without asking for an iterator, and so shares the branch of
  // targets that have none.
  PyRef it = host::is_broadcast_scalar(target) == 1 ? PyRef() : PyRef::steal(PyObject_GetIter(target));
  if (!it) {
    PyErr_Clear();
    if (auto k = keep_if(target); !k) return tl::unexpected(std::move(k.error()));
  } else {
    while (PyObject* raw = PyIter_Next(it.get())) {
      PyRef item = PyRef::steal(raw);
      if (auto k = keep_if(item.get()); !k) return tl::unexpected(std::move(k.error()));
    }
    if (PyErr_Occurred()) return fail();
  }
  // Unlike the exact test in broadcast_apply, this accepts tuple subclasses; their result is a
  // plain tuple.
  if (PyTuple_Check(target)) out = PyRef::steal(PyList_AsTuple(out.get()));
  if (!out) return fail();
  return out;
}

}  // namespace

// The two loads are separate and relaxed, so the pair need not show one single moment.
std::pair<uint64_t, uint64_t> broadcast_fast_path_hits() {
  return {host::g_native_broadcast_maps.load(std::memory_order_relaxed), host::g_native_broadcast_filters.load(std::memory_order_relaxed)};
}

// With an ND flag the stack holds the function on top of the target. Otherwise it holds the extra
// operand if flagged, then the operator, then the target. After a failure nothing is pushed and
// the locals are not refreshed.
tl::expected<void, VMError> broadcast_instruction(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t arg) {
  // Read before any called code runs, so the refresh at the end gets the generation from before
  // the work.
  const uint64_t generation = read_scope_write_generation();
  PoppedOperands popped{vm};
  // A placeholder error: each branch below either assigns the result or returns.
  tl::expected<PyRef, VMError> result = tl::unexpected(VMError(VMErrorKind::RuntimeError));
  if (arg & (args::kBroadcastNdRecursion | args::kBroadcastNdMap)) {
    popped.values[0] = pop_broadcast_operand(frame.stack);  // function
    popped.values[1] = pop_broadcast_operand(frame.stack);  // target
    auto function = operand_as_python(popped.values[0]);
    if (!function) return tl::unexpected(std::move(function.error()));
    auto target = operand_as_python(popped.values[1]);
    if (!target) return tl::unexpected(std::move(target.error()));
    // If both ND flags are set, recursion wins.
    result = (arg & args::kBroadcastNdRecursion) ? host.nd_recursion_each(target->get(), function->get())
                                                 : host.nd_map_each(target->get(), function->get());
  } else {
    const bool has_operand = (arg & args::kBroadcastOperand) != 0;
    const bool filter = (arg & args::kBroadcastFilter) != 0;
    if (has_operand) popped.values[2] = pop_broadcast_operand(frame.stack);
    popped.values[0] = pop_broadcast_operand(frame.stack);  // operator
    popped.values[1] = pop_broadcast_operand(frame.stack);  // target
    const Value op = popped.values[0];
    auto target = operand_as_python(popped.values[1]);
    if (!target) return tl::unexpected(std::move(target.error()));
    // The native path needs a Velmor function or closure, no extra operand and no JIT recording in
    // progress; anything else goes to the host.
    if (!has_operand && (op.is(Tag::Function) || op.is(Tag::Closure)) && !vm.hooks.jit_recording) {
      if (filter) {
        // Counted before the work, so a filter that fails is counted as well.
        host::g_native_broadcast_filters.fetch_add(1, std::memory_order_relaxed);
        result = broadcast_filter_native(vm, host, op, target->get());
      } else {
        host::g_native_broadcast_maps.fetch_add(1, std::memory_order_relaxed);
        result = broadcast_apply(vm, host, op, target->get());
      }
    } else {
      auto op_object = operand_as_python(op);
      if (!op_object) return tl::unexpected(std::move(op_object.error()));
      // Stays null when there is no operand, which lets the host tell that case from an operand
      // that is nil.
      PyRef operand;
      if (has_operand) {
        auto o = operand_as_python(popped.values[2]);
        if (!o) return tl::unexpected(std::move(o.error()));
        operand = std::move(*o);
      }
      result = host.broadcast(target->get(), op_object->get(), operand.get(), filter);
    }
  }
  if (!result) return tl::unexpected(std::move(result.error()));
  if (auto pushed = push_python_result(frame, std::move(*result), false); !pushed) return pushed;
  refresh_locals_from_globals(vm, frame, host, generation);
  return {};
}

// Any arg but kNdTwoOperands pops the function alone and pushes a declaration, leaving whatever
// lies under it on the stack. The two-operand form also pops the seed and runs the recursion.
tl::expected<void, VMError> nd_recursion_instruction(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t arg) {
  PoppedOperands popped{vm};
  popped.values[0] = pop_broadcast_operand(frame.stack);
  auto function = operand_as_python(popped.values[0]);
  if (!function) return tl::unexpected(python_error_to_vm_error(PyError::fetch()));
  if (arg != args::kNdTwoOperands) {
    // The declaration form: an NDDeclaration over the lambda and the run's context when there
    // is one, else an NDVmDecl standing for the lambda (memoized, as every declaration the VM
    // makes).
    PyObject* context = host.context();
    PyRef decl = PyRef::steal(context ? host::nd_declaration_new(function->get(), context)
                                      : host::nd_vm_decl_new(function->get(), true));
    if (!decl) return tl::unexpected(python_error_to_vm_error(PyError::fetch()));
    return push_python_result(frame, std::move(decl), true);
  }
  popped.values[1] = pop_broadcast_operand(frame.stack);
  auto seed = operand_as_python(popped.values[1]);
  if (!seed) return tl::unexpected(std::move(seed.error()));
  const uint64_t generation = read_scope_write_generation();
  // The host takes the seed first, the reverse of the order they were popped in.
  auto result = host.nd_recursion(seed->get(), function->get());
  if (!result) return tl::unexpected(std::move(result.error()));
  if (auto pushed = push_python_result(frame, std::move(*result), true); !pushed) return pushed;
  refresh_locals_from_globals(vm, frame, host, generation);
  return {};
}

tl::expected<void, VMError> nd_map_instruction(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t arg) {
  if (arg != args::kNdTwoOperands) {
    // The value of a one-operand ND map is its operand: it stays on the stack.
    if (frame.stack.empty()) frame.stack.push_back(kNil);
    return {};
  }
  // Declared after the one-operand return, which must leave its operand on the stack and
  // unreleased.
  PoppedOperands popped{vm};
  popped.values[0] = pop_broadcast_operand(frame.stack);
  popped.values[1] = pop_broadcast_operand(frame.stack);
  auto function = operand_as_python(popped.values[0]);
  if (!function) return tl::unexpected(std::move(function.error()));
  auto data = operand_as_python(popped.values[1]);
  if (!data) return tl::unexpected(std::move(data.error()));
  const uint64_t generation = read_scope_write_generation();
  auto result = host.nd_map(data->get(), function->get());
  if (!result) return tl::unexpected(std::move(result.error()));
  if (auto pushed = push_python_result(frame, std::move(*result), true); !pushed) return pushed;
  refresh_locals_from_globals(vm, frame, host, generation);
  return {};
}

// Looks the shared instance up through Python once per VM and then serves it from the cache.
tl::expected<void, VMError> nd_empty_topos_instruction(VM& vm, Frame& frame) {
  if (!vm.nd_empty_topos_cache) {
    PyRef module = PyRef::steal(PyImport_ImportModule("velmor.nd"));
    // Each step runs only if the one before it worked, so the first exception is still pending
    // when it is fetched.
    PyRef cls = module ? PyRef::steal(PyObject_GetAttrString(module.get(), "NDTopos")) : PyRef();
    PyRef topos = cls ? PyRef::steal(PyObject_CallMethod(cls.get(), "instance", nullptr)) : PyRef();
    if (!topos) return tl::unexpected(python_error_to_vm_error(PyError::fetch()));
    // Filled only on success, so a failed lookup is tried again by the next instruction.
    vm.nd_empty_topos_cache = std::move(topos);
  }
  // The push consumes its reference, so it gets a clone and the cache keeps its own.
  return push_python_result(frame, vm.nd_empty_topos_cache.clone(), true);
}

}  // namespace velmor::vm
