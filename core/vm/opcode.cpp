// Names of the VM opcodes and the instruction listing form.
#include "core/vm/opcode.h"

#include <fmt/format.h>

#include "core/vm/messages.h"

namespace velmor::vm {

const std::array<OpCodeInfo, kOpCodeCount> kOpCodeTable = {{
#define VELMOR_VM_OPCODE_INFO(num, name) {OpCode::name, #name},
    VELMOR_VM_OPCODES(VELMOR_VM_OPCODE_INFO)
#undef VELMOR_VM_OPCODE_INFO
}};

std::string_view opcode_name(OpCode op) {
  auto n = static_cast<uint8_t>(op);
  if (n < kFirstOpCode || n > kLastOpCode) return "?";
  return kOpCodeTable[n - kFirstOpCode].name;
}

std::string format_instruction(const Instruction& ins) {
  return fmt::format(msg::kInstructionListing, opcode_name(ins.op), ins.arg);
}

}  // namespace velmor::vm
