// The observation work the dispatch loop does around an instruction while a hook switch is on:
// the operand-stack check, the trace line, the object-table trace label, the profile count and the debugger's pause
// decision before it; the debugger pause after it. Kept out of the loop so that a run with
// every switch off pays one word test per instruction.
//
// Runs on the loop's thread with the interpreter lock held.
#pragma once

#include <cstdint>

#include <tl/expected.hpp>

#include "core/vm/opcode.h"
#include "runtime/code/code_object.h"
#include "runtime/frames/frame.h"
#include "runtime/value/vm_error.h"
#include "runtime/vm/vm.h"

namespace velmor::vm {

// Everything before dispatch for the instruction just fetched (`frame.ip` already past it);
// the result is whether the run pauses after it.
bool observe_instruction(VM& vm, const Frame& frame, Instruction ins, bool table_trace);

// The operand-stack check, before each instruction while VELMOR_VM_STACK_CHECK was set when the
// VM was made: compares the depth the previous instruction left with the depth its stack
// effect promises, and reports a mismatch on standard error. Never fails the run. An
// instruction with a variable effect, or one after which the frame depth changed, is not
// compared.
void check_stack_depth(VM& vm, OpCode op, uint64_t stack_len);

// Whether the instruction is a pause point for the debugger; only asked while a callback is set.
bool pause_decision(VM& vm, OpCode op);

// Calls the debugger callback with the position, the frame's locals and the call stack, and
// takes its answer as the next step mode. A Python exception of the callback ends the run.
tl::expected<void, VMError> pause_for_debugger(VM& vm, const Frame& frame, uint32_t start_byte);

// The instructions the dispatch loop runs for `code` (CodeObject::run_bytecode), made on its
// first run: the fused arithmetic marked where its constants are ints or floats.
const Instruction* make_run_code(const CodeObject& code);

}  // namespace velmor::vm
