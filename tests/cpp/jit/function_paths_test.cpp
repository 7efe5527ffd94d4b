// Function traces of several recorded calls merged into one: branches seen both ways become
// conditional jumps again, one-sided ones stay guards, and paths that disagree do not merge.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/jit/function_paths.h"
#include "core/jit/trace_analysis.h"
#include "tests/cpp/jit/trace_fixtures.h"

namespace velmor::jit {
namespace {

using K = TraceOpKind;
using test::op;

// A recorded path: (pc, op) pairs.
Trace path(std::vector<std::pair<uint64_t, TraceOp>> ops, std::vector<uint64_t> locals = {0}) {
  Trace t;
  t.kind = TraceKind::Function;
  // Paths built here share this id, so they differ only in ops, pcs and locals until a test
  // changes something else.
  t.func_id = "fn_00000000000000f1";
  t.num_params = 1;
  t.num_locals = 1;
  t.iterations = 1;
  // Ops and pcs grow in step, so pcs[i] is the bytecode pc of ops[i]. Several ops may share a pc,
  // as GuardInt and LoadLocal do at pc 0.
  for (auto& [pc, o] : ops) {
    t.pcs.push_back(pc);
    t.ops.push_back(o);
  }
  t.locals = std::move(locals);
  return t;
}

// fib's body: 0 LoadLocal n, 1 LoadConst 2, 2 Lt, 3 JumpIfFalse 6, 4 LoadLocal n, 5 Return,
// 6.. the two self-calls and their sum, 14 Return.
Trace recursive_path() {
  // The call with n >= 2: the comparison is false, so GuardFalse stands at pc 3 and the next op is
  // at the jump's target, pc 6. Pcs 4 and 5 are absent.
  return path({{0, op(K::GuardInt, 0)}, {0, op(K::LoadLocal, 0)}, {1, TraceOp::const_int(2)}, {2, op(K::LtInt)},
               {3, op(K::GuardFalse)}, {3, op(K::PopTop)}, {6, op(K::LoadLocal, 0)}, {7, TraceOp::const_int(1)},
               {8, op(K::SubInt)}, {9, op(K::CallSelf, 1)}, {10, op(K::LoadLocal, 0)}, {11, TraceOp::const_int(2)},
               {12, op(K::SubInt)}, {13, op(K::CallSelf, 1)}, {13, op(K::AddInt)}, {14, op(K::Exit)}});
}
// The call with n < 2: its first four ops equal the recursive path's, then GuardTrue at pc 3 falls
// through to pc 4.
Trace base_path() {
  return path({{0, op(K::GuardInt, 0)}, {0, op(K::LoadLocal, 0)}, {1, TraceOp::const_int(2)}, {2, op(K::LtInt)},
               {3, op(K::GuardTrue)}, {3, op(K::PopTop)}, {4, op(K::LoadLocal, 0)}, {5, op(K::Exit)}});
}

// The texts carry operands, as in JumpIfFalse(6), so comparing them checks slots, constants and
// jump targets, but not pcs.
std::vector<std::string> texts(const Trace& t) {
  std::vector<std::string> out;
  for (const TraceOp& o : t.ops) out.push_back(trace_op_text(o));
  return out;
}

TEST(FunctionPathsTest, TheRecursiveAndTheBaseCaseMergeIntoOneCompilableTrace) {
  auto one = merge_function_paths({recursive_path()});
  ASSERT_TRUE(one) << one.error();
  // The recursive path merges on its own, but its branch was seen one way only. The analysis
  // accepts that trace too and reports the lack of a plain return through its flag.
  EXPECT_TRUE(has_one_sided_branch(*one));
  auto refused = analyse_trace(*one, true);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->returns_without_self_call);

  // The result must not depend on which case was recorded first.
  for (const auto& paths : {std::vector<Trace>{recursive_path(), base_path()}, std::vector<Trace>{base_path(), recursive_path()}}) {
    auto merged = merge_function_paths(paths);
    ASSERT_TRUE(merged) << merged.error();
    EXPECT_FALSE(has_one_sided_branch(*merged));
    // JumpIfFalse replaces the guard and its PopTop on both sides. Its operand is a bytecode pc,
    // not an op index: pc 6 is the LoadLocal(0) at index 7, while index 6 holds the base case's
    // Exit.
    EXPECT_EQ(texts(*merged), (std::vector<std::string>{"GuardInt(0)", "LoadLocal(0)", "LoadConstInt(2)", "LtInt",
                                                        "JumpIfFalse(6)", "LoadLocal(0)", "Exit", "LoadLocal(0)",
                                                        "LoadConstInt(1)", "SubInt", "CallSelf { num_args: 1 }",
                                                        "LoadLocal(0)", "LoadConstInt(2)", "SubInt",
                                                        "CallSelf { num_args: 1 }", "AddInt", "Exit"}));
    auto a = analyse_trace(*merged, true);
    ASSERT_TRUE(a) << a.error();
    EXPECT_TRUE(a->returns_without_self_call);
    EXPECT_TRUE(a->memoised);
  }
}

TEST(FunctionPathsTest, JumpsAreAddedWhereAPathDoesNotFallThrough) {
  // if c { a } else { b }; the then-part jumps over the else-part (pc 5 -> 8).
  Trace then_path = path({{0, op(K::LoadLocal, 0)}, {1, op(K::GuardTrue)}, {1, op(K::PopTop)},
                          {2, TraceOp::const_int(10)}, {4, op(K::Jump, 8)}, {8, op(K::Exit)}});
  Trace else_path = path({{0, op(K::LoadLocal, 0)}, {1, op(K::GuardFalse)}, {1, op(K::PopTop)},
                          {6, TraceOp::const_int(20)}, {8, op(K::Exit)}});
  auto merged = merge_function_paths({then_path, else_path});
  ASSERT_TRUE(merged) << merged.error();
  // The else-part is laid between the then-part and the shared Exit, so only the then-part needs a
  // Jump; the else-part falls from pc 6 into pc 8.
  EXPECT_EQ(texts(*merged), (std::vector<std::string>{"LoadLocal(0)", "JumpIfFalse(6)", "LoadConstInt(10)", "Jump(8)",
                                                      "LoadConstInt(20)", "Exit"}));
  EXPECT_EQ(merged->pcs, (std::vector<uint64_t>{0, 1, 2, 4, 6, 8}));
  // A path that never took the else-part keeps its guard, and the jump over the part it lacks
  // is there (no op of the jump target, 8, follows the then-part directly).
  auto single = merge_function_paths({then_path});
  ASSERT_TRUE(single);
  // An unmerged guard keeps its PopTop, unlike the jump above.
  EXPECT_EQ(texts(*single), (std::vector<std::string>{"LoadLocal(0)", "GuardTrue", "PopTop", "LoadConstInt(10)",
                                                      "Jump(8)", "Exit"}));
}

TEST(FunctionPathsTest, PathsThatDisagreeDoNotMerge) {
  Trace floats = base_path();
  // The same pc 0 now guards slot 0 as a float in one path and as an int in the other.
  floats.ops[0] = op(K::GuardFloat, 0);
  EXPECT_FALSE(merge_function_paths({recursive_path(), floats}));
  Trace other_op = base_path();
  other_op.ops[3] = op(K::LtFloat);
  EXPECT_FALSE(merge_function_paths({recursive_path(), other_op}));
  Trace backwards = base_path();
  // The op after the branch moves from pc 4 back to pc 1, behind pc 3. This path is refused even
  // with no other to disagree with.
  backwards.pcs[6] = 1;
  EXPECT_FALSE(merge_function_paths({backwards}));
  Trace unfinished = base_path();
  // Without its Exit the path stops after pc 4. The pc goes too, to keep both vectors the same
  // length.
  unfinished.ops.pop_back();
  unfinished.pcs.pop_back();
  EXPECT_FALSE(merge_function_paths({unfinished}));
  Trace scope_a = base_path(), scope_b = base_path();
  // Name and slot (the last field) agree; the middle field alone is enough to refuse the merge.
  scope_a.scope_inputs = {ScopeInput{"k", 3, 1}};
  scope_b.scope_inputs = {ScopeInput{"k", 4, 1}};
  EXPECT_FALSE(merge_function_paths({scope_a, scope_b}));
  Trace named_a = base_path(), named_b = base_path();
  // The ops are identical here, so only the differing values for the same name can cause the
  // refusal.
  named_a.name_guards = {{"fib", 1}};
  named_b.name_guards = {{"fib", 2}};
  EXPECT_FALSE(merge_function_paths({named_a, named_b}));
}

}  // namespace
}  // namespace velmor::jit
