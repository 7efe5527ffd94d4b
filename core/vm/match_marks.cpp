/*
 * One forward pass compares the opcodes from each DupTop or PopBlock on with the shapes of a match
 * arm and rewrites just the first opcode of a run that fits.
 */
#include "core/vm/match_marks.h"

#include <cstddef>

namespace velmor::vm {

void mark_match_arms(std::vector<Instruction>& code) {
  const std::size_t n = code.size();
  // Past the end this gives Nop, which no run contains, so a run cut short never matches.
  auto op_at = [&](std::size_t k) { return k < n ? code[k].op : OpCode::Nop; };
  auto pop_top_at = [&](uint64_t k) { return k < n && code[k].op == OpCode::PopTop; };
  for (std::size_t k = 0; k < n; ++k) {
    // The jump's argument is read last, once finding JumpIfNone has proved k + 3 < n.
    if (code[k].op == OpCode::DupTop && op_at(k + 1) == OpCode::MatchPatternVM && op_at(k + 2) == OpCode::DupTop &&
        op_at(k + 3) == OpCode::JumpIfNone && pop_top_at(code[k + 3].arg)) {
      const bool plain = op_at(k + 4) == OpCode::BindMatch && op_at(k + 5) == OpCode::PopTop;
      const bool guarded =
          op_at(k + 4) == OpCode::DupTop && op_at(k + 5) == OpCode::PushBlock && op_at(k + 6) == OpCode::BindMatch;
      if (plain || guarded) code[k].op = kMatchHeadOp;
    } else if (code[k].op == OpCode::PopBlock && op_at(k + 1) == OpCode::JumpIfFalse &&
               op_at(k + 2) == OpCode::BindMatch && op_at(k + 3) == OpCode::PopTop && pop_top_at(code[k + 1].arg)) {
      code[k].op = kMatchGuardEndOp;
    }
  }
}

}  // namespace velmor::vm
