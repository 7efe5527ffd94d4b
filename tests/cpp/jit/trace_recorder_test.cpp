// The recorder, driven the way the dispatch loop drives it: which ops each observed instruction
// becomes, slot promotion of scope names, the length cap, aborts, and dropped traces.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/jit/trace_recorder.h"
#include "core/vm/local_moves.h"
#include "tests/cpp/jit/trace_fixtures.h"

namespace velmor::jit {
namespace {

using vm::OpCode;

std::vector<std::string> texts(const std::vector<TraceOp>& ops) {
  std::vector<std::string> out;
  for (const TraceOp& op : ops) out.push_back(trace_op_text(op));
  return out;
}
using Texts = std::vector<std::string>;

TEST(TraceRecorderTest, InstructionTable) {
  struct Case {
    std::vector<std::pair<OpCode, bool>> ins;  // opcode, int flag (argument 0, pc 1)
    Texts ops;
    bool int_only;
  };
  const std::vector<Case> cases = {
      {{{OpCode::LoadLocal, true}, {OpCode::LoadLocal, true}}, {"GuardInt(0)", "LoadLocal(0)", "LoadLocal(0)"}, true},
      {{{OpCode::LoadLocal, false}}, {"GuardFloat(0)", "LoadLocal(0)"}, false},
      // A moved load of the VM's copy, should one reach the recorder, is the LoadLocal it marks.
      {{{vm::kMoveLocalOp, true}, {OpCode::LoadLocal, true}}, {"GuardInt(0)", "LoadLocal(0)", "LoadLocal(0)"}, true},
      {{{OpCode::Lt, false}}, {"LtFloat"}, false},
      // A float operand of `%` or `//` gives the float form, whose result is a float.
      {{{OpCode::Mod, false}, {OpCode::FloorDiv, false}}, {"ModFloat", "FloorDivFloat"}, false},
      {{{OpCode::Mod, true}, {OpCode::FloorDiv, true}}, {"ModInt", "FloorDivInt"}, true},
      {{{OpCode::Add, true}, {OpCode::Mul, false}}, {"AddInt", "MulFloat"}, false},
      {{{OpCode::Div, true}, {OpCode::Div, false}, {OpCode::DivFloat, true}}, {"DivInt", "DivFloat", "DivFloat"}, false},
      {{{OpCode::GetAttr, true}}, {"Fallback(GetAttr)"}, false},
      {{{OpCode::Not, true}}, {"Fallback(Not)"}, true},
      {{{OpCode::Return, true}, {OpCode::Break, true}}, {"Exit", "Exit"}, true},
      {{{OpCode::LoadConst, true}, {OpCode::RotTwo, true}, {OpCode::Call, true}}, {}, true},
  };
  for (const Case& c : cases) {
    TraceRecorder r;
    r.start_loop(0, 2);
    for (auto [op, is_int] : c.ins) EXPECT_TRUE(r.record_instruction(op, 0, is_int, 1));
    EXPECT_EQ(texts(r.trace()->ops), c.ops);
    EXPECT_EQ(r.trace()->ops.size(), r.trace()->pcs.size());
    EXPECT_EQ(r.trace()->int_only, c.int_only) << c.ops.size();
  }
}

TEST(TraceRecorderTest, JumpsAndRangeLoops) {
  TraceRecorder r;
  r.start_loop(2, 3);
  r.record_instruction(OpCode::Jump, 1, true, 5);  // backward: nothing
  r.record_instruction(OpCode::Jump, 9, true, 5);  // forward
  EXPECT_EQ(texts(r.trace()->ops), Texts({"Jump(9)"}));

  r.start_loop(4, 3);
  const uint32_t header = (0u << 24) | (1u << 16) | 7;  // counter slot 0, limit slot 1, exit offset 7
  r.record_instruction(OpCode::ForRangeInt, header, true, 4);
  const uint32_t step = (0u << 24) | (0xFFu << 16) | 4;  // step -1 back to 4
  r.record_instruction(OpCode::ForRangeStep, step, true, 9);
  EXPECT_EQ(texts(r.trace()->ops),
            Texts({"GuardInt(0)", "GuardInt(1)", "LoadLocal(0)", "LoadLocal(1)", "LtInt", "GuardTrue", "PopTop",
                   "LoadLocal(0)", "LoadConstInt(-1)", "AddInt", "StoreLocal(0)", "LoopBack"}));
  EXPECT_EQ(r.trace()->iterations, 1u);
  EXPECT_EQ(r.trace()->locals, (std::vector<uint64_t>{0, 1}));

  // Inside a counting loop (head 4, exit 11): a jump forward, to the exit, or back to the
  // head's step are the pass's own; a jump back to a pc past the head is an inner loop's way
  // back, kept as a jump back.
  r.start_loop(4, 3);
  r.loop_start = 4;
  r.loop_end = 11;
  r.record_instruction(OpCode::Jump, 9, true, 6);
  r.record_instruction(OpCode::Jump, 6, true, 8);
  EXPECT_EQ(texts(r.trace()->ops), Texts({"Jump(9)", "Jump(6)"}));
  // The head test of an inner counting loop is a guard either way.
  r.start_loop(0, 3);
  r.record_range_head((0u << 24) | (1u << 16) | 7, false, 2);
  EXPECT_EQ(texts(r.trace()->ops), Texts({"GuardInt(0)", "GuardInt(1)", "LoadLocal(0)", "LoadLocal(1)", "LtInt",
                                          "GuardFalse", "PopTop"}));
}

TEST(TraceRecorderTest, AnInnerLoopKeepsEachWayThroughItOnce) {
  // However often the inner loop goes round, the pass holds its first round (which types its
  // slots), one plain round and the test that ends it.
  TraceRecorder r;
  const Trace once = test::nested_loop_pass(r, 2);
  for (int64_t rounds : {3, 50, 5000}) {
    const Trace many = test::nested_loop_pass(r, rounds);
    EXPECT_EQ(texts(many.ops), texts(once.ops)) << rounds;
    EXPECT_EQ(many.pcs, once.pcs) << rounds;
  }
  const Trace none = test::nested_loop_pass(r, 0);
  EXPECT_LT(none.ops.size(), once.ops.size());
  EXPECT_EQ(std::count_if(once.ops.begin(), once.ops.end(), [](const TraceOp& o) { return o.kind == TraceOpKind::Jump; }), 2);

  // An inner loop that runs on past the cap ends the recording.
  r.start_loop(0, 4);
  bool going = true;
  for (uint64_t n = 0; going && n <= kMaxInnerPasses; ++n) going = r.record_instruction(OpCode::Jump, 3, true, 13);
  EXPECT_FALSE(going);
  EXPECT_FALSE(r.recording());
}

TEST(TraceRecorderTest, BranchGuards) {
  TraceRecorder r;
  r.start_loop(0, 1);
  r.record_branch_guard(true, true, 3);    // JumpIfFalse that jumps
  r.record_branch_guard(false, false, 4);  // JumpIfTrue that does not jump
  r.record_branch_guard(true, false, 5);   // JumpIfTrue that jumps
  EXPECT_EQ(texts(r.trace()->ops), Texts({"GuardFalse", "PopTop", "GuardFalse", "PopTop", "GuardTrue", "PopTop"}));
}

TEST(TraceRecorderTest, ScopeNamesArePromotedToOneSlot) {
  TraceRecorder r;
  r.start_loop(0, 3);
  EXPECT_TRUE(r.record_load_scope("n", 7, 1));
  EXPECT_EQ(r.record_store_scope("n", 2, false, 0), std::make_pair(true, uint64_t{3}));
  r.record_load_scope("n", 8, 3);
  EXPECT_EQ(texts(r.trace()->ops), Texts({"LoadLocal(3)", "StoreLocal(3)", "LoadLocal(3)"}));
  ASSERT_EQ(r.trace()->scope_inputs.size(), 1u);
  EXPECT_EQ(r.trace()->scope_inputs[0], (ScopeInput{"n", 7, 3}));

  r.start_loop(0, 3);  // a fresh start forgets the names
  r.record_store_scope("m", 1, false, 0);
  r.record_load_scope("m", 1, 2);
  EXPECT_TRUE(r.trace()->scope_inputs.empty());
  EXPECT_EQ(texts(r.trace()->ops), Texts({"StoreLocal(3)", "LoadLocal(3)"}));
  // A name with a local slot of its own keeps that slot.
  EXPECT_EQ(r.record_store_scope("k", 3, true, 1).second, 1u);
}

TEST(TraceRecorderTest, WrittenScopeNamesAreListedAndSlotsTypedByWhatIsWritten) {
  TraceRecorder r;
  r.start_loop(0, 2);
  r.record_load_scope("i", 5, 1);                 // slot 2, read first
  r.record_store_scope("i", 2, false, 0);
  r.record_store_scope("x", 3, false, 0, true);   // slot 3, written first, a float
  r.record_load_scope_float("w", 0x3FE0000000000000ULL, 4);  // slot 4, a float only read
  r.note_float_store(1, 5);                       // a local first met by a float store
  r.record_instruction(OpCode::StoreLocal, 1, true, 5);
  r.record_instruction(OpCode::LoadLocal, 1, true, 6);  // typed already: no GuardInt
  r.record_store_scope("x", 7, false, 0, true);   // typed already: no second guard
  r.push_loop_back(8);
  EXPECT_EQ(texts(r.trace()->ops),
            Texts({"LoadLocal(2)", "StoreLocal(2)", "GuardFloat(3)", "StoreLocal(3)", "GuardFloat(4)", "LoadLocal(4)",
                   "GuardFloat(1)", "StoreLocal(1)", "LoadLocal(1)", "StoreLocal(3)", "LoopBack"}));
  std::optional<Trace> t = r.finish();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->scope_inputs,
            (std::vector<ScopeInput>{{"i", 5, 2}, {"w", 0x3FE0000000000000LL, 4}, {"x", 0, 3}}));

  // A compiled call checks its scope names as integers: a float read is refused there.
  r.start_function("fn_0000000000000001", 1, 1);
  r.record_load_scope_float("w", 0x3FE0000000000000ULL, 1);
  EXPECT_TRUE(r.trace()->has_fallback());
}

TEST(TraceRecorderTest, CapAndAbortEndTheRecording) {
  TraceRecorder r;
  r.start_loop(0, 1);
  for (uint64_t i = 0; i < kMaxTraceOps; ++i) ASSERT_TRUE(r.record_instruction(OpCode::PopTop, 0, true, i));
  EXPECT_FALSE(r.record_instruction(OpCode::PopTop, 0, true, 0));
  EXPECT_FALSE(r.recording());
  EXPECT_FALSE(r.trace());

  r.start_loop(0, 1);
  EXPECT_FALSE(r.record_instruction(OpCode::Raise, 0, true, 1));
  EXPECT_FALSE(r.finish());
  EXPECT_FALSE(r.record_instruction(OpCode::Add, 0, true, 1));  // no trace: nothing recorded
}

TEST(TraceRecorderTest, FinishDropsTracesThatOverwriteTheFunctionsTheyRelyOn) {
  TraceRecorder r;
  r.start_loop(0, 2);
  r.note_scope_callable("g", 0x1234);
  r.note_scope_callable("g", 0x9999);  // first one kept
  EXPECT_EQ(r.trace()->name_guards.size(), 1u);
  r.record_store_scope("g", 1, false, 0);
  EXPECT_FALSE(r.finish());

  r.start_loop(0, 2);
  r.note_local_callable(1, 0x1234);
  r.record_instruction(OpCode::StoreLocal, 1, true, 1);
  EXPECT_FALSE(r.finish());

  r.start_loop(0, 2);
  r.note_local_callable(1, 0x1234);
  r.record_instruction(OpCode::LoadLocal, 1, true, 1);
  r.push_loop_back(2);
  auto t = r.finish();
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->compilable());
  EXPECT_FALSE(r.recording());
}

TEST(TraceRecorderTest, FunctionTracesAndCalls) {
  TraceRecorder r;
  r.start_function("fn_a", 2, 1);
  EXPECT_EQ(r.trace()->iterations, 1u);
  EXPECT_EQ(r.trace()->func_id, "fn_a");
  r.record_call("fn_a", 1, false, 1);
  r.record_call("fn_b", 2, true, 2);
  r.record_call("fn_c", 1, false, 3);
  EXPECT_EQ(texts(r.trace()->ops), Texts({"CallSelf { num_args: 1 }", "CallPure { func_id: \"fn_b\", num_args: 2 }",
                                          "Fallback(Call)"}));
  auto empty = TraceRecorder();
  empty.start_function("fn_e", 0, 0);
  auto t = empty.finish();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->iterations, 1u);
  EXPECT_EQ(t->func_id, "fn_e");
}

TEST(TraceRecorderTest, TailSelfCalls) {
  auto self = TraceOp::with_arg(TraceOpKind::CallSelf, 1);
  std::vector<TraceOp> tail = {self, TraceOp::of(TraceOpKind::PopTop), TraceOp::of(TraceOpKind::DupTop),
                               TraceOp::of(TraceOpKind::Exit)};
  mark_tail_self_calls(tail);
  EXPECT_EQ(trace_op_text(tail[0]), "TailCallSelf { num_args: 1 }");
  std::vector<TraceOp> not_tail = {self, TraceOp::of(TraceOpKind::AddInt), TraceOp::of(TraceOpKind::Exit)};
  mark_tail_self_calls(not_tail);
  EXPECT_EQ(trace_op_text(not_tail[0]), "CallSelf { num_args: 1 }");
}

}  // namespace
}  // namespace velmor::jit
