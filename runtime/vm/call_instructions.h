// The call instructions (Call, CallKw, TailCall) and Return, kept out of the dispatch loop so
// that its arms stay one short call each. A call of Velmor code never recurses on the native
// stack: the running frame is moved onto `vm.frames` and the callee's frame takes its place in
// the loop's running slot; Return moves the caller back. Only Python callables run
// synchronously.
//
// Every frame entry made here pushes one CallRecord, so while a frame runs the call stack holds
// exactly as many records as there are suspended frames below it; returns and unwinding cut the
// call stack back to that depth instead of popping blindly.
#pragma once

#include <cstdint>

#include <tl/expected.hpp>

#include "runtime/host/host_ops.h"
#include "runtime/vm/frame.h"
#include "runtime/vm/value.h"
#include "runtime/vm/vm.h"
#include "runtime/vm/vm_error.h"

namespace velmor::vm {

// How a call instruction ended: its result was pushed on the running frame's stack, or the
// running frame was replaced (a callee entered, or reused by a tail call).
enum class CallStep : uint8_t { Pushed, Switched };
using CallResult = tl::expected<CallStep, VMError>;

// Frames a run may suspend before a call fails with RecursionError; the frames live on the heap,
// so the default is far above the host interpreter's own recursion limit.
inline constexpr uint64_t kDefaultCallDepthLimit = 100000;
uint64_t call_depth_limit();
void set_call_depth_limit(uint64_t limit);

CallResult call_instruction(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t argc);
CallResult call_kw_instruction(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t arg);
CallResult tail_call_instruction(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t argc);

// Return: a finally handler may take it first (Handler: continue at the handler). Finished: the
// outermost frame returned `result`, which leaves the loop. Switched: the caller runs again with
// the value on its stack.
enum class ReturnStep : uint8_t { Handler, Switched, Finished };
ReturnStep return_instruction(VM& vm, Frame& frame, Value& result);

// Cuts the call stack back to the records of the frames below the running one.
inline void truncate_call_stack(VM& vm) {
  if (vm.call_stack.size() > vm.frames.size()) vm.call_stack.resize(vm.frames.size());
}

}  // namespace velmor::vm
