// The dispatch loop's side of the tracing JIT: counting loop heads, starting and closing loop
// recordings, and feeding the recorder the instructions the loop executes. The loop calls the
// head hooks only while the JIT switch is on and the feed only while a recording is on (the
// recording switch is one of the observation switches), so a run with the JIT off pays one
// byte test per backward jump and per counting-loop head and nothing else.
//
// Runs on the loop's thread with the interpreter lock held.
#pragma once

#include <cstdint>

#include "core/vm/opcode.h"
#include "runtime/frames/frame.h"
#include "runtime/vm/vm.h"

namespace velmor::vm {

// A backward Jump at `pc` to the loop head `header` (a while loop).
[[gnu::cold]] void jit_backward_jump(VM& vm, const Frame& frame, uint64_t header, uint64_t pc);
// A ForRangeInt at `header`, after its test: `ends` when the loop is finished.
[[gnu::cold]] void jit_for_range_head(VM& vm, const Frame& frame, Instruction ins, uint64_t header, bool ends);
// Before each instruction while recording: hands it to the recorder (`frame.ip` is past it).
void jit_feed_instruction(VM& vm, const Frame& frame, Instruction ins);
// Drops a recording in progress (a run ended inside the recorded loop).
void jit_stop_recording(VM& vm);

}  // namespace velmor::vm
