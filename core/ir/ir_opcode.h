// The small enumerations of the IR: the operation of an Op node (IROpCode, 1 to 80), the kind of
// a Broadcast node (BroadcastType, 0 to 5), and the names of the 27 node variants (IRKind).
// Their numbers are written by the binary encoding and their names by the JSON forms, and both
// are read back from files and worker pipes, so an entry never moves and no name changes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmor::ir {

// The operations both instruction sets number alike: opcodes 1 to 32 of the IR and of the VM.
// X-macro: number, name, then the VM's facts about its instruction of that number (operand-stack
// pops and pushes, control flow, whether the VM runs it yet; see core/vm/opcode.h). The IR reads
// only the number and the name.
#define VELMOR_SHARED_OPCODES(X) \
  X(1, Add,                       2,  1, Next,      Runs)   \
  X(2, Sub,                       2,  1, Next,      Runs)   \
  X(3, Mul,                       2,  1, Next,      Runs)   \
  X(4, FloorDiv,                  2,  1, Next,      Runs)   \
  X(5, Mod,                       2,  1, Next,      Runs)   \
  X(6, Pow,                       2,  1, Next,      Runs)   \
  X(7, Neg,                       1,  1, Next,      Runs)   \
  X(8, Pos,                       1,  1, Next,      Runs)   \
  X(9, Eq,                        2,  1, Next,      Runs)   \
  X(10, Ne,                       2,  1, Next,      Runs)   \
  X(11, Lt,                       2,  1, Next,      Runs)   \
  X(12, Le,                       2,  1, Next,      Runs)   \
  X(13, Gt,                       2,  1, Next,      Runs)   \
  X(14, Ge,                       2,  1, Next,      Runs)   \
  X(15, Not,                      1,  1, Next,      Runs)   \
  X(16, BAnd,                     2,  1, Next,      Runs)   \
  X(17, BOr,                      2,  1, Next,      Runs)   \
  X(18, BXor,                     2,  1, Next,      Runs)   \
  X(19, BNot,                     1,  1, Next,      Runs)   \
  X(20, LShift,                   2,  1, Next,      Runs)   \
  X(21, RShift,                   2,  1, Next,      Runs)   \
  X(22, GetAttr,                  1,  1, Next,      Runs)   \
  X(23, SetAttr,                  2,  0, Next,      Runs)   \
  X(24, GetItem,                 -1,  1, Next,      Runs)   \
  X(25, SetItem,                  3,  0, Next,      Runs)   \
  X(26, Broadcast,               -1,  1, Next,      Runs)   \
  X(27, NdRecursion,             -1,  1, Next,      Runs)   \
  X(28, NdMap,                   -1,  1, Next,      Runs)   \
  X(29, NdEmptyTopos,             0,  1, Next,      Runs)   \
  X(30, Nop,                      0,  0, Next,      Runs)   \
  X(31, Breakpoint,               0,  0, Next,      Runs)   \
  X(32, Div,                      2,  1, Next,      Runs)

// X-macro: number, name (and, for the shared ones, the VM's columns, which the IR ignores: the
// macros given to it take `number, name, ...`). The single source of the numbering and of the
// textual form.
#define VELMOR_IR_OPCODES(X) \
  VELMOR_SHARED_OPCODES(X)   \
  X(33, TrueDiv)       \
  X(34, And)           \
  X(35, Or)            \
  X(36, In)            \
  X(37, NotIn)         \
  X(38, Is)            \
  X(39, IsNot)         \
  X(40, NullCoalesce)  \
  X(41, Slice)         \
  X(42, ListLiteral)   \
  X(43, TupleLiteral)  \
  X(44, SetLiteral)    \
  X(45, DictLiteral)   \
  X(46, Fstring)       \
  X(47, Push)          \
  X(48, Pop)           \
  X(49, PushPeek)      \
  X(50, OpIf)          \
  X(51, OpWhile)       \
  X(52, OpFor)         \
  X(53, OpMatch)       \
  X(54, OpBlock)       \
  X(55, OpReturn)      \
  X(56, OpBreak)       \
  X(57, OpContinue)    \
  X(58, OpTry)         \
  X(59, OpRaise)       \
  X(60, ExcInfo)       \
  X(61, Call)          \
  X(62, OpLambda)      \
  X(63, FnDef)         \
  X(64, SetLocals)     \
  X(65, OpStruct)      \
  X(66, TraitDef)      \
  X(67, EnumDef)       \
  X(68, Pragma)        \
  X(69, TypeOf)        \
  X(70, Globals)       \
  X(71, Locals)        \
  X(72, UnionDef)      \
  X(73, AddInt)        \
  X(74, AddFloat)      \
  X(75, SubInt)        \
  X(76, SubFloat)      \
  X(77, MulInt)        \
  X(78, MulFloat)      \
  X(79, DivFloat)      \
  X(80, CheckReturn)

enum class IROpCode : std::uint8_t {
#define VELMOR_IR_OPCODE_ENUM(number, name, ...) name = number,
  VELMOR_IR_OPCODES(VELMOR_IR_OPCODE_ENUM)
#undef VELMOR_IR_OPCODE_ENUM
};

inline constexpr int kIROpCodeCount = 80;

// "Add" for 1 ... "CheckReturn" for 80; empty for a number outside the table.
std::string_view ir_opcode_name(IROpCode code);
std::optional<IROpCode> ir_opcode_from_name(std::string_view name);
// Codes 1..80 are valid; 0 and everything above 80 are not.
constexpr bool is_valid_ir_opcode(std::uint32_t number) { return number >= 1 && number <= 80; }

enum class BroadcastType : std::uint8_t { Binary = 0, Unary = 1, If = 2, Lambda = 3, NDMap = 4, NDRecursion = 5 };
inline constexpr int kBroadcastTypeCount = 6;

// Empty for a number outside the table, as is ir_kind_name.
std::string_view broadcast_type_name(BroadcastType type);
std::optional<BroadcastType> broadcast_type_from_name(std::string_view name);

// The node variants in stored order: the enumerator's value is the variant index written by the
// binary encoding, and the name is the key written by the JSON full form.
#define VELMOR_IR_KINDS(X) \
  X(Int)                   \
  X(Float)                 \
  X(String)                \
  X(Bytes)                 \
  X(Bool)                  \
  X(None)                  \
  X(BigInt)                \
  X(Decimal)               \
  X(Imaginary)             \
  X(Op)                    \
  X(Identifier)            \
  X(Ref)                   \
  X(List)                  \
  X(Program)               \
  X(Tuple)                 \
  X(Dict)                  \
  X(Set)                   \
  X(Call)                  \
  X(PatternLiteral)        \
  X(PatternVar)            \
  X(PatternWildcard)       \
  X(PatternOr)             \
  X(PatternTuple)          \
  X(PatternStruct)         \
  X(PatternEnum)           \
  X(Slice)                 \
  X(Broadcast)

enum class IRKind : std::uint8_t {
#define VELMOR_IR_KIND_ENUM(name) name,
  VELMOR_IR_KINDS(VELMOR_IR_KIND_ENUM)
#undef VELMOR_IR_KIND_ENUM
};

inline constexpr int kIRKindCount = 27;

std::string_view ir_kind_name(IRKind kind);
std::optional<IRKind> ir_kind_from_name(std::string_view name);

// Whether nodes of this kind are literal values (they hold no children and bind no names).
constexpr bool is_literal_kind(IRKind kind) {
  switch (kind) {
    case IRKind::Int:
    case IRKind::Float:
    case IRKind::String:
    case IRKind::Bytes:
    case IRKind::Bool:
    case IRKind::None:
    case IRKind::BigInt:
    case IRKind::Decimal:
    case IRKind::Imaginary:
      return true;
    default:
      return false;
  }
}

}  // namespace velmor::ir
