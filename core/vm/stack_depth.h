// The operand-stack and block depths a code object's instructions reach, worked out from their
// effects alone: the check that code from outside the compiler (a CodeObject built by hand, read
// back from a cache) cannot make a frame's operand stack, its saved-locals blocks or its handler
// records grow without bound. Where paths meet at two depths the deeper one is followed, and code
// with a loop that adds a value, a block or a handler on every pass is refused. A short stack is
// no error here: the VM reads missing operands as None and pops nothing from an empty block or
// handler stack, so depths stop at zero, as the VM's do.
//
// Blocks follow the VM: PushBlock opens a block and PopBlock closes the innermost; SetupExcept
// and SetupFinally push a handler record and PopHandler drops the innermost. A handler's target
// is entered with its record gone and the operand stack and blocks cut back to their depths at
// the setup. Break, Continue, Raise and ResumeUnwind leave only through a handler (or end the
// run), so their paths end where they are.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "core/vm/opcode.h"

namespace velmor::vm {

struct CodeDepths {
  uint64_t max_stack = 0;     // operand-stack values
  uint64_t max_blocks = 0;    // open PushBlock blocks
  uint64_t max_handlers = 0;  // handler records
};

// The operand-stack change of one instruction on its fall-through path and on its jump; nullopt
// where the argument alone does not give it (MakeStruct and MakeTrait pop a count their
// declaration constant holds).
struct InstructionEffect {
  int64_t fall = 0;
  int64_t jump = 0;
};
std::optional<InstructionEffect> instruction_stack_effect(const Instruction& ins);

// What MakeStruct or MakeTrait pops, read from its declaration constant: the default count, or
// nullopt where the constant gives none (the instruction is then taken to pop nothing, the most
// its path can keep on the stack).
using DeclarationPops = std::function<std::optional<uint64_t>(const Instruction&)>;

// The maximum depths over every reachable instruction, or the refusal's text ("bytecode[{}]:
// the operand stack can grow without bound here", "bytecode[{}]: the block stack can grow
// without bound here"). Without `declaration_pops`, code holding a MakeStruct or MakeTrait
// gives nullopt inside the result: unchecked.
tl::expected<std::optional<CodeDepths>, std::string> compute_code_depths(std::span<const Instruction> code,
                                                                       const DeclarationPops& declaration_pops = {});

}  // namespace velmor::vm
