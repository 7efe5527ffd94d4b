/*
 * Assembles a small bytecode program by hand, constants first, and returns it as a shared code
 * object.
 */
#include "runtime/vm/bench_add_code.h"

#include <string>

#include "runtime/vm/vm_messages.h"

namespace velmor::vm {

CodeRef make_bench_add_code(int64_t n) {
  CodeObject code;
  code.name = std::string(msg::kBenchCodeName);
  code.nlocals = 2;
  constexpr uint64_t kPayloadMask = (uint64_t{1} << 47) - 1;
  // Pool order matters: index 2 is the loop's bound and index 3 its step.
  const Value words[] = {small_int(0), small_int(0), make_value(Tag::Int, static_cast<uint64_t>(n) & kPayloadMask),
                         small_int(1)};
  for (Value w : words) code.constants.push_back(CodeObject::Constant::adopt(w));
  // Jump operands are instruction indexes: 4 is the loop test and 17 the exit, so inserting an
  // instruction means renumbering them. For n = 3 the sum is 3.
  code.bytecode = {
      {OpCode::LoadConst, 0},  {OpCode::StoreLocal, 0}, {OpCode::LoadConst, 1},    {OpCode::StoreLocal, 1},
      {OpCode::LoadLocal, 0},  {OpCode::LoadConst, 2},  {OpCode::Lt, 0},           {OpCode::JumpIfFalse, 17},
      {OpCode::LoadLocal, 1},  {OpCode::LoadLocal, 0},  {OpCode::Add, 0},          {OpCode::StoreLocal, 1},
      {OpCode::LoadLocal, 0},  {OpCode::LoadConst, 3},  {OpCode::Add, 0},          {OpCode::StoreLocal, 0},
      {OpCode::Jump, 4},       {OpCode::LoadLocal, 1},  {OpCode::Halt, 0},
  };
  return make_arc<CodeObject>(std::move(code));
}

}  // namespace velmor::vm
