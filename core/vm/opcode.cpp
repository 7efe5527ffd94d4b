// Names and stack effects of the VM opcodes, and the instruction listing form.
#include "core/vm/opcode.h"

#include <fmt/format.h>

#include <iterator>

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

namespace {

// (pops, pushes) by opcode number - 1; -1 where the count depends on the argument or on the
// values. Only the compilers' view of an instruction: the VM itself never consults it, except
// the operand-stack check that compares it with what each instruction really did.
constexpr StackEffect kStackEffects[] = {
    {2, 1},  // 1 Add
    {2, 1},  // 2 Sub
    {2, 1},  // 3 Mul
    {2, 1},  // 4 FloorDiv
    {2, 1},  // 5 Mod
    {2, 1},  // 6 Pow
    {1, 1},  // 7 Neg
    {1, 1},  // 8 Pos
    {2, 1},  // 9 Eq
    {2, 1},  // 10 Ne
    {2, 1},  // 11 Lt
    {2, 1},  // 12 Le
    {2, 1},  // 13 Gt
    {2, 1},  // 14 Ge
    {1, 1},  // 15 Not
    {2, 1},  // 16 BAnd
    {2, 1},  // 17 BOr
    {2, 1},  // 18 BXor
    {1, 1},  // 19 BNot
    {2, 1},  // 20 LShift
    {2, 1},  // 21 RShift
    {1, 1},  // 22 GetAttr
    {2, 0},  // 23 SetAttr
    {-1, 1},  // 24 GetItem
    {3, 0},  // 25 SetItem
    {-1, 1},  // 26 Broadcast
    {-1, 1},  // 27 NdRecursion
    {-1, 1},  // 28 NdMap
    {0, 1},  // 29 NdEmptyTopos
    {0, 0},  // 30 Nop
    {0, 0},  // 31 Breakpoint
    {2, 1},  // 32 Div
    {2, 1},  // 33 In
    {2, 1},  // 34 NotIn
    {2, 1},  // 35 Is
    {2, 1},  // 36 IsNot
    {1, 1},  // 37 ToBool
    {1, 1},  // 38 TypeOf
    {0, 1},  // 39 LoadConst
    {0, 1},  // 40 LoadLocal
    {1, 0},  // 41 StoreLocal
    {0, 1},  // 42 LoadScope
    {1, 0},  // 43 StoreScope
    {0, 1},  // 44 LoadGlobal
    {1, 0},  // 45 PopTop
    {1, 2},  // 46 DupTop
    {2, 2},  // 47 RotTwo
    {0, 0},  // 48 Jump
    {1, 0},  // 49 JumpIfFalse
    {1, 0},  // 50 JumpIfTrue
    {-1, 0},  // 51 JumpIfFalseOrPop
    {-1, 0},  // 52 JumpIfTrueOrPop
    {1, 0},  // 53 JumpIfNone
    {-1, 0},  // 54 JumpIfNotNoneOrPop
    {1, 1},  // 55 GetIter
    {-1, -1},  // 56 ForIter
    {0, 0},  // 57 ForRangeInt
    {0, 0},  // 58 ForRangeStep
    {-1, 1},  // 59 Call
    {-1, 1},  // 60 CallKw
    {-1, 1},  // 61 CallMethod
    {-1, 0},  // 62 TailCall
    {1, 0},  // 63 Return
    {1, 1},  // 64 MakeFunction
    {-1, 1},  // 65 BuildList
    {-1, 1},  // 66 BuildTuple
    {-1, 1},  // 67 BuildSet
    {-1, 1},  // 68 BuildDict
    {-1, 1},  // 69 BuildSlice
    {-1, 1},  // 70 FormatValue
    {-1, 1},  // 71 BuildString
    {0, 0},  // 72 PushBlock
    {0, 0},  // 73 PopBlock
    {0, 0},  // 74 Break
    {0, 0},  // 75 Continue
    {1, 1},  // 76 MatchPattern
    {1, 1},  // 77 MatchPatternVM
    {1, 1},  // 78 MatchAssignPatternVM
    {1, 0},  // 79 BindMatch
    {0, 0},  // 80 MatchFail
    {1, -1},  // 81 UnpackSequence
    {1, -1},  // 82 UnpackEx
    {-1, 1},  // 83 MakeStruct
    {0, 1},  // 84 MakeTrait
    {0, 1},  // 85 MakeEnum
    {0, 0},  // 86 Halt
    {-1, 0},  // 87 Exit
    {0, 1},  // 88 Globals
    {0, 1},  // 89 Locals
    {0, 0},  // 90 SetupExcept
    {0, 0},  // 91 SetupFinally
    {0, 0},  // 92 PopHandler
    {-1, 0},  // 93 Raise
    {0, 1},  // 94 CheckExcMatch
    {0, 1},  // 95 LoadException
    {0, 0},  // 96 ResumeUnwind
    {0, 0},  // 97 ClearException
    {0, 1},  // 98 MakeUnion
    {2, 0},  // 99 PatchClosure
    {1, 1},  // 100 CheckType
    {2, 1},  // 101 AddInt
    {2, 1},  // 102 AddFloat
    {2, 1},  // 103 SubInt
    {2, 1},  // 104 SubFloat
    {2, 1},  // 105 MulInt
    {2, 1},  // 106 MulFloat
    {2, 1},  // 107 DivFloat
    {1, 1},  // 108 CheckNominal
    {1, 1},  // 109 CheckUnion
    {1, 1},  // 110 CheckComposite
    {1, 1},  // 111 CheckGeneric
    {1, 1},  // 112 CheckCallable
    {1, 0},  // 113 JumpIfBound
};
static_assert(std::size(kStackEffects) == kOpCodeCount);

}  // namespace

StackEffect opcode_stack_effect(OpCode op) {
  auto n = static_cast<uint8_t>(op);
  if (n < kFirstOpCode || n > kLastOpCode) return {-1, -1};
  return kStackEffects[n - kFirstOpCode];
}

std::string format_instruction(const Instruction& ins) {
  return fmt::format(msg::kInstructionListing, opcode_name(ins.op), ins.arg);
}

}  // namespace velmor::vm
