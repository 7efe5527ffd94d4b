// The last step of every compilation: threads chains of unconditional jumps, turns jumps to the
// next instruction into no-ops, drops unreachable code, adjacent DupTop/PopTop pairs and all
// no-ops, and retargets every jump so the shorter code behaves as before. It never adds an
// instruction and touches nothing but the instructions and the line table; the fused forms
// below are marked only in the VM's own copy (make_run_bytecode).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/vm/opcode.h"
#include "core/vm/run_bytecode.h"

namespace velmor::vm {

struct PeepholeResult {
  std::vector<Instruction> code;
  std::vector<uint32_t> line_table;  // exactly one entry per instruction
};

// The line table may be shorter than the code; missing entries become 0.
PeepholeResult run_peephole(const std::vector<Instruction>& code, const std::vector<uint32_t>& line_table);

// Turns each LoadLocal that starts one of these runs into the read mark that stands for it
// (VELMOR_VM_READ_MARKS of core/vm/opcode.h; in the VM's copy only):
//   LoadLocal c; LoadLocal k | LoadConst k; GetItem                          -> ItemOfLocal
//   LoadLocal c; LoadLocal i; LoadConst n; Add | Sub | Mul | Mod; GetItem    -> ItemOfLocalIndexed
//   LoadLocal x; LoadLocal c; In | NotIn                                     -> LocalInLocal
//   LoadLocal c; <int index>; GetItem                                        -> ItemOfLocalIndexed
//   LoadLocal d; <load>; [<load>;] CallMethod with 1 or 2 arguments          -> ItemOfLocal
//   LoadLocal x; GetAttr | UnpackSequence                                    -> ItemOfLocal
// where <int index> is any other run of LoadLocal, LoadConst, Add, Sub, Mul and Mod of fewer
// than kMaxIndexLength instructions that leaves one value (`xs[(i * 7 + i % 5) % 14]`)
// (GetItem of the plain form only). The argument and the instructions after the load stay as
// they were: the marked load behaves as the LoadLocal it was wherever the VM does not take the
// whole run in one step, and a jump into the run finds it intact. Marking twice changes nothing.
void mark_fused_local_reads(std::vector<Instruction>& code);

// Turns each ItemOfLocal or ItemOfLocalIndexed mark of `run` (the VM's copy of `code`, every
// other mark set) that starts a read of an item of an item, `c[k][j]`, into ItemOfItemOfLocal or
// ItemOfItemOfLocalIndexed: the first read's GetItem is followed by the index j (a load, or two
// loads and an Add, Sub, Mul or Mod) and a plain GetItem, every constant index a number (kinds
// as mark_fused_arith's). The VM then tries both reads in one step, and otherwise runs the mark
// as the one it replaced.
void mark_nested_item_reads(const std::vector<Instruction>& code, const std::vector<uint8_t>& number_constants,
                            std::vector<Instruction>& run);

// The read mark a nested read's mark refines; any other opcode as it is.
constexpr OpCode plain_read_mark(OpCode op) {
  if (op == OpCode::ItemOfItemOfLocal) return OpCode::ItemOfLocal;
  if (op == OpCode::ItemOfItemOfLocalIndexed) return OpCode::ItemOfLocalIndexed;
  return op;
}

// The fused arithmetic of the VM's own copy of the instructions (core/vm/run_bytecode.h). Each
// form marks the first instruction of a run whose binary operation the VM can finish in one
// step while both operands are small ints or floats:
//   LocalLocal  LoadLocal a; LoadLocal b; op        ConstLocal  LoadConst k; LoadLocal b; op
//   LocalConst  LoadLocal a; LoadConst k; op        TopConst    LoadConst k; op
//   TopLocal    LoadLocal b; op                     TopTop      op (only before a StoreLocal)
// where op is a fusable_binop and every LoadConst names an int or float constant, or a
// LocalConst or ConstLocal run whose constant is a str and whose op a comparison. A StoreLocal
// after the operation (or a conditional jump after a comparison) belongs to the run too. The
// other instructions of a run stay as they are, so a jump into it finds it intact, and wherever
// the VM does not take the run in one step the mark runs as the instruction it replaced. These
// opcodes come after the read marks and are never stored, shown or read back.
enum class FusedForm : uint8_t { LocalLocal, LocalConst, ConstLocal, TopLocal, TopConst, TopTop };
inline constexpr unsigned kFusedFormCount = 6;
inline constexpr uint8_t kFirstFusedOpCode = kLastOpCode + kReadMarkCount + 1;
static_assert(kFirstFusedOpCode + kFusedFormCount - 1 <= 255, "fused forms must fit the opcode byte");
constexpr OpCode fused_opcode(FusedForm form) {
  return static_cast<OpCode>(kFirstFusedOpCode + static_cast<uint8_t>(form));
}
// The end marker after the last instruction of the VM's copy.
inline constexpr OpCode kEndOfCodeOp = static_cast<OpCode>(0);

// Add, Sub, Mul, Div, FloorDiv, Mod, Pow and the six comparisons.
bool fusable_binop(OpCode op);

// The kinds of constant the runs above tell apart (any other constant is 0).
inline constexpr uint8_t kNumberConstant = 1;  // an int or a float
inline constexpr uint8_t kStrConstant = 2;     // an exact str

// Marks the runs above in `code`; `number_constants[k]` is the kind of constant k.
void mark_fused_arith(std::vector<Instruction>& code, const std::vector<uint8_t>& number_constants);

// The VM's copy of `code`, of a body with `nlocals` locals entered directly with `direct_argc`
// arguments (kNoDirectEntry: never): the read marks, marked as above and with the block marks
// (core/vm/run_bytecode_blocks.h), the moved loads last (core/vm/local_moves.h), jump targets
// past the end brought to the end, and the end marker after the last instruction
// (code.size() + 1 instructions).
std::unique_ptr<Instruction[]> make_run_bytecode(const std::vector<Instruction>& code,
                                                 const std::vector<uint8_t>& number_constants,
                                                 uint64_t nlocals, uint32_t direct_argc = kNoDirectEntry);

namespace peephole_detail {
// The threading the pass reads its jumps through, alone: every Jump whose target is a Jump is
// pointed at where that chain ends, the first index that is no Jump or, when the chain runs into a loop of jumps, the first
// jump of the loop it reaches.
void thread_jump_chains(std::vector<Instruction>& code);
inline constexpr std::size_t kMaxIndexLength = 12;
// The length of the <int index> run starting at `from` (see above); 0 when there is none.
std::size_t int_index_length(const std::vector<Instruction>& code, std::size_t from);
}  // namespace peephole_detail

}  // namespace velmor::vm
