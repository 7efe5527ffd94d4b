// The pass manager's fixed point, the walker, the binding predicates, blunt_code and
// strength_reduction.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "core/semantic/bound_names.h"
#include "core/semantic/intrinsic_lowering.h"
#include "core/semantic/ir_shapes.h"
#include "core/semantic/ir_visitors.h"
#include "core/semantic/passes/binding_predicates.h"
#include "core/semantic/passes/literal_truthiness.h"
#include "core/semantic/passes/map_ir_children.h"
#include "core/semantic/passes/passes.h"
#include "core/semantic/pragmas.h"
#include "core/semantic/return_checks.h"
#include "core/semantic/tail_marking.h"
#include "core/semantic/typed_arithmetic.h"
#include "ir_builders.h"

namespace velmor::semantic::test {
namespace {

// Counts its runs and leaves the tree as it is.
class CountingPass final : public Pass {
 public:
  explicit CountingPass(int* runs) : runs_(runs) {}
  std::string_view name() const override { return "counting"; }
  IR run(IR tree) const override {
    ++*runs_;
    return tree;
  }

 private:
  int* runs_;
};

PassManager counted(PassManager manager, int* runs) {
  manager.passes.push_back(std::make_unique<CountingPass>(runs));
  return manager;
}

TEST(PassManager, RunsUntilNothingChangesAndAtMostTenTimes) {
  int runs = 0;
  PassManager settled = counted(new_default_pass_manager(), &runs);
  IR program = prog(call(id("f"), ref("x")));
  EXPECT_EQ(text(settled.run(clone_ir(program))), text(program));
  EXPECT_EQ(runs, 1);

  // Settling is told by structural equality, floats as numbers: a NaN literal never equals its
  // copy, so every round runs; equal zeros of either sign settle at once.
  runs = 0;
  PassManager with_nan = counted(new_default_pass_manager(), &runs);
  IR nan_program = prog(call(id("f"), f64(std::numeric_limits<double>::quiet_NaN())));
  IR result = with_nan.run(clone_ir(nan_program));
  EXPECT_EQ(runs, 10);
  EXPECT_EQ(text(result), text(nan_program));
  runs = 0;
  PassManager with_zero = counted(new_default_pass_manager(), &runs);
  with_zero.run(prog(call(id("f"), f64(-0.0))));
  EXPECT_EQ(runs, 1);

  // A tree a round changes is run again (the Add folds in the first round, the second finds
  // nothing to do).
  runs = 0;
  PassManager folding = counted(new_default_pass_manager(), &runs);
  EXPECT_EQ(text(folding.run(prog(op(IROpCode::Add, i64(1), i64(2))))), text(prog(i64(3))));
  EXPECT_EQ(runs, 2);

  runs = 0;
  PassManager none_at_all = counted(new_default_pass_manager(), &runs);
  none_at_all.max_iterations = 0;
  IR foldable = prog(op(IROpCode::Add, i64(1), i64(2)));
  EXPECT_EQ(text(none_at_all.run(clone_ir(foldable))), text(foldable));
  EXPECT_EQ(runs, 0);

  PassManager empty;
  EXPECT_EQ(text(empty.run(clone_ir(foldable))), text(foldable));
}

TEST(PassManager, CompletesRewritesThatEnableEachOtherAcrossPasses) {
  // Folding turns both conditions into False, dead-code elimination keeps the else block and drops
  // the loop, and block flattening splices the else block into the program one iteration later.
  IR program = prog(if_else(op(IROpCode::Eq, i64(1), i64(2)), block(call(id("a"))), block(call(id("b")))),
                    op(IROpCode::OpWhile, op(IROpCode::Lt, i64(3), i64(1)), block(call(id("c")))));
  IR result = new_default_pass_manager().run(std::move(program));
  EXPECT_EQ(text(result), text(prog(call(id("b")), none())));
  auto manager = new_default_pass_manager();
  ASSERT_EQ(manager.passes.size(), 5u);
  const char* names[] = {"blunt_code", "constant_folding", "strength_reduction", "block_flattening",
                         "dead_code_elimination"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(manager.passes[i]->name(), names[i]);
}

// Runs a built-in pass without counting its rewrites, so the manager settles by snapshot and
// comparison.
class UncountedPass final : public Pass {
 public:
  explicit UncountedPass(std::unique_ptr<Pass> inner) : inner_(std::move(inner)) {}
  std::string_view name() const override { return inner_->name(); }
  IR run(IR tree) const override { return inner_->run(std::move(tree)); }

 private:
  std::unique_ptr<Pass> inner_;
};

TEST(PassManager, SettlesOnTheRewriteCountExactlyWhereTheSnapshotWould) {
  auto uncounted = [] {
    PassManager manager = new_default_pass_manager();
    for (auto& pass : manager.passes) pass = std::make_unique<UncountedPass>(std::move(pass));
    return manager;
  };
  auto wildcard = [] { return ir::make_pattern_wildcard(); };
  auto literal_pattern = [](std::int64_t v) { return ir::make_pattern_literal(i64(v)); };
  std::vector<IR> programs;
  programs.push_back(prog(call(id("f"), ref("x"))));
  programs.push_back(prog(call(id("f"), f64(std::numeric_limits<double>::quiet_NaN()))));
  // Rewrites that enable one another over several rounds.
  programs.push_back(prog(if_else(op(IROpCode::Eq, i64(1), i64(2)), block(call(id("a"))), block(call(id("b")))),
                          op(IROpCode::OpWhile, op(IROpCode::Lt, i64(3), i64(1)), block(call(id("c"))))));
  programs.push_back(prog(block(block(block(call(id("a")))), assign("x", i64(1))), block()));
  programs.push_back(prog(op(IROpCode::Not, op(IROpCode::Eq, op(IROpCode::Add, i64(1), i64(1)), i64(2)))));
  programs.push_back(prog(if_(op(IROpCode::And, boolean(true), op(IROpCode::Lt, i64(1), i64(2))), block(ref("a")))));
  // A kept block that declares a name, and one that is spliced.
  programs.push_back(prog(block(assign("x", i64(1))), block(call(id("g")))));
  // Match case lists: a List becomes a Tuple; false guards drop, true guards clear, a wildcard
  // collapses the match, cases after a catch-all go.
  programs.push_back(prog(op(IROpCode::OpMatch, ref("v"), lst(case_(literal_pattern(1), none(), ref("a"))))));
  programs.push_back(prog(match(ref("v"), case_(literal_pattern(1), none(), ref("a")))));
  programs.push_back(prog(match(ref("v"), case_(literal_pattern(1), boolean(false), ref("a")))));
  programs.push_back(prog(op(IROpCode::OpMatch, ref("v"), lst(case_(literal_pattern(1), boolean(false), ref("a"))))));
  programs.push_back(prog(match(ref("v"), case_(literal_pattern(1), op(IROpCode::Gt, i64(2), i64(1)), ref("a")),
                                case_(wildcard(), none(), ref("b")), case_(literal_pattern(3), none(), ref("c")))));
  programs.push_back(prog(match(i64(4), case_(wildcard(), boolean(true), block(call(id("h")))))));
  for (const IR& program : programs) {
    SCOPED_TRACE(text(program));
    EXPECT_EQ(text(new_default_pass_manager().run(clone_ir(program))), text(uncounted().run(clone_ir(program))));
  }
}

TEST(PassManager, LeavesSettledStatementsOutAndRewritesTheOthersAsAWholeProgramRunWould) {
  auto whole = [] {
    PassManager manager = new_default_pass_manager();
    manager.settled = nullptr;
    return manager;
  };
  auto wildcard = [] { return ir::make_pattern_wildcard(); };
  auto literal_pattern = [](std::int64_t v) { return ir::make_pattern_literal(i64(v)); };
  // What each rule rewrites, put deep inside a statement: under a lambda, a call and a loop.
  auto deep = [](IR rewritable) {
    return lambda(params(param("x")), block(op(IROpCode::OpWhile, ref("c"), block(call(id("f"), std::move(rewritable))))));
  };
  std::vector<IR> rewritable;
  rewritable.push_back(op(IROpCode::Not, op(IROpCode::Eq, str("a"), none())));
  rewritable.push_back(op(IROpCode::Or, boolean(false), boolean(true)));
  rewritable.push_back(if_(i64(0), block(call(id("a")))));
  rewritable.push_back(if_else(str("s"), block(call(id("a"))), block(call(id("b")))));
  rewritable.push_back(op(IROpCode::Neg, f64(2.5)));
  rewritable.push_back(op(IROpCode::Pos, i64(1)));
  rewritable.push_back(op(IROpCode::BNot, i64(7)));
  rewritable.push_back(op(IROpCode::Mul, str("ab"), i64(3)));
  rewritable.push_back(op(IROpCode::Lt, i64(1), f64(2.0)));
  rewritable.push_back(block(block(call(id("g")))));
  rewritable.push_back(block());
  rewritable.push_back(op(IROpCode::OpWhile, none(), block(call(id("w")))));
  rewritable.push_back(op(IROpCode::OpIf, tup()));
  rewritable.push_back(op(IROpCode::OpMatch, ref("v"), lst(case_(literal_pattern(1), none(), ref("a")))));
  rewritable.push_back(match(ref("v"), case_(literal_pattern(1), boolean(true), ref("a"))));
  rewritable.push_back(match(ref("v"), case_(ir::make_pattern_var("y"), none(), ref("a")), case_(wildcard(), none(), ref("b"))));
  rewritable.push_back(match(ref("v"), case_(wildcard(), none(), ref("a"))));
  // Nothing to rewrite: a name among the operands, a last catch-all, a big Int left to run time.
  std::vector<IR> settled;
  settled.push_back(op(IROpCode::Not, op(IROpCode::Eq, ref("a"), i64(1))));
  settled.push_back(if_(ref("x"), block(call(id("a")))));
  settled.push_back(match(ref("v"), case_(literal_pattern(1), none(), ref("a")), case_(wildcard(), none(), ref("b"))));
  settled.push_back(op(IROpCode::Neg, i64(std::numeric_limits<std::int64_t>::min())));
  settled.push_back(op(IROpCode::Pow, i64(2), i64(64)));
  settled.push_back(block(call(id("g")), ref("y")));
  for (const IR& node : settled) {
    SCOPED_TRACE(text(node));
    EXPECT_TRUE(default_passes_leave_alone(deep(clone_ir(node))));
  }
  for (const IR& node : rewritable) {
    SCOPED_TRACE(text(node));
    EXPECT_FALSE(default_passes_leave_alone(deep(clone_ir(node))));
    // Settled statements before and after it, and a block statement spliced into the program.
    IR program = prog(deep(clone_ir(settled[0])), deep(clone_ir(node)), block(call(id("h")), ref("z")),
                      clone_ir(node), deep(clone_ir(settled[2])));
    EXPECT_EQ(text(new_default_pass_manager().run(clone_ir(program))), text(whole().run(clone_ir(program))));
  }
  // Rounds stop at the limit for each statement as they do for the whole program: one round
  // leaves the else block that the second would splice.
  IR two_rounds_needed = prog(if_else(op(IROpCode::Eq, i64(1), i64(2)), block(call(id("a"))), block(call(id("b")))),
                              deep(clone_ir(rewritable[0])));
  PassManager one_round = new_default_pass_manager();
  one_round.max_iterations = 1;
  PassManager whole_one_round = whole();
  whole_one_round.max_iterations = 1;
  IR limited = one_round.run(clone_ir(two_rounds_needed));
  EXPECT_EQ(text(limited), text(whole_one_round.run(clone_ir(two_rounds_needed))));
  EXPECT_TRUE(is_op(limited.list()[0], IROpCode::OpBlock));
}

// The walk of lowering and marking asks the settle test's node question as it goes: its answer
// for each statement must be the settle test's of the statement it leaves, whatever the walk
// rewrote on the way (an intrinsic call, a pattern lowered whole), and the passes run on the
// answers exactly as they run on the test.
TEST(PassManager, LoweringWalkAnswersTheSettleTestOfEachStatement) {
  auto literal_pattern = [](IR literal) { return ir::make_pattern_literal(std::move(literal)); };
  auto deep = [](IR inner) {
    return lambda(params(param("x")), block(op(IROpCode::OpWhile, ref("c"), block(call(id("f"), std::move(inner))))));
  };
  std::vector<IR> statements;
  statements.push_back(op(IROpCode::Not, op(IROpCode::Eq, str("a"), none())));
  statements.push_back(op(IROpCode::Not, op(IROpCode::Eq, ref("a"), i64(1))));
  statements.push_back(op(IROpCode::Or, boolean(false), boolean(true)));
  statements.push_back(if_(i64(0), block(call(id("a")))));
  statements.push_back(if_(ref("x"), block(call(id("a")))));
  statements.push_back(block(block(call(id("g")))));
  statements.push_back(block(call(id("g")), ref("y")));
  statements.push_back(op(IROpCode::Neg, f64(2.5)));
  statements.push_back(op(IROpCode::Pow, i64(2), i64(64)));
  // Calls that lowering turns into Ops, with and without something to fold below them.
  statements.push_back(call(id("typeof"), op(IROpCode::Add, i64(1), i64(2))));
  statements.push_back(call(id("typeof"), ref("x")));
  statements.push_back(call(id("globals")));
  // Patterns, which the walk lowers whole.
  statements.push_back(match(ref("v"), case_(literal_pattern(i64(1)), none(), ref("a")),
                             case_(ir::make_pattern_wildcard(), none(), ref("b"))));
  statements.push_back(match(ref("v"), case_(literal_pattern(op(IROpCode::Neg, i64(1))), none(), ref("a")),
                             case_(ir::make_pattern_wildcard(), none(), ref("b"))));
  statements.push_back(match(ref("v"), case_(ir::make_pattern_wildcard(), none(), ref("a"))));
  NodeList all;
  for (const IR& statement : statements) {
    all.push_back(clone_ir(statement));
    all.push_back(deep(clone_ir(statement)));
  }
  all.push_back(i64(3));
  const IR program = ir::make_program(std::move(all));

  QuietStatements quiet;
  quiet.may_rewrite = default_passes_may_rewrite;
  IR marked = lower_intrinsics_and_mark_tail_positions(clone_ir(program), false, quiet);
  EXPECT_EQ(text(marked), text(lower_intrinsics_and_mark_tail_positions(clone_ir(program), false)));
  ASSERT_EQ(quiet.quiet.size(), marked.list().size());
  bool some_quiet = false;
  bool some_loud = false;
  for (std::size_t i = 0; i < quiet.quiet.size(); ++i) {
    const IR& statement = marked.list()[i];
    SCOPED_TRACE(text(statement));
    // Under a tuple, which no pass looks at, so that a block statement is asked of its nodes.
    EXPECT_EQ(quiet.quiet[i] != 0, default_passes_leave_alone(tup(clone_ir(statement))));
    (quiet.quiet[i] != 0 ? some_quiet : some_loud) = true;
  }
  EXPECT_TRUE(some_quiet && some_loud);
  const PassManager manager = new_default_pass_manager();
  EXPECT_EQ(text(manager.run(clone_ir(marked), quiet.quiet)), text(manager.run(clone_ir(marked))));

  // No answers for a tree that is no program, nor without a test.
  QuietStatements untested;
  (void)lower_intrinsics_and_mark_tail_positions(clone_ir(program), false, untested);
  EXPECT_TRUE(untested.quiet.empty());
  (void)lower_intrinsics_and_mark_tail_positions(clone_ir(statements[0]), false, quiet);
  EXPECT_TRUE(quiet.quiet.empty());
}

// The settle test asks only constant folding about most opcodes: for every opcode, and operands
// that meet each pass's rules, it must agree with asking every pass.
TEST(PassManager, SettleTestAgreesWithEveryPassForEveryOpcode) {
  auto operand_sets = [] {
    std::vector<NodeList> sets;
    sets.emplace_back();
    sets.push_back(nodes(boolean(true), boolean(false)));
    sets.push_back(nodes(i64(6), i64(3)));
    sets.push_back(nodes(f64(1.5)));
    sets.push_back(nodes(op(IROpCode::Eq, str("a"), none())));
    sets.push_back(nodes(boolean(false), block(call(id("w")))));
    sets.push_back(nodes(tup(tup(i64(0), block(call(id("a")))))));
    sets.push_back(nodes(block(call(id("g")))));
    sets.push_back(nodes(ref("v"), lst(case_(ir::make_pattern_wildcard(), none(), ref("a")))));
    return sets;
  };
  for (int k = 1; k <= ir::kIROpCodeCount; ++k) {
    for (NodeList& operands : operand_sets()) {
      IR node = op_list(static_cast<IROpCode>(k), std::move(operands));
      const bool some_pass = blunt_code_may_rewrite(node) || constant_folding_may_rewrite(node) ||
                             strength_reduction_may_rewrite(node) || block_flattening_may_rewrite(node) ||
                             dead_code_elimination_may_rewrite(node);
      SCOPED_TRACE(text(node));
      // Under a tuple, which no pass looks at, so that the node's own answer decides.
      EXPECT_EQ(default_passes_leave_alone(tup(std::move(node))), !some_pass);
    }
  }
}

TEST(PassManager, StructuralEqualityComparesFloatsAsNumbersAndKwargsAsMaps) {
  EXPECT_TRUE(ir_structurally_equal(f64(0.0), f64(-0.0)));
  EXPECT_FALSE(ir_structurally_equal(f64(std::nan("")), f64(std::nan(""))));
  IR a = with_kwarg(with_kwarg(call(id("f")), "x", i64(1)), "y", i64(2));
  IR b = with_kwarg(with_kwarg(call(id("f")), "y", i64(2)), "x", i64(1));
  EXPECT_TRUE(ir_structurally_equal(a, b));
  EXPECT_FALSE(ir_structurally_equal(with_span(op(IROpCode::Nop), 1, 2), op(IROpCode::Nop)));
  EXPECT_FALSE(ir_structurally_equal(ir::make_ref("x", 1, 2), ir::make_ref("x", 1, 3)));
  EXPECT_FALSE(ir_structurally_equal(tup(i64(1)), lst(i64(1))));
}

TEST(MapIrChildren, LeavesAreReturnedWithoutCallingBack) {
  int calls = 0;
  auto count = [&](IR child) {
    ++calls;
    return child;
  };
  map_ir_children(ir::make_pattern_struct({"P", std::nullopt, {"x"}}), count);
  map_ir_children(id("x"), count);
  map_ir_children(i64(1), count);
  EXPECT_EQ(calls, 0);
  // Op: arguments, then keyword values; Broadcast without target and operand: the operator only.
  std::vector<std::string> seen;
  auto record = [&](IR child) {
    seen.push_back(text(child));
    return child;
  };
  map_ir_children(with_kwarg(op(IROpCode::Add, i64(1), i64(2)), "k", i64(3)), record);
  map_ir_children(ir::make_broadcast({std::nullopt, id("neg"), std::nullopt, ir::BroadcastType::Unary}), record);
  EXPECT_EQ(seen, (std::vector<std::string>{"Int(1)", "Int(2)", "Int(3)", "Identifier(\"neg\")"}));
}

TEST(BindingPredicates, FollowTheScopesOfTheConstructs) {
  EXPECT_FALSE(declares_binding(block(assign("x", i64(1)))));  // a block owns its scope
  EXPECT_TRUE(declares_binding(if_(ref("c"), block(assign("x", i64(1))))));  // if bodies share it
  EXPECT_FALSE(declares_binding(if_(ref("c"), block(call(id("f"))))));
  EXPECT_TRUE(declares_binding(call(id("f"), assign("x", i64(1)))));
  EXPECT_FALSE(declares_binding(lambda(params(), assign("x", i64(1)))));
  EXPECT_TRUE(declares_binding(match(ref("v"), case_(ir::make_pattern_var("y"), none(), none()))));
  EXPECT_FALSE(declares_binding(match(ref("v"), case_(ir::make_pattern_wildcard(), none(), call(id("f"))))));
  EXPECT_TRUE(declares_binding(op(IROpCode::OpIf, ref("not_a_branch_list"))));  // malformed: assume it does
  EXPECT_TRUE(block_declares_binding(block(op(IROpCode::TraitDef, str("T")))));
  EXPECT_FALSE(pattern_binds(ir::make_pattern_struct({"P", std::nullopt, {}})));
  EXPECT_TRUE(pattern_binds(tup(str("*"), str("rest"))));
  EXPECT_EQ(literal_truthiness(f64(std::nan(""))), std::optional<bool>(true));
  EXPECT_EQ(literal_truthiness(f64(-0.0)), std::optional<bool>(false));
  EXPECT_EQ(literal_truthiness(bytes({1})), std::nullopt);
}

IR blunt(IR node) { return BluntCodePass().run(std::move(node)); }

TEST(BluntCode, RewritesAsTheTableSays) {
  struct Row {
    const char* label;
    IR input;
    IR expected;
  };
  std::vector<Row> rows;
  rows.push_back({"not (literal == literal)", op(IROpCode::Not, with_span(op(IROpCode::Eq, bytes(), none()), 4, 9)),
                  with_span(op(IROpCode::Ne, bytes(), none()), 4, 9)});
  rows.push_back({"not (literal != literal)", op(IROpCode::Not, op(IROpCode::Ne, ir::make_big_int("123456789012345678901"), i64(1))),
                  op(IROpCode::Eq, ir::make_big_int("123456789012345678901"), i64(1))});
  // A struct may define op_eq alone and != never calls it, so names are left alone.
  rows.push_back({"not (a == b) on names", op(IROpCode::Not, op(IROpCode::Eq, ref("a"), ref("b"))),
                  op(IROpCode::Not, op(IROpCode::Eq, ref("a"), ref("b")))});
  rows.push_back({"not (a < b)", op(IROpCode::Not, op(IROpCode::Lt, i64(1), i64(2))),
                  op(IROpCode::Not, op(IROpCode::Lt, i64(1), i64(2)))});
  rows.push_back({"True and False", op(IROpCode::And, boolean(true), boolean(false)), boolean(false)});
  rows.push_back({"False or True", op(IROpCode::Or, boolean(false), boolean(true)), boolean(true)});
  rows.push_back({"1 and True is not ours", op(IROpCode::And, i64(1), boolean(true)), op(IROpCode::And, i64(1), boolean(true))});
  rows.push_back({"if 0 without else", if_(i64(0), block(call(id("f")))), none()});
  rows.push_back({"if '' with else", if_else(str(""), block(call(id("f"))), block(call(id("g")))), block(call(id("g")))});
  rows.push_back({"if '' with a declaring else", if_else(str(""), block(call(id("f"))), block(assign("x", i64(1)))),
                  if_else(str(""), block(call(id("f"))), block(assign("x", i64(1))))});
  rows.push_back({"if 1 over a declaring body", if_(i64(1), block(assign("x", i64(1)))), if_(i64(1), block(assign("x", i64(1))))});
  rows.push_back({"if NaN", if_(f64(std::nan("")), block(call(id("f")))), block(call(id("f")))});
  rows.push_back({"if -0.0", if_(f64(-0.0), block(call(id("f")))), none()});
  rows.push_back({"if on Bytes", if_(bytes({1}), block(call(id("f")))), if_(bytes({1}), block(call(id("f"))))});
  rows.push_back({"if False elif x else",
                  with_span(op(IROpCode::OpIf, lst(tup(boolean(false), block(call(id("a")))), tup(ref("x"), block(call(id("b"))))),
                               block(call(id("c")))), 10, 50),
                  op(IROpCode::OpIf, tup(tup(ref("x"), block(call(id("b"))))), block(call(id("c"))))});
  for (Row& row : rows) EXPECT_EQ(text(blunt(std::move(row.input))), text(row.expected)) << row.label;
}

TEST(StrengthReduction, OnlyExactlyTwoBoolOperands) {
  StrengthReductionPass pass;
  const bool cases[][2] = {{true, false}, {false, true}, {true, true}, {false, false}};
  for (auto [a, b] : cases) {
    EXPECT_EQ(text(pass.run(op(IROpCode::And, boolean(a), boolean(b)))), text(boolean(a && b)));
    EXPECT_EQ(text(pass.run(op(IROpCode::Or, boolean(a), boolean(b)))), text(boolean(a || b)));
  }
  IR mixed = op(IROpCode::And, boolean(true), i64(1));
  EXPECT_EQ(text(pass.run(clone_ir(mixed))), text(mixed));
  IR three = op(IROpCode::Or, boolean(false), boolean(false), boolean(true));
  EXPECT_EQ(text(pass.run(clone_ir(three))), text(three));
}

TEST(SemanticStages, HandleDeeplyNestedTrees) {
  // Nested negations of a name (nothing folds), as deep as the transforms nest expressions:
  // every stage walks it on an ordinary stack, sanitizer builds included.
  IR deep = ref("x");
  for (int i = 0; i < 1000; ++i) deep = op(IROpCode::Neg, std::move(deep));
  IR program = prog(lambda(params(param("x", "int")), std::move(deep)));
  IR result = lower_intrinsics(program);
  result = mark_tail_positions(std::move(result), false);
  result = new_default_pass_manager().run(std::move(result));
  EXPECT_TRUE(validate_program(new_semantic_analyzer(), result));
  result = specialise_arithmetic(std::move(result), {});
  result = insert_return_checks(std::move(result), {}, {});
  int reads = 0;
  visit_ref_names(result, [&](std::string_view) { ++reads; });
  EXPECT_EQ(reads, 1);
  NameSet names;
  bound_names_in(result, names);
  EXPECT_FALSE(declares_binding(result));
  EXPECT_TRUE(result == program);
}

}  // namespace
}  // namespace velmor::semantic::test
