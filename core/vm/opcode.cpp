// The instruction listing form. Everything else about an opcode is a column of the opcode table
// in opcode.h.
#include "core/vm/opcode.h"

#include <fmt/format.h>

#include "core/vm/messages.h"

namespace velmor::vm {

std::string format_instruction(const Instruction& ins) {
  return fmt::format(msg::kInstructionListing, opcode_name(ins.op), ins.arg);
}

}  // namespace velmor::vm
