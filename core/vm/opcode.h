// The VM's instruction set: the 113 opcodes (numbered from 1, no opcode 0), their names, and
// the 8-byte instruction. The numbers are stored in code objects, shown to Python and read back
// from it, so they never move. The argument encodings of the packed opcodes live in
// instruction_args.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/ir/ir_opcode.h"

namespace velmor::vm {

// The opcode table, the one place that lists opcodes. X-macro columns:
//   number, name,
//   pops, pushes: how many operand-stack values the instruction pops and pushes, as the
//     compilers rely on it; -1 where the count depends on the argument or on the values
//     (BuildList pops its argument's count, ForIter pushes an item or pops the iterator);
//   flow: Next (falls through), Jump (to its argument only), Branch (to its argument or the
//     next instruction), RangeHead (ForRangeInt: forward offset in the argument's bits 0-14, or
//     the next), RangeStep (ForRangeStep: absolute index in bits 0-15 only), End (no successor);
//   Runs or Later: whether this VM runs the instruction yet (Later fails naming it).
// Opcodes 1 to 32 are the operations shared with the IR (core/ir/ir_opcode.h).
// The fused-read marks (VELMOR_VM_READ_MARKS, numbered on from the last opcode) are no opcodes:
// only the VM's own copy of the code holds them (core/vm/peephole.h, make_run_bytecode). Each is
// LoadLocal as far as anything but the VM can tell (the same stack effect and flow, the slot in
// the argument), on a load whose following instructions are an item read or a membership test
// the VM can run in one step, and those instructions stay in place behind it.
#define VELMOR_VM_OPCODES(X) \
  VELMOR_SHARED_OPCODES(X)   \
  X(33, In,                       2,  1, Next,      Runs)   \
  X(34, NotIn,                    2,  1, Next,      Runs)   \
  X(35, Is,                       2,  1, Next,      Runs)   \
  X(36, IsNot,                    2,  1, Next,      Runs)   \
  X(37, ToBool,                   1,  1, Next,      Runs)   \
  X(38, TypeOf,                   1,  1, Next,      Runs)   \
  X(39, LoadConst,                0,  1, Next,      Runs)   \
  X(40, LoadLocal,                0,  1, Next,      Runs)   \
  X(41, StoreLocal,               1,  0, Next,      Runs)   \
  X(42, LoadScope,                0,  1, Next,      Runs)   \
  X(43, StoreScope,               1,  0, Next,      Runs)   \
  X(44, LoadGlobal,               0,  1, Next,      Runs)   \
  X(45, PopTop,                   1,  0, Next,      Runs)   \
  X(46, DupTop,                   1,  2, Next,      Runs)   \
  X(47, RotTwo,                   2,  2, Next,      Runs)   \
  X(48, Jump,                     0,  0, Jump,      Runs)   \
  X(49, JumpIfFalse,              1,  0, Branch,    Runs)   \
  X(50, JumpIfTrue,               1,  0, Branch,    Runs)   \
  X(51, JumpIfFalseOrPop,        -1,  0, Branch,    Runs)   \
  X(52, JumpIfTrueOrPop,         -1,  0, Branch,    Runs)   \
  X(53, JumpIfNone,               1,  0, Branch,    Runs)   \
  X(54, JumpIfNotNoneOrPop,      -1,  0, Branch,    Runs)   \
  X(55, GetIter,                  1,  1, Next,      Runs)   \
  X(56, ForIter,                 -1, -1, Branch,    Runs)   \
  X(57, ForRangeInt,              0,  0, RangeHead, Runs)   \
  X(58, ForRangeStep,             0,  0, RangeStep, Runs)   \
  X(59, Call,                    -1,  1, Next,      Runs)   \
  X(60, CallKw,                  -1,  1, Next,      Runs)   \
  X(61, CallMethod,              -1,  1, Next,      Runs)   \
  X(62, TailCall,                -1,  0, Next,      Runs)   \
  X(63, Return,                   1,  0, End,       Runs)   \
  X(64, MakeFunction,             1,  1, Next,      Runs)   \
  X(65, BuildList,               -1,  1, Next,      Runs)   \
  X(66, BuildTuple,              -1,  1, Next,      Runs)   \
  X(67, BuildSet,                -1,  1, Next,      Runs)   \
  X(68, BuildDict,               -1,  1, Next,      Runs)   \
  X(69, BuildSlice,              -1,  1, Next,      Runs)   \
  X(70, FormatValue,             -1,  1, Next,      Runs)   \
  X(71, BuildString,             -1,  1, Next,      Runs)   \
  X(72, PushBlock,                0,  0, Next,      Runs)   \
  X(73, PopBlock,                 0,  0, Next,      Runs)   \
  X(74, Break,                    0,  0, End,       Runs)   \
  X(75, Continue,                 0,  0, End,       Runs)   \
  X(76, MatchPattern,             1,  1, Next,      Runs)   \
  X(77, MatchPatternVM,           1,  1, Next,      Runs)   \
  X(78, MatchAssignPatternVM,     1,  1, Next,      Runs)   \
  X(79, BindMatch,                1,  0, Next,      Runs)   \
  X(80, MatchFail,                0,  0, Next,      Runs)   \
  X(81, UnpackSequence,           1, -1, Next,      Runs)   \
  X(82, UnpackEx,                 1, -1, Next,      Runs)   \
  X(83, MakeStruct,              -1,  1, Next,      Runs)   \
  X(84, MakeTrait,                0,  1, Next,      Runs)   \
  X(85, MakeEnum,                 0,  1, Next,      Runs)   \
  X(86, Halt,                     0,  0, End,       Runs)   \
  X(87, Exit,                    -1,  0, End,       Runs)   \
  X(88, Globals,                  0,  1, Next,      Runs)   \
  X(89, Locals,                   0,  1, Next,      Runs)   \
  X(90, SetupExcept,              0,  0, Branch,    Runs)   \
  X(91, SetupFinally,             0,  0, Branch,    Runs)   \
  X(92, PopHandler,               0,  0, Next,      Runs)   \
  X(93, Raise,                   -1,  0, End,       Runs)   \
  X(94, CheckExcMatch,            0,  1, Next,      Runs)   \
  X(95, LoadException,            0,  1, Next,      Runs)   \
  X(96, ResumeUnwind,             0,  0, End,       Runs)   \
  X(97, ClearException,           0,  0, Next,      Runs)   \
  X(98, MakeUnion,                0,  1, Next,      Runs)   \
  X(99, PatchClosure,             2,  0, Next,      Runs)   \
  X(100, CheckType,               1,  1, Next,      Runs)   \
  X(101, AddInt,                  2,  1, Next,      Runs)   \
  X(102, AddFloat,                2,  1, Next,      Runs)   \
  X(103, SubInt,                  2,  1, Next,      Runs)   \
  X(104, SubFloat,                2,  1, Next,      Runs)   \
  X(105, MulInt,                  2,  1, Next,      Runs)   \
  X(106, MulFloat,                2,  1, Next,      Runs)   \
  X(107, DivFloat,                2,  1, Next,      Runs)   \
  X(108, CheckNominal,            1,  1, Next,      Runs)   \
  X(109, CheckUnion,              1,  1, Next,      Runs)   \
  X(110, CheckComposite,          1,  1, Next,      Runs)   \
  X(111, CheckGeneric,            1,  1, Next,      Runs)   \
  X(112, CheckCallable,           1,  1, Next,      Runs)   \
  X(113, JumpIfBound,             1,  0, Branch,    Runs)

#define VELMOR_VM_LOCAL_READ_MARKS(X)                       \
  X(114, ItemOfLocal,             0,  1, Next,      Runs)   \
  X(115, ItemOfLocalIndexed,      0,  1, Next,      Runs)   \
  X(116, LocalInLocal,            0,  1, Next,      Runs)
// The reads of an item of an item (mark_nested_item_reads), each run at the arm of the read
// mark it refines (ItemOfLocal, ItemOfLocalIndexed) where it is not taken in one step.
#define VELMOR_VM_NESTED_READ_MARKS(X)                      \
  X(117, ItemOfItemOfLocal,       0,  1, Next,      Runs)   \
  X(118, ItemOfItemOfLocalIndexed, 0, 1, Next,      Runs)
#define VELMOR_VM_READ_MARKS(X) VELMOR_VM_LOCAL_READ_MARKS(X) VELMOR_VM_NESTED_READ_MARKS(X)

enum class OpCode : uint8_t {
#define VELMOR_VM_OPCODE_ENUM(num, name, ...) name = num,
  VELMOR_VM_OPCODES(VELMOR_VM_OPCODE_ENUM)
  VELMOR_VM_READ_MARKS(VELMOR_VM_OPCODE_ENUM)
#undef VELMOR_VM_OPCODE_ENUM
};

inline constexpr unsigned kOpCodeCount = 113;
inline constexpr uint8_t kFirstOpCode = 1;
inline constexpr uint8_t kLastOpCode = 113;
inline constexpr unsigned kReadMarkCount = 5;
static_assert(static_cast<unsigned>(OpCode::ItemOfLocal) == kLastOpCode + 1 &&
              static_cast<unsigned>(OpCode::ItemOfItemOfLocalIndexed) == kLastOpCode + kReadMarkCount);

// How an instruction leaves: see the flow column of the table.
enum class Flow : uint8_t { Next, Jump, Branch, RangeHead, RangeStep, End };

// How many operand-stack values an instruction pops and pushes (the pops and pushes columns).
struct StackEffect {
  int8_t pops;
  int8_t pushes;

  constexpr bool is_variable() const { return pops < 0 || pushes < 0; }
  friend constexpr bool operator==(const StackEffect&, const StackEffect&) = default;
};

// One row of the opcode table, in number order (for the Python opcode table, the compilers'
// checks and other listings).
struct OpCodeInfo {
  OpCode op;
  std::string_view name;
  StackEffect effect;
  Flow flow;
  bool runs;  // false: this VM does not run the instruction yet
};

inline constexpr std::array<OpCodeInfo, kOpCodeCount> kOpCodeTable = {{
#define VELMOR_VM_OPCODE_RUNS_Runs true
#define VELMOR_VM_OPCODE_RUNS_Later false
#define VELMOR_VM_OPCODE_INFO(num, name, pops, pushes, flow, runs) \
  {OpCode::name, #name, {pops, pushes}, Flow::flow, VELMOR_VM_OPCODE_RUNS_##runs},
    VELMOR_VM_OPCODES(VELMOR_VM_OPCODE_INFO)
#undef VELMOR_VM_OPCODE_INFO
#undef VELMOR_VM_OPCODE_RUNS_Runs
#undef VELMOR_VM_OPCODE_RUNS_Later
}};

// Defined for every opcode 1..113 and the read marks after them (for the VM's own listings);
// "?" for any other byte.
constexpr std::string_view opcode_name(OpCode op) {
  auto n = static_cast<uint8_t>(op);
  switch (op) {
#define VELMOR_VM_READ_MARK_NAME(num, name, ...) \
  case OpCode::name: return #name;
    VELMOR_VM_READ_MARKS(VELMOR_VM_READ_MARK_NAME)
#undef VELMOR_VM_READ_MARK_NAME
    default: break;
  }
  if (n < kFirstOpCode || n > kLastOpCode) return "?";
  return kOpCodeTable[n - kFirstOpCode].name;
}

// Defined for every opcode 1..113; (-1, -1) for any other byte. The VM itself never consults
// it, except the operand-stack check that compares it with what each instruction really did.
constexpr StackEffect opcode_stack_effect(OpCode op) {
  auto n = static_cast<uint8_t>(op);
  if (n < kFirstOpCode || n > kLastOpCode) return {-1, -1};
  return kOpCodeTable[n - kFirstOpCode].effect;
}

// Defined for every opcode 1..113; Next for any other byte.
constexpr Flow opcode_flow(OpCode op) {
  auto n = static_cast<uint8_t>(op);
  if (n < kFirstOpCode || n > kLastOpCode) return Flow::Next;
  return kOpCodeTable[n - kFirstOpCode].flow;
}

// Whether the instruction's target is its whole argument (Jump and Branch instructions).
constexpr bool jumps_to_argument(OpCode op) {
  const Flow f = opcode_flow(op);
  return f == Flow::Jump || f == Flow::Branch;
}

// Bytes outside 1..113 are not opcodes; readers of stored or foreign bytecode report them.
constexpr std::optional<OpCode> opcode_from_byte(uint8_t b) {
  if (b < kFirstOpCode || b > kLastOpCode) return std::nullopt;
  return static_cast<OpCode>(b);
}

// One instruction: the opcode and its single operand (0 when the opcode takes none). The index
// of an instruction in its code is its address.
struct Instruction {
  OpCode op;
  uint32_t arg;

  friend constexpr bool operator==(const Instruction&, const Instruction&) = default;
};
static_assert(sizeof(Instruction) == 8, "the dispatch loop reads one 8-byte instruction per step");

// The listing form of the REPL's bytecode dump: "Instruction { op: LoadConst, arg: 0 }".
std::string format_instruction(const Instruction& ins);

}  // namespace velmor::vm
