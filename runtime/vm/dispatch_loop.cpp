// The dispatch loop. It reads top to bottom: fetch (position, interrupt poll, observation
// hooks), the jump into the instruction's arm, the common continuation, the implicit return at
// the end of a code object, and then the arms, one section per instruction family.
//
// Every arm ends in exactly one of three ways:
//   VM_NEXT()      continue: fetch (written out per arm); a pause for the debugger waits at
//                  the next fetch's observation;
//   VM_SWITCHED()  the running frame was replaced (call, return): fetch from it directly,
//                  without a pause;
//   VM_FAIL(e) / return   leave run_frame with an error or a result.
// Conventions every arm keeps: the right operand is popped first; popping an empty stack
// gives nil; each popped operand is released exactly once unless a frame takes it over.
//
// Nothing here allocates per instruction beyond the operand stack's own growth, and nothing
// calls through a function pointer or a virtual function on the way to an arm.
#include "runtime/vm/dispatch_loop.h"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <optional>
#include <utility>

#include "core/vm/adaptive_forms.h"
#include "core/vm/inline_cache.h"
#include "core/vm/instruction_args.h"
#include "core/vm/item_store_marks.h"
#include "core/vm/local_const_marks.h"
#include "core/vm/local_moves.h"
#include "core/vm/match_marks.h"
#include "core/vm/opcode.h"
#include "core/vm/peephole.h"
#include "core/vm/run_bytecode_blocks.h"
#include "runtime/frames/vm_function.h"
#include "runtime/value/numeric.h"
#include "runtime/value/ordered_compare.h"
#include "runtime/value/py_error_mapping.h"
#include "runtime/structs/struct_registry.h"
#include "runtime/value/table_trace.h"
#include "runtime/vm/adaptive/arith_sites.h"
#include "runtime/vm/adaptive/builtin_method_sites.h"
#include "runtime/vm/adaptive/str_sites.h"
#include "runtime/vm/adaptive/str_sum_sites.h"
#include "runtime/vm/adaptive/dict_build_sites.h"
#include "runtime/vm/adaptive/dict_store_sites.h"
#include "runtime/vm/adaptive/global_load_sites.h"
#include "runtime/vm/adaptive/item_read_sites.h"
#include "runtime/vm/adaptive/list_store_sites.h"
#include "runtime/vm/adaptive/struct_attribute_sites.h"
#include "runtime/vm/adaptive/struct_construction_sites.h"
#include "runtime/vm/adaptive/struct_method_sites.h"
#include "runtime/vm/calls/call_instructions.h"
#include "runtime/vm/calls/dict_method_call.h"
#include "runtime/vm/calls/function_creation.h"
#include "runtime/vm/calls/method_calls.h"
#include "runtime/vm/calls/tuple_return.h"
#include "runtime/vm/fetch_hooks.h"
#include "runtime/vm/frame_unwind.h"
#include "runtime/vm/instructions/arith_instructions.h"
#include "runtime/vm/instructions/attribute_instructions.h"
#include "runtime/vm/instructions/broadcast_instructions.h"
#include "runtime/vm/instructions/collection_instructions.h"
#include "runtime/vm/instructions/handler_instructions.h"
#include "runtime/vm/instructions/item_instructions.h"
#include "runtime/vm/instructions/iteration_instructions.h"
#include "runtime/vm/instructions/match_instructions.h"
#include "runtime/vm/instructions/name_instructions.h"
#include "runtime/vm/instructions/operator_fallback.h"
#include "runtime/vm/instructions/type_checks.h"
#include "runtime/vm/instructions/type_of.h"
#include "runtime/vm/jit_entry.h"
#include "runtime/vm/jit_hooks.h"
#include "runtime/vm/python_poll.h"
#include "runtime/vm/user_type_arms.h"
#include "runtime/vm/vm_messages.h"

namespace velmor::vm {
namespace {

inline Value pop_or_nil(OperandStack& stack) {
  if (stack.empty()) return kNil;
  Value v = stack.back();
  stack.pop_back();
  return v;
}

inline Value top_or_nil(const OperandStack& stack) { return stack.empty() ? kNil : stack.back(); }

// What the loop's rare roads keep across instructions. Its address goes out of the loop
// (slow_jump_truth), so it stays in memory in one place instead of taking registers or being
// copied between stack slots at the dispatch jumps.
struct LoopRare {
  std::optional<VMError> truth_error;  // the failure of the last truth test
  uint32_t start_byte = 0;             // the position of the instruction last observed
};

// The truth test of the conditional jumps for every word that is not a bool or a small int
// (those are decided inline): 1 true, 0 false, -1 failed with the error stored in `rare`.
[[gnu::noinline]] int slow_jump_truth(Value v, LoopRare& rare) {
  tl::expected<bool, PyError> t = is_truthy(v);
  if (t) return *t ? 1 : 0;
  rare.truth_error.emplace(pyerr_to_vm_error(std::move(t.error())));
  return -1;
}

// Two numbers of which at least one is a plain float and the other a float or a small int, as
// doubles: a small int converts exactly, so the result is the float operation's own.
inline bool float_operands(Value a, Value b, double& x, double& y) {
  if (a.is_float()) x = a.as_float();
  else if (a.is_int()) x = static_cast<double>(a.as_int());
  else return false;
  if (b.is_float()) y = b.as_float();
  else if (b.is_int()) y = static_cast<double>(b.as_int());
  else return false;
  return a.is_float() || b.is_float();
}

// Floor division or modulo (`mod`) of two small ints, or of floats and small ints, worked out
// inline into `out`. False where the general road must run: a zero divisor, a quotient beyond
// the small ints (only the smallest int // -1), any other word.
inline bool inline_floor_div_mod(Value left, Value right, bool mod, Value& out) {
  if (left.is_int() && right.is_int()) [[likely]] {
    const int64_t x = left.as_int(), y = right.as_int();
    if (y == 0) return false;
    int64_t q = x / y;
    int64_t r = x - q * y;
    if (r != 0 && ((r < 0) != (y < 0))) {
      q -= 1;
      r += y;
    }
    // The remainder is always small.
    if (!mod && !word::fits_small_int(q)) return false;
    out = small_int(mod ? r : q);
    return true;
  }
  if (double x = 0, y = 0; float_operands(left, right, x, y) && y != 0.0) {
    const double q = std::floor(x / y);
    out = value_from_float(mod ? x - y * q : q);
    return true;
  }
  return false;
}

// A float and a float or small int raised inline into `out`: pow itself, except a negative base
// to a finite non-integer power (a complex result, for the general road).
inline bool inline_float_pow(Value left, Value right, Value& out) {
  double x = 0, y = 0;
  if (!float_operands(left, right, x, y) || (x < 0 && std::isfinite(y) && y != std::floor(y))) return false;
  out = value_from_float(std::pow(x, y));
  return true;
}

// Exit with argument 1: the low 32 bits of a small int's payload, 1 for anything else.
inline int32_t exit_code_of(Value v) {
  if (!v.is_int()) return 1;
  return static_cast<int32_t>(static_cast<uint32_t>(v.payload()));
}

// The arms that keep the position (`pc`) and the VM's instruction count in the loop's registers,
// writing them out only on their rare roads (a failure, a fallback call, a release, a truth
// test that may run Python code). Every other arm is entered through its sync_ label, which
// writes both first, so that whatever it calls sees them current.
constexpr bool arm_keeps_state_local(OpCode op) {
  switch (op) {
    case OpCode::Nop: case OpCode::LoadConst: case OpCode::LoadLocal: case OpCode::StoreLocal:
    case OpCode::LoadScope: case OpCode::PopTop: case OpCode::DupTop: case OpCode::RotTwo:
    case OpCode::Jump: case OpCode::JumpIfFalse: case OpCode::JumpIfTrue: case OpCode::JumpIfFalseOrPop:
    case OpCode::JumpIfTrueOrPop: case OpCode::JumpIfNone: case OpCode::JumpIfNotNoneOrPop:
    case OpCode::Add: case OpCode::Sub: case OpCode::Mul: case OpCode::Div: case OpCode::FloorDiv:
    case OpCode::Mod: case OpCode::Pow: case OpCode::Lt: case OpCode::Le: case OpCode::Gt: case OpCode::Ge:
    case OpCode::Eq: case OpCode::Ne: case OpCode::Not: case OpCode::ToBool: case OpCode::BAnd:
    case OpCode::BOr: case OpCode::BXor: case OpCode::LShift: case OpCode::RShift: case OpCode::Neg:
    case OpCode::BNot: case OpCode::Pos: case OpCode::AddInt: case OpCode::SubInt: case OpCode::MulInt:
    case OpCode::AddFloat: case OpCode::SubFloat: case OpCode::MulFloat: case OpCode::DivFloat:
    case OpCode::ForRangeInt: case OpCode::ForRangeStep: case OpCode::PushBlock: case OpCode::PopBlock:
    case OpCode::Call: case OpCode::Return:
    case OpCode::ItemOfLocal: case OpCode::ItemOfLocalIndexed: case OpCode::LocalInLocal:
      return true;
    default:
      return false;
  }
}

// The instruction before `ip` as an observer sees it: a fused run's mark as the instruction it
// marks, from the code as compiled.
inline Instruction observed_instruction(const CodeObject& code, const Instruction* bytecode, std::size_t ip) {
  const Instruction ran = bytecode[ip - 1];
  return static_cast<uint8_t>(ran.op) > kLastOpCode ? code.bytecode[ip - 1] : ran;
}

// The arm an observed instruction runs at: that of the instruction observed, but for a block
// mark, which stands for its PushBlock alone and runs as itself. Run as the plain PushBlock, a
// block whose slots are all nil would take a snapshot, and with it a rare record that the
// frame's slot keeps for every later call (whose returns then test it): an observed pass (a
// trace being recorded) leaves the frames as an unobserved one does. Out of line, as the
// observation's other calls are: the loop's own code stays as it is.
[[gnu::noinline, gnu::cold]] uint8_t observed_arm(const CodeObject& code, const Instruction* bytecode, std::size_t ip) {
  const OpCode ran = bytecode[ip - 1].op;
  if (ran == kOpenNilBlockOp || ran == kEntryBlockOp || ran == kEntryNilBlockOp) return static_cast<uint8_t>(ran);
  return static_cast<uint8_t>(observed_instruction(code, bytecode, ip).op);
}

[[gnu::noinline, gnu::cold]] VMError instruction_unavailable(OpCode op, uint64_t index) {
  return VMError::runtime_error(fmt::format(msg::kInstructionUnavailable, opcode_name(op), index));
}

}  // namespace

// Flattened: the small helpers the arms use (stack pushes, clone and release of words, the
// result types) are inlined into the arms rather than called. Without cross-jumping and GCSE
// the compiler keeps one indirect jump per arm instead of folding them into one shared
// dispatch point (about a third faster on bench_vm_dispatch_bench).
// Clang has no per-function optimisation switches (and needs none here).
#if defined(__clang__)
#define VELMOR_DISPATCH_OPTIMIZE
#else
#define VELMOR_DISPATCH_OPTIMIZE gnu::optimize("no-crossjumping", "no-gcse", "ira-region=one")
#endif
// Two builds of the loop: with kJit it calls the JIT's hooks at loop heads and calls; the other,
// which runs while the JIT switch is off, has none (the switch is read once per run). The kJit
// build differs only by a quiet-mark test at those heads and calls and an out-of-line call on
// its cold edge (jit_entry.h): a hook's body inlined here makes the register allocation of the
// whole loop spill differently, and code that compiles nothing then runs slower with the JIT on.
// Every hook is followed by VM_REWATCH (or VM_SWITCHED), so `watch` also covers a recording
// that a hook started, and the arms test it alone, as in the other build.
template <bool kJit>
[[gnu::flatten, VELMOR_DISPATCH_OPTIMIZE]] RunResult run_frame_loop(VM& vm, Frame* fp, const host::HostHandle& host) {
  // Indexed by the opcode itself, so the fetch needs no subtraction: slot 0 is the end marker
  // after the last instruction of the VM's copy of the code (core/vm/run_bytecode.h), then the
  // opcodes 1 to kOpCodeCount (code objects hold only those, checked when built), then the
  // read marks and fused forms only that copy holds. An instruction the table marks Later goes
  // to arm_Later.
  static void* const kArms[kOpCodeCount + 1 + kReadMarkCount + kFusedFormCount + kMatchMarkCount + kBlockMarkCount +
                           kItemStoreMarkCount + kLocalConstMarkCount + kAdaptiveFormCount + kMoveLocalMarkCount] = {
      &&arm_EndOfCode,
#define VELMOR_ARM_Runs(name) (arm_keeps_state_local(OpCode::name) ? &&arm_##name : &&sync_##name)
#define VELMOR_ARM_Later(name) &&arm_Later
#define VELMOR_ARM_ADDRESS(num, name, pops, pushes, flow, runs) VELMOR_ARM_##runs(name),
      VELMOR_VM_OPCODES(VELMOR_ARM_ADDRESS)
      VELMOR_VM_LOCAL_READ_MARKS(VELMOR_ARM_ADDRESS)
      // The nested reads run at the arms of the marks they refine (no label of their own).
      &&arm_ItemOfLocal, &&arm_ItemOfLocalIndexed,
#undef VELMOR_ARM_ADDRESS
#undef VELMOR_ARM_Later
#undef VELMOR_ARM_Runs
      &&arm_FusedLocalLocal, &&arm_FusedLocalConst, &&arm_FusedConstLocal,
      &&arm_FusedTopLocal,   &&arm_FusedTopConst,   &&arm_FusedTopTop,
      &&arm_MatchHead,       &&arm_MatchGuardEnd,     &&arm_OpenNilBlock,     &&arm_EntryBlock,
      &&arm_EntryNilBlock,   &&arm_StoreItemOfLocals, &&arm_StoreItemOfLocals,
#define VELMOR_LOCAL_CONST_ARM(name) &&arm_LocalConst##name,
      VELMOR_LOCAL_CONST_OPS(VELMOR_LOCAL_CONST_ARM)
#undef VELMOR_LOCAL_CONST_ARM
// A loop head in its quiet form (jit_entry.h) runs at its generic instruction's arm, which
// skips the JIT's hook for it by its opcode, the one test the JIT-on build adds there. (An arm
// of its own, or a second label on the generic one, changes the register allocation of the
// whole loop in both builds: 5,204 -> 6,338 stack references in the JIT-off one.)
#define arm_JumpBackQuiet arm_Jump
#define arm_ForRangeIntQuiet arm_ForRangeInt
#define VELMOR_ADAPTIVE_ARM(form, generic) &&arm_##form,
      VELMOR_ADAPTIVE_FORMS(VELMOR_ADAPTIVE_ARM)
#undef VELMOR_ADAPTIVE_ARM
#undef arm_ForRangeIntQuiet
#undef arm_JumpBackQuiet
      &&arm_LoadLocal,  // kMoveLocalOp
  };
  static_assert(kFirstAdaptiveOp == kFirstLocalConstMark + kLocalConstMarkCount &&
                static_cast<uint8_t>(kMoveLocalOp) == kFirstAdaptiveOp + kAdaptiveFormCount &&
                kFirstAdaptiveOp + kAdaptiveFormCount + kMoveLocalMarkCount == sizeof(kArms) / sizeof(kArms[0]));
  constexpr unsigned kMarksFrom = kOpCodeCount + kReadMarkCount;
  static_assert(kFirstLocalConstMark + kLocalConstMarkCount - 1 == kMarksFrom + kFusedFormCount + kMatchMarkCount +
                                                                       kBlockMarkCount + kItemStoreMarkCount +
                                                                       kLocalConstMarkCount);
  static_assert(static_cast<uint8_t>(kStoreItemOfLocalsOp) ==
                    kMarksFrom + kFusedFormCount + kMatchMarkCount + kBlockMarkCount + 1 &&
                static_cast<uint8_t>(kCountIntoTopOp) == static_cast<uint8_t>(kStoreItemOfLocalsOp) + 1 &&
                kItemStoreMarkCount == 2);
  static_assert(static_cast<uint8_t>(kEntryBlockOp) + 1 == kMarksFrom + kFusedFormCount + kMatchMarkCount + kBlockMarkCount);
  static_assert(static_cast<uint8_t>(kEntryNilBlockOp) == kMarksFrom + kFusedFormCount + kMatchMarkCount + kBlockMarkCount);
  static_assert(static_cast<uint8_t>(kMatchGuardEndOp) == kMarksFrom + kFusedFormCount + kMatchMarkCount);
  static_assert(static_cast<uint8_t>(fused_opcode(FusedForm::TopTop)) == kMarksFrom + kFusedFormCount);
  // The fusable operations are 1 to 14 and Div (the switch of VM_FUSED_OP below).
  static_assert(static_cast<uint8_t>(OpCode::Add) == 1 && static_cast<uint8_t>(OpCode::Ge) == 14 &&
                static_cast<uint8_t>(OpCode::Div) == 32);

// Fetch, written out at the end of every arm so that each arm has its own indirect jump
// (better branch prediction than one shared dispatch point); the rare paths leave it.
// The position (`vm.current_start_byte`) is not written here: it is worked out from the
// frame's `ip` where it is observed (a failure, a call record, the observation hooks). `pc`
// and the instruction count live in locals; the frame's `ip` and the VM's count are written
// where something outside the loop may look at them (VM_SYNC), so that it sees the instruction
// past the running one. Running off the end fetches the end marker (every jump target of the
// VM's copy is at most its end). One decrement and test stands for the interrupt poll and the
// observation: `budget`, the instructions still to run before the fetch stops, reaching zero.
// The jump indexes with the opcode as loaded (zero-extended by the load itself). The argument
// is not loaded here: an arm reads it from its instruction where it needs it (`ins`), so that it
// holds no register at every jump and across the arms' calls (fib call 486 -> 479 instructions).
#define VM_FETCH_AND_DISPATCH()                                                      \
  do {                                                                               \
    const std::size_t fetched_op_ = static_cast<uint8_t>(pc[0].op);                  \
    ++pc;                                                                            \
    if (--budget <= 0) [[unlikely]]                                                  \
      goto fetch_stop;                                                               \
    goto* kArms[fetched_op_];                                                        \
  } while (0)
// The instructions run since the VM's count was last brought up to date go into it. Added
// rather than stored, so that a nested run's instructions, counted meanwhile, stay counted.
#define VM_FLUSH_COUNT()                                                     \
  do {                                                                       \
    vm.instruction_count += static_cast<uint64_t>(budget_at_flush - budget);     \
    budget_at_flush = budget;                                                    \
  } while (0)
// The frame's `ip` and the VM's count made current, before anything outside the loop may look
// at them: the arms that call out get it at their entry (their sync_ label); the arms that stay
// in registers (arm_keeps_state_local) do it on their rare roads.
#define VM_SYNC_IP() (fp->ip = VM_IP())
// The running instruction's opcode as compiled, for the arms that several opcodes share: read
// from the code (a fused run's mark stands there for the instruction it marks) rather than kept
// from the fetch, which would hold the opcode in a register of its own at every fetch and across
// the arms' calls.
#define VM_OP() (code->bytecode[VM_IP() - 1].op)
#define VM_SYNC()                          \
  do {                                     \
    VM_SYNC_IP();                          \
    VM_FLUSH_COUNT();                      \
    synced_count = vm.instruction_count;   \
  } while (0)
// After a call out since VM_SYNC: a run nested in it (Python code calling Velmor code) counted
// its instructions in the VM's count, so the budget to the next poll is worked out again.
#define VM_AFTER_CALL()                                              \
  do {                                                               \
    if (vm.instruction_count != synced_count) [[unlikely]]           \
      VM_REWATCH();                                                  \
  } while (0)
// The end of an arm entered through its sync_ label (or that called out).
#define VM_NEXT_COLD() \
  do {                 \
    VM_AFTER_CALL();   \
    VM_NEXT();         \
  } while (0)
// A release may free a Python object whose finaliser runs Python code.
#define VM_RELEASE(v)                                  \
  do {                                                 \
    const Value released_ = (v);                       \
    if (value_detail::owns_reference(released_)) {     \
      VM_SYNC_IP();                                    \
      release_value(registry, released_);              \
    }                                                  \
  } while (0)
// VM_RELEASE of an integer word (a small int or a big-integer cell): a cell's count dropped
// inline, as nothing that ends a cell runs Python code.
#define VM_RELEASE_INT(v)                                              \
  do {                                                                 \
    const Value released_ = (v);                                       \
    if (released_.is(Tag::BigInt)) drop_bigint_reference(released_);   \
  } while (0)
// VM_RELEASE of a word known to be a live instance of `registry` (not null), its count dropped
// inline: most often the instance is held elsewhere too and nothing more happens.
#define VM_RELEASE_INSTANCE(v)                                                 \
  do {                                                                         \
    VM_SYNC_IP();                                                              \
    if (auto freed_ = registry->decref_instance((v).index())) [[unlikely]]     \
      registry->release_field_values(std::move(*freed_));                      \
  } while (0)
// VM_RELEASE_INSTANCE of `v`, whose live record `at` the arm has just looked up.
#define VM_RELEASE_FOUND_INSTANCE(at, v)                                                \
  do {                                                                                  \
    VM_SYNC_IP();                                                                       \
    if (auto freed_ = registry->decref_found_instance((at), (v).index())) [[unlikely]]  \
      registry->release_field_values(std::move(*freed_));                               \
  } while (0)
// The truth of `v` for the conditional jumps into `truth`: bools and small ints inline.
#define VM_TRUTH(truth, v)                                               \
  do {                                                                   \
    const Value tested_ = (v);                                           \
    if (tested_.is_bool()) truth = tested_.as_bool() ? 1 : 0;            \
    else if (tested_.is_int()) truth = tested_.as_int() != 0 ? 1 : 0;   \
    else {                                                               \
      VM_SYNC();                                                         \
      truth = slow_jump_truth(tested_, rare);                     \
      VM_AFTER_CALL();                                                   \
    }                                                                    \
  } while (0)
#if defined(__clang__)
// Clang refuses an indirect goto that leaves the scope of a local with a destructor, so there
// the arms go on through one shared fetch (next_instruction below).
#define VM_NEXT() goto next_instruction
#else
#define VM_NEXT() VM_FETCH_AND_DISPATCH()
#endif
// Goes on in the callee `entered`, entered in place (enter_direct_call, enter_code_direct), whose
// copy of the code is `run`: only the code registers are loaded. A body that opens with a block
// at the end of its locals (kEntryBlockOp) has it counted here instead of dispatched, and one
// whose block starts right after the parameters (kEntryNilBlockOp) has it opened as the nil
// block, whose slots the entry has just made nil: the PushBlock it is, run with the entry (the
// count and the poll see it, as they see a fused run's instructions).
#define VM_CONTINUE_IN(entered, run)                                                          \
  do {                                                                                        \
    code = (entered);                                                                         \
    bytecode = (run);                                                                         \
    pc = bytecode;                                                                            \
    if (bytecode[0].op == kEntryBlockOp && budget > 1) [[likely]] {                           \
      fp->bare_blocks = 1;                                                                    \
      pc = bytecode + 1;                                                                      \
      --budget;                                                                               \
    } else if (bytecode[0].op == kEntryNilBlockOp && budget > 1) {                            \
      fp->nil_block = static_cast<uint16_t>(bytecode[0].arg + 1);                             \
      pc = bytecode + 1;                                                                      \
      --budget;                                                                               \
    }                                                                                         \
    VM_NEXT();                                                                                \
  } while (0)
#define VM_SWITCHED()                                                                  \
  do {                                                                                 \
    pause = false;                                                                     \
    if (watch || vm.hooks.observing() || vm.instruction_count != synced_count) [[unlikely]] \
      VM_REWATCH();                                                                    \
    goto load_code;                                                                    \
  } while (0)
// `watch` is read again where the observation switches may have changed: after an instruction
// that ran Python code, at a frame switch while watching or when a switch is on, and on the
// jumps that close loops; the budget is worked out again with it, and wherever a nested run
// moved the VM's count. The fetch stops at the next multiple of 65,536 instructions, or at once
// while watching.
#define VM_REWATCH() rewatch()
// A jump that closes a loop, where nothing ran outside the loop: a switch turned on meanwhile
// (from another thread, or a signal handler) is seen here; while nothing watches, the budget
// stands as it is.
#define VM_LOOP_CHECK()                               \
  do {                                                \
    if (vm.hooks.observing()) [[unlikely]]            \
      VM_REWATCH();                                   \
  } while (0)
// Every road to a failure wrote the frame's `ip` first (VM_SYNC), and an instruction run out of
// line may have moved it to the instruction that failed, so only the count is written here.
#define VM_FAIL(error)                                  \
  do {                                                  \
    VM_FLUSH_COUNT();                                   \
    vm.current_start_byte = frame_start_byte(*fp);    \
    return tl::unexpected(error);                       \
  } while (0)
// Moves the value of an expected result into `target`, or returns its error. The result lives
// only inside this statement: a dispatch jump (an indirect goto) may not leave the scope of an
// object with a destructor, so no arm keeps one alive where it dispatches.
#define VM_TAKE(target, result_expr)                                \
  do {                                                              \
    VM_SYNC();                                                      \
    auto taken_ = (result_expr);                                    \
    if (!taken_) [[unlikely]]                                       \
      VM_FAIL(std::move(taken_.error()));                           \
    target = std::move(*taken_);                                    \
    VM_AFTER_CALL();                                                \
  } while (0)
// The end of an instruction that may enter a frame (a call, a struct operator method): the
// result was pushed, or the entered frame runs next.
// The end of a comparison that gave `truth`: when the next instruction is a conditional jump
// and nothing observes instructions, the jump is taken here (the pair counts as two
// instructions for the interrupt poll, which it never steps over); otherwise the bool is pushed.
#define VM_COMPARE_RESULT(truth)                                                     \
  do {                                                                               \
    const bool truth_ = (truth);                                                     \
    if (budget > 1) [[likely]] {                                                       \
      const Instruction next_ = pc[0];                                               \
      if (next_.op == OpCode::JumpIfFalse || next_.op == OpCode::JumpIfTrue) {       \
        --budget;                                                                      \
        ++pc;                                                                        \
        if (truth_ == (next_.op == OpCode::JumpIfTrue)) pc = bytecode + (next_.arg); \
        VM_NEXT();                                                                   \
      }                                                                              \
    }                                                                                \
    fp->stack.push_back(value_from_bool(truth_));                                        \
    VM_NEXT();                                                                       \
  } while (0)
#define VM_END_CALL(call_expr)                                      \
  do {                                                              \
    VM_SYNC();                                                      \
    CallResult step_ = (call_expr);                                 \
    if (!step_) [[unlikely]]                                        \
      VM_FAIL(std::move(step_.error()));                            \
    if (*step_ == CallStep::Switched) VM_SWITCHED();                \
    VM_REWATCH();                                                   \
    VM_NEXT();                                                      \
  } while (0)

  if (!fp->code) return kNil;

  structs::StructRegistry* const registry = vm.struct_registry.get();
  std::atomic<bool>& interrupt = *vm.interrupt;
  const bool table_trace = table_trace_armed();
  const CodeObject* code = nullptr;
  const Instruction* bytecode = nullptr;
  // The next instruction to fetch, in the VM's copy of the code: a pointer rather than an index
  // into `bytecode`, so that the fetch and the arms that only read their own instruction need
  // no base (the base stays out of the registers in the hot arms). The frame's `ip` is the index
  // (VM_IP), written where something outside the loop may look at it (VM_SYNC_IP).
  const Instruction* pc = nullptr;
#define VM_IP() (static_cast<std::size_t>(pc - bytecode))
  // The running instruction, whose argument an arm reads before it moves `pc`: the one before
  // `pc` in the VM's copy, with the argument as compiled (a mark or an adaptive form replaces
  // only the opcode; the copy's jump targets are only kept within its end).
#define ins (pc[-1])
  // The debugger asked to pause after the running instruction; handled at the next fetch.
  bool pause = false;
  // Anything to do before an instruction: an observation switch, the table trace, a pause.
  bool watch = false;
  // The instructions the fetch lets run before it stops: up to the next multiple of 65,536 of
  // the VM's count, none while watching (VM_REWATCH). Counted down at every fetch; the VM's
  // count is behind by `budget_at_flush - budget` until VM_FLUSH_COUNT.
  int64_t budget = 0;
  int64_t budget_at_flush = 0;
  // The VM's count where the loop last brought it up to date (VM_SYNC, VM_REWATCH): a different
  // count later means a run nested in a call out counted instructions meanwhile.
  uint64_t synced_count = 0;
  auto rewatch = [&]() {
    VM_FLUSH_COUNT();
    synced_count = vm.instruction_count;
    watch = vm.hooks.observing() || table_trace || pause;
    budget = watch ? 0 : static_cast<int64_t>(((vm.instruction_count | kInterruptPollMask) + 1) - vm.instruction_count);
    budget_at_flush = budget;
    return watch;
  };
  LoopRare rare;
  // A fused run (arm_Fused*): its operands, its operation (in the VM's copy), the operands it takes
  // off the stack, and its result.
  Value fused_left{};
  Value fused_right{};
  Value fused_result{};
  bool fused_true = false;  // a fused comparison's outcome
  const Instruction* fused_at = nullptr;
  uint32_t fused_pops = 0;
  static constexpr Instruction kNoCode[1] = {{kEndOfCodeOp, 0}};

  VM_REWATCH();
load_code:
  fp = &vm.frames.running();  // whatever entered or left a frame left the running one there
  code = fp->code.get();
  if (code) {
    bytecode = code->run_bytecode.get();
    if (!bytecode) [[unlikely]]
      bytecode = make_run_code(*code);
    const std::size_t code_size = code->bytecode.size();
    pc = bytecode + (fp->ip < code_size ? fp->ip : code_size);
  } else {
    bytecode = kNoCode;
    pc = bytecode;
  }

  VM_FETCH_AND_DISPATCH();

#if defined(__clang__)
next_instruction:
  VM_FETCH_AND_DISPATCH();
#endif

  // Every 65,536 instructions of the VM's life: the interrupt flag, consumed when seen; and
  // every instruction while watching. The end marker is not an instruction: it neither counts
  // nor polls.
fetch_stop:
  if (pc[-1].op == kEndOfCodeOp) goto arm_EndOfCode;
  VM_SYNC();
  if ((vm.instruction_count & kInterruptPollMask) == 0) {
    if (interrupt.load(std::memory_order_relaxed)) {
      interrupt.store(false, std::memory_order_relaxed);
      VM_FAIL(VMError(VMErrorKind::Interrupted));
    }
    // Python's signal handlers, and other threads' turn at the interpreter lock.
    if (std::optional<VMError> raised = poll_python()) [[unlikely]]
      VM_FAIL(std::move(*raised));
    if constexpr (kJit) jit_poll_compiles(vm);
  }
  if (!VM_REWATCH()) goto* kArms[static_cast<uint8_t>(pc[-1].op)];

  // Observed, a fused run runs as the instruction it marks. The instruction is read again after
  // the calls below rather than kept across them, which would keep it out of the registers in
  // every arm.
  // A pause decided at the previous instruction comes first: that instruction has run, the
  // next one has been fetched but not observed.
  if (pause) [[unlikely]] {
    pause = false;
    if (auto paused = pause_for_debugger(vm, *fp, rare.start_byte); !paused) {
      vm.current_start_byte = rare.start_byte;
      return tl::unexpected(std::move(paused.error()));
    }
    if (!VM_REWATCH()) goto observed_dispatch;
  }
  rare.start_byte = frame_start_byte(*fp);
  vm.current_start_byte = rare.start_byte;
  pause = observe_instruction(vm, *fp, observed_instruction(*code, bytecode, VM_IP()), table_trace);
  VM_REWATCH();
observed_dispatch:
  goto* kArms[observed_arm(*code, bytecode, VM_IP())];

arm_EndOfCode: {
  ++budget;  // the end marker is no instruction
  pc = bytecode + (code ? code->bytecode.size() : 0);
  VM_SYNC();
  if (pause) {
    pause = false;
    if (auto paused = pause_for_debugger(vm, *fp, rare.start_byte); !paused) {
      vm.current_start_byte = rare.start_byte;
      return tl::unexpected(std::move(paused.error()));
    }
  }
  Value result = pop_or_nil(fp->stack);
  if (vm.frames.empty()) return result;
  const bool discard = fp->discard_result != 0;
  fp = call_detail::resume_caller_inline(vm, *fp);
  if (!vm.pending_nd_stores.empty()) complete_nd_store(vm, result);
  if (discard) VM_RELEASE(result);
  else fp->stack.push_back(result);
  VM_SWITCHED();
}

  // ---- Loop control -------------------------------------------------------------------

arm_Nop:
arm_Breakpoint:
  VM_NEXT();

arm_Halt: {
  Value result = pop_or_nil(fp->stack);
  if (vm.frames.empty()) copy_module_locals_to_globals(vm, *fp);
  return result;
}

arm_Exit: {
  int32_t exit_code = 0;
  if (ins.arg == 1) {
    Value v = pop_or_nil(fp->stack);
    exit_code = exit_code_of(v);
    VM_RELEASE(v);
  }
  VM_FAIL(VMError::exit(exit_code));
}

  // ---- Loads, stores, stack and jumps -------------------------------------------------

arm_LoadConst: {
  const auto& constants = code->constants;
  // A function's code loaded only to be made into a closure: MakeFunction reads the constant
  // itself (the pair counts as two instructions for the interrupt poll, never stepping over it).
  // The next opcode is tested first: most constants are not followed by MakeFunction.
  if (pc[0].op == OpCode::MakeFunction) [[unlikely]] {
    const Instruction next = pc[0];
    if (const uint32_t constant = ins.arg; constant < constants.size() && budget > 1) {
      --budget;
      ++pc;
      VM_SYNC();
      if (auto made = make_function_from_constant(vm, *fp, host, constant, next.arg); !made)
        VM_FAIL(std::move(made.error()));
      VM_NEXT();
    }
  }
  fp->stack.push_back(ins.arg < constants.size() ? clone_value(constants[ins.arg].get()) : kNil);
  VM_NEXT();
}

arm_LoadLocal: {
  Value loaded = ins.arg < fp->locals.size() ? fp->locals[ins.arg] : kNil;
  if (value_detail::owns_reference(loaded)) {
    // A local's last use (core/vm/local_moves.h): the word goes onto the stack with the local's
    // reference and the local is left nil, so neither this load nor the local's next store or
    // release visits the word's table. Observed, the mark is the LoadLocal it stands for. (An
    // arm of its own for the mark tips the whole loop's register allocation: 5,247 -> 6,558
    // stack references in the JIT-off build; one that never falls back here keeps them at
    // 5,165 but costs the loops, loop 261 -> 268 and intloop 181 -> 187 instructions.)
    if (ins.op == kMoveLocalOp && !watch) fp->locals[ins.arg] = kNil;
    // A struct word counts in the run's registry (the thread's current one while the loop
    // runs), taken from the loop's register instead of the thread's tables.
    else if (loaded.is(Tag::Struct) && registry) registry->incref_instance(loaded.index());
    else loaded = value_detail::clone_owned(loaded);
  }
  fp->stack.push_back(loaded);
  VM_NEXT();
}

arm_StoreLocal: {
  Value v = pop_or_nil(fp->stack);
  if (ins.arg < fp->locals.size()) {
    Value old = fp->locals[ins.arg];
    fp->locals[ins.arg] = v;
    VM_RELEASE(old);
  } else {
    VM_RELEASE(v);
  }
  VM_NEXT();
}

// `len(local)` of the builtin that the global read found at `place`, as one step while nothing
// watches instructions (the step counts its instructions in the VM's count itself); the generic
// read and its adapted form both try it. A moved load is read in place as the plain one.
#define VM_LEN_OF_LOCAL(place)                                                                \
  do {                                                                                        \
    if (!watch && (place)->is(Tag::Handle) && plain_load(pc[0].op) == OpCode::LoadLocal &&    \
        pc[1].op == OpCode::Call && pc[1].arg == 1) {                                         \
      VM_SYNC_IP();                                                                           \
      VM_FLUSH_COUNT();                                                                       \
      if (builtin_len_of_local(vm, *fp, *(place), pc[0].arg)) {                               \
        pc += 2;                                                                              \
        budget -= 2;                                                                          \
        budget_at_flush = budget;                                                             \
        VM_NEXT();                                                                            \
      }                                                                                       \
    }                                                                                         \
  } while (0)

arm_LoadScope: {
  Value v = kNil;
  // The code's own reads call nothing and cannot fail: the position is written after them.
  if (!load_scope_self(vm, *fp, ins.arg, v) && !load_scope_from_code(vm, *fp, ins.arg, v)) {
    VM_SYNC_IP();
    if (const Value* place = remembered_global_place(vm, *fp, host, ins.arg)) {
      adaptive::adapt_global_load(vm, *code, VM_IP() - 1, *fp, host, ins.arg, place);
      VM_LEN_OF_LOCAL(place);
      v = clone_value(*place);
    } else if (!load_scope_remembered(vm, *fp, ins.arg, v)) {
      VM_TAKE(v, load_scope(vm, *fp, host, ins.arg));
    }
  }
  fp->stack.push_back(v);
  VM_NEXT();
}

  // A name bound in the VM's globals table or the Globals map that ends the scope chain, read
  // from the place the entry keeps while the names epoch and the scope's stamp (or the host)
  // are those of then (runtime/vm/adaptive/global_load_sites.h).
arm_LoadScopeGlobal: {
  InlineCache& entry = code->run_bytecode.caches()[VM_IP() - 1];
  if (const Value* place = adaptive::global_place(vm, *fp, host, entry)) [[likely]] {
    VM_LEN_OF_LOCAL(place);
    fp->stack.push_back(clone_value(*place));
    VM_NEXT();
  }
  if (entry.missed()) code->run_bytecode.rewrite(VM_IP() - 1, OpCode::LoadScope);
  goto arm_LoadScope;
}

arm_StoreScope: {
  if (auto stored = store_scope(vm, *fp, host, ins.arg); !stored) VM_FAIL(std::move(stored.error()));
  VM_NEXT_COLD();
}

arm_LoadGlobal: {
  Value v = kNil;
  VM_TAKE(v, load_global(vm, *fp, host, ins.arg));
  fp->stack.push_back(v);
  VM_NEXT_COLD();
}

arm_PopTop: {
  VM_RELEASE(pop_or_nil(fp->stack));
  VM_NEXT();
}

arm_DupTop: {
  fp->stack.push_back(clone_value(top_or_nil(fp->stack)));
  VM_NEXT();
}

arm_RotTwo: {
  const std::size_t n = fp->stack.size();
  if (n >= 2) std::swap(fp->stack[n - 1], fp->stack[n - 2]);
  VM_NEXT();
}

arm_Jump: {
  if (kJit && ins.op != OpCode::Jump) {
    VM_LOOP_CHECK();  // a while loop's backward Jump in its quiet form
  } else if (ins.arg < VM_IP()) {
    if (kJit && !jit_head_quiet(vm, code, ins.arg)) [[unlikely]] {
      VM_SYNC();
      jit_while_head(vm, *fp, host, ins.arg, VM_IP() - 1);
      VM_REWATCH();
    } else {
      VM_LOOP_CHECK();
    }
  }
  pc = bytecode + (ins.arg);
  VM_NEXT();
}

arm_JumpIfFalse: {
  Value v = pop_or_nil(fp->stack);
  int truth = 0;
  VM_TRUTH(truth, v);
  VM_RELEASE(v);
  if (truth < 0) [[unlikely]]
    VM_FAIL(std::move(*rare.truth_error));
  if (truth == 0) pc = bytecode + (ins.arg);
  VM_NEXT();
}

arm_JumpIfTrue: {
  Value v = pop_or_nil(fp->stack);
  int truth = 0;
  VM_TRUTH(truth, v);
  VM_RELEASE(v);
  if (truth < 0) [[unlikely]]
    VM_FAIL(std::move(*rare.truth_error));
  if (truth == 1) pc = bytecode + (ins.arg);
  VM_NEXT();
}

arm_JumpIfFalseOrPop: {
  int truth = 0;
  VM_TRUTH(truth, top_or_nil(fp->stack));
  if (truth < 0) [[unlikely]]
    VM_FAIL(std::move(*rare.truth_error));
  if (truth == 0) pc = bytecode + (ins.arg);
  else VM_RELEASE(pop_or_nil(fp->stack));
  VM_NEXT();
}

arm_JumpIfTrueOrPop: {
  int truth = 0;
  VM_TRUTH(truth, top_or_nil(fp->stack));
  if (truth < 0) [[unlikely]]
    VM_FAIL(std::move(*rare.truth_error));
  if (truth == 1) pc = bytecode + (ins.arg);
  else VM_RELEASE(pop_or_nil(fp->stack));
  VM_NEXT();
}

arm_JumpIfNone: {
  Value v = pop_or_nil(fp->stack);
  if (v == kNil) pc = bytecode + (ins.arg);
  else VM_RELEASE(v);
  VM_NEXT();
}

arm_JumpIfNotNoneOrPop: {
  if (top_or_nil(fp->stack) != kNil) pc = bytecode + (ins.arg);
  else if (!fp->stack.empty()) fp->stack.pop_back();
  VM_NEXT();
}

  // ---- Arithmetic and comparison ------------------------------------------------------

arm_Add: {
  Value right = pop_or_nil(fp->stack);
  Value left = pop_or_nil(fp->stack);
  if (left.is_float() && right.is_float()) {
    fp->stack.push_back(value_from_float(left.as_float() + right.as_float()));
    VM_NEXT();
  }
  if (left.is_int() && right.is_int()) [[likely]] {
    const int64_t n = left.as_int() + right.as_int();
    if (word::fits_small_int(n)) [[likely]] {
      fp->stack.push_back(small_int(n));
      VM_NEXT();
    }
  } else if (double l = 0, r = 0; float_operands(left, right, l, r)) {
    fp->stack.push_back(value_from_float(l + r));
    VM_NEXT();
  }
  VM_SYNC();
  // Two Python objects (strs, lists ...) are never native numbers: they skip the numeric sum.
  if (!left.is(Tag::Handle) || !right.is(Tag::Handle) || ((left.bits | right.bits) & kNaNHandleBit) != 0) {
    if (adaptive::wide_candidates(left, right)) adaptive::adapt_arith(*code, VM_IP() - 1, OpCode::Add, left, right);
    NumericResult sum = add_values(left, right);
    if (sum) [[likely]] {
      VM_RELEASE(left);
      VM_RELEASE(right);
      fp->stack.push_back(*sum);
      VM_NEXT();
    }
    if (sum.error().kind != NumericFailure::Unsupported) {
      VM_RELEASE(left);
      VM_RELEASE(right);
      VM_FAIL(numeric_error_to_vm_error(sum.error()));
    }
  }
  // `x = x + t` on a str (or list) only `x` holds: extended in place, and the StoreLocal that
  // follows is done with it while nothing observes instructions (the pair counts as two for the
  // interrupt poll, which it never steps over). A str (or list) only the operand stack holds
  // is extended where it stands as well. No Python code runs on the way.
  if (left.is(Tag::Handle) && right.is(Tag::Handle)) {
    adaptive::adapt_arith(*code, VM_IP() - 1, OpCode::Add, left, right);  // two exact strs: AddStr
    const Instruction next = pc[0];
    const bool into_local = budget > 1 && next.op == OpCode::StoreLocal && next.arg < fp->locals.size() &&
                            fp->locals[next.arg] == left;
    const LocalAppend appended = append_in_place(left, right, into_local);
    if (appended == LocalAppend::Done) [[likely]] {
      VM_AFTER_CALL();  // the tail's last reference may have gone (a list's items with it)
      if (into_local) {
        --budget;
        ++pc;
      } else {
        fp->stack.push_back(left);
      }
      VM_NEXT();
    }
    if (appended == LocalAppend::Failed)
      VM_FAIL(append_failed(vm, *fp, into_local ? std::optional<uint32_t>(next.arg) : std::nullopt, left, right));
  }
  VM_END_CALL(binary_operator_fallback(vm, *fp, host, OpCode::Add, host::OperatorIndex::Add, MethodOperands::Both,
                                       left, right));
}

arm_Lt: {
  Value right = pop_or_nil(fp->stack);
  Value left = pop_or_nil(fp->stack);
  if (left.is_int() && right.is_int()) [[likely]]
    VM_COMPARE_RESULT(left.as_int() < right.as_int());
  if (double l = 0, r = 0; float_operands(left, right, l, r)) VM_COMPARE_RESULT(l < r);
  if (left.is(Tag::BigInt) || right.is(Tag::BigInt) || (left.is(Tag::Handle) && right.is(Tag::Handle)))
    adaptive::adapt_arith(*code, VM_IP() - 1, OpCode::Lt, left, right);
  VM_SYNC();
  if (!left.is(Tag::Struct)) [[likely]] {
    if (std::optional<bool> less = native_ordered_compare(Ordering::Lt, left, right)) {
      VM_RELEASE(left);
      VM_RELEASE(right);
      VM_COMPARE_RESULT(*less);
    }
  }
  VM_END_CALL(binary_operator_fallback(vm, *fp, host, OpCode::Lt, host::OperatorIndex::Lt, MethodOperands::LeftOnly,
                                       left, right));
}

  // Sub and Mul keep small ints and plain floats inline; the rest goes out of line.
#define VM_ARITH_ARM(name, small_fn, expr)                                                  \
  arm_##name : {                                                                            \
    Value right = pop_or_nil(fp->stack);                                                        \
    Value left = pop_or_nil(fp->stack);                                                         \
    if (left.is_int() && right.is_int()) [[likely]] {                                       \
      Value small{};                                                                        \
      if (small_fn(left.as_int(), right.as_int(), small)) {                                 \
        fp->stack.push_back(small);                                                             \
        VM_NEXT();                                                                          \
      }                                                                                     \
    } else if (double l = 0, r = 0; float_operands(left, right, l, r)) {                   \
      fp->stack.push_back(value_from_float(expr));                                              \
      VM_NEXT();                                                                            \
    }                                                                                       \
    if (adaptive::wide_candidates(left, right)) adaptive::adapt_arith(*code, VM_IP() - 1, OpCode::name, left, right); \
    VM_END_CALL(binary_arith_instruction(vm, *fp, host, OpCode::name, left, right));      \
  }
  VM_ARITH_ARM(Sub, small_sub, l - r)
  VM_ARITH_ARM(Mul, small_mul, l * r)
#undef VM_ARITH_ARM

  // Division and modulo keep two small ints, and a float with a float or small int, inline when
  // the divisor is not zero; the division errors, big operands and operator methods go out of
  // line.
arm_Div: {
  Value right = pop_or_nil(fp->stack);
  Value left = pop_or_nil(fp->stack);
  if (left.is_int() && right.is_int()) [[likely]] {
    // Small ints are exact doubles, so one division rounds the exact quotient once.
    if (right.as_int() != 0) {
      fp->stack.push_back(value_from_float(static_cast<double>(left.as_int()) / static_cast<double>(right.as_int())));
      VM_NEXT();
    }
  } else if (double l = 0, r = 0; float_operands(left, right, l, r) && r != 0.0) {
    fp->stack.push_back(value_from_float(l / r));
    VM_NEXT();
  }
  VM_END_CALL(binary_arith_instruction(vm, *fp, host, OpCode::Div, left, right));
}

arm_FloorDiv:
arm_Mod: {
  Value right = pop_or_nil(fp->stack);
  Value left = pop_or_nil(fp->stack);
  if (Value out = kNil; inline_floor_div_mod(left, right, VM_OP() == OpCode::Mod, out)) [[likely]] {
    fp->stack.push_back(out);
    VM_NEXT();
  }
  if (adaptive::wide_candidates(left, right)) adaptive::adapt_arith(*code, VM_IP() - 1, VM_OP(), left, right);
  VM_END_CALL(binary_arith_instruction(vm, *fp, host, VM_OP(), left, right));
}

arm_Pow: {
  Value right = pop_or_nil(fp->stack);
  Value left = pop_or_nil(fp->stack);
  if (Value out = kNil; inline_float_pow(left, right, out)) {
    fp->stack.push_back(out);
    VM_NEXT();
  }
  VM_END_CALL(binary_arith_instruction(vm, *fp, host, OpCode::Pow, left, right));
}

  // Ordered comparisons: two small ints or two plain floats inline (IEEE: NaN compares false).
#define VM_COMPARE_ARM(name, cmp)                                                                \
  arm_##name : {                                                                                 \
    Value right = pop_or_nil(fp->stack);                                                             \
    Value left = pop_or_nil(fp->stack);                                                              \
    if (left.is_int() && right.is_int()) [[likely]]                                              \
      VM_COMPARE_RESULT(left.as_int() cmp right.as_int());                                       \
    if (double l = 0, r = 0; float_operands(left, right, l, r)) VM_COMPARE_RESULT(l cmp r);     \
    if (left.is(Tag::BigInt) || right.is(Tag::BigInt) || (left.is(Tag::Handle) && right.is(Tag::Handle))) \
      adaptive::adapt_arith(*code, VM_IP() - 1, OpCode::name, left, right);                      \
    VM_END_CALL(ordered_compare_instruction(vm, *fp, host, OpCode::name, left, right));      \
  }
  VM_COMPARE_ARM(Le, <=)
  VM_COMPARE_ARM(Gt, >)
  VM_COMPARE_ARM(Ge, >=)
#undef VM_COMPARE_ARM

arm_Eq:
arm_Ne: {
  Value right = pop_or_nil(fp->stack);
  Value left = pop_or_nil(fp->stack);
  if (left.is_int() && right.is_int()) [[likely]]
    VM_COMPARE_RESULT((left == right) == (VM_OP() == OpCode::Eq));
  if (left.is(Tag::Handle) && right.is(Tag::Handle)) adaptive::adapt_arith(*code, VM_IP() - 1, VM_OP(), left, right);
  if (left.is(Tag::BigInt) || right.is(Tag::BigInt)) adaptive::adapt_arith(*code, VM_IP() - 1, VM_OP(), left, right);
  VM_END_CALL(equality_instruction(vm, *fp, VM_OP(), left, right));
}

  // ---- Arithmetic and comparisons by operand kinds (runtime/vm/adaptive/arith_sites.h) -----
  // A form whose operands are not its kind runs the generic arm; going back restores what the
  // copy held at the site (the generic opcode, or the fused run's mark the form replaced).

  // Integers past 47 bits: the 128-bit arithmetic straight from the stack.
#define VM_WIDE_ARM(form, generic)                                                                  \
  arm_##form : {                                                                                    \
    const std::size_t depth_ = fp->stack.size();                                                    \
    if (Value out_ = kNil;                                                                          \
        depth_ >= 2 && adaptive::wide_arith<OpCode::generic>(fp->stack[depth_ - 2], fp->stack[depth_ - 1], out_)) \
        [[likely]] {                                                                                \
      const Value left_ = fp->stack[depth_ - 2];                                                    \
      const Value right_ = fp->stack[depth_ - 1];                                                   \
      fp->stack.pop_back();                                                                         \
      fp->stack.back() = out_;                                                                      \
      VM_RELEASE_INT(left_);                                                                        \
      VM_RELEASE_INT(right_);                                                                       \
      VM_NEXT();                                                                                    \
    }                                                                                               \
    if (InlineCache& entry_ = code->run_bytecode.caches()[VM_IP() - 1]; entry_.missed())            \
      code->run_bytecode.rewrite(VM_IP() - 1, static_cast<OpCode>(entry_.flags));                   \
    goto arm_##generic;                                                                             \
  }
  VM_WIDE_ARM(AddWide, Add)
  VM_WIDE_ARM(SubWide, Sub)
  VM_WIDE_ARM(MulWide, Mul)
  VM_WIDE_ARM(ModWide, Mod)
  VM_WIDE_ARM(FloorDivWide, FloorDiv)
#undef VM_WIDE_ARM

  // Integers past 47 bits compared where they stand, at any size (no allocation).
#define VM_WIDE_COMPARE_ARM(form, generic)                                                          \
  arm_##form : {                                                                                    \
    const std::size_t depth_ = fp->stack.size();                                                    \
    if (int order_ = 0;                                                                             \
        depth_ >= 2 && adaptive::integer_order(fp->stack[depth_ - 2], fp->stack[depth_ - 1], order_)) \
        [[likely]] {                                                                                \
      const Value left_ = fp->stack[depth_ - 2];                                                    \
      const Value right_ = fp->stack[depth_ - 1];                                                   \
      fp->stack.pop_back();                                                                         \
      fp->stack.pop_back();                                                                         \
      VM_RELEASE_INT(left_);                                                                        \
      VM_RELEASE_INT(right_);                                                                       \
      VM_COMPARE_RESULT(adaptive::order_holds<OpCode::generic>(order_));                            \
    }                                                                                               \
    if (InlineCache& entry_ = code->run_bytecode.caches()[VM_IP() - 1]; entry_.missed())            \
      code->run_bytecode.rewrite(VM_IP() - 1, static_cast<OpCode>(entry_.flags));                   \
    goto arm_##generic;                                                                             \
  }
  VM_WIDE_COMPARE_ARM(LtWide, Lt)
  VM_WIDE_COMPARE_ARM(LeWide, Le)
  VM_WIDE_COMPARE_ARM(GtWide, Gt)
  VM_WIDE_COMPARE_ARM(GeWide, Ge)
  VM_WIDE_COMPARE_ARM(EqWide, Eq)
  VM_WIDE_COMPARE_ARM(NeWide, Ne)
#undef VM_WIDE_COMPARE_ARM

  // Two exact strs: compared in one visit to the object table.
arm_EqStr:
arm_NeStr: {
  if (const std::size_t depth = fp->stack.size(); depth >= 2) [[likely]] {
    const int same = adaptive::str_equality(fp->stack[depth - 2], fp->stack[depth - 1], VM_OP() == OpCode::Eq);
    if (same >= 0) [[likely]] {
      fp->stack.pop_back();
      fp->stack.pop_back();
      VM_COMPARE_RESULT(same == 1);
    }
  }
  if (InlineCache& entry = code->run_bytecode.caches()[VM_IP() - 1]; entry.missed())
    code->run_bytecode.rewrite(VM_IP() - 1, static_cast<OpCode>(entry.flags));
  goto arm_Eq;
}

  // Two exact strs: ordered in one visit to the object table.
arm_LtStr:
arm_LeStr:
arm_GtStr:
arm_GeStr: {
  if (const std::size_t depth = fp->stack.size(); depth >= 2) [[likely]] {
    const int holds = adaptive::str_ordering(VM_OP(), fp->stack[depth - 2], fp->stack[depth - 1]);
    if (holds >= 0) [[likely]] {
      fp->stack.pop_back();
      fp->stack.pop_back();
      VM_COMPARE_RESULT(holds == 1);
    }
  }
  if (InlineCache& entry = code->run_bytecode.caches()[VM_IP() - 1]; entry.missed())
    code->run_bytecode.rewrite(VM_IP() - 1, static_cast<OpCode>(entry.flags));
  switch (VM_OP()) {
    case OpCode::Lt: goto arm_Lt;
    case OpCode::Le: goto arm_Le;
    case OpCode::Gt: goto arm_Gt;
    default: goto arm_Ge;
  }
}

  // Two exact strs: grown in place or joined in one visit (runtime/vm/adaptive/str_sum_sites.h).
arm_AddStr: {
  if (const std::size_t depth = fp->stack.size(); depth >= 2) [[likely]] {
    const Value left = fp->stack[depth - 2];
    const Value right = fp->stack[depth - 1];
    const Instruction next = pc[0];
    const bool into_local = budget > 1 && next.op == OpCode::StoreLocal && next.arg < fp->locals.size() &&
                            fp->locals[next.arg] == left;
    Value sum = kNil;
    VM_SYNC();  // a list grown in place may give back its tail's last reference (and its items)
    const adaptive::StrSum done = adaptive::add_strs(left, right, into_local, sum);
    if (done != adaptive::StrSum::Other) [[likely]] {
      fp->stack.pop_back();
      fp->stack.pop_back();
      if (done == adaptive::StrSum::Failed) [[unlikely]]
        VM_FAIL(append_failed(vm, *fp, into_local ? std::optional<uint32_t>(next.arg) : std::nullopt, left, right));
      VM_AFTER_CALL();
      if (done == adaptive::StrSum::Joined) {
        fp->stack.push_back(sum);
      } else if (into_local) {
        // As in the generic arm: the sum is the local's word, and the StoreLocal is done with it.
        --budget;
        ++pc;
      } else {
        fp->stack.push_back(left);
      }
      VM_NEXT();
    }
  }
  if (InlineCache& entry = code->run_bytecode.caches()[VM_IP() - 1]; entry.missed())
    code->run_bytecode.rewrite(VM_IP() - 1, static_cast<OpCode>(entry.flags));
  goto arm_Add;
}

arm_Not:
arm_ToBool: {
  Value v = pop_or_nil(fp->stack);
  int truth = 0;
  VM_TRUTH(truth, v);
  VM_RELEASE(v);
  if (truth < 0) [[unlikely]]
    VM_FAIL(std::move(*rare.truth_error));
  fp->stack.push_back(value_from_bool((truth != 0) == (VM_OP() == OpCode::ToBool)));
  VM_NEXT();
}

  // ---- Bitwise, shifts and unary operators ----------------------------------------------

#define VM_BITWISE_ARM(name, op)                                                 \
  arm_##name : {                                                                 \
    Value right = pop_or_nil(fp->stack);                                             \
    Value left = pop_or_nil(fp->stack);                                              \
    if (left.is_int() && right.is_int()) [[likely]] {                            \
      fp->stack.push_back(small_int(left.as_int() op right.as_int()));               \
      VM_NEXT();                                                                 \
    }                                                                            \
    VM_END_CALL(bitwise_instruction(vm, *fp, OpCode::name, left, right));      \
  }
  VM_BITWISE_ARM(BAnd, &)
  VM_BITWISE_ARM(BOr, |)
  VM_BITWISE_ARM(BXor, ^)
#undef VM_BITWISE_ARM

arm_LShift:
arm_RShift: {
  Value count = pop_or_nil(fp->stack);
  Value value = pop_or_nil(fp->stack);
  VM_END_CALL(shift_instruction(vm, *fp, VM_OP(), value, count));
}

arm_Neg: {
  Value v = pop_or_nil(fp->stack);
  if (v.is_int() && v.as_int() != word::kSmallIntMin) [[likely]] {
    fp->stack.push_back(small_int(-v.as_int()));
    VM_NEXT();
  }
  if (v.is_float()) {
    fp->stack.push_back(Value{v.bits ^ (uint64_t{1} << 63)});
    VM_NEXT();
  }
  VM_END_CALL(negate_instruction(vm, *fp, v));
}

arm_BNot: {
  Value v = pop_or_nil(fp->stack);
  if (v.is_int()) [[likely]] {
    fp->stack.push_back(small_int(-v.as_int() - 1));
    VM_NEXT();
  }
  VM_END_CALL(invert_instruction(vm, *fp, v));
}

arm_Pos: {
  // Only a struct instance is touched; any other value stays where it is.
  if (!top_or_nil(fp->stack).is(Tag::Struct)) VM_NEXT();
  Value v = pop_or_nil(fp->stack);
  VM_END_CALL(pos_struct_instruction(vm, *fp, v));
}

  // ---- Typed arithmetic: no operator methods, no Python ---------------------------------

#define VM_TYPED_ARM(name, small_fn, float_ok, float_expr)                         \
  arm_##name : {                                                                   \
    Value right = pop_or_nil(fp->stack);                                               \
    Value left = pop_or_nil(fp->stack);                                                \
    if (left.is_int() && right.is_int()) {                                         \
      Value small{};                                                               \
      if (small_fn(left.as_int(), right.as_int(), small)) {                        \
        fp->stack.push_back(small);                                                    \
        VM_NEXT();                                                                 \
      }                                                                            \
    } else if (float_ok && left.is_float() && right.is_float()) {                  \
      [[maybe_unused]] const double l = left.as_float(), r = right.as_float();     \
      if (OpCode::name != OpCode::DivFloat || r != 0.0) {                          \
        fp->stack.push_back(value_from_float(float_expr));                             \
        VM_NEXT();                                                                 \
      }                                                                            \
    }                                                                              \
    Value result = kNil;                                                           \
    VM_TAKE(result, typed_arith_instruction(vm, OpCode::name, left, right));       \
    fp->stack.push_back(result);                                                       \
    VM_NEXT();                                                                     \
  }
  VM_TYPED_ARM(AddInt, small_add, false, 0.0)
  VM_TYPED_ARM(SubInt, small_sub, false, 0.0)
  VM_TYPED_ARM(MulInt, small_mul, false, 0.0)
  VM_TYPED_ARM(AddFloat, no_small, true, l + r)
  VM_TYPED_ARM(SubFloat, no_small, true, l - r)
  VM_TYPED_ARM(MulFloat, no_small, true, l * r)
  VM_TYPED_ARM(DivFloat, no_small, true, l / r)
#undef VM_TYPED_ARM

  // ---- Attributes, items, membership, identity and type names ----------------------------

arm_GetAttr: {
  if (const Value receiver = top_or_nil(fp->stack); receiver.is(Tag::Struct))
    adaptive::adapt_struct_attribute(vm, *code, VM_IP() - 1, ins.arg, receiver, false);
  // A keyword call's method read may leave its receiver for the call
  // (runtime/vm/adaptive/builtin_method_sites.h).
  if (auto got = adaptive::get_attr_at_site(vm, *code, fp->stack, ins.arg, VM_IP() - 1); !got)
    VM_FAIL(std::move(got.error()));
  VM_REWATCH();  // Python code may have run
  VM_NEXT_COLD();
}

arm_SetAttr: {
  if (const std::size_t n = fp->stack.size(); n >= 2 && fp->stack[n - 2].is(Tag::Struct))
    adaptive::adapt_struct_attribute(vm, *code, VM_IP() - 1, ins.arg, fp->stack[n - 2], true);
  if (auto set = set_attr_instruction(vm, *code, fp->stack, ins.arg); !set) VM_FAIL(std::move(set.error()));
  VM_REWATCH();
  VM_NEXT_COLD();
}

  // ---- Adaptive forms (core/vm/adaptive_forms.h; only the VM's own copy of the code holds them)
  // Each runs its generic instruction where its guard fails, counting the failure; the last
  // failure the entry allows puts the generic opcode back.

  // `x.field` of a struct instance of the remembered type: the field's word straight from the
  // instance's slot.
arm_GetAttrStruct: {
  InlineCache& entry = code->run_bytecode.caches()[VM_IP() - 1];
  const Value receiver = top_or_nil(fp->stack);
  if (receiver.is(Tag::Struct) && registry && registry->types_version() == entry.version) [[likely]] {
    structs::InstanceSlot* slot = registry->live_slot(receiver.index());
    if (slot && slot->type_id == entry.kind && entry.slot < slot->fields.size()) [[likely]] {
      fp->stack.back() = clone_value(slot->fields[entry.slot]);
      VM_RELEASE_FOUND_INSTANCE(*slot, receiver);
      VM_NEXT();
    }
  }
  if (entry.missed()) code->run_bytecode.rewrite(VM_IP() - 1, OpCode::GetAttr);
  goto sync_GetAttr;
}

  // `x.field = v` of a struct instance of the remembered type whose field has no type check,
  // in a registry of its own: the word stored straight into the instance's slot, with the
  // generic write's refusals (a hashed instance, one captured read-only) left to it.
arm_SetAttrStruct: {
  InlineCache& entry = code->run_bytecode.caches()[VM_IP() - 1];
  const std::size_t depth = fp->stack.size();
  if (depth >= 2 && registry && registry->types_version() == entry.version) [[likely]] {
    const Value receiver = fp->stack[depth - 2];
    structs::InstanceSlot* slot = receiver.is(Tag::Struct) ? registry->live_slot(receiver.index()) : nullptr;
    if (slot && slot->type_id == entry.kind && entry.slot < slot->fields.size() && !slot->hashed &&
        !vm.hooks.read_only_capture && !registry->is_child()) [[likely]] {
      const Value value = fp->stack[depth - 1];
      fp->stack.pop_back();
      fp->stack.pop_back();
      const Value old = std::exchange(slot->fields[entry.slot], value);
      // The receiver's count first, while its record is at hand (a release below may run code
      // that grows the table); an instance that goes with it has its fields released last.
      VM_SYNC_IP();
      std::optional<std::vector<Value>> freed = registry->decref_found_instance(*slot, receiver.index());
      // A struct stored into a field of an instance that stays may close a cycle of instances.
      if (value.is(Tag::Struct) && !freed) registry->note_cycle_candidate(receiver.index());
      VM_RELEASE(old);
      if (freed) [[unlikely]]
        registry->release_field_values(std::move(*freed));
      VM_NEXT();
    }
  }
  if (entry.missed()) code->run_bytecode.rewrite(VM_IP() - 1, OpCode::SetAttr);
  goto sync_SetAttr;
}

  // `xs[i] = v` of an exact list, a small int index in range and a number, bool, nil or handle:
  // the item replaced in one visit to the object table (runtime/vm/adaptive/list_store_sites.h).
arm_SetItemList: {
  if (const std::size_t depth = fp->stack.size(); depth >= 3) [[likely]] {
    PyObject* replaced = nullptr;
    PyObject* freed = nullptr;
    if (adaptive::store_list_item(fp->stack[depth - 3], fp->stack[depth - 2], fp->stack[depth - 1], replaced, freed))
        [[likely]] {
      // The index and the value own nothing; the list's word was spent.
      fp->stack.pop_back();
      fp->stack.pop_back();
      fp->stack.pop_back();
      // A number, a str or a tuple of them goes without running anything.
      if (!freed && adaptive::drops_without_code(replaced)) [[likely]] {
        Py_DECREF(replaced);
        VM_NEXT();
      }
      // A finaliser may run Python code, and Velmor code through it.
      VM_SYNC();
      release_pyobject(replaced);
      if (freed) release_pyobject(freed);
      VM_AFTER_CALL();
      if (vm.hooks.observing()) [[unlikely]]
        VM_REWATCH();
      VM_NEXT();
    }
  }
  if (code->run_bytecode.caches()[VM_IP() - 1].missed()) code->run_bytecode.rewrite(VM_IP() - 1, OpCode::SetItem);
  goto sync_SetItem;
}

  // `xs[i]` of an exact list or tuple at a small int index in range whose item needs nothing
  // outside the object table (runtime/vm/adaptive/item_read_sites.h).
  // `s[i]` of an exact str is the read's last try (runtime/vm/adaptive/str_sites.h), not a form
  // of its own: one more arm of this shape, one more dispatch point, tipped the JIT build's
  // registers into spilling (6,399 stack references against 5,176).
arm_GetItemSequence: {
  if (const std::size_t depth = fp->stack.size(); depth >= 2) [[likely]] {
    // The StoreLocal after the read is taken with it while nothing watches instructions (it
    // counts as an instruction of its own): the item may take the local's slot.
    if (const Instruction store = pc[0];
        store.op == OpCode::StoreLocal && store.arg < fp->locals.size() && !watch && budget > 1) {
      PyObject* replaced = nullptr;
      if (const std::optional<Value> item = adaptive::sequence_item_into(fp->stack[depth - 2], fp->stack[depth - 1],
                                                                         fp->locals[store.arg], replaced);
          item && replaced) [[likely]] {
        fp->stack.pop_back();
        fp->stack.pop_back();
        ++pc;
        --budget;
        // The old item, most often still held by its container, goes without running anything.
        if (Py_REFCNT(replaced) > 1) [[likely]] {
          Py_DECREF(replaced);
          VM_NEXT();
        }
        VM_SYNC_IP();
        release_pyobject(replaced);
        VM_NEXT();
      } else if (item) {
        fp->stack.pop_back();
        fp->stack.back() = *item;
        VM_NEXT();
      }
    }
    if (const std::optional<Value> item = adaptive::sequence_item(fp->stack[depth - 2], fp->stack[depth - 1]))
        [[likely]] {
      // The index owns nothing; the container's word was spent.
      fp->stack.pop_back();
      fp->stack.back() = *item;
      VM_NEXT();
    }
  }
  if (code->run_bytecode.caches()[VM_IP() - 1].missed()) code->run_bytecode.rewrite(VM_IP() - 1, OpCode::GetItem);
  goto sync_GetItem;
}

  // `d[s]` of an exact dict at an exact str key: Python's lookup between one visit to the
  // object table for the operands and one for the item's word.
arm_GetItemDict: {
  if (const std::size_t depth = fp->stack.size(); depth >= 2) [[likely]] {
    // The lookup may run Python code (a key's __eq__), and so may giving the operands back.
    VM_SYNC();
    if (std::optional<tl::expected<Value, VMError>> item =
            adaptive::dict_item(fp->stack[depth - 2], fp->stack[depth - 1])) [[likely]] {
      fp->stack.pop_back();
      fp->stack.pop_back();
      if (!*item) [[unlikely]]
        VM_FAIL(std::move(item->error()));
      fp->stack.push_back(**item);
      VM_AFTER_CALL();
      if (vm.hooks.observing()) [[unlikely]]
        VM_REWATCH();
      VM_NEXT();
    }
  }
  if (code->run_bytecode.caches()[VM_IP() - 1].missed()) code->run_bytecode.rewrite(VM_IP() - 1, OpCode::GetItem);
  goto sync_GetItem;
}

  // `d[k] = v` of an exact dict at an exact str or small int key: Python's own store between
  // one visit to the object table for the operands and nothing more
  // (runtime/vm/adaptive/dict_store_sites.h).
arm_SetItemDict: {
  if (const std::size_t depth = fp->stack.size(); depth >= 3) [[likely]] {
    // The store may run Python code (a key's __eq__, the finaliser of the value replaced).
    VM_SYNC();
    if (const adaptive::DictStore stored =
            adaptive::store_dict_item(vm, fp->stack[depth - 3], fp->stack[depth - 2], fp->stack[depth - 1]);
        stored != adaptive::DictStore::Refused) [[likely]] {
      fp->stack.resize(depth - 3);
      if (stored == adaptive::DictStore::Failed) [[unlikely]]
        VM_FAIL(read_in_place_failure());
      VM_AFTER_CALL();
      if (vm.hooks.observing()) [[unlikely]]
        VM_REWATCH();
      VM_NEXT();
    }
  }
  if (code->run_bytecode.caches()[VM_IP() - 1].missed()) code->run_bytecode.rewrite(VM_IP() - 1, OpCode::SetItem);
  goto sync_SetItem;
}

arm_GetItem: {
  if (const std::size_t n = fp->stack.size();
      n >= 2 && ins.arg == args::kGetItemKey && fp->stack[n - 2].is(Tag::Handle) &&
      (fp->stack[n - 1].is_int() || fp->stack[n - 1].is(Tag::Handle)))
    adaptive::adapt_item_read(*code, VM_IP() - 1, fp->stack[n - 2], fp->stack[n - 1]);
  if (auto got = get_item_instruction(vm, fp->stack, host, ins.arg); !got) VM_FAIL(std::move(got.error()));
  VM_REWATCH();
  VM_NEXT_COLD();
}

arm_SetItem: {
  if (const std::size_t n = fp->stack.size(); n >= 3 && fp->stack[n - 3].is(Tag::Handle))
    adaptive::adapt_item_store(*code, VM_IP() - 1, fp->stack[n - 3], fp->stack[n - 2], fp->stack[n - 1]);
  if (auto set = set_item_instruction(vm, fp->stack, host); !set) VM_FAIL(std::move(set.error()));
  VM_REWATCH();
  VM_NEXT_COLD();
}

arm_In:
arm_NotIn: {
  // A str in a str, the commonest test here, is answered without the general call's steps, and
  // so is an item in an exact builtin container (a key's or an element's __eq__ may run Python
  // code: the arm's sync_ entry wrote the position and count out).
  if (const std::size_t depth = fp->stack.size(); depth >= 2) [[likely]] {
    if (const int found = membership_first_try(fp->stack[depth - 2], fp->stack[depth - 1]); found >= 0) {
      fp->stack.pop_back();
      fp->stack.pop_back();
      if (found > 1) [[unlikely]]
        VM_FAIL(read_in_place_failure());
      VM_AFTER_CALL();
      if (vm.hooks.observing()) [[unlikely]]
        VM_REWATCH();
      VM_COMPARE_RESULT((found == 1) != (VM_OP() == OpCode::NotIn));
    }
  }
  VM_END_CALL(membership_instruction(vm, *fp, host, VM_OP()));
}


arm_Is:
arm_IsNot: {
  identity_instruction(vm, fp->stack, VM_OP() == OpCode::IsNot);
  VM_NEXT_COLD();
}

arm_TypeOf: {
  if (auto named = type_of_instruction(vm, fp->stack); !named) VM_FAIL(std::move(named.error()));
  VM_NEXT_COLD();
}

  // ---- Run-time type checks -------------------------------------------------------------

arm_CheckType:
arm_CheckNominal:
arm_CheckUnion:
arm_CheckComposite:
arm_CheckGeneric:
arm_CheckCallable: {
  if (auto checked = check_instruction(vm, *code, fp->stack, VM_OP(), ins.arg); !checked)
    VM_FAIL(std::move(checked.error()));
  VM_NEXT_COLD();
}

  // ---- Iteration ----------------------------------------------------------------------

arm_GetIter: {
  Value it = kNil;
  VM_TAKE(it, get_iter_instruction(vm, host, pop_or_nil(fp->stack)));
  fp->stack.push_back(it);
  VM_NEXT_COLD();
}

arm_ForIter: {
  VM_REWATCH();  // closes a loop, and a Python iterator may run
  // A list's or tuple's step, taken here without a call (iteration_instructions.h). The loop
  // variable's StoreLocal that follows is taken here too while nothing watches instructions (it
  // counts as an instruction of its own); the item may then take the variable's slot.
  const Instruction store = pc[0];
  const bool store_here = store.op == OpCode::StoreLocal && store.arg < fp->locals.size() && !watch && budget > 1;
  PyObject* replaced = nullptr;
  PyObject* other = nullptr;  // another iterator's object, read in the same visit
  if (std::optional<Value> next;
      !fp->stack.empty() && seq_iter_step(fp->stack.back(), next, store_here ? fp->locals[store.arg] : kNil,
                                          store_here ? &replaced : nullptr, &other)) [[likely]] {
    if (next) {
      if (store_here) [[likely]] {
        const Value old = fp->locals[store.arg];
        fp->locals[store.arg] = *next;
        ++pc;
        --budget;
        if (replaced) {
          // The old item, most often still held by the sequence, goes without running anything.
          if (Py_REFCNT(replaced) > 1) [[likely]] {
            Py_DECREF(replaced);
            VM_NEXT();
          }
          VM_SYNC_IP();
          release_pyobject(replaced);
          VM_NEXT();
        }
        // A str's last character, most often: its pinned word owns nothing and goes without a call.
        if (old.is(Tag::Handle) && ObjectTable::pinned(old.index())) VM_NEXT();
        VM_RELEASE(old);
        VM_NEXT();
      }
      fp->stack.push_back(*next);
      VM_NEXT();
    }
    VM_RELEASE(pop_or_nil(fp->stack));  // the sequence's items may run finalisers as they go
    pc = bytecode + (ins.arg);
    VM_NEXT_COLD();
  }
  // A builtin container's iterator: the item may go into the locals after the ForIter at once
  // (never while something watches: no budget is passed for it then).
  uint32_t ran = 0;
  tl::expected<std::optional<Value>, VMError> item = for_iter_into_locals(*fp, VM_IP() - 1, watch ? 0 : budget, ran, other);
  if (!item) VM_FAIL(std::move(item.error()));
  if (ran) {
    pc += ran;
    budget -= ran;
    VM_NEXT_COLD();
  }
  if (*item) {
    fp->stack.push_back(**item);
  } else {
    VM_RELEASE(pop_or_nil(fp->stack));
    pc = bytecode + (ins.arg);
  }
  VM_NEXT_COLD();
}

arm_ForRangeInt: {
  const uint32_t var_slot = ins.arg >> 24;
  const uint32_t stop_slot = (ins.arg >> 16) & 0xFF;
  const std::size_t nlocals = fp->locals.size();
  const Value var = var_slot < nlocals ? fp->locals[var_slot] : kNil;
  const Value stop = stop_slot < nlocals ? fp->locals[stop_slot] : kNil;
  bool ends = true;  // a missing slot ends the loop
  if (var.is_int() && stop.is_int()) [[likely]] {
    ends = (ins.arg & 0x8000) ? var.as_int() <= stop.as_int() : var.as_int() >= stop.as_int();
  } else if (var_slot < nlocals && stop_slot < nlocals) {
    // Bounds beyond the small integers (or not integers at all) run as range() would.
    VM_SYNC();
    tl::expected<bool, VMError> slow = range_loop_ends(vm, fp->locals, var_slot, stop_slot, (ins.arg & 0x8000) != 0);
    if (!slow) VM_FAIL(std::move(slow.error()));
    ends = *slow;
  }
  if (kJit && ins.op == OpCode::ForRangeInt && !jit_head_quiet(vm, code, VM_IP() - 1)) [[unlikely]] {
    VM_SYNC();
    if (jit_counting_head(vm, *fp, host, VM_IP() - 1, ends)) {
      --pc;  // the test runs again on the slots the compiled loop left
      VM_REWATCH();
      VM_NEXT();
    }
    VM_REWATCH();
  }
  if (ends) pc = pc - 1 + (ins.arg & 0x7FFF);
  VM_NEXT();
}

arm_ForRangeStep: {
  const uint32_t var_slot = ins.arg >> 24;
  if (var_slot < fp->locals.size()) {
    Value& var = fp->locals[var_slot];
    const int8_t step = static_cast<int8_t>((ins.arg >> 16) & 0xFF);
    if (var.is(Tag::BigInt)) [[unlikely]] {
      const Value next = range_step_big(var, step);
      VM_RELEASE(var);
      var = next;
    } else {
      const int64_t current = var.is_int() ? var.as_int() : 0;
      const int64_t next = current + step;
      VM_RELEASE(var);
      // Past the small-int range the variable becomes a big integer, which ForRangeInt compares
      // exactly with the stop value.
      var = word::fits_small_int(next) ? small_int(next) : value_from_int(next);
    }
  }
  pc = bytecode + (ins.arg & 0xFFFF);
  VM_LOOP_CHECK();
  // The loop's head tests the variable just stepped: taken here while nothing observes
  // instructions, the JIT has nothing to do at the head (with the JIT on: its quiet form) and
  // the pair would not reach the interrupt poll (the head counts as an instruction of its own).
  if (budget > 1) [[likely]] {
    const Instruction head = pc[0];
    const uint32_t stop_slot = (head.arg >> 16) & 0xFF;
    if (head.op == (kJit ? kForRangeIntQuietOp : OpCode::ForRangeInt) && (head.arg >> 24) == var_slot &&
        stop_slot < fp->locals.size()) {
      const Value var = var_slot < fp->locals.size() ? fp->locals[var_slot] : kNil;
      const Value stop = fp->locals[stop_slot];
      if (var.is_int() && stop.is_int()) [[likely]] {
        const bool ends =
            (head.arg & 0x8000) ? var.as_int() <= stop.as_int() : var.as_int() >= stop.as_int();
        --budget;
        pc += ends ? (head.arg & 0x7FFF) : 1;
        VM_NEXT();
      }
    }
  }
  VM_NEXT();
}

  // ---- Collections, strings and unpacking -------------------------------------------------

arm_BuildDict:
  adaptive::adapt_dict_build(*code, VM_IP() - 1, fp->stack, ins.arg);
  goto build_collection;

arm_BuildList:
arm_BuildTuple:
arm_BuildSet:
arm_BuildSlice:
arm_BuildString:
build_collection: {
  // `xs = xs + [item]` on a list the local alone holds: the item goes straight into it, and the
  // Add and the StoreLocal run with the build (the three count as three for the interrupt poll,
  // which they never step over; nothing is observing while the budget exceeds two).
  if (VM_OP() == OpCode::BuildList && ins.arg == 1 && budget > 2 && VM_IP() + 1 < code->bytecode.size()) {
    const Instruction add = code->bytecode[VM_IP()];
    const Instruction store = code->bytecode[VM_IP() + 1];
    if (add.op == OpCode::Add && store.op == OpCode::StoreLocal && store.arg < fp->locals.size() &&
        fp->stack.size() >= 2 && fp->locals[store.arg] == fp->stack.end()[-2] && append_item_to_local_list(fp->stack)) {
      pc += 2;
      budget -= 2;
      VM_NEXT();
    }
  }
  // `return (a, b)` into `(x, y) = f()` of numbers: the words go to the caller as the unpack
  // leaves them, with no tuple made (runtime/vm/calls/tuple_return.h); a site whose tuples are
  // kept waits in its entry before it looks again. Back in the caller as the Return arm goes
  // back.
  if (InlineCache* const entries = code->run_bytecode.caches();
      may_return_built_tuple(pc[0]) && entries && entries[VM_IP() - 1].count_down() &&
      (VM_OP() == OpCode::BuildTuple || VM_OP() == OpCode::BuildList) && !watch) {
    if (const ReturnedTuple returned = return_tuple_into_unpack(vm, *fp, pc, ins.arg, budget, entries[VM_IP() - 1]);
        returned.caller) {
      fp = returned.caller;
      budget -= returned.steps;
      if (vm.instruction_count == synced_count) [[likely]] {
        code = fp->code.operator->();
        if (const Instruction* run = code->run_bytecode.get()) [[likely]] {
          bytecode = run;
          pc = bytecode + (fp->ip);
          VM_NEXT();
        }
      }
      VM_SWITCHED();
    }
  }
  // `xs[i] = tuple(w, n)` at a store that adapted to lists: the literal, made outside the table,
  // goes straight into the item and the store runs with the build (it counts as an instruction
  // of its own), the replaced item dropped as the store's arm drops it.
  if (pc[0].op == adaptive_opcode(AdaptiveForm::SetItemList) && !watch && budget > 1 &&
      (VM_OP() == OpCode::BuildTuple || VM_OP() == OpCode::BuildList)) {
    PyObject* replaced = nullptr;
    PyObject* freed = nullptr;
    const ListItemBuild built = build_into_list_item(fp->stack, ins.arg, VM_OP() == OpCode::BuildTuple, replaced, freed);
    if (built == ListItemBuild::Stored) [[likely]] {
      ++pc;
      --budget;
      if (!freed && adaptive::drops_without_code(replaced)) [[likely]] {
        Py_DECREF(replaced);
        VM_NEXT();
      }
      VM_SYNC();
      release_pyobject(replaced);
      if (freed) release_pyobject(freed);
      VM_AFTER_CALL();
      if (vm.hooks.observing()) [[unlikely]]
        VM_REWATCH();
      VM_NEXT();
    }
    if (built == ListItemBuild::Pushed) VM_NEXT();
  }
  // A list that only the GetIter after it takes (`for k in ["id", "score"]`) is made as a
  // tuple, whose object and items are one block: nothing but the loop's iterator ever holds it.
  const OpCode built_op = VM_OP() == OpCode::BuildList && !watch && VM_IP() < code->bytecode.size() &&
                                  code->bytecode[VM_IP()].op == OpCode::GetIter
                              ? OpCode::BuildTuple
                              : VM_OP();
  if (auto built = build_instruction(vm, fp->stack, built_op, ins.arg); !built) VM_FAIL(std::move(built.error()));
  VM_NEXT_COLD();
}

  // A dict literal of str keys: made at its size and filled with the keys' own hashes, its
  // operands taken in one visit (runtime/vm/adaptive/dict_build_sites.h).
arm_BuildDictStr: {
  if (const adaptive::DictBuild built = adaptive::build_str_dict(fp->stack, ins.arg);
      built != adaptive::DictBuild::Refused) [[likely]] {
    if (built == adaptive::DictBuild::Failed) [[unlikely]] {
      VM_SYNC();
      VM_FAIL(read_in_place_failure());
    }
    VM_NEXT();
  }
  if (code->run_bytecode.caches()[VM_IP() - 1].missed()) code->run_bytecode.rewrite(VM_IP() - 1, OpCode::BuildDict);
  goto sync_BuildDict;
}

arm_FormatValue: {
  if (auto formatted = format_value_instruction(vm, fp->stack, ins.arg); !formatted) VM_FAIL(std::move(formatted.error()));
  VM_NEXT_COLD();
}

arm_UnpackSequence: {
  // `(x, y) = pairs[i]` into locals whose old words go without running code: the unpack and its
  // StoreLocals in one visit to the object table (runtime/vm/instructions/collection_instructions.h).
  if (const uint32_t stores = unpack_into_stored_locals(*fp, VM_IP() - 1, ins.arg, budget)) {
    pc += stores;
    budget -= stores;
    VM_NEXT();
  }
  if (auto unpacked = unpack_sequence_instruction(vm, fp->stack, ins.arg); !unpacked) VM_FAIL(std::move(unpacked.error()));
  VM_NEXT_COLD();
}

arm_UnpackEx: {
  if (auto unpacked = unpack_ex_instruction(vm, fp->stack, ins.arg); !unpacked) VM_FAIL(std::move(unpacked.error()));
  VM_NEXT_COLD();
}

  // ---- Calls and returns ----------------------------------------------------------------
  // A call of Velmor code moves the running frame onto vm.frames and continues with the callee
  // in this loop (VM_SWITCHED); only Python callables run synchronously and push a result.

arm_Call: {
  VM_SYNC_IP();
  // A direct call of Velmor code while nothing watches: the callee's code is known and nothing
  // ran that could change what the loop watches, so only the code registers are loaded. The
  // caller's position goes into its header (the call record's position and where it resumes);
  // the count stays in the budget. With the JIT on, only a callee whose calls it settled is
  // entered here (its code is looked up once, for the entry and the JIT's question together);
  // `watch` is current, as every JIT hook, which may start a recording, is followed by
  // VM_REWATCH or VM_SWITCHED.
  if (!watch) [[likely]] {
    const Instruction* run = nullptr;
    if (const CodeObject* entered =
            enter_direct_call<kJit>(vm, fp, ins.arg, call_start_byte(*code, VM_IP()), run)) [[likely]]
      VM_CONTINUE_IN(entered, run);
  }
  // With the JIT on, a call of Velmor code not entered above goes to the JIT's call hook (out of
  // line), and then the general road, which enters the callee. A call of anything else (a
  // builtin, a struct type) has nothing for the hook.
  if (kJit && calls_velmor_code(fp->stack, ins.arg)) [[unlikely]] {
    VM_SYNC();
    if (jit_code_call(vm, *fp, host, ins.arg, VM_IP() - 1)) {  // a compiled function gave the result
      VM_REWATCH();
      VM_NEXT();
    }
  }
  VM_SYNC();
  if (const std::size_t n = fp->stack.size(); ins.arg < n && fp->stack[n - ins.arg - 1].is(Tag::Handle))
    adaptive::adapt_struct_call(vm, *code, VM_IP() - 1, fp->stack[n - ins.arg - 1], ins.arg);
  CallResult r = call_instruction(vm, *fp, host, ins.arg);
  if (!r) [[unlikely]]
    VM_FAIL(std::move(r.error()));
  if (*r == CallStep::Switched) VM_SWITCHED();
  VM_REWATCH();  // a Python callable ran
  VM_NEXT();
}

arm_CallKw: {
  CallResult r = call_kw_instruction(vm, *fp, host, ins.arg);
  if (!r) VM_FAIL(std::move(r.error()));
  if (*r == CallStep::Switched) VM_SWITCHED();
  VM_REWATCH();  // a Python callable ran
  VM_NEXT();
}

arm_TailCall: {
  CallResult r = tail_call_instruction(vm, *fp, host, ins.arg);
  if (!r) VM_FAIL(std::move(r.error()));
  if (*r == CallStep::Switched) VM_SWITCHED();
  VM_REWATCH();  // a Python callable ran
  VM_NEXT();
}

arm_Return: {
  // The common return (back into a caller) leaves the position and the count in the loop's
  // registers: the returning frame's position is of no more use, and the count stays in the
  // budget. A finally handler and the outermost return write both out first.
  if (fp->has_handlers() || vm.frames.empty()) [[unlikely]] {
    VM_SYNC();
    Value result = kNil;
    // Handler: a finally block of this frame runs first; Switched: the caller runs again.
    if (return_instruction(vm, fp, result) == ReturnStep::Finished) return result;
    VM_SWITCHED();
  }
  return_to_caller(vm, fp);
  // Back in a caller that ran here, while nothing watches and no finaliser ran Velmor code: only
  // the code registers change. A caller's position was written at its call, within its code
  // (a caller has code: it ran the call), whose copy the run made unless the caller was set up
  // outside any run.
  if (!watch && vm.instruction_count == synced_count) [[likely]] {
    code = fp->code.operator->();
    if (const Instruction* run = code->run_bytecode.get()) [[likely]] {
      bytecode = run;
      pc = bytecode + (fp->ip);
      VM_NEXT();
    }
  }
  VM_SWITCHED();
}

arm_CallMethod: {
  if (const std::size_t n = fp->stack.size(), argc = ins.arg & 0xFFFF; argc < n) {
    if (const Value receiver = fp->stack[n - argc - 1]; receiver.is(Tag::Struct))
      adaptive::adapt_struct_method(vm, *code, VM_IP() - 1, ins.arg >> 16, receiver);
    else if (receiver.is(Tag::Handle))
      adaptive::adapt_builtin_method(vm, *code, VM_IP() - 1, ins.arg >> 16, argc, receiver);
  }
  VM_END_CALL(call_method_instruction(vm, *fp, host, ins.arg));
}

  // `x.m(args)` of an exact built-in receiver of the remembered type: the remembered method
  // descriptor called with the receiver and the arguments off the stack
  // (runtime/vm/adaptive/builtin_method_sites.h).
arm_CallMethodBuiltin: {
  VM_SYNC();  // the method may run Python code
  {
    const InlineCache* const entries = code->run_bytecode.caches();
    const InlineCache& entry = entries[VM_IP() - 1];
    // `.m()` right after, adapted too, runs on the result in the same step while nothing
    // watches and the poll is not due (the two count as two).
    ChainedMethod then{};
    const bool chain = budget > 1 && !watch && pc[0].op == adaptive_opcode(AdaptiveForm::CallMethodBuiltin) &&
                       (pc[0].arg & 0xFFFF) == 0;
    if (chain)
      then = {reinterpret_cast<PyTypeObject*>(static_cast<uintptr_t>(entries[VM_IP()].key)),
              reinterpret_cast<PyObject*>(static_cast<uintptr_t>(entries[VM_IP()].version)),
              static_cast<DescriptorCall>(entries[VM_IP()].kind)};
    // So does a call of one argument right after one without, when it is `len` of the result.
    const bool sized = !chain && budget > 1 && !watch && (ins.arg & 0xFFFF) == 0 && pc[0].arg == 1 &&
                       (pc[0].op == OpCode::Call || pc[0].op == adaptive_opcode(AdaptiveForm::CallNative));
    if (sized) then.how = DescriptorCall::Len;
    bool chained = false;
    std::optional<CallResult> called = adapted_builtin_method_call(
        vm, *fp, host, reinterpret_cast<PyTypeObject*>(static_cast<uintptr_t>(entry.key)),
        reinterpret_cast<PyObject*>(static_cast<uintptr_t>(entry.version)), static_cast<DescriptorCall>(entry.kind),
        ins.arg & 0xFFFF, chain || sized ? &then : nullptr, chained);
    if (called) [[likely]] {
      if (chained) {
        ++pc;
        --budget;
      }
      if (!*called) [[unlikely]]
        VM_FAIL(std::move(called->error()));
      VM_REWATCH();
      VM_NEXT();
    }
  }
  if (code->run_bytecode.caches()[VM_IP() - 1].missed()) code->run_bytecode.rewrite(VM_IP() - 1, OpCode::CallMethod);
  goto arm_CallMethod;
}

  // `x.m(args)` of a struct instance of the remembered type whose method is Velmor code: the
  // receiver and the arguments become the method's first locals where they stand, as a direct
  // call's arguments do (runtime/vm/adaptive/struct_method_sites.h). A method that reads
  // `super`, code that has not run yet or a store without room take the frame built aside.
arm_CallMethodStruct: {
  InlineCache& entry = code->run_bytecode.caches()[VM_IP() - 1];
  const uint32_t argc = ins.arg & 0xFFFF;
  const bool remembered = (entry.flags & adaptive::kMethodRemembered) != 0;
  if (const std::size_t depth = fp->stack.size();
      depth > argc && registry && registry->types_version() == entry.version &&
      (remembered || registry->key() == entry.key)) [[likely]] {
    const Value receiver = fp->stack[depth - argc - 1];
    const structs::InstanceSlot* slot = receiver.is(Tag::Struct) ? registry->live_slot(receiver.index()) : nullptr;
    PyObject* const method = !slot || slot->type_id != entry.kind ? nullptr
                             : remembered ? reinterpret_cast<PyObject*>(static_cast<uintptr_t>(entry.key))
                                          : adaptive::adapted_struct_method(*registry, entry.kind, entry.slot);
    if (method) [[likely]] {
      const bool reads_super = (entry.flags & adaptive::kMethodReadsSuper) != 0;
      VM_SYNC_IP();
      if (!reads_super && !watch) [[likely]] {
        const VMFunctionObject* f = as_vm_function(method);
        const Instruction* run = nullptr;
        if (const CodeObject* entered = call_detail::enter_code_direct<true>(vm, fp, f->code, f->scope, argc + 1, true,
                                                                              call_start_byte(*code, VM_IP()), run, method))
            [[likely]] {
          VM_CONTINUE_IN(entered, run);
        }
      }
      VM_END_CALL(call_adapted_struct_method(vm, *fp, method, argc, reads_super));
    }
  }
  if (entry.missed()) code->run_bytecode.rewrite(VM_IP() - 1, OpCode::CallMethod);
  goto sync_CallMethod;
}

  // `T(args)` of the remembered struct type, built from its fields alone: the instance made from
  // the arguments where they stand (runtime/vm/adaptive/struct_construction_sites.h).
arm_CallStruct: {
  InlineCache& entry = code->run_bytecode.caches()[VM_IP() - 1];
  if (Value callee = kNil; registry && !watch &&
                           adaptive::construct_adapted_struct(*registry, entry, fp->stack, ins.arg, callee)) [[likely]] {
    VM_RELEASE(callee);
    VM_NEXT();
  }
  if (entry.missed()) code->run_bytecode.rewrite(VM_IP() - 1, OpCode::Call);
  goto arm_Call;
}

arm_CallNative: {
  if (!watch && native_builtin_call(vm, *fp, ins.arg)) [[likely]]
    VM_NEXT();
  if (code->run_bytecode.caches()[VM_IP() - 1].missed()) code->run_bytecode.rewrite(VM_IP() - 1, OpCode::Call);
  goto arm_Call;
}

  // ---- User type declarations -----------------------------------------------------------

arm_MakeStruct: {
  if (auto made = user_type_arms().make_struct(vm, *fp, host, ins.arg); !made) VM_FAIL(std::move(made.error()));
  VM_REWATCH();
  VM_NEXT_COLD();
}

arm_MakeTrait: {
  if (auto made = user_type_arms().make_trait(vm, *fp, host, ins.arg); !made) VM_FAIL(std::move(made.error()));
  VM_NEXT_COLD();
}

arm_MakeEnum: {
  if (auto made = user_type_arms().make_enum(vm, *fp, host, ins.arg); !made) VM_FAIL(std::move(made.error()));
  VM_NEXT_COLD();
}

arm_MakeUnion: {
  if (auto made = user_type_arms().make_union(vm, *fp, host, ins.arg); !made) VM_FAIL(std::move(made.error()));
  VM_NEXT_COLD();
}

  // ---- Functions and closures ---------------------------------------------------------

arm_MakeFunction: {
  if (auto made = make_function(vm, *fp, host, ins.arg); !made) VM_FAIL(std::move(made.error()));
  VM_NEXT_COLD();
}

arm_PatchClosure: {
  patch_closure(vm, *fp, ins.arg);
  VM_NEXT_COLD();
}

  // ---- Blocks, handlers and raising ---------------------------------------------------

arm_PushBlock: {
  // A plain block (no module-level names to note) within the locals: the snapshot only; one
  // starting at the end of the locals has nothing to save and is only counted.
  if ((ins.arg & args::kPushBlockModuleLevel) == 0 && ins.arg <= fp->locals.size()) [[likely]] {
    if (ins.arg == fp->locals.size()) [[likely]] ++fp->bare_blocks;
    else frame_save_locals(*fp, ins.arg);
    VM_NEXT();
  }
  VM_SYNC();
  if (auto pushed = push_block(vm, *fp, host, ins.arg); !pushed) VM_FAIL(std::move(pushed.error()));
  VM_NEXT_COLD();
}

  // The marked PushBlock (core/vm/run_bytecode_blocks.h), never module-level: a bare block, the
  // nil block when it can be opened, else the PushBlock it stands for.
arm_OpenNilBlock: {
  if (ins.arg == fp->locals.size()) [[likely]] {
    ++fp->bare_blocks;
    VM_NEXT();
  }
  if (ins.arg < fp->locals.size() && frame_open_nil_block(*fp, ins.arg)) [[likely]]
    VM_NEXT();
  goto arm_PushBlock;
}

  // The marked first PushBlock (core/vm/run_bytecode_blocks.h) where the entry did not count it.
arm_EntryBlock:
  goto arm_PushBlock;

  // The marked first nil block (core/vm/run_bytecode_blocks.h) where the entry did not open it.
arm_EntryNilBlock:
  goto arm_OpenNilBlock;

arm_PopBlock: {
  if (ins.arg != args::kPopBlockModuleLevel) [[likely]] {
    if (fp->bare_blocks != 0) [[likely]] {
      --fp->bare_blocks;  // the innermost block was bare
    } else {
      VM_SYNC_IP();  // the slots' old values are released
      if (!frame_close_nil_block(*fp, registry)) frame_restore_locals(*fp, registry);
    }
    VM_NEXT();
  }
  VM_SYNC();
  if (auto popped = pop_block(vm, *fp, host, ins.arg); !popped) VM_FAIL(std::move(popped.error()));
  VM_NEXT_COLD();
}

arm_Break:
arm_Continue: {
  // Only a finally handler of this frame takes the signal; otherwise it ends the run.
  VMError signal(VM_OP() == OpCode::Break ? VMErrorKind::Break : VMErrorKind::Continue);
  if (unwind_frame(vm, *fp, signal)) VM_SWITCHED();
  VM_FAIL(std::move(signal));
}

arm_SetupExcept: {
  setup_handler(*fp, ins.arg, HandlerKind::Except);
  VM_NEXT_COLD();
}

arm_SetupFinally: {
  setup_handler(*fp, ins.arg, HandlerKind::Finally);
  VM_NEXT_COLD();
}

arm_PopHandler: {
  if (fp->has_handlers()) fp->rare_state->handlers.pop_back();
  VM_NEXT_COLD();
}

arm_Raise:
  VM_FAIL(raise_instruction(vm, *fp, ins.arg));

arm_CheckExcMatch: {
  if (auto checked = check_exc_match(*fp, ins.arg); !checked) VM_FAIL(std::move(checked.error()));
  VM_NEXT_COLD();
}

arm_LoadException: {
  if (auto loaded = load_exception(*fp, ins.arg); !loaded) VM_FAIL(std::move(loaded.error()));
  VM_NEXT_COLD();
}

arm_ClearException: {
  clear_exception(*fp);
  VM_NEXT_COLD();
}

arm_ResumeUnwind: {
  ResumeStep resumed = ResumeStep::Continue;
  VM_TAKE(resumed, resume_unwind(*fp));
  // A pending return goes on as a Return of this frame: a further finally handler of the frame
  // takes it first, otherwise the value reaches the caller.
  if (resumed == ResumeStep::Return) goto arm_Return;
  VM_NEXT_COLD();
}

arm_JumpIfBound: {
  // Falls through only for the unbound marker; nil and an empty stack jump.
  if (fp->stack.empty() || fp->stack.back() != kUnboundMarker) pc = bytecode + (ins.arg);
  VM_RELEASE(pop_or_nil(fp->stack));
  VM_NEXT_COLD();
}

  // ---- Pattern matching (match_instructions) --------------------------------------------

arm_MatchPattern:
  VM_FAIL(VMError::runtime_error(std::string(match_msg::kLegacyMatchPattern)));

arm_MatchPatternVM: {
  if (auto matched = match_pattern_instruction(vm, *fp, host, ins.arg); !matched) VM_FAIL(std::move(matched.error()));
  VM_REWATCH();  // Python code may have run
  VM_NEXT_COLD();
}

arm_MatchAssignPatternVM: {
  if (auto unpacked = match_assign_instruction(vm, *fp, ins.arg); !unpacked) VM_FAIL(std::move(unpacked.error()));
  VM_NEXT_COLD();
}

arm_BindMatch: {
  bind_match_instruction(vm, *fp);
  VM_NEXT_COLD();
}

arm_MatchFail:
  VM_FAIL(match_fail_error(*fp, ins.arg));

  // The marked runs of an arm (core/vm/match_marks.h) in one step, or the mark as it was.
arm_MatchHead: {
  if (budget > static_cast<int64_t>(kMatchHeadMostRun - 1)) [[likely]] {
    VM_SYNC();  // a step may release a subject or a local
    std::size_t step_ip = VM_IP();  // a copy: the loop's `pc` never has its address taken
    if (const uint32_t ran = match_head_step(vm, *fp, bytecode, step_ip, static_cast<uint64_t>(budget - 1))) {
      pc = bytecode + (step_ip);
      budget -= ran;
      VM_NEXT_COLD();
    }
  }
  goto fused_plain;
}

arm_MatchGuardEnd: {
  if (budget > static_cast<int64_t>(kMatchGuardEndMostRun - 1)) [[likely]] {
    VM_SYNC();
    std::size_t step_ip = VM_IP();
    if (const uint32_t ran = match_guard_end_step(vm, *fp, bytecode, step_ip)) {
      pc = bytecode + (step_ip);
      budget -= ran;
      VM_NEXT_COLD();
    }
  }
  goto fused_plain;
}

  // ---- The execution environment ------------------------------------------------------

arm_Globals: {
  Value dict = kNil;
  VM_TAKE(dict, globals_dict(vm, host));
  fp->stack.push_back(dict);
  VM_NEXT_COLD();
}

arm_Locals: {
  Value dict = kNil;
  VM_TAKE(dict, locals_dict(vm, *fp, host));
  fp->stack.push_back(dict);
  VM_NEXT_COLD();
}

  // ---- Broadcast and ND operators (broadcast_instructions.cpp) -----------------------

arm_Broadcast: {
  if (auto done = broadcast_instruction(vm, *fp, host, ins.arg); !done) VM_FAIL(std::move(done.error()));
  VM_REWATCH();
  VM_NEXT_COLD();
}

arm_NdRecursion: {
  if (auto done = nd_recursion_instruction(vm, *fp, host, ins.arg); !done) VM_FAIL(std::move(done.error()));
  VM_REWATCH();
  VM_NEXT_COLD();
}

arm_NdMap: {
  if (auto done = nd_map_instruction(vm, *fp, host, ins.arg); !done) VM_FAIL(std::move(done.error()));
  VM_REWATCH();
  VM_NEXT_COLD();
}

arm_NdEmptyTopos: {
  if (auto done = nd_empty_topos_instruction(vm, *fp); !done) VM_FAIL(std::move(done.error()));
  VM_NEXT_COLD();
}

  // ---- Loads that start a fused item read or membership test (item_instructions) ---------

arm_ItemOfLocal:
  // `x.name` of a site that adapted to struct instances: the read steps below would find
  // nothing to do for one. A local instance of the remembered type has its field read where it
  // stands, with no reference taken and given back, the pair counted as two instructions as a
  // fused read's are; anything else runs the two as they are.
  if (pc[0].op == adaptive_opcode(AdaptiveForm::GetAttrStruct)) {
    const InlineCache& entry = code->run_bytecode.caches()[VM_IP()];
    if (budget > 1 && ins.arg < fp->locals.size() && registry && registry->types_version() == entry.version)
        [[likely]] {
      const Value local = fp->locals[ins.arg];
      const structs::InstanceSlot* slot = local.is(Tag::Struct) ? registry->live_slot(local.index()) : nullptr;
      if (slot && slot->type_id == entry.kind && entry.slot < slot->fields.size()) [[likely]] {
        fp->stack.push_back(clone_value(slot->fields[entry.slot]));
        ++pc;
        --budget;
        VM_NEXT();
      }
    }
    goto arm_LoadLocal;
  }
  // Each read step below works on an object in the local: a struct instance or a number there
  // (the receiver of a method call, most often) is only loaded.
  if (ins.arg >= fp->locals.size() || !fp->locals[ins.arg].is(Tag::Handle)) goto arm_LoadLocal;
arm_ItemOfLocalIndexed:
arm_LocalInLocal: {
  if (!watch) {
    const InPlaceRead read = fused_read_in_place(vm, *fp, host, code->bytecode.data(), code->bytecode.size(), VM_IP(),
                                                 Instruction{pc[-1].op, ins.arg}, budget, [&](uint32_t entered) {
                                                   pc += entered;
                                                   budget -= entered;
                                                   VM_SYNC();
                                                 });
    if (read.ran != 0) [[likely]] {
      if (read.left == InPlaceRead::Left::Failed) [[unlikely]]
        VM_FAIL(read_in_place_failure());
      pc += read.ran - read.synced;
      budget -= read.ran - read.synced;
      if (read.left == InPlaceRead::Left::Replaced) {
        // The local's old object, as the StoreLocal would have dropped it.
        if (read.item) {
          // Most often an item its container still holds: nothing can go with this reference.
          if (Py_REFCNT(read.item) > 1) [[likely]] {
            Py_DECREF(read.item);
          } else {
            VM_SYNC_IP();
            release_pyobject(read.item);
          }
        }
      } else if (read.left != InPlaceRead::Left::Stored) {
        Value word = kNil;
        if (read.left == InPlaceRead::Left::Convert) VM_TAKE(word, read_in_place_word(read.item));
        else word = read.word;
        // A dict key's own __eq__ may have run Python code.
        if (read.synced != 0 && (vm.instruction_count != synced_count || vm.hooks.observing())) [[unlikely]]
          VM_REWATCH();
        static_assert(static_cast<uint8_t>(OpCode::JumpIfTrueOrPop) - static_cast<uint8_t>(OpCode::JumpIfFalse) == 3);
        if (const OpCode after = pc[0].op;
            (after == OpCode::ToBool || (after >= OpCode::JumpIfFalse && after <= OpCode::JumpIfTrueOrPop)) &&
            (word.is_bool() || word.is_int())) {
          fused_result = word;
          goto read_truth_test;
        }
        fp->stack.push_back(word);
        VM_NEXT();
      }
      // A dict key's own __eq__ may have run Python code.
      if (read.synced != 0 && (vm.instruction_count != synced_count || vm.hooks.observing())) [[unlikely]]
        VM_REWATCH();
      VM_NEXT();
    }
    uint32_t ran = 0;
    VM_SYNC();
    {
      auto taken = fused_local_read(vm, *fp, host, Instruction{pc[-1].op, ins.arg}, VM_IP());
      if (!taken) [[unlikely]]
        VM_FAIL(std::move(taken.error()));
      ran = *taken;
    }
    if (ran != 0) {
      // The step counted its instructions in the VM's count itself.
      pc += ran;
      budget -= ran;
      budget_at_flush = budget;
      synced_count += ran;
      if (vm.instruction_count != synced_count || vm.hooks.observing()) VM_REWATCH();  // Python code may have run
      VM_NEXT();
    }
  }
  goto arm_LoadLocal;
}

  // A truth test of a bool or small int read (`if k in d`, `xs[i] or y`), the read's word in
  // fused_result: the ToBools and the conditional jump after the read run with it (each counts
  // for the poll, which they never step over).
read_truth_test: {
  const bool truth = fused_result.is_bool() ? fused_result.as_bool() : fused_result.as_int() != 0;
  if (budget > 1 && pc[0].op == OpCode::ToBool) {
    fused_result = value_from_bool(truth);
    do {
      ++pc;
      --budget;
    } while (budget > 1 && pc[0].op == OpCode::ToBool);
  }
  const Instruction next = pc[0];
  if (budget > 1) {
    if (next.op == OpCode::JumpIfFalse || next.op == OpCode::JumpIfTrue) {
      ++pc;
      --budget;
      if (truth == (next.op == OpCode::JumpIfTrue)) pc = bytecode + (next.arg);
      VM_NEXT();
    }
    if (next.op == OpCode::JumpIfFalseOrPop || next.op == OpCode::JumpIfTrueOrPop) {
      ++pc;
      --budget;
      if (truth == (next.op == OpCode::JumpIfTrueOrPop)) {
        pc = bytecode + (next.arg);
        fp->stack.push_back(fused_result);
      }
      VM_NEXT();
    }
  }
  fp->stack.push_back(fused_result);
  VM_NEXT();
}

  // The store `d[k] = <value>` of locals d and k in one step (core/vm/item_store_marks.h), and
  // the counter into the dict on the stack whose key's load is marked, or either mark as the
  // LoadLocal it was.
arm_StoreItemOfLocals: {
  if (!watch) {
    VM_SYNC();
    const InPlaceStore step = store_item_of_locals(vm, *fp, host, ins, VM_IP(), budget);
    if (step.next != 0) [[likely]] {
      // The step counted its instructions in the VM's count itself.
      const auto ran = static_cast<int64_t>(step.next - VM_IP());
      pc = bytecode + (step.next);
      budget -= ran;
      budget_at_flush = budget;
      synced_count += static_cast<uint64_t>(ran);
      if (step.left == InPlaceStore::Left::Failed) [[unlikely]]
        VM_FAIL(read_in_place_failure());
      if (step.item) {
        Value word = kNil;
        VM_TAKE(word, read_in_place_word(step.item));
        fp->stack.push_back(word);
      }
      // A dict key's own __eq__, or the value the store replaced as it went, may have run
      // Python code.
      if (vm.instruction_count != synced_count || vm.hooks.observing()) [[unlikely]]
        VM_REWATCH();
      VM_NEXT();
    }
    // A mark whose operands keep being refused (a list, an int key: the SetItem's own forms
    // take those) runs as its LoadLocal from then on; the load's entry, which nothing else uses,
    // counts the refusals (not a step put off by the coming poll).
    if (InlineCache* caches = code->run_bytecode.caches();
        caches && budget > 2 && ++caches[VM_IP() - 1].flags >= kMissesBeforeGeneric)
      code->run_bytecode.rewrite(VM_IP() - 1, OpCode::LoadLocal);
  }
  goto arm_LoadLocal;
}

  // ---- Fused arithmetic (only the VM's own copy of the code holds it: core/vm/peephole.h) ----
  // The operands are read where they are; the run finishes in one step when both are small ints
  // or floats, the operation needs no big integer and raises nothing, and the run (at most four
  // instructions) would not reach an interrupt poll. Otherwise the mark runs as the instruction
  // it replaced, and the others follow one by one.
#define VM_FUSED_POLL_CLEAR() (budget > 3)
// The operation of a fused run, by its opcode. A switch rather than a computed goto: the
// labels of a computed goto are joined to every dispatch jump of the loop, which would keep the
// run's operands alive (and so in memory) across every arm.
#define VM_FUSED_OP(op)                                   \
  do {                                                    \
    switch (op) {                                         \
      case OpCode::Add: goto fused_Add;                   \
      case OpCode::Sub: goto fused_Sub;                   \
      case OpCode::Mul: goto fused_Mul;                   \
      case OpCode::FloorDiv: goto fused_FloorDiv;         \
      case OpCode::Mod: goto fused_Mod;                   \
      case OpCode::Pow: goto fused_Pow;                   \
      case OpCode::Eq: goto fused_Eq;                     \
      case OpCode::Ne: goto fused_Ne;                     \
      case OpCode::Lt: goto fused_Lt;                     \
      case OpCode::Le: goto fused_Le;                     \
      case OpCode::Gt: goto fused_Gt;                     \
      case OpCode::Ge: goto fused_Ge;                     \
      case OpCode::Div: goto fused_Div;                   \
      default: goto fused_objects;                        \
    }                                                     \
  } while (0)

arm_FusedLocalLocal: {
  const std::size_t nlocals = fp->locals.size();
  const Instruction second = pc[0];
  if (ins.arg >= nlocals || second.arg >= nlocals || !VM_FUSED_POLL_CLEAR()) [[unlikely]]
    goto fused_plain;
  fused_left = fp->locals[ins.arg];
  fused_right = fp->locals[second.arg];
  fused_pops = 0;
  fused_at = pc + 1;
  VM_FUSED_OP(fused_at->op);
}

arm_FusedLocalConst: {
  // The constant is an int or a float, or a str before a comparison (checked when marked).
  if (ins.arg >= fp->locals.size() || !VM_FUSED_POLL_CLEAR()) [[unlikely]]
    goto fused_plain;
  fused_left = fp->locals[ins.arg];
  fused_right = code->constants[pc[0].arg].get();
  fused_pops = 0;
  fused_at = pc + 1;
  VM_FUSED_OP(fused_at->op);
}

arm_FusedConstLocal: {
  const uint32_t slot = pc[0].arg;
  if (slot >= fp->locals.size() || !VM_FUSED_POLL_CLEAR()) [[unlikely]]
    goto fused_plain;
  fused_left = code->constants[ins.arg].get();
  fused_right = fp->locals[slot];
  fused_pops = 0;
  fused_at = pc + 1;
  VM_FUSED_OP(fused_at->op);
}

arm_FusedTopLocal: {
  if (ins.arg >= fp->locals.size() || fp->stack.size() < 1 || !VM_FUSED_POLL_CLEAR()) [[unlikely]]
    goto fused_plain;
  fused_left = fp->stack.back();
  fused_right = fp->locals[ins.arg];
  fused_pops = 1;
  fused_at = pc;
  VM_FUSED_OP(fused_at->op);
}

arm_FusedTopConst: {
  if (fp->stack.size() < 1 || !VM_FUSED_POLL_CLEAR()) [[unlikely]]
    goto fused_plain;
  fused_left = fp->stack.back();
  fused_right = code->constants[ins.arg].get();
  fused_pops = 1;
  fused_at = pc;
  VM_FUSED_OP(fused_at->op);
}

arm_FusedTopTop: {
  // The operation itself, before a StoreLocal.
  const std::size_t n = fp->stack.size();
  if (n < 2 || !VM_FUSED_POLL_CLEAR()) [[unlikely]]
    goto fused_plain;
  fused_left = fp->stack[n - 2];
  fused_right = fp->stack[n - 1];
  fused_pops = 2;
  fused_at = pc - 1;
  VM_FUSED_OP(code->bytecode[fused_at - bytecode].op);
}

  // The LocalConst runs of an int operation with a mark of their own
  // (core/vm/local_const_marks.h): both operands small ints, the run ends here; otherwise it
  // goes on as the general LocalConst run. Three instructions are counted with the mark's, a
  // fourth (the StoreLocal or jump after it) where it joins the run. The result goes through
  // the loop's own `fused_result`: a local of each arm whose address is taken would be a slot
  // of its own in the loop's frame under the address sanitizer, whose nested runs (a run
  // per level of an ND recursion) must fit the native stack.
#define VM_LOCAL_CONST_OPERANDS(left, right)                                          \
  if (ins.arg >= fp->locals.size() || !VM_FUSED_POLL_CLEAR()) [[unlikely]]            \
    goto arm_FusedLocalConst;                                                          \
  const Value left = fp->locals[ins.arg];                                             \
  const Value right = code->constants[pc[0].arg].get();                               \
  if (!left.is_int() || !right.is_int()) [[unlikely]]                                 \
    goto arm_FusedLocalConst
#define VM_LOCAL_CONST_ARITH(name, small_fn)                                          \
  arm_LocalConst##name : {                                                            \
    VM_LOCAL_CONST_OPERANDS(left_, right_);                                           \
    if (!small_fn(left_.as_int(), right_.as_int(), fused_result)) [[unlikely]]        \
      goto arm_FusedLocalConst;                                                        \
    const Value out_ = fused_result;                                                  \
    const Instruction after_ = pc[2];                                                 \
    if (after_.op == OpCode::StoreLocal && after_.arg < fp->locals.size()) {          \
      budget -= 3;                                                                    \
      pc += 3;                                                                        \
      const Value old_ = fp->locals[after_.arg];                                      \
      fp->locals[after_.arg] = out_;                                                  \
      VM_RELEASE(old_);                                                               \
      VM_NEXT();                                                                      \
    }                                                                                 \
    budget -= 2;                                                                      \
    pc += 2;                                                                          \
    fp->stack.push_back(out_);                                                        \
    VM_NEXT();                                                                        \
  }
#define VM_LOCAL_CONST_COMPARE(name, cmp)                                             \
  arm_LocalConst##name : {                                                            \
    VM_LOCAL_CONST_OPERANDS(left_, right_);                                           \
    budget -= 2;                                                                      \
    pc += 2;                                                                          \
    VM_COMPARE_RESULT(left_.as_int() cmp right_.as_int());                            \
  }
  VM_LOCAL_CONST_ARITH(Add, small_add)
  VM_LOCAL_CONST_ARITH(Sub, small_sub)
  VM_LOCAL_CONST_ARITH(Mul, small_mul)
  VM_LOCAL_CONST_COMPARE(Eq, ==)
  VM_LOCAL_CONST_COMPARE(Ne, !=)
  VM_LOCAL_CONST_COMPARE(Lt, <)
  VM_LOCAL_CONST_COMPARE(Le, <=)
  VM_LOCAL_CONST_COMPARE(Gt, >)
  VM_LOCAL_CONST_COMPARE(Ge, >=)
#undef VM_LOCAL_CONST_COMPARE
#undef VM_LOCAL_CONST_ARITH
#undef VM_LOCAL_CONST_OPERANDS

  // The operations: the same inline paths as their own arms.
#define VM_FUSED_ARITH(name, small_fn, expr)                                                       \
  fused_##name : {                                                                                 \
    if (fused_left.is_int() && fused_right.is_int()) [[likely]] {                                  \
      if (small_fn(fused_left.as_int(), fused_right.as_int(), fused_result)) goto fused_value;     \
    } else if (double l = 0, r = 0; float_operands(fused_left, fused_right, l, r)) {              \
      fused_result = value_from_float(expr);                                                       \
      goto fused_value;                                                                            \
    }                                                                                              \
    goto fused_plain;                                                                              \
  }
  VM_FUSED_ARITH(Add, small_add, l + r)
  VM_FUSED_ARITH(Sub, small_sub, l - r)
  VM_FUSED_ARITH(Mul, small_mul, l * r)
#undef VM_FUSED_ARITH

fused_Div: {
  if (fused_left.is_int() && fused_right.is_int()) {
    if (fused_right.as_int() != 0) {
      fused_result =
          value_from_float(static_cast<double>(fused_left.as_int()) / static_cast<double>(fused_right.as_int()));
      goto fused_value;
    }
  } else if (double l = 0, r = 0; float_operands(fused_left, fused_right, l, r) && r != 0.0) {
    fused_result = value_from_float(l / r);
    goto fused_value;
  }
  goto fused_plain;
}

  // Each with its own block rather than one shared on the opcode, which it would read again
  // from the code (the code and the base are not in registers here).
fused_FloorDiv: {
  if (inline_floor_div_mod(fused_left, fused_right, false, fused_result)) goto fused_value;
  goto fused_plain;
}

fused_Mod: {
  if (inline_floor_div_mod(fused_left, fused_right, true, fused_result)) goto fused_value;
  goto fused_plain;
}

fused_Pow: {
  if (inline_float_pow(fused_left, fused_right, fused_result)) goto fused_value;
  goto fused_plain;
}

#define VM_FUSED_COMPARE(name, cmp)                                                             \
  fused_##name : {                                                                              \
    if (fused_left.is_int() && fused_right.is_int()) [[likely]] {                               \
      fused_true = fused_left.as_int() cmp fused_right.as_int();                                \
      goto fused_truth;                                                                         \
    }                                                                                           \
    if (double l = 0, r = 0; float_operands(fused_left, fused_right, l, r)) {                  \
      fused_true = l cmp r;                                                                     \
      goto fused_truth;                                                                         \
    }                                                                                           \
    goto fused_plain;                                                                           \
  }
  VM_FUSED_COMPARE(Lt, <)
  VM_FUSED_COMPARE(Le, <=)
  VM_FUSED_COMPARE(Gt, >)
  VM_FUSED_COMPARE(Ge, >=)
#undef VM_FUSED_COMPARE

fused_Eq: {
  if (!fused_left.is_int() || !fused_right.is_int()) goto fused_plain;
  fused_true = fused_left == fused_right;
  goto fused_truth;
}

fused_Ne: {
  if (!fused_left.is_int() || !fused_right.is_int()) goto fused_plain;
  fused_true = fused_left != fused_right;
  goto fused_truth;
}

  // A comparison adapted to strs, of two words in locals (or constants): compared where they
  // are, with no word taken for the loads or given back after. Anything else at the form runs
  // it as it stands, which counts its guard's failures.
fused_objects: {
  if (fused_pops == 0 && adaptive::is_str_comparison(fused_at->op)) {
    if (const int holds = adaptive::str_comparison_in_place(fused_at->op, fused_left, fused_right); holds >= 0) {
      fused_true = holds == 1;
      goto fused_truth;
    }
  }
  goto fused_plain;
}

  // A comparison's bool: taken by a conditional jump after it, else pushed.
fused_truth: {
  if (fused_pops != 0) {  // small ints and floats: nothing to release
    fp->stack.pop_back();
    if (fused_pops == 2) fp->stack.pop_back();
  }
  budget -= static_cast<int64_t>(fused_at + 1 - pc);
  pc = fused_at + 1;
  VM_COMPARE_RESULT(fused_true);
}

  // A number: stored into the local a StoreLocal after it names, else pushed.
fused_value: {
  const Instruction after = fused_at[1];
  if (after.op == OpCode::StoreLocal && after.arg < fp->locals.size()) {
    if (fused_pops != 0) {  // small ints and floats: nothing to release
      fp->stack.pop_back();
      if (fused_pops == 2) fp->stack.pop_back();
    }
    budget -= static_cast<int64_t>(fused_at + 2 - pc);
    pc = fused_at + 2;
    const Value old = fp->locals[after.arg];
    fp->locals[after.arg] = fused_result;
    VM_RELEASE(old);
    VM_NEXT();
  }
  budget -= static_cast<int64_t>(fused_at + 1 - pc);
  pc = fused_at + 1;
  if (fused_pops == 0) {
    fp->stack.push_back(fused_result);
  } else {
    if (fused_pops == 2) fp->stack.pop_back();
    fp->stack.back() = fused_result;  // in place of the left operand
  }
  VM_NEXT();
}

  // Not in one step: the marked instruction as it was.
fused_plain:
  goto* kArms[static_cast<uint8_t>(code->bytecode[VM_IP() - 1].op)];

#undef VM_FUSED_OP
#undef VM_FUSED_POLL_CLEAR

  // ---- Instructions this VM does not run yet (Later in the opcode table) ----------------
  // They fail with an internal error naming the instruction rather than computing anything.
  // (Unused while every instruction runs.)

arm_Later:
  __attribute__((unused));
  VM_SYNC();
  VM_FAIL(instruction_unavailable(VM_OP(), VM_IP() - 1));

  // ---- The entries of the arms that call out (see arm_keeps_state_local) ----------------
#define VELMOR_SYNC_Runs(name) \
  sync_##name:                 \
  VM_SYNC();                   \
  goto arm_##name;
#define VELMOR_SYNC_Later(name)
#define VELMOR_SYNC_ENTRY(num, name, pops, pushes, flow, runs) VELMOR_SYNC_##runs(name)
  VELMOR_VM_OPCODES(VELMOR_SYNC_ENTRY)
  VELMOR_VM_LOCAL_READ_MARKS(VELMOR_SYNC_ENTRY)
#undef VELMOR_SYNC_ENTRY
#undef VELMOR_SYNC_Later
#undef VELMOR_SYNC_Runs

#undef VM_FETCH_AND_DISPATCH
#undef VM_NEXT
#undef VM_CONTINUE_IN
#undef VM_SWITCHED
#undef VM_FAIL
#undef VM_SYNC
#undef VM_AFTER_CALL
#undef VM_NEXT_COLD
#undef VM_SYNC_IP
#undef VM_OP
#undef VM_IP
#undef VM_FLUSH_COUNT
#undef VM_RELEASE
#undef VM_RELEASE_INT
#undef VM_TRUTH
#undef VM_END_CALL
#undef VM_COMPARE_RESULT
#undef VM_TAKE
#undef VELMOR_DISPATCH_OPTIMIZE
#undef ins
}

namespace {

// The run's frame in the running slot of `vm.frames` for as long as the loop runs, and back in
// `outer` afterwards, however the loop ends (a result, an error, an allocation that throws).
class RunningSlot {
 public:
  RunningSlot(FrameStack& frames, Frame& outer) : frames_(frames), outer_(outer), running_(frames.enter_running(outer)) {}
  RunningSlot(const RunningSlot&) = delete;
  RunningSlot& operator=(const RunningSlot&) = delete;
  ~RunningSlot() { frames_.leave_running(outer_); }
  Frame* running() const { return running_; }

 private:
  FrameStack& frames_;
  Frame& outer_;
  Frame* running_;
};

}  // namespace

RunResult run_frame(VM& vm, Frame& frame, const host::HostHandle& host) {
  RunningSlot slot(vm.frames, frame);
  return vm.hooks.jit_enabled ? run_frame_loop<true>(vm, slot.running(), host)
                              : run_frame_loop<false>(vm, slot.running(), host);
}

RunResult run_running_frame(VM& vm, const host::HostHandle& host) {
  Frame* running = &vm.frames.running();
  return vm.hooks.jit_enabled ? run_frame_loop<true>(vm, running, host) : run_frame_loop<false>(vm, running, host);
}

}  // namespace velmor::vm
