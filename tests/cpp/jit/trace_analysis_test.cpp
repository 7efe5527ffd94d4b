// The trace compiler's analysis, without a code generator: stack heights, blocks, slot types,
// and the refusals that keep compiled code from changing a program's result.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/jit/trace_analysis.h"
#include "tests/cpp/jit/trace_fixtures.h"

namespace velmor::jit {
namespace {

using K = TraceOpKind;
using test::op;
using test::trace_of;


std::string error_of(const Trace& t, bool function_trace = false) {
  auto a = analyse_trace(t, function_trace);
  return a ? std::string("ok") : a.error();
}

TEST(TraceAnalysisTest, RefusesMalformedTracesWithTheirTexts) {
  struct Case {
    Trace trace;
    std::string error;
  };
  const std::vector<Case> cases = {
      {trace_of({}, {}), "Trace has no operations"},
      {trace_of({op(K::GuardTrue)}, {}), "Stack underflow during guard analysis"},
      {trace_of({TraceOp::const_int(5), op(K::LoopBack)}, {}), "Stack height mismatch at loop header"},
      {trace_of({op(K::AddInt)}, {}), "Stack underflow during binary op analysis"},
      {trace_of({TraceOp::fallback(59), op(K::LoopBack)}, {}), "Trace contains fallback operations"},
      {trace_of({op(K::DupTop)}, {}), "Stack underflow on DupTop during analysis"},
      // True division gives a float, even of two integers.
      {trace_of({TraceOp::const_int(2), TraceOp::const_int(3), op(K::DivInt), op(K::StoreLocal, 0), op(K::LoopBack)}, {0}),
       "slot 0 declared i64 but stored f64 -- trace not compiled"},
      {trace_of({TraceOp::const_float(2.0), TraceOp::const_int(3), op(K::PowInt), op(K::PopTop), op(K::LoopBack)}, {}),
       "PowInt of a float -- trace not compiled"},
      {trace_of({TraceOp::const_int(2), op(K::PowFloat), op(K::PopTop), op(K::LoopBack)}, {}),
       "Stack underflow during binary op analysis"},
      {trace_of({TraceOp::call_pure("fn_1", 0), op(K::PopTop), op(K::LoopBack)}, {}),
       "CallPure not inlined before codegen"},
      {trace_of({TraceOp::const_int(3), op(K::CallSelf, 1), op(K::PopTop), op(K::LoopBack)}, {}),
       "CallSelf in non-function trace (loop traces don't support recursion)"},
      {trace_of({op(K::LoadLocal, 9), op(K::PopTop), op(K::LoopBack)}, {0}), "Unknown local slot: 9"},
      // The float forms take floats: abs and round of an integer, min of an integer and a
      // float, and `//` of two integers have integer forms (or a kind that depends on the values).
      {trace_of({TraceOp::const_int(-3), op(K::AbsFloat), op(K::PopTop), op(K::LoopBack)}, {}),
       "AbsFloat of an operand that is not a float -- trace not compiled"},
      {trace_of({TraceOp::const_int(3), op(K::RoundFloat), op(K::PopTop), op(K::LoopBack)}, {}),
       "RoundFloat of an operand that is not a float -- trace not compiled"},
      {trace_of({TraceOp::const_float(2.5), TraceOp::const_int(3), op(K::MinFloat), op(K::PopTop), op(K::LoopBack)}, {}),
       "MinFloat of an operand that is not a float -- trace not compiled"},
      {trace_of({TraceOp::const_int(7), TraceOp::const_int(2), op(K::FloorDivFloat), op(K::PopTop), op(K::LoopBack)}, {}),
       "FloorDivFloat of an operand that is not a float -- trace not compiled"},
      {trace_of({TraceOp::const_float(2.5), TraceOp::const_float(1.0), op(K::RoundFloatDigits), op(K::PopTop), op(K::LoopBack)}, {}),
       "RoundFloatDigits of a float -- trace not compiled"},
      // An integer from a float goes where integers go; the other forms give floats.
      {trace_of({TraceOp::const_float(2.5), op(K::RoundFloat), op(K::StoreLocal, 0), op(K::LoopBack)}, {0}), "ok"},
      {trace_of({TraceOp::const_float(2.5), TraceOp::const_int(4), op(K::ModFloat), op(K::StoreLocal, 0), op(K::LoopBack)}, {0}),
       "slot 0 declared i64 but stored f64 -- trace not compiled"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.trace), c.error) << c.error;
  // A function trace returns its top value: its ways out must agree on the height. A loop trace
  // leaves with its pass's start slots alone, so a guard inside an expression (a branch of an
  // `if` used as a value) may leave at another height than the loop's end.
  const Trace two_heights = trace_of({TraceOp::const_int(5), op(K::GuardTrue), op(K::PopTop), op(K::Exit)}, {});
  EXPECT_EQ(error_of(two_heights, true), "Stack height mismatch at exit");
  EXPECT_EQ(error_of(two_heights, false), "ok");
}

TEST(TraceAnalysisTest, HeightsBlocksAndSlotTypes) {
  // A jump to a pc no op carries is an exit; the block after it is unreachable, so its ops
  // (a DivInt here) are neither analysed nor generated.
  Trace t = trace_of({op(K::GuardInt, 0), op(K::GuardFloat, 0), op(K::LoadLocal, 0), op(K::Jump, 99),
                      op(K::DivInt), op(K::LoopBack)},
                     {0, 1});
  auto a = analyse_trace(t, false);
  ASSERT_TRUE(a) << a.error();
  ASSERT_EQ(a->blocks.size(), 2u);
  EXPECT_FALSE(a->blocks[1].height.has_value());
  EXPECT_EQ(a->slot_types, (std::vector<SlotType>{SlotType::Float, SlotType::Int}));
  EXPECT_EQ(a->entry_rules, (std::vector<EntryRule>{EntryRule::Float, EntryRule::IntOrBool}));
}

TEST(TraceAnalysisTest, ValuesThatMayBeBoolsAreNeverStoredAsIntegers) {
  // x = (a < b): the interpreter stores a bool, compiled code would store 0 or 1.
  EXPECT_NE(error_of(trace_of({op(K::LoadLocal, 0), op(K::LoadLocal, 1), op(K::LtInt), op(K::StoreLocal, 2),
                               op(K::LoopBack)},
                              {0, 1, 2}))
                .find("may be a bool"),
            std::string::npos);
  // x = 1 may be x = true (and 0 false): the constant's pc is handed on for the check before
  // entry; x = 2 needs none.
  auto a = analyse_trace(trace_of({TraceOp::const_int(2), op(K::StoreLocal, 0), op(K::LoopBack)}, {0}), false);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->integer_constant_pcs.empty());
  Trace one = trace_of({TraceOp::const_int(1), op(K::StoreLocal, 0), op(K::LoopBack)}, {0});
  a = analyse_trace(one, false);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->integer_constant_pcs, std::vector<uint64_t>{0});
  // x = y with y only read: y must then hold an integer, not a bool, on entry.
  a = analyse_trace(trace_of({op(K::LoadLocal, 1), op(K::StoreLocal, 0), op(K::LoopBack)}, {1, 0}), false);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->entry_rules, (std::vector<EntryRule>{EntryRule::Int, EntryRule::Int}));
  // A float where an integer op stands is refused, not miscompiled.
  EXPECT_EQ(error_of(trace_of({TraceOp::const_float(1.5), op(K::AbsInt), op(K::PopTop), op(K::LoopBack)}, {})),
            "AbsInt of a float -- trace not compiled");
  EXPECT_EQ(error_of(trace_of({TraceOp::const_float(1.5), op(K::StoreLocal, 0), op(K::LoopBack)}, {0})),
            "slot 0 declared i64 but stored f64 -- trace not compiled");
}

TEST(TraceAnalysisTest, AContainerWordIsTakenOnlyByAnItemRead) {
  // s = s + xs[i] over slots xs (0, a list, not a number slot), i (1) and s (2).
  const TraceOp load_xs = op(K::LoadObjectLocal, 0);
  auto a = analyse_trace(trace_of({op(K::GuardInt, 1), op(K::GuardInt, 2), op(K::LoadLocal, 2), load_xs,
                                   op(K::LoadLocal, 1), op(K::ItemInt, kItemOfList), op(K::AddInt), op(K::StoreLocal, 2),
                                   op(K::LoopBack)},
                                  {1, 2}),
                         false);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->slot_index.count(0), 0u);  // never unboxed, written back or checked as a number
  EXPECT_EQ(a->entry_rules, (std::vector<EntryRule>{EntryRule::Int, EntryRule::Int}));
  // A float item stored in an integer slot is refused like any float.
  EXPECT_EQ(error_of(trace_of({load_xs, TraceOp::const_int(0), op(K::ItemFloat, kItemOfTuple), op(K::StoreLocal, 2),
                               op(K::LoopBack)},
                              {2})),
            "slot 2 declared i64 but stored f64 -- trace not compiled");
  const std::string misused = "an object used other than by an item or field read -- trace not compiled";
  struct Case {
    Trace trace;
    std::string error;
    bool function_trace = false;
  };
  const std::vector<Case> cases = {
      // The word in arithmetic, stored into a slot, used as the index, or carried into another
      // block: each would treat a handle as a number.
      {trace_of({load_xs, TraceOp::const_int(1), op(K::AddInt), op(K::PopTop), op(K::LoopBack)}, {}), misused},
      {trace_of({load_xs, op(K::StoreLocal, 2), op(K::LoopBack)}, {2}), misused},
      {trace_of({load_xs, load_xs, op(K::ItemInt, kItemOfList), op(K::PopTop), op(K::LoopBack)}, {}), misused},
      {trace_of({TraceOp::const_int(0), TraceOp::const_int(0), op(K::ItemInt, kItemOfList), op(K::PopTop), op(K::LoopBack)},
                {}),
       misused},
      {trace_of({load_xs, TraceOp::const_int(1), op(K::GuardTrue), op(K::PopTop), TraceOp::const_int(0), op(K::ItemInt, kItemOfList),
                 op(K::PopTop), op(K::LoopBack)},
                {}),
       misused},
      {trace_of({load_xs, op(K::JumpIfFalse, 99), op(K::LoopBack)}, {}), misused},
      // The container's slot also read or written as a number.
      {trace_of({load_xs, TraceOp::const_int(0), op(K::ItemInt, kItemOfList), op(K::StoreLocal, 0), op(K::LoopBack)},
                {0}),
       "slot 0 read both as an object and as a number -- trace not compiled"},
      {trace_of({load_xs, op(K::PopTop), op(K::Exit)}, {}, TraceKind::Function),
       "an item or field read in a function trace -- trace not compiled", true},
      {trace_of({load_xs}, {}), "ok"},  // a word left on the stack at a loop's exit is dropped
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.trace, c.function_trace), c.error) << trace_op_text(c.trace.ops.back());
}

TEST(TraceAnalysisTest, FunctionTracesReturnOneKindAndMemoiseOneParameter) {
  // f(n) = n < 2 ? n : f(n - 1) + f(n - 2), with a conditional jump over the base case.
  std::vector<TraceOp> ops = {op(K::GuardInt, 0), op(K::LoadLocal, 0), TraceOp::const_int(2), op(K::LtInt),
                              op(K::JumpIfFalse, 7), op(K::LoadLocal, 0), op(K::Exit),
                              op(K::LoadLocal, 0), TraceOp::const_int(1), op(K::SubInt), op(K::CallSelf, 1),
                              op(K::LoadLocal, 0), TraceOp::const_int(2), op(K::SubInt), op(K::CallSelf, 1),
                              op(K::AddInt), op(K::Exit)};
  Trace t = trace_of(ops, {0}, TraceKind::Function);
  auto a = analyse_trace(t, true);
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(a->memoised);
  EXPECT_TRUE(a->returns_without_self_call);
  EXPECT_EQ(a->result_kind, ValueKind::Int);
  const std::string id = *t.func_id;
  EXPECT_EQ(a->function_hash, fnv1a64(id.data(), id.size()));
  // Reading a global makes its value part of the memo key.
  t.scope_inputs.push_back(ScopeInput{"k", 7, 1});
  EXPECT_NE(analyse_trace(t, true)->function_hash, a->function_hash);
  // Recorded through the recursive path only (the base case is a guard): no compiled call
  // could ever return.
  Trace recursive_only = trace_of({op(K::GuardInt, 0), op(K::LoadLocal, 0), TraceOp::const_int(2), op(K::LtInt),
                                   op(K::GuardFalse), op(K::PopTop), op(K::LoadLocal, 0), TraceOp::const_int(1),
                                   op(K::SubInt), op(K::CallSelf, 1), op(K::Exit)},
                                  {0}, TraceKind::Function);
  EXPECT_FALSE(analyse_trace(recursive_only, true)->returns_without_self_call);
  // A function that returns a comparison on one path and an integer on another is refused.
  Trace mixed = trace_of({op(K::LoadLocal, 0), TraceOp::const_int(2), op(K::LtInt), op(K::JumpIfFalse, 8),
                          op(K::LoadLocal, 0), TraceOp::const_int(3), op(K::LtInt), op(K::Exit),
                          op(K::LoadLocal, 0), op(K::Exit)},
                         {0}, TraceKind::Function);
  EXPECT_EQ(error_of(mixed, true), "function trace returns values of different kinds -- trace not compiled");
}

}  // namespace
}  // namespace velmor::jit
