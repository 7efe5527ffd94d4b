// The last step of every compilation: threads chains of unconditional jumps, turns jumps to the
// next instruction into no-ops, drops unreachable code, adjacent DupTop/PopTop pairs and all
// no-ops, and retargets every jump so the shorter code behaves as before. Last, it marks the
// loads that start a fused read (mark_fused_local_reads). It never adds an instruction and
// touches nothing but the instructions and the line table.
#pragma once

#include <cstddef>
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

// Turns each LoadLocal that starts one of these runs into the opcode that stands for it:
//   LoadLocal c; LoadLocal k | LoadConst k; GetItem                          -> ItemOfLocal
//   LoadLocal c; LoadLocal i; LoadConst n; Add | Sub | Mul | Mod; GetItem    -> ItemOfLocalIndexed
//   LoadLocal x; LoadLocal c; In | NotIn                                     -> LocalInLocal
//   LoadLocal c; <int index>; GetItem                                        -> ItemOfLocalIndexed
//   LoadLocal d; <load>; [<load>;] CallMethod with 1 or 2 arguments          -> ItemOfLocal
//   LoadLocal x; GetAttr | UnpackSequence                                    -> ItemOfLocal
// where <int index> is any other run of LoadLocal, LoadConst, Add, Sub, Mul and Mod of fewer
// than kMaxIndexLength instructions that leaves one value (`xs[(i * 7 + i % 5) % 14]`)
// (GetItem of the plain form only). The argument and the instructions after the load stay as
// they were: the marked load behaves as the LoadLocal it was wherever the VM does not take the
// whole run in one step, and a jump into the run finds it intact. Marking twice changes nothing.
void mark_fused_local_reads(std::vector<Instruction>& code);

namespace peephole_detail {
inline constexpr std::size_t kMaxIndexLength = 12;
// The length of the <int index> run starting at `from` (see above); 0 when there is none.
std::size_t int_index_length(const std::vector<Instruction>& code, std::size_t from);
}  // namespace peephole_detail

}  // namespace velmor::vm
