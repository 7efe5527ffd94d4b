// The instructions of `match` and of destructuring assignment: MatchPatternVM tests the subject
// against a pattern of the code's table and parks the bindings in the frame, MatchAssignPatternVM
// does the same for an assignment target (failing on a value that does not fit), BindMatch copies
// the parked bindings into the locals, and MatchFail ends a match that no arm took.
//
// Testing is split from binding so that a guarded arm can bind for its guard inside a block and
// bind again for its body; the parked list is read, never consumed, by BindMatch. Every popped
// value and every temporary of the matcher is released on every path.
#pragma once

#include <cstdint>
#include <vector>

#include <tl/expected.hpp>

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

// Takes the frame's pending bindings out, releases their values and leaves them absent.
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

}  // namespace velmor::vm
