// Intrinsic lowering and tail-position marking.
#include <gtest/gtest.h>

#include "core/semantic/intrinsic_lowering.h"
#include "core/semantic/tail_marking.h"
#include "ir_builders.h"

namespace velmor::semantic::test {
namespace {

// Checks two tree rewrites: one turns calls of intrinsic names into opcodes, the other flags calls
// in tail position. The tests build an input and an expected tree with the same builders and
// compare the two as printed by text(), so spans and tail flags are checked through that printed
// form. Lowering is tested on its own first, then marking, and the last test requires the single
// combined walk to print the same tree as lowering followed by marking.
TEST(IntrinsicLowering, MatchingCallsBecomeOpsWithTheCallSpan) {
  struct Row {
    IR input;
    IR expected;
  };
  std::vector<Row> rows;
  // The Op has to take over the call's own span, 3 to 12 here.
  rows.push_back({with_span(call(id("typeof"), ref("x")), 3, 12),
                  op_list(IROpCode::TypeOf, nodes(ref("x")), 3, 12)});
  // The callee may be a Ref, as here, or an Identifier, as in the next two rows; both are
  // recognised as the intrinsic.
  rows.push_back({call(ref("locals")), op(IROpCode::Locals)});
  rows.push_back({call(id("globals")), op(IROpCode::Globals)});
  rows.push_back({call(id("breakpoint")), op(IROpCode::Breakpoint)});
  // Nested: typeof(typeof(x)); and inside the arguments of another call and a list literal.
  rows.push_back({call(id("typeof"), call(id("typeof"), ref("x"))),
                  op(IROpCode::TypeOf, op(IROpCode::TypeOf, ref("x")))});
  // print is no intrinsic and stays a call, but its arguments are still visited: locals() inside
  // the list and globals() beside it both become Ops.
  rows.push_back({call(id("print"), lst(call(id("locals"))), call(id("globals"))),
                  call(id("print"), lst(op(IROpCode::Locals)), op(IROpCode::Globals))});
  for (Row& row : rows) EXPECT_EQ(text(lower_intrinsics(row.input)), text(row.expected));
}

TEST(IntrinsicLowering, MismatchedShapesStayCalls) {
  std::vector<IR> stay;
  // typeof is lowered with exactly one positional argument. Two or none keep the call, and a
  // keyword value does not stand in for the missing one.
  stay.push_back(call(id("typeof"), ref("x"), ref("y")));
  stay.push_back(call(id("typeof")));
  stay.push_back(with_kwarg(call(id("typeof")), "value", ref("x")));
  // locals and globals take nothing, so a single positional or keyword argument is enough to keep
  // the call.
  stay.push_back(call(id("locals"), i64(1)));
  stay.push_back(with_kwarg(call(id("globals")), "k", i64(1)));
  // The name is matched with its case.
  stay.push_back(call(id("TypeOf"), ref("x")));
  // A method that happens to be called typeof belongs to its object and must not be taken for the
  // intrinsic.
  stay.push_back(call(op(IROpCode::GetAttr, ref("obj"), str("typeof")), ref("x")));
  for (const IR& node : stay) EXPECT_EQ(text(lower_intrinsics(node)), text(node));
}

TEST(IntrinsicLowering, CopiesTheInputAndClearsCallTailFlags) {
  // Both f and its argument g start out flagged, so clearing has to reach nested calls as well as
  // the statement itself.
  IR input = prog(with_tail(call(id("f"), with_tail(call(id("g"))))));
  IR lowered = lower_intrinsics(input);
  EXPECT_EQ(text(lowered), text(prog(call(id("f"), call(id("g"))))));
  EXPECT_TRUE(input.list()[0].call().tail);  // the input is untouched
}

// A function whose body is `body`, marked from the program root.
IR marked_body(IR body) {
  // The lambda is the program's only statement, which is why the result is found at list()[0].
  IR marked = mark_tail_positions(prog(lambda(params(), std::move(body))), false);
  // args[0] holds the parameters and args[1] the body. Moving it out is fine because the marked
  // tree is local and ends here.
  return std::move(marked.list()[0].op().args[1]);
}

TEST(TailMarking, CallsInTailPositionOfFunctionBodies) {
  struct Row {
    const char* label;
    IR body;
    IR expected;
  };
  std::vector<Row> rows;
  rows.push_back({"last statement of the body block", block(call(id("a")), call(id("b"))),
                  block(call(id("a")), with_tail(call(id("b"))))});
  // The return hands its tail position to its value, so f is flagged, while g must finish before f
  // can be called and is not.
  rows.push_back({"return as the last statement", block(op(IROpCode::OpReturn, call(ref("f"), call(id("g"))))),
                  block(op(IROpCode::OpReturn, with_tail(call(ref("f"), call(id("g"))))))});
  // The trailing none() keeps the loop from being the last statement. Being the value of a return
  // is then not enough to flag f.
  rows.push_back({"return inside a loop body",
                  block(op(IROpCode::OpWhile, ref("c"), block(op(IROpCode::OpReturn, call(id("f"))))), none()),
                  block(op(IROpCode::OpWhile, ref("c"), block(op(IROpCode::OpReturn, call(id("f"))))), none())});
  // The call is the last statement, yet its callee is a GetAttr and not a plain name, so it gets
  // no flag.
  rows.push_back({"method and call-result callees", block(call(op(IROpCode::GetAttr, ref("o"), str("m")))),
                  block(call(op(IROpCode::GetAttr, ref("o"), str("m"))))});
  // Here the if is the function body itself, without a block around it.
  rows.push_back({"if: condition no, bodies and else yes",
                  if_else(call(id("c")), block(call(id("a"))), block(call(id("b")))),
                  if_else(call(id("c")), block(with_tail(call(id("a")))), block(with_tail(call(id("b")))))});
  // case_ takes pattern, guard and body, and the body is marked. The plain pair tup(1, b()) lacks
  // the guard slot, so b stays unflagged.
  rows.push_back({"match case bodies, but not a two-element case",
                  op(IROpCode::OpMatch, call(id("s")),
                     lst(case_(ir::make_pattern_wildcard(), none(), call(id("a"))), tup(i64(1), call(id("b"))))),
                  op(IROpCode::OpMatch, call(id("s")),
                     lst(case_(ir::make_pattern_wildcard(), none(), with_tail(call(id("a")))), tup(i64(1), call(id("b")))))});
  rows.push_back({"keyword values are never in tail position", with_kwarg(block(call(id("a"))), "k", call(id("b"))),
                  with_kwarg(block(with_tail(call(id("a")))), "k", call(id("b")))});
  // The none() at the end takes the map call out of tail position, which shows that g is flagged
  // on account of its own lambda alone.
  rows.push_back({"a lambda nested in an argument list starts its own tail position",
                  block(call(id("map"), lambda(params(), call(id("g"))), ref("xs")), none()),
                  block(call(id("map"), lambda(params(), with_tail(call(id("g")))), ref("xs")), none())});
  // marked_body consumes row.body, so a failure is identified by the label.
  for (Row& row : rows) EXPECT_EQ(text(marked_body(std::move(row.body))), text(row.expected)) << row.label;
}

TEST(TailMarking, TopLevelStatementsAreNeverTailAndOpsKeepTheirFlag) {
  IR program = prog(call(id("a")), call(id("b")));
  // Marking takes its tree by value; the clone leaves program intact for the comparison.
  EXPECT_EQ(text(mark_tail_positions(clone_ir(program), false)), text(program));
  // A flag already set on an Op stays; a stale flag on a Call outside tail position is cleared.
  IR flagged = prog(with_tail(op(IROpCode::Add, i64(1), with_tail(call(id("f"))))));
  EXPECT_EQ(text(mark_tail_positions(std::move(flagged), false)),
            text(prog(with_tail(op(IROpCode::Add, i64(1), call(id("f")))))));
}

TEST(TailMarking, LoweringWhileMarkingGivesWhatLoweringThenMarkingGives) {
  auto fn = [](IR body) { return lambda(params(), std::move(body)); };
  std::vector<IR> programs;
  // Intrinsics in tail position become Ops (no tail flag), their operands are still lowered and
  // marked, a stale flag goes from every other call.
  programs.push_back(prog(fn(block(call(id("f")), op(IROpCode::OpReturn, call(id("typeof"), call(id("g"))))))));
  // Both typeof calls become Ops, which makes h an operand: its stale flag must go although the
  // whole expression is the last statement.
  programs.push_back(prog(fn(block(call(id("typeof"), call(id("typeof"), with_tail(call(id("h")))))))));
  // Marking keeps a flag it finds on an Op, so lowering itself has to drop the one breakpoint
  // carries.
  programs.push_back(prog(with_tail(call(id("breakpoint"))), fn(call(id("locals")))));
  // In the else block the callee is itself an intrinsic call. The combined walk must judge the
  // outer call the same way as when that callee has already become an Op.
  programs.push_back(prog(fn(if_else(call(id("globals")), block(call(ref("typeof"), ref("x"))),
                                     block(call(call(id("locals")), ref("y")))))));
  // Inside a match (a pattern literal is reached by lowering, not by tail marking), keyword
  // values, dicts, slices.
  programs.push_back(prog(fn(op(IROpCode::OpMatch, call(id("typeof"), ref("v")),
                                tup(case_(ir::make_pattern_literal(call(id("locals"))), none(), call(id("globals"))),
                                    case_(ir::make_pattern_wildcard(), call(id("typeof"), i64(1)), call(id("k"))))))));
  programs.push_back(prog(with_kwarg(call(id("f")), "k", call(id("globals"))),
                          fn(with_kwarg(block(call(id("breakpoint"))), "k", call(id("typeof"), ref("z"))))));
  for (const IR& program : programs) {
    SCOPED_TRACE(text(program));
    // lower_intrinsics works on a copy, so only the combined walk needs a clone of the program.
    EXPECT_EQ(text(lower_intrinsics_and_mark_tail_positions(clone_ir(program), false)),
              text(mark_tail_positions(lower_intrinsics(program), false)));
  }
}

}  // namespace
}  // namespace velmor::semantic::test
