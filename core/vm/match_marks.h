// Marks of the VM's own copy of the instructions (core/vm/run_bytecode.h) for the two runs the
// match construct compiles to per arm, each taken by the dispatch loop in one step when the
// subject (or the guard's result) allows it:
//   MatchHead      at the DupTop of  DupTop; MatchPatternVM k; DupTop; JumpIfNone L
//                  followed by       BindMatch; PopTop                  (an arm without guard)
//                  or by             DupTop; PushBlock b; BindMatch     (a guarded arm)
//                  where the instruction at L is a PopTop;
//   MatchGuardEnd  at the PopBlock of  PopBlock; JumpIfFalse G; BindMatch; PopTop
//                  where the instruction at G is a PopTop.
// As with the fused arithmetic, the mark keeps its argument and every other instruction of the
// run stays as it is: a jump into the run finds it intact, and wherever the VM does not take
// the run in one step the mark runs as the instruction it replaced. The marks come after the
// fused arithmetic forms and are never stored, shown or read back.
#pragma once

#include <cstdint>
#include <vector>

#include "core/vm/opcode.h"
#include "core/vm/peephole.h"

namespace velmor::vm {

inline constexpr OpCode kMatchHeadOp = static_cast<OpCode>(kFirstFusedOpCode + kFusedFormCount);
inline constexpr OpCode kMatchGuardEndOp = static_cast<OpCode>(kFirstFusedOpCode + kFusedFormCount + 1);
inline constexpr unsigned kMatchMarkCount = 2;
static_assert(kFirstFusedOpCode + kFusedFormCount + kMatchMarkCount - 1 <= 255, "match marks must fit the opcode byte");

// The most instructions a step of each mark stands for.
inline constexpr uint32_t kMatchHeadMostRun = 7;
inline constexpr uint32_t kMatchGuardEndMostRun = 4;

// Marks the runs above in `code` (jump targets at most code.size()). Marking twice changes nothing.
void mark_match_arms(std::vector<Instruction>& code);

}  // namespace velmor::vm
