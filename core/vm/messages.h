// Texts of the VM layer's core (opcodes, annotations) that users see, each written once.
#pragma once

#include <string_view>

namespace velmor::vm::msg {

inline constexpr std::string_view kInstructionListing = "Instruction {{ op: {}, arg: {} }}";
inline constexpr std::string_view kCallableAnnotation = "a callable taking {} argument(s)";
inline constexpr std::string_view kUnknownAnnotation = "?";
inline constexpr std::string_view kUnknownVmOpcode = "bytecode[{}]: unknown VM opcode: {}";
inline constexpr std::string_view kStackUnbounded = "bytecode[{}]: the operand stack can grow without bound here";
inline constexpr std::string_view kBlocksUnbounded = "bytecode[{}]: the block stack can grow without bound here";

}  // namespace velmor::vm::msg
