// The block mark of the VM's own copy of the instructions (core/vm/run_bytecode.h): in code that
// makes no closure, each plain PushBlock (not a match guard's, which the match marks take)
// becomes kOpenNilBlockOp. The marked PushBlock opens the frame's nil block (Frame::nil_block)
// when its slots are all nil and nothing else is open, and otherwise runs as the PushBlock it
// was. Closures are left out because making one reads the frame's snapshots directly. The mark
// keeps its argument, comes after the match marks and is never stored, shown or read back.
#pragma once

#include <cstdint>
#include <vector>

#include "core/vm/match_marks.h"
#include "core/vm/opcode.h"

namespace velmor::vm {

inline constexpr OpCode kOpenNilBlockOp = static_cast<OpCode>(kFirstFusedOpCode + kFusedFormCount + kMatchMarkCount);
inline constexpr unsigned kBlockMarkCount = 1;
static_assert(static_cast<unsigned>(kOpenNilBlockOp) + kBlockMarkCount - 1 <= 255, "block marks must fit the opcode byte");

// Marks the PushBlocks above in `code`. Marking twice changes nothing.
void mark_nil_blocks(std::vector<Instruction>& code);

}  // namespace velmor::vm
