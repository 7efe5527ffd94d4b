// The adaptive forms of the VM's own copy of the code (core/vm/run_bytecode.h): the opcodes a
// generic instruction rewrites itself into, in the copy only, once it has met operands of one
// kind a few times (the entries and their counting: core/vm/inline_cache.h), and the quiet loop
// heads, which the JIT's hooks put in place of a loop head they have nothing more to do at (a
// backward Jump, a ForRangeInt) and take back when that may change. The forms come after the
// local-const marks, keep the generic instruction's argument and stack effect, and are never
// stored, shown or read back: an observer sees the generic instruction of the code as compiled.
#pragma once

#include <cstdint>

#include "core/vm/local_const_marks.h"
#include "core/vm/opcode.h"

namespace velmor::vm {

// The forms, each with the generic opcode it stands for.
#define VELMOR_ADAPTIVE_FORMS(X) \
  X(GetAttrStruct, GetAttr)      \
  X(SetAttrStruct, SetAttr)      \
  X(SetItemList, SetItem)        \
  X(GetItemSequence, GetItem)    \
  X(GetItemDict, GetItem)        \
  X(CallMethodStruct, CallMethod)  \
  X(CallMethodBuiltin, CallMethod) \
  X(SetItemDict, SetItem)        \
  X(LoadScopeGlobal, LoadScope)  \
  X(AddWide, Add)                \
  X(SubWide, Sub)                \
  X(MulWide, Mul)                \
  X(ModWide, Mod)                \
  X(FloorDivWide, FloorDiv)      \
  X(EqStr, Eq)                   \
  X(NeStr, Ne)                   \
  X(CallStruct, Call)            \
  X(LtWide, Lt)                  \
  X(LeWide, Le)                  \
  X(GtWide, Gt)                  \
  X(GeWide, Ge)                  \
  X(EqWide, Eq)                  \
  X(NeWide, Ne)                  \
  X(AddStr, Add)                 \
  X(BuildDictStr, BuildDict)     \
  X(CallNative, Call)            \
  X(LtStr, Lt)                   \
  X(LeStr, Le)                   \
  X(GtStr, Gt)                   \
  X(GeStr, Ge)                   \
  X(JumpBackQuiet, Jump)         \
  X(ForRangeIntQuiet, ForRangeInt)

enum class AdaptiveForm : uint8_t {
#define VELMOR_ADAPTIVE_ENUM(form, generic) form,
  VELMOR_ADAPTIVE_FORMS(VELMOR_ADAPTIVE_ENUM)
#undef VELMOR_ADAPTIVE_ENUM
};

inline constexpr unsigned kFirstAdaptiveOp = kFirstLocalConstMark + kLocalConstMarkCount;
#define VELMOR_ADAPTIVE_ONE(form, generic) +1
inline constexpr unsigned kAdaptiveFormCount = 0 VELMOR_ADAPTIVE_FORMS(VELMOR_ADAPTIVE_ONE);
#undef VELMOR_ADAPTIVE_ONE
static_assert(kFirstAdaptiveOp + kAdaptiveFormCount - 1 <= 255, "adaptive forms must fit the opcode byte");

constexpr OpCode adaptive_opcode(AdaptiveForm form) {
  return static_cast<OpCode>(kFirstAdaptiveOp + static_cast<unsigned>(form));
}

constexpr bool is_adaptive_opcode(OpCode op) {
  const unsigned n = static_cast<uint8_t>(op);
  return n >= kFirstAdaptiveOp && n < kFirstAdaptiveOp + kAdaptiveFormCount;
}

// The generic opcode of a form; any other opcode as it is.
constexpr OpCode generic_opcode(OpCode op) {
  if (!is_adaptive_opcode(op)) return op;
  constexpr OpCode kGeneric[] = {
#define VELMOR_ADAPTIVE_GENERIC(form, generic) OpCode::generic,
      VELMOR_ADAPTIVE_FORMS(VELMOR_ADAPTIVE_GENERIC)
#undef VELMOR_ADAPTIVE_GENERIC
  };
  return kGeneric[static_cast<uint8_t>(op) - kFirstAdaptiveOp];
}

}  // namespace velmor::vm
