// The last step of every compilation: threads chains of unconditional jumps, turns jumps to the
// next instruction into no-ops, drops unreachable code, adjacent DupTop/PopTop pairs and all
// no-ops, and retargets every jump so the shorter code behaves as before. It never adds an
// instruction and touches nothing but the instructions and the line table.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/vm/opcode.h"

namespace velmor::vm {

struct PeepholeResult {
  std::vector<Instruction> code;
  std::vector<uint32_t> line_table;  // exactly one entry per instruction
};

// The line table may be shorter than the code; missing entries become 0.
PeepholeResult run_peephole(std::vector<Instruction> code, std::vector<uint32_t> line_table);

}  // namespace velmor::vm
