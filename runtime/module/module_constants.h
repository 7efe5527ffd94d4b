// The two constants of module _vorn, built afresh by every import: OPCODES, the instruction
// names exposed to Python with their VM opcode numbers, and JIT_PURE_BUILTINS.
#pragma once

#include <Python.h>

#include <array>
#include <string_view>

#include "core/vm/opcode.h"

namespace velmor::embedding {

struct PythonOpcodeName {
  std::string_view name;
  vm::OpCode op;
};

// The 64 instruction names in the order of OPCODES. Several differ from the VM's own opcode
// names (LOAD_NAME is LoadScope); opcodes without a name here are not exposed.
extern const std::array<PythonOpcodeName, 64> kPythonOpcodeNames;

// New references; null with the error set.
PyObject* opcodes_dict();
PyObject* jit_pure_builtins_tuple();

}  // namespace velmor::embedding
