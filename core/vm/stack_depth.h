// The operand-stack depths a code object's instructions reach, worked out from their effects
// alone: the check that code from outside the compiler (a CodeObject built by hand, read back
// from a cache) cannot make a frame's operand stack grow without bound. Compiled code
// reaches every instruction at one depth, whatever the path; where paths meet at two depths the
// deeper one is followed, and code with a loop that adds a value on every pass is refused. A short stack is no error here: the VM reads missing operands as None, so depths stop
// at zero, as the VM's do.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "core/vm/opcode.h"

namespace velmor::vm {

struct CodeDepths {
  uint64_t max_stack = 0;  // operand-stack values
};

// The operand-stack change of one instruction on its fall-through path and on its jump; nullopt
// where the argument alone does not give it (MakeStruct and MakeTrait pop a count their
// declaration constant holds).
struct InstructionEffect {
  int64_t fall = 0;
  int64_t jump = 0;
};
std::optional<InstructionEffect> instruction_stack_effect(const Instruction& ins);

// The maximum depth over every reachable instruction, or the refusal's text ("bytecode[{}]: the
// operand stack can grow without bound here"). Code holding an instruction
// whose effect is unknown gives nullopt inside the result: unchecked.
tl::expected<std::optional<CodeDepths>, std::string> compute_code_depths(std::span<const Instruction> code);

}  // namespace velmor::vm
