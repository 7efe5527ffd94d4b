// The dispatch loop's side of the tracing JIT: counting loop heads and calls, starting and
// closing loop and function recordings, running compiled functions, and feeding the recorder
// the instructions the loop executes. The loop has two builds: the one that runs while the
// JIT switch is off has no hook at all; the other calls the head and call hooks. The feed runs
// only while a recording is on (the recording switch is one of the observation switches), so a
// run with the JIT off pays nothing for the JIT.
//
// Runs on the loop's thread with the interpreter lock held.
#pragma once

#include <cstdint>

#include "core/vm/opcode.h"
#include "runtime/frames/frame.h"
#include "runtime/host/host_ops.h"
#include "runtime/vm/vm.h"

namespace velmor::vm {

// A backward Jump at `pc` to the loop head `header` (a while loop).
[[gnu::cold]] void jit_backward_jump(VM& vm, const Frame& frame, uint64_t header, uint64_t pc);
// A ForRangeInt at `header`, after its test: `ends` when the loop is finished.
[[gnu::cold]] void jit_for_range_head(VM& vm, const Frame& frame, Instruction ins, uint64_t header, bool ends);
// A Call of `argc` arguments at `pc`, before it runs (JIT switch on): registers pure callees for
// the inliner, counts the callee's function key, starts a function trace when the key turns
// hot, and runs a compiled function. True when a compiled function finished the call: the callee
// and its arguments are gone from the stack and the result is on it.
[[gnu::cold]] bool jit_call(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t argc, uint64_t pc);
// A compiled loop at `header` left through a guard: after enough such exits, the pass that
// runs again from the head is recorded and joins the loop's code as a side trace.
void jit_side_exit(VM& vm, const Frame& frame, uint64_t header);
// A loop's code came from the trace cache: its trace, when it is one pass, is the root its tree
// grows from (so a warm start grows the branches that the cached pass left out).
void jit_plant_tree(VM& vm, uint64_t code_id, const jit::Trace& root);
// Before each instruction while recording: hands it to the recorder (`frame.ip` is past it).
void jit_feed_instruction(VM& vm, const Frame& frame, Instruction ins);
// Drops a recording in progress (a run ended inside the recorded loop or function).
void jit_stop_recording(VM& vm);

}  // namespace velmor::vm
