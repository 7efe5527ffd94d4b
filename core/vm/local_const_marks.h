// The marks of the commonest fused run (core/vm/peephole.h): a LocalConst run whose operation is
// an int Add, Sub, Mul or comparison gets a mark of its own for that operation in the VM's copy
// of the instructions, so that the dispatch loop runs it without looking the operation up or
// keeping the general run's state: the local and the constant are read, and when both are small
// ints the run ends in the same arm (a StoreLocal after the arithmetic, a conditional jump after
// the comparison, belong to it as they do to the general run). Otherwise the mark runs as the
// LocalConst mark it refines. As with the other marks of the copy, the argument and every other
// instruction stay as they are, and the marks come after the item-store mark and are never
// stored, shown or read back.
#pragma once

#include <cstdint>
#include <vector>

#include "core/vm/item_store_marks.h"
#include "core/vm/opcode.h"

namespace velmor::vm {

// The operations with a mark, in the order of their marks.
#define VELMOR_LOCAL_CONST_OPS(X) X(Add) X(Sub) X(Mul) X(Eq) X(Ne) X(Lt) X(Le) X(Gt) X(Ge)

inline constexpr unsigned kFirstLocalConstMark = static_cast<unsigned>(kStoreItemOfLocalsOp) + kItemStoreMarkCount;
#define VELMOR_LOCAL_CONST_ONE(name) +1
inline constexpr unsigned kLocalConstMarkCount = 0 VELMOR_LOCAL_CONST_OPS(VELMOR_LOCAL_CONST_ONE);
#undef VELMOR_LOCAL_CONST_ONE
static_assert(kFirstLocalConstMark + kLocalConstMarkCount - 1 <= 255, "local-const marks must fit the opcode byte");

// The mark of a LocalConst run whose operation is `op`, or Nop when `op` has none.
constexpr OpCode local_const_opcode(OpCode op) {
  unsigned k = 0;
#define VELMOR_LOCAL_CONST_CASE(name)                                          \
  if (op == OpCode::name) return static_cast<OpCode>(kFirstLocalConstMark + k); \
  ++k;
  VELMOR_LOCAL_CONST_OPS(VELMOR_LOCAL_CONST_CASE)
#undef VELMOR_LOCAL_CONST_CASE
  return OpCode::Nop;
}

// Marks the runs above in `run`, whose LocalConst runs are marked already (mark_fused_arith).
// Marking twice changes nothing.
void mark_local_const_runs(std::vector<Instruction>& run);

}  // namespace velmor::vm
