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

namespace velmor::vm {

// X-macro: number, name. The single source of the numbering and of the textual form.
#define VELMOR_VM_OPCODES(X) \
  X(1, Add)                  \
  X(2, Sub)                  \
  X(3, Mul)                  \
  X(4, FloorDiv)             \
  X(5, Mod)                  \
  X(6, Pow)                  \
  X(7, Neg)                  \
  X(8, Pos)                  \
  X(9, Eq)                   \
  X(10, Ne)                  \
  X(11, Lt)                  \
  X(12, Le)                  \
  X(13, Gt)                  \
  X(14, Ge)                  \
  X(15, Not)                 \
  X(16, BAnd)                \
  X(17, BOr)                 \
  X(18, BXor)                \
  X(19, BNot)                \
  X(20, LShift)              \
  X(21, RShift)              \
  X(22, GetAttr)             \
  X(23, SetAttr)             \
  X(24, GetItem)             \
  X(25, SetItem)             \
  X(26, Broadcast)           \
  X(27, NdRecursion)         \
  X(28, NdMap)               \
  X(29, NdEmptyTopos)        \
  X(30, Nop)                 \
  X(31, Breakpoint)          \
  X(32, Div)                 \
  X(33, In)                  \
  X(34, NotIn)               \
  X(35, Is)                  \
  X(36, IsNot)               \
  X(37, ToBool)              \
  X(38, TypeOf)              \
  X(39, LoadConst)           \
  X(40, LoadLocal)           \
  X(41, StoreLocal)          \
  X(42, LoadScope)           \
  X(43, StoreScope)          \
  X(44, LoadGlobal)          \
  X(45, PopTop)              \
  X(46, DupTop)              \
  X(47, RotTwo)              \
  X(48, Jump)                \
  X(49, JumpIfFalse)         \
  X(50, JumpIfTrue)          \
  X(51, JumpIfFalseOrPop)    \
  X(52, JumpIfTrueOrPop)     \
  X(53, JumpIfNone)          \
  X(54, JumpIfNotNoneOrPop)  \
  X(55, GetIter)             \
  X(56, ForIter)             \
  X(57, ForRangeInt)         \
  X(58, ForRangeStep)        \
  X(59, Call)                \
  X(60, CallKw)              \
  X(61, CallMethod)          \
  X(62, TailCall)            \
  X(63, Return)              \
  X(64, MakeFunction)        \
  X(65, BuildList)           \
  X(66, BuildTuple)          \
  X(67, BuildSet)            \
  X(68, BuildDict)           \
  X(69, BuildSlice)          \
  X(70, FormatValue)         \
  X(71, BuildString)         \
  X(72, PushBlock)           \
  X(73, PopBlock)            \
  X(74, Break)               \
  X(75, Continue)            \
  X(76, MatchPattern)        \
  X(77, MatchPatternVM)      \
  X(78, MatchAssignPatternVM) \
  X(79, BindMatch)           \
  X(80, MatchFail)           \
  X(81, UnpackSequence)      \
  X(82, UnpackEx)            \
  X(83, MakeStruct)          \
  X(84, MakeTrait)           \
  X(85, MakeEnum)            \
  X(86, Halt)                \
  X(87, Exit)                \
  X(88, Globals)             \
  X(89, Locals)              \
  X(90, SetupExcept)         \
  X(91, SetupFinally)        \
  X(92, PopHandler)          \
  X(93, Raise)               \
  X(94, CheckExcMatch)       \
  X(95, LoadException)       \
  X(96, ResumeUnwind)        \
  X(97, ClearException)      \
  X(98, MakeUnion)           \
  X(99, PatchClosure)        \
  X(100, CheckType)          \
  X(101, AddInt)             \
  X(102, AddFloat)           \
  X(103, SubInt)             \
  X(104, SubFloat)           \
  X(105, MulInt)             \
  X(106, MulFloat)           \
  X(107, DivFloat)           \
  X(108, CheckNominal)       \
  X(109, CheckUnion)         \
  X(110, CheckComposite)     \
  X(111, CheckGeneric)       \
  X(112, CheckCallable)      \
  X(113, JumpIfBound)

enum class OpCode : uint8_t {
#define VELMOR_VM_OPCODE_ENUM(num, name) name = num,
  VELMOR_VM_OPCODES(VELMOR_VM_OPCODE_ENUM)
#undef VELMOR_VM_OPCODE_ENUM
};

inline constexpr unsigned kOpCodeCount = 113;
inline constexpr uint8_t kFirstOpCode = 1;
inline constexpr uint8_t kLastOpCode = 113;

// Every opcode with its number and name, in number order (for the Python opcode table and
// other listings).
struct OpCodeInfo {
  OpCode op;
  std::string_view name;
};
extern const std::array<OpCodeInfo, kOpCodeCount> kOpCodeTable;

// Defined for every opcode 1..113.
std::string_view opcode_name(OpCode op);

// How many operand-stack values an instruction pops and pushes, as the compilers rely on it.
// A negative count means that it depends on the argument or on the values (for example
// BuildList pops its argument's count, ForIter pushes an item or pops the iterator).
struct StackEffect {
  int8_t pops;
  int8_t pushes;

  bool is_variable() const { return pops < 0 || pushes < 0; }
  friend constexpr bool operator==(const StackEffect&, const StackEffect&) = default;
};

// Defined for every opcode 1..113; (-1, -1) for any other byte.
StackEffect opcode_stack_effect(OpCode op);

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
