// Dead-code elimination and block flattening.
#include <gtest/gtest.h>

#include <cmath>

#include "core/semantic/passes/passes.h"
#include "ir_builders.h"

namespace velmor::semantic::test {
namespace {

// Checks two tree rewrites, dead-code elimination and block flattening, by running a pass on a
// small tree and comparing the text of the result with that of the expected tree. The recurring
// constraint is scope: a block hides the names assigned in it, so neither pass may add or remove a
// block boundary where that would change which names are visible. Many rows therefore come in
// pairs, one with a plain call as the body and one with an assignment. One test runs the default
// pass pipeline to confirm that the rule also holds when passes are combined.
IR wildcard() { return ir::make_pattern_wildcard(); }
IR literal_pattern(std::int64_t v) { return ir::make_pattern_literal(i64(v)); }

// The label is printed on failure, because the input has been moved into the pass by then.
struct Row {
  const char* label;
  IR input;
  IR expected;
};

TEST(DeadCodeElimination, RemovesControlFlowDecidedByLiterals) {
  std::vector<Row> rows;
  rows.push_back({"if True else", if_else(boolean(true), block(call(id("f"))), block(call(id("g")))), block(call(id("f")))});
  // The condition is decided, but the body assigns x. Replacing the if with a bare block would
  // change where x is visible, so the node stays whole.
  rows.push_back({"if True over a declaring body", if_(boolean(true), block(assign("x", i64(1)))),
                  if_(boolean(true), block(assign("x", i64(1))))});
  // With no branch left and no else, the whole expression becomes None. The integer 0 decides a
  // condition just as false does.
  rows.push_back({"if False elif 0", op(IROpCode::OpIf, tup(tup(boolean(false), ref("a")), tup(i64(0), ref("b")))), none()});
  rows.push_back({"if False elif 0 else",
                  op(IROpCode::OpIf, tup(tup(boolean(false), ref("a")), tup(i64(0), ref("b"))), block(call(id("g")))),
                  block(call(id("g")))});
  // One undecided condition keeps the node as it was, including the branch already known to be
  // false.
  rows.push_back({"if False elif x", op(IROpCode::OpIf, tup(tup(boolean(false), ref("a")), tup(ref("x"), ref("b")))),
                  op(IROpCode::OpIf, tup(tup(boolean(false), ref("a")), tup(ref("x"), ref("b"))))});
  rows.push_back({"while False", op(IROpCode::OpWhile, boolean(false), block(call(id("f")))), none()});
  rows.push_back({"while 0", op(IROpCode::OpWhile, i64(0), block(call(id("f")))), none()});
  // Only a false condition settles a loop. A true one says nothing about how often the body runs,
  // so the loop cannot be replaced by its body.
  rows.push_back({"while True", op(IROpCode::OpWhile, boolean(true), block(call(id("f")))),
                  op(IROpCode::OpWhile, boolean(true), block(call(id("f"))))});
  rows.push_back({"empty block", block(), none()});
  // The emptied body becomes None inside the lambda; the lambda itself is still a value and must
  // remain.
  rows.push_back({"function body that becomes empty", lambda(params(), block()), lambda(params(), none())});
  for (Row& row : rows) EXPECT_EQ(text(DeadCodeEliminationPass().run(std::move(row.input))), text(row.expected)) << row.label;
}

TEST(DeadCodeElimination, PrunesMatchCasesByTheirGuards) {
  std::vector<Row> rows;
  // Case 1 goes because its guard is false. Case 2 stays, the unguarded wildcard matches whatever
  // is left, and so the case for 3 after it can never be reached.
  rows.push_back({"false guard, plain, wildcard, unreachable",
                  match(ref("v"), case_(literal_pattern(1), boolean(false), ref("a")), case_(literal_pattern(2), none(), ref("b")),
                        case_(wildcard(), none(), ref("c")), case_(literal_pattern(3), none(), ref("d"))),
                  match(ref("v"), case_(literal_pattern(2), none(), ref("b")), case_(wildcard(), none(), ref("c")))});
  // Dropping the true guard turns the variable pattern into an unconditional match, which is what
  // makes the case for 3 unreachable. The guard must be resolved before the catch-all test.
  rows.push_back({"a NaN guard is true and removed; the catch-all var ends the scan",
                  match(ref("v"), case_(ir::make_pattern_var("n"), f64(std::nan("")), ref("a")),
                        case_(literal_pattern(3), none(), ref("d"))),
                  match(ref("v"), case_(ir::make_pattern_var("n"), none(), ref("a")))});
  // The wildcard matches, but g may be false at run time, and control would then pass to the next
  // case.
  rows.push_back({"an unknown guard keeps the scan going",
                  match(ref("v"), case_(wildcard(), ref("g"), ref("a")), case_(literal_pattern(3), none(), ref("d"))),
                  match(ref("v"), case_(wildcard(), ref("g"), ref("a")), case_(literal_pattern(3), none(), ref("d")))});
  // Pruning here would leave a match without cases, so the original ones are kept, guards
  // included.
  rows.push_back({"every guard false: rebuilt with all cases",
                  op(IROpCode::OpMatch, ref("v"), lst(case_(literal_pattern(1), i64(0), ref("a")), case_(wildcard(), str(""), ref("b")))),
                  match(ref("v"), case_(literal_pattern(1), i64(0), ref("a")), case_(wildcard(), str(""), ref("b")))});
  // The subject is still evaluated ahead of the body, so reading x is not lost. A literal subject,
  // as in the next row, has nothing to preserve and is dropped.
  rows.push_back({"lone wildcard on a name", match(ref("x"), case_(wildcard(), none(), block(call(id("f"))))),
                  block(ref("x"), block(call(id("f"))))});
  rows.push_back({"lone wildcard on a literal", match(i64(5), case_(wildcard(), none(), block(call(id("f"))))),
                  block(call(id("f")))});
  // The body needs y, which only the pattern binds, so removing the match would leave that name
  // without a value.
  rows.push_back({"lone var case is not collapsed", match(ref("x"), case_(ir::make_pattern_var("y"), none(), ref("y"))),
                  match(ref("x"), case_(ir::make_pattern_var("y"), none(), ref("y")))});
  // The case body shares the enclosing scope; a standalone block would hide its names.
  rows.push_back({"lone wildcard over a declaring body, literal subject",
                  match(i64(5), case_(wildcard(), none(), block(assign("y", i64(1))))),
                  match(i64(5), case_(wildcard(), none(), block(assign("y", i64(1)))))});
  rows.push_back({"lone wildcard over a declaring body, named subject",
                  match(ref("x"), case_(wildcard(), none(), block(assign("y", i64(1))))),
                  match(ref("x"), case_(wildcard(), none(), block(assign("y", i64(1)))))});
  // Keeping the read of x would need a block around the subject and the body, and that block would
  // hide y.
  rows.push_back({"lone wildcard over a declaring expression body",
                  match(ref("x"), case_(wildcard(), none(), assign("y", i64(1)))),
                  match(ref("x"), case_(wildcard(), none(), assign("y", i64(1))))});
  // With a literal subject no enclosing block is needed, so the assignment can stand alone in the
  // surrounding scope and the match can go.
  rows.push_back({"lone wildcard with a declaring body on a literal is the body itself",
                  match(i64(5), case_(wildcard(), none(), assign("y", i64(1)))), assign("y", i64(1))});
  for (Row& row : rows) EXPECT_EQ(text(DeadCodeEliminationPass().run(std::move(row.input))), text(row.expected)) << row.label;
}

TEST(DeadCodeElimination, DeclaringMatchBodiesKeepTheirScopeThroughThePipeline) {
  // match 5 { _ => { y = 1 } }; y
  IR program = prog(match(i64(5), case_(wildcard(), none(), block(assign("y", i64(1))))), ref("y"));
  // The pipeline gets a clone because running it consumes its argument, while the original is
  // still needed for the comparison.
  IR result = new_default_pass_manager().run(clone_ir(program));
  EXPECT_EQ(text(result), text(program));
}

TEST(BlockFlattening, SplicesBlocksThatDeclareNothing) {
  std::vector<Row> rows;
  rows.push_back({"an empty nested block", block(call(id("f")), block()), block(call(id("f")))});
  // The spliced calls take the inner block's position between a and b, so evaluation order is
  // unchanged.
  rows.push_back({"two calls, in place, keeping the outer span",
                  with_span(block(ref("a"), block(call(id("f")), call(id("g"))), ref("b")), 3, 40),
                  with_span(block(ref("a"), call(id("f")), call(id("g")), ref("b")), 3, 40)});
  rows.push_back({"assignment stays", block(block(assign("x", i64(1)))), block(block(assign("x", i64(1))))});
  rows.push_back({"function definition stays", block(block(op(IROpCode::FnDef, str("f"), params(), block(call(id("g")))))),
                  block(block(op(IROpCode::FnDef, str("f"), params(), block(call(id("g"))))))});
  rows.push_back({"enum stays", block(block(op(IROpCode::EnumDef, str("E"), tup()))),
                  block(block(op(IROpCode::EnumDef, str("E"), tup())))});
  // A lambda body is a scope of its own, so x never reaches the block around the lambda and that
  // block can be removed.
  rows.push_back({"a lambda's own assignments do not count",
                  block(block(lambda(params(), block(assign("x", i64(1)))))),
                  block(lambda(params(), block(assign("x", i64(1)))))});
  // An if body does not shield its assignments in this way: the search for declarations looks
  // through the if and finds x.
  rows.push_back({"an if body's assignments do", block(block(if_(ref("c"), block(assign("x", i64(1)))))),
                  block(block(if_(ref("c"), block(assign("x", i64(1))))))});
  // The assignment to x is already confined to the innermost block, so it does not count against
  // the middle one. Splicing the middle block moves the innermost up one level with its boundary
  // intact.
  rows.push_back({"three levels: the middle is spliced, the innermost stays",
                  block(call(id("a")), block(call(id("b")), block(assign("x", i64(1))))),
                  block(call(id("a")), call(id("b")), block(assign("x", i64(1))))});
  rows.push_back({"top-level block into the program", prog(block(call(id("f")), call(id("g"))), ref("x")),
                  prog(call(id("f")), call(id("g")), ref("x"))});
  // The inner block merges into the loop's body block, but that body block stays: it is an operand
  // of the loop, not an item in another block.
  rows.push_back({"bodies of other constructs are not spliced away",
                  op(IROpCode::OpWhile, ref("c"), block(block(call(id("f"))))),
                  op(IROpCode::OpWhile, ref("c"), block(call(id("f"))))});
  for (Row& row : rows) EXPECT_EQ(text(BlockFlatteningPass().run(std::move(row.input))), text(row.expected)) << row.label;
}

}  // namespace
}  // namespace velmor::semantic::test
