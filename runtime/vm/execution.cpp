#include "runtime/vm/execution.h"

#include <fmt/format.h>

#include <cassert>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/jit/hot_counter.h"
#include "runtime/frames/argument_binding.h"
#include "runtime/frames/frame_exchange.h"
#include "runtime/host/context_host.h"
#include "runtime/host/operator_callables.h"
#include "runtime/value/py_error_mapping.h"
#include "runtime/value/vm_context.h"
#include "runtime/vm/calls/call_instructions.h"
#include "runtime/vm/frame_unwind.h"
#include "runtime/vm/instructions/nd_stores.h"
#include "runtime/vm/jit_hooks.h"
#include "runtime/vm/memory_reserve.h"
#include "runtime/vm/nested_run_guard.h"
#include "runtime/vm/vm_error_records.h"
#include "runtime/vm/vm_messages.h"

namespace velmor::vm {
namespace {

void release_run_frames(VM& vm, FrameStack& frames) {
  for (Frame& frame : frames) release_frame(vm.frame_pool, std::move(frame), vm.struct_registry.get());
  frames.clear();
}

// The first frame of a run, its arguments bound.
// Gives a first frame its code, arguments and closure scope.
void fill_first_frame(VM& vm, Frame& first, CodeRef code, std::span<Value> args, NativeScopeRef scope,
                      PyObject* kwargs) {
  first.code = std::move(code);
  if (first.code) {
    bind_arguments(first, vm.struct_registry.get(), args.data(), args.size(), kwargs);
  } else {
    for (Value v : args) release_vm_value(vm, v);
  }
  first.closure = std::move(scope);
}

Frame make_first_frame(VM& vm, CodeRef code, std::span<Value> args, NativeScopeRef scope, PyObject* kwargs) {
  Frame first = reuse_frame(vm.frame_pool, code);
  fill_first_frame(vm, first, std::move(code), args, std::move(scope), kwargs);
  return first;
}

// Loads builtins.iter, the eleven operator functions and operator.contains on the VM's first
// run; a failed load fails this run and the next run tries again.
tl::expected<void, VMError> load_python_callables(VM& vm) {
  if (vm.iter_fn) return {};
  tl::expected<host::OperatorCallables, PyError> bound = host::bind_operator_callables();
  if (!bound) return tl::unexpected(pyerr_to_vm_error(std::move(bound.error())));
  // Already imported by the binding above: this only takes a reference from sys.modules.
  PyRef operator_module = PyRef::steal(PyImport_ImportModule("_operator"));
  if (!operator_module) return tl::unexpected(pyerr_to_vm_error(PyError::fetch()));
  vm.operator_module = std::move(operator_module);
  vm.operator_fns = std::move(bound->operators);
  vm.contains_fn = std::move(bound->contains_fn);
  vm.iter_fn = std::move(bound->iter_fn);
  return {};
}

RunResult run_on_context_host(VM& vm) {
  if (auto loaded = load_python_callables(vm); !loaded) return tl::unexpected(std::move(loaded.error()));
  std::array<PyObject*, kOperatorCallableCount> operators{};
  for (std::size_t i = 0; i < kOperatorCallableCount; ++i) operators[i] = vm.operator_fns[i].get();
  host::ContextHost host(vm.context.get(), operators, vm.iter_fn.get(), vm.contains_fn.get());
  return run_frames(vm, host.handle());
}

// The VM's own first frame, made ready for `code` where it stands (no move through the pool),
// or null when a run already uses it (then the first frame comes from the pool).
// A run nested in an outermost one takes the VM's nested first frame the same way.
Frame* first_frame_in_place(VM& vm, const CodeRef& code) {
  bool& busy = !vm.first_frame_busy ? vm.first_frame_busy : vm.nested_first_frame_busy;
  if (busy) return nullptr;
  Frame& first = &busy == &vm.first_frame_busy ? vm.first_frame : vm.nested_first_frame;
  frame_take_window(first, vm.frame_pool.store, code ? static_cast<std::size_t>(code->nlocals) : 0);
  first.ip = 0;
  busy = true;
  return &first;
}

// True when the thread already points at every table of `vm` and the VM has no variant map of
// its own: installing its context again would change nothing.
bool context_installed(const VM& vm, const context_detail::ThreadTables& thread) {
  return !vm.variant_methods && thread.struct_registry == vm.struct_registry.get() &&
         thread.function_table == &vm.functions && thread.enum_symbols == &vm.interned_names &&
         thread.enum_registry == &vm.enum_registry;
}

// A run the nesting guard refused (too deep): the arguments given back, the guard's pending
// error recorded and returned.
RunResult refused_nested_run(VM& vm, std::span<Value> args) {
  for (Value v : args) release_vm_value(vm, v);
  VMError refused = pyerr_to_vm_error(PyError::fetch());
  record_vm_error(vm, refused);
  return tl::unexpected(std::move(refused));
}

template <class Run>
RunResult run_top_level(VM& vm, context_detail::ThreadTables& thread, CodeRef code, std::span<Value> args,
                        NativeScopeRef scope, Run&& run, PyObject* kwargs = nullptr) {
  NestedRunGuard depth(thread);
  if (!depth.entered()) return refused_nested_run(vm, args);
  RunNestingScope nesting(thread);
  // A run nested in an instruction of a run of this VM starts on a frame stack and a call stack
  // of its own (the other run's frame holds the running slot of this one), and its first frame's
  // return ends it instead of resuming the other run's callers.
  std::optional<FrameStack> outer_frames;
  std::optional<CallRecordStack> outer_calls;
  bool on_spare_stacks = false;
  if (vm.frames.has_running()) [[unlikely]] {
    if (!vm.nested_frames.has_running()) {
      // The stacks the last nested run left serve this one, their spares and room kept; the
      // interrupted run's wait in their place.
      vm.frames.swap(vm.nested_frames);
      vm.call_stack.swap(vm.nested_calls);
      on_spare_stacks = true;
    } else {
      outer_frames.emplace(std::exchange(vm.frames, {}));
      outer_calls.emplace(std::exchange(vm.call_stack, {}));
    }
  }
  // The thread's innermost run is this one until it ends.
  struct RunningVm {
    context_detail::ThreadTables& thread;
    void* saved;
    ~RunningVm() { thread.running_vm = saved; }
  } running_vm{thread, std::exchange(thread.running_vm, static_cast<void*>(&vm))};
  if (vm.hooks.jit_enabled && code) set_current_code_id(vm, jit::code_hash_of(*code.get()));
  // Each clear is tested first: a hash table's clear walks its buckets even when it is empty,
  // and most runs (calls from Python above all) find these empty.
  clear_if_used(vm.warm_started_loops);
  // The run's frames take their windows above everything live in the store (a run nested in an
  // instruction of another starts above that instruction's frame); the top comes back after.
  const ValueStore::Mark store_mark = vm.frame_pool.store.mark();
  std::optional<Frame> pooled;
  Frame* first = first_frame_in_place(vm, code);
  if (first) {
    fill_first_frame(vm, *first, std::move(code), args, std::move(scope), kwargs);
  } else {
    first = &pooled.emplace(make_first_frame(vm, std::move(code), args, std::move(scope), kwargs));
  }
  vm.last_error.reset();
  clear_if_used(vm.call_stack);
  // No block is open when an outermost run starts: lists left by blocks that an error unwound
  // go here instead of piling up over the VM's life.
  if (nesting.depth() == 1) {
    clear_if_used(vm.block_name_lists);
    // Left by a run that an error ended, or kept for the codes of earlier runs.
    clear_if_used(vm.globals_written_above);
    clear_if_used(vm.capture_candidates);
  }
  std::optional<VmContextScope> context;
  if (!context_installed(vm, thread)) context.emplace(thread, vm.run_context());
  // The ND stores of an enclosing run wait aside; most runs start with none.
  std::vector<PendingNdStore> saved_nd_stores;
  if (!vm.pending_nd_stores.empty()) saved_nd_stores = std::exchange(vm.pending_nd_stores, {});
  RunResult result = run(*first);
  if (first == &vm.first_frame) vm.first_frame_busy = false;
  else if (first == &vm.nested_first_frame) vm.nested_first_frame_busy = false;
  release_nd_stores(vm);
  if (!saved_nd_stores.empty()) vm.pending_nd_stores = std::move(saved_nd_stores);
  if (!result) record_vm_error(vm, result.error());
  if (vm.hooks.jit_recording) jit_stop_recording(vm);  // the run ended inside a recorded loop
  release_run_frames(vm, vm.frames);
  if (on_spare_stacks) {
    vm.call_stack.clear();
    vm.frames.swap(vm.nested_frames);
    vm.call_stack.swap(vm.nested_calls);
  } else if (outer_frames) {
    vm.frames = std::move(*outer_frames);
    vm.call_stack = std::move(*outer_calls);
  }
  vm.frame_pool.store.restore(store_mark);
  if (first == &vm.first_frame) vm.frame_pool.store.trim();
  return result;
}

// run_frame, with an allocation that cannot be satisfied (hand-built code asking an
// instruction for billions of operands) turned into an error that unwinds and releases the
// frames like any other, instead of an exception that would skip their release.
RunResult run_frame_guarded(VM& vm, Frame& running, const host::HostHandle& host) {
  try {
    return run_frame(vm, running, host);
  } catch (const std::bad_alloc&) {
    release_memory_reserve();
  } catch (const std::length_error&) {
  }
  vm.current_start_byte = frame_start_byte(running);
  return tl::unexpected(VMError::memory_limit_exceeded(std::string(msg::kOutOfMemory)));
}

// A frame that finished or gave up: back to the pool, or emptied where it stands when it is
// the VM's own first frame.
void retire_frame(VM& vm, Frame&& frame) {
  if (&frame == &vm.first_frame || &frame == &vm.nested_first_frame) release_in_place(frame, vm.struct_registry.get());
  else release_frame(vm.frame_pool, std::move(frame), vm.struct_registry.get());
}

}  // namespace

namespace {

// What follows a failed run of the loop: the error unwinds into a handler of `running` or of
// one of its callers, or a finally block's pending return resumes the caller, and the loop runs
// again; otherwise the run ends with the error, every frame released.
[[gnu::noinline]] RunResult run_frames_after_error(VM& vm, Frame& running, const host::HostHandle& host,
                                                   VMError error) {
  for (;;) {
    vm.stack_check_prev_op = 0;
    if (!unwind_frame(vm, running, error)) {
      if (is_catchable(error.kind()) && !vm.frames.empty()) {
        bool handled = false;
        while (!vm.frames.empty()) {
          Frame finished = std::move(running);
          running = std::move(vm.frames.back());
          vm.frames.pop_back();
          retire_frame(vm, std::move(finished));
          if (ValueStore* store = running.stack.store()) store->set_top(running.stack.limit());
          abandon_nd_stores(vm);
          if (unwind_frame(vm, running, error)) {
            handled = true;
            break;
          }
        }
        if (!handled) {
          retire_frame(vm, std::move(running));
          return tl::unexpected(std::move(error));
        }
      } else if (error.kind() == VMErrorKind::Return) {
        // A finally block's pending return: the value is on top of the finished frame's stack.
        Value value = kNil;
        if (!running.stack.empty()) {
          value = running.stack.back();
          running.stack.pop_back();
        }
        if (vm.frames.empty()) {
          retire_frame(vm, std::move(running));
          return value;
        }
        const bool discard = running.discard_result != 0;
        resume_caller(vm, running);
        if (!vm.pending_nd_stores.empty()) complete_nd_store(vm, value);
        if (discard) release_vm_value(vm, value);
        else running.stack.push_back(value);
      } else {
        release_run_frames(vm, vm.frames);
        retire_frame(vm, std::move(running));
        return tl::unexpected(std::move(error));
      }
    }
    RunResult result = run_frame_guarded(vm, running, host);
    if (result) {
      retire_frame(vm, std::move(running));
      return result;
    }
    error = std::move(result.error());
  }
}

// run_frames from `running`, a frame already off the stack (the callers' frames below it).
RunResult run_frames_from(VM& vm, Frame& running, const host::HostHandle& host) {
  // The stack check compares one instruction with the next inside the loop; a frame switch
  // made out here (a run start, an unwind) must not be compared across.
  vm.stack_check_prev_op = 0;
  // Calls open their callee's window in the running frame's store: a frame made without one
  // gets one here.
  if (!running.stack.store()) [[unlikely]]
    frame_take_window(running, vm.frame_pool.store, running.code ? static_cast<std::size_t>(running.code->nlocals) : 0);
  RunResult result = run_frame_guarded(vm, running, host);
  if (result) {
    retire_frame(vm, std::move(running));
    return result;
  }
  return run_frames_after_error(vm, running, host, std::move(result.error()));
}

// run_running_frame with a failure to allocate (the memory limit) as the error it is: the
// position worked out from the running frame, as the loop would have left it.
RunResult run_running_frame_caught(VM& vm, const host::HostHandle& host) {
  try {
    return run_running_frame(vm, host);
  } catch (const std::bad_alloc&) {
    release_memory_reserve();
  } catch (const std::length_error&) {
  }
  vm.current_start_byte = frame_start_byte(vm.frames.running());
  return tl::unexpected(VMError::memory_limit_exceeded(std::string(msg::kOutOfMemory)));
}

// run_frames_from for a first frame made in the running slot of `vm.frames` (a frame stack
// with no callers): a finished run releases it where it stands, as a return does, and leaves
// the store's top to its caller, so that the run moves no header at all. A failed one moves
// the innermost frame into the VM's nested first frame (free, as the caller made sure) and
// goes on as any other run's failure does. One result throughout, built where the caller
// wants it: the common run neither copies nor destroys one.
RunResult run_frames_in_slot(VM& vm, const host::HostHandle& host) {
  vm.stack_check_prev_op = 0;
  RunResult result = run_running_frame_caught(vm, host);
  if (result) [[likely]] {
    // The slot stays a spare; the caller brings the store's top back down.
    frame_exchange::release_returned(vm.frames.running(), vm.struct_registry.get());
    vm.frames.leave_running_in_place();
  } else {
    Frame& running = vm.nested_first_frame;
    vm.nested_first_frame_busy = true;
    vm.frames.leave_running(running);
    VMError failed = std::move(result.error());
    result = run_frames_after_error(vm, running, host, std::move(failed));
  }
  return result;
}

// call_code_nested once its checks have passed and the depth guard has let the run in: the
// run nested on the caller's stacks, above the frame and the records of the instruction that
// called out (FrameStack::nest), its first frame made where it runs, and the stacks given back
// to the caller after. One result, returned as it was built.
RunResult run_nested_in_slot(VM& vm, context_detail::ThreadTables& thread, const CodeRef& code,
                             std::span<Value> args, const host::HostHandle& host, const NativeScopeRef& scope) {
  RunNestingScope nesting(thread);
  const FrameStack::Nesting frames_below = vm.frames.nest();
  const std::size_t calls_below = vm.call_stack.nest();
  // The caller's run is on this VM: the thread's innermost run stays this VM's.
  assert(thread.running_vm == static_cast<void*>(&vm));
  const ValueStore::Mark store_mark = vm.frame_pool.store.mark();
  // The first frame is made where it runs, in the slot above the caller's running frame.
  Frame& first = *vm.frames.enter_running_in_place();
  const CodeObject& callee = *code;
  // The window as frame_take_window lays it out, taken here: its locals are the arguments
  // then nil, each written once.
  ValueStore& store = vm.frame_pool.store;
  const auto nlocals = static_cast<std::size_t>(callee.nlocals);
  Value* const window = store.take(nlocals + kFrameStackCapacity);
  first.locals.bind(window, nlocals);
  first.stack.bind(&store, window + nlocals, window + nlocals + kFrameStackCapacity);
  // Borrowed, as a direct call's frame borrows its closure cell's: the first frame forgets them
  // when it is released.
  std::memcpy(static_cast<void*>(&first.code), static_cast<const void*>(&code), sizeof(CodeRef));
  std::memcpy(static_cast<void*>(&first.closure), static_cast<const void*>(&scope), sizeof(scope));
  first.borrowed.on = 1;
  // Exactly the positional parameters (the caller's promise, call_code_nested).
  assert(callee.vararg_idx < 0 && args.size() == callee.nargs && args.size() <= nlocals);
  std::size_t i = 0;
  for (; i < args.size(); ++i) window[i] = args[i];
  for (; i < nlocals; ++i) window[i] = kNil;
  vm.last_error.reset();
  RunResult result = run_frames_in_slot(vm, host);
  vm.nested_first_frame_busy = false;
  if (!vm.pending_nd_stores.empty()) release_nd_stores(vm);
  if (!result) record_vm_error(vm, result.error());
  if (vm.hooks.jit_recording) jit_stop_recording(vm);
  if (!vm.frames.empty()) release_run_frames(vm, vm.frames);
  vm.call_stack.unnest(calls_below);
  vm.frames.unnest(frames_below);
  vm.frame_pool.store.restore(store_mark);
  return result;
}

}  // namespace

RunResult run_frames(VM& vm, const host::HostHandle& host) {
  if (vm.frames.empty()) {
    vm.stack_check_prev_op = 0;
    return kNil;
  }
  Frame running = std::move(vm.frames.back());
  vm.frames.pop_back();
  return run_frames_from(vm, running, host);
}

RunResult execute_code(VM& vm, CodeRef code, std::span<Value> args, NativeScopeRef scope) {
  return run_top_level(vm, context_detail::thread_tables(), std::move(code), args, std::move(scope),
                       [&](Frame& first) {
                         vm.frames.push_back(std::move(first));
                         return run_on_context_host(vm);
                       });
}

// The first frame runs from where it was made, never passing through the frame stack.
RunResult call_code(VM& vm, context_detail::ThreadTables& thread, CodeRef code, std::span<Value> args,
                    const host::HostHandle& host, NativeScopeRef scope, PyObject* kwargs) {
  return run_top_level(
      vm, thread, std::move(code), args, std::move(scope),
      [&](Frame& first) { return run_frames_from(vm, first, host); }, kwargs);
}

RunResult call_code_nested(VM& vm, context_detail::ThreadTables& thread, const CodeRef& code, std::span<Value> args,
                           const host::HostHandle& host, const NativeScopeRef& scope) {
  // What call_code would do beyond this, it does itself: another run's stacks or first frame
  // in use, a context to install, ND stores or warm loops to set aside. The code and the JIT's
  // switches the caller has seen to.
  assert(code && !vm.hooks.jit_enabled && !vm.hooks.jit_recording);
  if (!vm.frames.has_running() || vm.nested_frames.has_running() || vm.nested_first_frame_busy ||
      !vm.pending_nd_stores.empty() || !vm.warm_started_loops.empty() || !context_installed(vm, thread))
    return call_code(vm, thread, code, args, host, scope, nullptr);
  NestedRunGuard depth(thread, NestedRunGuard::StackRoomChecked{});
  if (!depth.entered()) return refused_nested_run(vm, args);
  return run_nested_in_slot(vm, thread, code, args, host, scope);
}

RunResult call_code(VM& vm, CodeRef code, std::span<Value> args, const host::HostHandle& host,
                    NativeScopeRef scope, PyObject* kwargs) {
  return call_code(vm, context_detail::thread_tables(), std::move(code), args, host, std::move(scope), kwargs);
}

RunResult call_function_value(VM& vm, Value function, Value argument, const host::HostHandle& host) {
  NestedRunGuard depth;
  if (!depth.entered()) {
    release_vm_value(vm, argument);
    return tl::unexpected(pyerr_to_vm_error(PyError::fetch()));
  }
  CodeRef code;
  NativeScopeRef scope;
  if (function.is(Tag::Closure)) {
    FuncSlot* slot = closure_of(function);
    if (!slot) {
      release_vm_value(vm, argument);
      return tl::unexpected(VMError::runtime_error(std::string(msg::kInvalidClosureOperator)));
    }
    code = slot->code;
    scope = slot->scope;
  } else {
    const uint32_t index = function.index();
    const FunctionEntry* entry = vm.functions.find(index);
    if (!entry) {
      release_vm_value(vm, argument);
      return tl::unexpected(VMError::runtime_error(
          fmt::format(msg::kInvalidFunctionIndex, index, vm.functions.size())));
    }
    code = entry->code;
    scope = entry->scope;
  }

  const ValueStore::Mark store_mark = vm.frame_pool.store.mark();
  Frame frame = reuse_frame(vm.frame_pool, code);
  bind_arguments(frame, vm.struct_registry.get(), &argument, 1, nullptr);
  frame.closure = std::move(scope);

  FrameStack saved_frames = std::exchange(vm.frames, {});
  CallRecordStack saved_call_stack = std::exchange(vm.call_stack, {});
  std::vector<PendingNdStore> saved_nd_stores = std::exchange(vm.pending_nd_stores, {});
  const uint8_t saved_recording = std::exchange(vm.hooks.jit_recording, uint8_t{0});
  const uint64_t saved_loop_header = std::exchange(vm.recorded_loop_header, 0);
  const uint64_t saved_function_depth = std::exchange(vm.recorded_function_depth, 0);
  std::optional<std::string> saved_traced_key = std::exchange(vm.traced_function_key, std::nullopt);
  vm.frames.reserve(kFramePoolLimit);

  vm.frames.push_back(std::move(frame));
  RunResult result = run_frames(vm, host);

  release_run_frames(vm, vm.frames);
  vm.frame_pool.store.restore(store_mark);
  vm.frames = std::move(saved_frames);
  vm.call_stack = std::move(saved_call_stack);
  release_nd_stores(vm);
  vm.pending_nd_stores = std::move(saved_nd_stores);
  vm.hooks.jit_recording = saved_recording;
  vm.recorded_loop_header = saved_loop_header;
  vm.recorded_function_depth = saved_function_depth;
  vm.traced_function_key = std::move(saved_traced_key);
  return result;
}

}  // namespace velmor::vm
