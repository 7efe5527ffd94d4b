// The instructions of `match` and of destructuring assignment: MatchPatternVM tests the subject
// against a pattern of the code's table and parks the bindings in the frame, MatchAssignPatternVM
// does the same for an assignment target (failing on a value that does not fit), BindMatch copies
// the parked bindings into the locals, and MatchFail ends a match that no arm took.
//
// Testing is split from binding so that a guarded arm can bind for its guard inside a block and
// bind again for its body; the parked list is read, never consumed, by BindMatch. Every popped
// value and every temporary of the matcher is released on every path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <tl/expected.hpp>

#include "core/vm/opcode.h"
#include "runtime/frames/frame.h"
#include "runtime/host/host_ops.h"
#include "runtime/value/value.h"
#include "runtime/value/vm_error.h"
#include "runtime/vm/vm.h"

namespace velmor::vm {

namespace match_msg {
inline constexpr std::string_view kLegacyMatchPattern = "legacy MatchPattern is no longer emitted";
inline constexpr std::string_view kInvalidAssignIndex = "Invalid assignment pattern index";
inline constexpr std::string_view kMatchFailConstant = "MatchFail constant {} beyond the {} constants";
}  // namespace match_msg

// Releases the values of the frame's pending bindings and leaves them absent.
void discard_match_bindings(Frame& frame, structs::StructRegistry* registry);

// Pops the subject; pushes true (bindings parked) or nil (no match, nothing parked).
tl::expected<void, VMError> match_pattern_instruction(VM& vm, Frame& frame, const host::HostHandle& host,
                                                      uint32_t pattern_index);
// Pops the value; pushes true with the bindings parked, or fails.
tl::expected<void, VMError> match_assign_instruction(VM& vm, Frame& frame, uint32_t pattern_index);
// Stores the parked bindings into the locals (later pairs win) after popping the match flag;
// without parked bindings it does nothing at all.
void bind_match_instruction(VM& vm, Frame& frame);
// The error MatchFail fails with: RuntimeError with the text of the string constant.
VMError match_fail_error(const Frame& frame, uint32_t constant_index);

// The marked runs of an arm (core/vm/match_marks.h) in one step, while nothing observes
// instructions and the step cannot reach the interrupt poll (the dispatch loop checks both).
// `ip` is past the mark. Each returns how many instructions after the mark the step stood for,
// with `ip` moved past them, or 0 (nothing done, `ip` unchanged) where the run must go one
// instruction at a time: a subject the matcher must look at in full (Python objects, enum
// patterns, struct patterns with a variant or whose name is not a type object of this runtime
// in the locals, the closure scope or the VM's globals, stars), a guard whose result is not a
// bool or an int, a block of module code.
//
// The head: the subject on top is matched where it lies. No match goes on after the PopTop at
// the JumpIfNone's target, and with the next arm's head in the same step when there is one
// and the step stays within `room` instructions after the mark (then an arm the matcher must
// see in full stops the step after its DupTop). A match of an arm without guard stores the
// bindings into the locals and pops the subject; a guarded arm's snapshot is taken, the
// bindings are parked and stored, and the match flag is pushed, as its instructions would
// leave them.
uint32_t match_head_step(VM& vm, Frame& frame, const Instruction* bytecode, std::size_t& ip, uint64_t room);
// The guard's end: the snapshot is restored and the guard's result popped; a false guard goes
// on after the PopTop at the jump's target, a true one stores the parked bindings into the
// locals and pops the flag and the subject.
uint32_t match_guard_end_step(VM& vm, Frame& frame, const Instruction* bytecode, std::size_t& ip);

}  // namespace velmor::vm
