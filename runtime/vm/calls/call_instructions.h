// The call instructions (Call, CallKw, TailCall) and Return, kept out of the dispatch loop so
// that its arms stay one short call each. A call of Velmor code never recurses on the native
// stack: the running frame stays in its slot of `vm.frames`, now the innermost caller, and the
// callee's frame runs in the slot above; Return goes back a slot. Whatever enters or leaves a
// frame while a run is in progress leaves the running frame at `vm.frames.running()`, which the
// dispatch loop reads again. Only Python callables run synchronously.
//
// Every frame entry pushes one CallRecord and the entered frame remembers how many records the
// call stack then holds (Frame::call_depth); returns and unwinding cut the call stack back to
// the running frame's count instead of popping blindly, so a frame entered some other way can
// never make a return remove a caller's record.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

#include <tl/expected.hpp>

#include "runtime/frames/frame.h"
#include "runtime/frames/frame_exchange.h"
#include "runtime/frames/func_slot.h"
#include "runtime/host/host_ops.h"
#include "runtime/structs/struct_registry.h"
#include "runtime/value/value.h"
#include "runtime/value/vm_error.h"
#include "runtime/vm/instructions/nd_stores.h"
#include "runtime/vm/vm.h"

namespace velmor::vm {

// How a call instruction ended: its result was pushed on the running frame's stack, or the
// running frame was replaced (a callee entered, or reused by a tail call).
enum class CallStep : uint8_t { Pushed, Switched };
using CallResult = tl::expected<CallStep, VMError>;

// Frames a run may suspend before a call fails with RecursionError instead of growing the frame
// vector until memory runs out. Process-wide; the frames live on the heap (a few hundred bytes
// each), so the default is far above the host interpreter's own recursion limit.
inline constexpr uint64_t kDefaultCallDepthLimit = 100000;
uint64_t call_depth_limit();
void set_call_depth_limit(uint64_t limit);

// Makes `callee` (code set, arguments bound) the running frame, in the slot above `running`,
// which waits on `vm.frames` (outside a run, `running` is the running slot: it goes onto
// `vm.frames` and takes the callee's header). Pushes the callee's CallRecord and sets its
// call_depth, as every entry into a frame must (method calls, initialisers and operator methods
// included; the call instructions do the same with the frame built in place). Beyond the call-depth limit the callee is
// released and the result is RecursionError.
CallResult push_call_frame(VM& vm, Frame& running, Frame&& callee);

namespace call_detail {

extern std::atomic<uint64_t> call_depth_limit_setting;

// The entry of enter_direct_call once the callee's code is known. `borrow`: code and scope are
// a closure cell's, which never change and which the callee word (the frame's from here on)
// keeps alive, so the frame copies them without taking references. A function table entry's
// code may be replaced while the function runs (a redefinition): its frame takes references.
// `frame` moves to the entered frame, in the slot above the caller's.
// Code that has not run yet takes the general road, which makes the VM's copy of it (`run`).
// kMethod: a method's entry (CallMethodStruct), with no callee word below the arguments: the
// receiver is the first of the `argc`. The method lives in its type's table, which a
// redefinition may replace while the method runs: the frame borrows code and scope (`borrow`
// true) and holds the method object `method` itself (Frame::held_method), one count of the
// interpreter's own in place of the four atomic ones that the code and the scope would take.
template <bool kMethod = false>
inline const CodeObject* enter_code_direct(VM& vm, Frame*& frame, const CodeRef& code,
                                           const std::shared_ptr<NativeScope>& scope, uint32_t argc, bool borrow,
                                           uint32_t start_byte, const Instruction*& run,
                                           PyObject* method = nullptr) {
  const CodeObject* c = code.get();
  if (!c) [[unlikely]]
    return nullptr;
  run = c->run_bytecode.get();
  if (!run || c->run_bytecode.direct_argc() != argc) [[unlikely]]
    return nullptr;
  if (vm.frames.size() >= call_depth_limit_setting.load(std::memory_order_relaxed)) [[unlikely]]
    return nullptr;
  // The arguments stay where they are and become the callee's first locals; the caller's stack
  // ends below the callee word, which the frame takes over.
  OperandStack& caller_stack = frame->stack;
  Value* args = caller_stack.end() - argc;
  ValueStore& store = *caller_stack.store();
  const std::size_t nlocals = static_cast<std::size_t>(c->nlocals);
  // Whatever needs memory (a frame stack or call stack deeper than ever, a window beyond the
  // store's segment) takes the general road: this entry calls nothing, so that none of the
  // values it works with waits in memory.
  if (!vm.frames.has_spare() || !vm.call_stack.has_room() ||
      static_cast<std::size_t>(store.end() - args) < nlocals + kFrameStackCapacity) [[unlikely]]
    return nullptr;
  [[maybe_unused]] const Value callee_word = kMethod ? kNil : args[-1];
  caller_stack.cut_to(kMethod ? args : args - 1);
  Frame& entered = *vm.frames.push_running_into_spare();
  frame = &entered;
  // The slot holds the stale bytes of a frame that returned from there: every member but the
  // rare record is made in place, with nothing to release. `code` and `scope` live in the
  // function table or in the closure cell, which the callee word keeps alive.
  if constexpr (kMethod) ::new (static_cast<void*>(&entered.callee)) CalleeWord();
  else ::new (static_cast<void*>(&entered.callee)) CalleeWord(callee_word);
  if (borrow) {
    std::memcpy(static_cast<void*>(&entered.code), static_cast<const void*>(&code), sizeof(CodeRef));
    std::memcpy(static_cast<void*>(&entered.closure), static_cast<const void*>(&scope), sizeof(scope));
  } else {
    ::new (static_cast<void*>(&entered.code)) CodeRef(code);
    ::new (static_cast<void*>(&entered.closure)) std::shared_ptr<NativeScope>(scope);
  }
  if constexpr (kMethod) entered.held_method.method = Py_NewRef(method);
  else entered.held_method.method = nullptr;
  entered.ip = 0;
  entered.discard_result = 0;
  entered.borrowed.on = borrow ? 1 : 0;
  entered.nil_block = 0;
  entered.bare_blocks = 0;
  vm.current_start_byte = start_byte;
  // Filled where it stands: a record built aside and pushed would wait in memory across the
  // growth road.
  CallRecord& record = vm.call_stack.push_uninitialised_in_room();
  record.name_data = c->name.data();
  record.name_size = static_cast<uint32_t>(c->name.size());
  record.start_byte = start_byte;
  entered.call_depth = vm.call_stack.size();
  frame_open_window_in_room(entered, store, args, nlocals, argc);
  return c;
}

}  // namespace call_detail

// frame_start_byte of a frame running `code` (not null) at `ip` (past the running instruction),
// from the dispatch loop's registers.
inline uint32_t call_start_byte(const CodeObject& code, std::size_t ip) {
  const std::vector<uint32_t>& lines = code.line_table;
  return ip - 1 < lines.size() ? lines[ip - 1] : 0;
}

// The common call of Velmor code: a function word or closure cell taking exactly the positional
// arguments on the stack, below the call-depth limit. The arguments go from the caller's stack
// straight into the callee's locals and the callee word into the frame, with no copy aside.
// The callee's code, or null with nothing changed: the call needs the general road (which also
// reports the depth limit and a short stack). `start_byte` is the call's position
// (frame_start_byte of the frame, or call_start_byte).
// `frame`, the running frame, moves to the entered one, and `run` is the VM's copy of the
// entered code. With `kJitSettledOnly`, only a callee whose calls the JIT has settled is entered
// (with the JIT on, the others go to its call hook first).
template <bool kJitSettledOnly = false>
inline const CodeObject* enter_direct_call(VM& vm, Frame*& frame, uint32_t argc, uint32_t start_byte,
                                           const Instruction*& run) {
  OperandStack& stack = frame->stack;
  if (stack.size() < std::size_t{argc} + 1) [[unlikely]]
    return nullptr;
  const auto settled = [&vm](const CodeRef& code) {
    return !kJitSettledOnly || (code && code->jit_quiet.calls_quiet(vm.jit_quiet_stamp));
  };
  const Value word = stack.end()[-static_cast<std::ptrdiff_t>(argc) - 1];
  if (word.is(Tag::Closure)) {
    const FuncSlot* slot = closure_of(word);
    if (!slot || !settled(slot->code)) return nullptr;
    return call_detail::enter_code_direct(vm, frame, slot->code, slot->scope, argc, true, start_byte, run);
  }
  if (word.is(Tag::Function)) {
    const FunctionEntry* entry = vm.functions.find(word.index());
    if (!entry || !settled(entry->code)) return nullptr;
    return call_detail::enter_code_direct(vm, frame, entry->code, entry->scope, argc, false, start_byte, run);
  }
  return nullptr;
}

CallResult call_instruction(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t argc);

// A call of one argument answered in place with no call into Python: `len` of an exact str,
// list, tuple, dict or set, `str` of a small integer. True with the callee and the argument
// replaced by the result; false, with the stack untouched, for any other call.
bool native_builtin_call(VM& vm, Frame& frame, uint32_t argc);
// The callees native_builtin_call answers for (with arguments of the kinds it takes).
bool native_builtin_callee(PyObject* callee);
CallResult call_kw_instruction(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t arg);
CallResult tail_call_instruction(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t argc);

// Cuts the call stack back to the records of `running` and the frames below it.
inline void truncate_call_stack(VM& vm, const Frame& running) {
  vm.call_stack.cut_to(running.call_depth);
}

// Outside a run: the frame `running` (off the stack) has finished, and its caller, the last
// frame of `vm.frames`, takes its place, with the call stack cut back to the caller's records.
void resume_caller(VM& vm, Frame& running);

// Return: a finally handler may take it first (Handler: continue at the handler). Finished: the
// outermost frame returned `result`, which leaves the loop. Switched: the caller runs again with
// the value on its stack.
enum class ReturnStep : uint8_t { Handler, Switched, Finished };

namespace call_detail {

// The rare steps of a return, out of line.
[[gnu::noinline, gnu::cold]] void refresh_module_locals(VM& vm, Frame& frame);
[[gnu::noinline]] bool return_into_handler(VM& vm, Frame& frame);
// The returned value where the caller wants it, when it is not simply pushed: an ND store
// waits for it, or the caller drops it (struct initialisers).
[[gnu::noinline]] void deliver_returned(VM& vm, Frame& caller, Value value, bool discard);

// The running frame has finished: released where it runs, it stays behind as a spare, its
// caller runs again and the store's top comes down to the end of the caller's window (every
// frame of a run has a window in the VM's store). The caller's frame.
inline Frame* resume_caller_inline(VM& vm, Frame& running, bool locals_own_nothing = false) {
  structs::StructRegistry* const registry = vm.struct_registry.get();
  // A method's receiver, first of its frame's locals, most often outlives the call: its count
  // drops in place, and the release scans the rest. (The method held says which frames try.)
  // Locals the caller found owning nothing are not scanned again.
  const std::size_t receiver_released = locals_own_nothing ? running.locals.size()
                                        : running.held_method.method && running.locals.size() != 0 &&
                                              running.locals[0].is(Tag::Struct) && registry &&
                                              registry->drop_shared_instance_ref(running.locals[0].index());
  frame_exchange::release_returned(running, registry, receiver_released);
  Frame* caller = vm.frames.pop_to_caller();
  caller->stack.store()->set_top(caller->stack.limit());
  truncate_call_stack(vm, *caller);
  return caller;
}

}  // namespace call_detail

// The common return, inline in the Return arm: no handler in the returning frame, a caller
// waiting on `vm.frames`. The frame exchange, the release of the returning frame and the push
// of the result run without a call; every rare step is out of line.
// `frame` moves to the caller.
[[gnu::always_inline]] inline void return_to_caller(VM& vm, Frame*& frame) {
  OperandStack& stack = frame->stack;
  Value value = kNil;
  if (!stack.empty()) [[likely]] {
    value = stack.back();
    stack.pop_back();
  }
  const bool discard = frame->discard_result != 0;
  Frame& caller = *call_detail::resume_caller_inline(vm, *frame);
  frame = &caller;
  // The caller's stack gave up at least the callee word at the call: the push needs no growth.
  if (!discard && vm.pending_nd_stores.empty()) [[likely]]
    caller.stack.push_back(value);
  else
    call_detail::deliver_returned(vm, caller, value, discard);
  if (vm.frames.empty() && !vm.globals_written_above.empty()) [[unlikely]]
    call_detail::refresh_module_locals(vm, caller);
}

// Return in general. Handler: a finally block of this frame runs first, the value waiting on
// top of the stack for ResumeUnwind. Finished: the outermost frame returned `result`.
// Switched: the caller runs again with the value on its stack (return_to_caller).
// `frame`, the running frame, moves to the caller on Switched.
inline ReturnStep return_instruction(VM& vm, Frame*& frame, Value& result) {
  if (frame->has_handlers() && call_detail::return_into_handler(vm, *frame)) [[unlikely]]
    return ReturnStep::Handler;
  if (vm.frames.empty()) [[unlikely]] {
    if (!frame->stack.empty()) {
      result = frame->stack.back();
      frame->stack.pop_back();
    }
    return ReturnStep::Finished;
  }
  return_to_caller(vm, frame);
  return ReturnStep::Switched;
}

}  // namespace velmor::vm
