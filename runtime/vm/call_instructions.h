// The call instructions (Call, CallKw, TailCall) and Return, kept out of the dispatch loop so
// that its arms stay one short call each. A call of Velmor code never recurses on the native
// stack: the running frame is moved onto `vm.frames` and the callee's frame takes its place in
// the loop's running slot; Return moves the caller back. Only Python callables run
// synchronously.
//
// Every frame entry pushes one CallRecord and the entered frame remembers how many records the
// call stack then holds (Frame::call_depth); returns and unwinding cut the call stack back to
// the running frame's count instead of popping blindly, so a frame entered some other way can
// never make a return remove a caller's record.
#pragma once

#include <cstdint>

#include <tl/expected.hpp>

#include "runtime/frames/frame.h"
#include "runtime/host/host_ops.h"
#include "runtime/value/value.h"
#include "runtime/value/vm_error.h"
#include "runtime/vm/vm.h"
#include "runtime/vm/nd_stores.h"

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

// Makes `callee` (code set, arguments bound) the running frame; the running one waits on
// `vm.frames`. Pushes the callee's CallRecord and sets its call_depth, as every entry into a
// frame must (method calls, initialisers and operator methods included; the call instructions
// do the same with the frame built in place). Beyond the call-depth limit the callee is
// released and the result is RecursionError.
CallResult push_call_frame(VM& vm, Frame& running, Frame&& callee);

CallResult call_instruction(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t argc);
CallResult call_kw_instruction(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t arg);
CallResult tail_call_instruction(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t argc);

// Return: a finally handler may take it first (Handler: continue at the handler). Finished: the
// outermost frame returned `result`, which leaves the loop. Switched: the caller runs again with
// the value on its stack.
enum class ReturnStep : uint8_t { Handler, Switched, Finished };
ReturnStep return_instruction(VM& vm, Frame& frame, Value& result);

// The running frame has finished: it goes back to the pool and its caller, the last frame of
// `vm.frames`, becomes the running one, with the call stack cut back to the caller's records.
void resume_caller(VM& vm, Frame& running);

// Cuts the call stack back to the records of `running` and the frames below it.
inline void truncate_call_stack(VM& vm, const Frame& running) {
  if (vm.call_stack.size() > running.call_depth) vm.call_stack.resize(running.call_depth);
}

}  // namespace velmor::vm
