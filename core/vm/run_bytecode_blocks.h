// The block marks of the VM's own copy of the instructions (core/vm/run_bytecode.h). In code that
// makes no closure, each plain PushBlock (not a match guard's, which the match marks take)
// becomes kOpenNilBlockOp. The marked PushBlock opens the frame's nil block (Frame::nil_block)
// when its slots are all nil and nothing else is open, and otherwise runs as the PushBlock it
// was. Closures are left out because making one reads the frame's snapshots directly.
// A body's first instruction, when it is a plain PushBlock at the end of the locals (a body
// whose names are all parameters), becomes kEntryBlockOp: a direct call counts the bare block
// as it enters and starts after it; run otherwise, it is the PushBlock it was. A body's first
// nil-block mark whose slots start right after the parameters of a direct entry becomes
// kEntryNilBlockOp: a direct call has just made those slots nil, with nothing else open, so it
// opens the nil block as it enters with no test of them; run otherwise, it is the nil-block
// mark it was.
// The marks keep their argument, come after the match marks and are never stored, shown or
// read back.
#pragma once

#include <cstdint>
#include <vector>

#include "core/vm/match_marks.h"
#include "core/vm/opcode.h"

namespace velmor::vm {

inline constexpr OpCode kOpenNilBlockOp = static_cast<OpCode>(kFirstFusedOpCode + kFusedFormCount + kMatchMarkCount);
inline constexpr OpCode kEntryBlockOp = static_cast<OpCode>(static_cast<uint8_t>(kOpenNilBlockOp) + 1);
inline constexpr OpCode kEntryNilBlockOp = static_cast<OpCode>(static_cast<uint8_t>(kOpenNilBlockOp) + 2);
inline constexpr unsigned kBlockMarkCount = 3;
static_assert(static_cast<unsigned>(kOpenNilBlockOp) + kBlockMarkCount - 1 <= 255, "block marks must fit the opcode byte");

// Marks the PushBlocks above in `code`. Marking twice changes nothing.
void mark_nil_blocks(std::vector<Instruction>& code);
// Marks the first instruction of `code`, of a body with `nlocals` locals, as above.
void mark_entry_block(std::vector<Instruction>& code, uint64_t nlocals);
// After mark_nil_blocks: marks the first instruction of `code` as kEntryNilBlockOp where it is
// the nil-block mark of the slots from `direct_argc` (the parameters of a direct entry, or
// kNoDirectEntry for none) on.
void mark_entry_nil_block(std::vector<Instruction>& code, uint64_t nlocals, uint32_t direct_argc);

}  // namespace velmor::vm
