// The operand-stack and block depths a code object's instructions reach, worked out from their
// effects alone: the check that code from outside the compiler (a CodeObject built by hand, read
// back from a cache) cannot make a frame's stack or block stack grow without bound. Compiled code
// reaches every instruction at one depth, whatever the path; code where two paths meet at
// different depths is refused, since a loop around such a meeting point may add values on every
// pass. A short stack is no error here: the VM reads missing operands as None, so depths stop at
// zero, as the VM's do.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "core/vm/opcode.h"

namespace velmor::vm {

struct CodeDepths {
  uint64_t max_stack = 0;   // operand-stack values
  uint64_t max_blocks = 0;  // PushBlock records
};

// The operand-stack change of one instruction on its fall-through path and on its jump; nullopt
// where the argument alone does not give it (MakeStruct and MakeTrait pop a count their
// declaration constant holds).
struct InstructionEffect {
  int64_t fall = 0;
  int64_t jump = 0;
};
std::optional<InstructionEffect> instruction_stack_effect(const Instruction& ins);

// The maximum depths over every reachable instruction, or the refusal's text
// ("instruction {}: operand stack depths {} and {} meet there", "... block depths ..."). Code
// holding an instruction whose effect is unknown gives nullopt inside the result: unchecked.
tl::expected<std::optional<CodeDepths>, std::string> compute_code_depths(std::span<const Instruction> code);

}  // namespace velmor::vm
