// Typed arithmetic on annotated parameters and callable return checks.
#include <gtest/gtest.h>

#include "core/semantic/bound_names.h"
#include "core/semantic/return_checks.h"
#include "core/semantic/typed_arithmetic.h"
#include "definition_builders.h"
#include "ir_builders.h"

namespace velmor::semantic::test {
namespace {

// Wraps the body in a lambda inside a program, because operand types come from the annotations of
// the enclosing function's parameters, then takes the rewritten body out again.
IR specialised_body(IR parameter_list, IR body) {
  IR out = specialise_arithmetic(prog(lambda(std::move(parameter_list), std::move(body))), {});
  // The path goes from the first statement, the lambda, to its args[1], the body. The explicit
  // move is needed because part of a local variable is not moved out by a plain return.
  return std::move(out.list()[0].op().args[1]);
}

// Each row gives parameters, a body and the expected body; rows marked "stays" expect the generic
// opcode to be left in place.
TEST(TypedArithmetic, RewritesByTheStaticTypesOfBothOperands) {
  struct Row {
    const char* label;
    IR parameter_list;
    IR body;
    IR expected;
  };
  std::vector<Row> rows;
  rows.push_back({"int + int", params(param("a", "int"), param("b", "int")), op(IROpCode::Add, ref("a"), ref("b")),
                  op(IROpCode::AddInt, ref("a"), ref("b"))});
  // Div has no typed form for two ints, unlike TrueDiv on two floats, which becomes DivFloat
  // below.
  rows.push_back({"int / int stays", params(param("a", "int"), param("b", "int")), op(IROpCode::Div, ref("a"), ref("b")),
                  op(IROpCode::Div, ref("a"), ref("b"))});
  // A literal counts as a typed operand when it stands beside a parameter of the same type.
  rows.push_back({"float * Float literal", params(param("x", "float")), op(IROpCode::Mul, ref("x"), f64(2.5)),
                  op(IROpCode::MulFloat, ref("x"), f64(2.5))});
  // Mixed operands are not converted: a float parameter beside an int literal keeps the generic
  // Mul.
  rows.push_back({"float * Int literal stays", params(param("x", "float")), op(IROpCode::Mul, ref("x"), i64(2)),
                  op(IROpCode::Mul, ref("x"), i64(2))});
  rows.push_back({"float / float", params(param("x", "float"), param("y", "float")),
                  op(IROpCode::TrueDiv, ref("x"), ref("y")), op(IROpCode::DivFloat, ref("x"), ref("y"))});
  rows.push_back({"two literals stay", params(), op(IROpCode::Add, i64(1), i64(2)), op(IROpCode::Add, i64(1), i64(2))});
  // A rewritten operation has a type of its own: a + b and a - 1 are both int, which lets the
  // outer product become MulInt.
  rows.push_back({"nested products of sums", params(param("a", "int"), param("b", "int")),
                  op(IROpCode::Mul, op(IROpCode::Add, ref("a"), ref("b")), op(IROpCode::Sub, ref("a"), i64(1))),
                  op(IROpCode::MulInt, op(IROpCode::AddInt, ref("a"), ref("b")), op(IROpCode::SubInt, ref("a"), i64(1)))});
  // The assignment makes the annotation on a unreliable, so the sum stays generic even though b is
  // still an int.
  rows.push_back({"a reassigned parameter loses its type", params(param("a", "int"), param("b", "int")),
                  block(assign("a", f64(1.5)), op(IROpCode::Add, ref("a"), ref("b"))),
                  block(assign("a", f64(1.5)), op(IROpCode::Add, ref("a"), ref("b")))});
  rows.push_back({"annotations must be exactly int or float", params(param("a", "Int"), param("b", "int | float")),
                  op(IROpCode::Add, ref("a"), ref("b")), op(IROpCode::Add, ref("a"), ref("b"))});
  // Only b is typed inside the inner function. The outer annotation on a does not reach it, so the
  // sum has one untyped operand.
  rows.push_back({"an inner function does not see outer parameter types", params(param("a", "int")),
                  lambda(params(param("b", "int")), op(IROpCode::Add, ref("a"), ref("b"))),
                  lambda(params(param("b", "int")), op(IROpCode::Add, ref("a"), ref("b")))});
  // The loop variable is not const because the trees are moved out of the row; the label and the
  // expected tree stay intact for the comparison.
  for (Row& row : rows) {
    EXPECT_EQ(text(specialised_body(std::move(row.parameter_list), std::move(row.body))), text(row.expected))
        << row.label;
  }
}

TEST(TypedArithmetic, TopLevelSumsStayUntyped) {
  IR program = prog(op(IROpCode::Add, ref("a"), ref("b")));
  // The rewrite takes its program by move, so a clone goes in and the original stays for
  // comparison.
  EXPECT_EQ(text(specialise_arithmetic(clone_ir(program), {})), text(program));
}

// The names in `excluded` get no checks, even where a parameter's annotation is callable.
IR checked(IR program, const NameRoles& excluded = {}) { return insert_return_checks(std::move(program), {}, excluded); }

TEST(ReturnChecks, WrapsCallsOfCallableParameters) {
  IR program = prog(lambda(params(param("f", "(int) -> str")),
                           block(with_tail(with_span(call(ref("f"), i64(1)), 30, 34)))));
  // The check takes over the call's span and its tail mark. The inner call keeps the span but is
  // no longer a tail call, because its result still has to be checked after it returns.
  IR expected_check = op_list(IROpCode::CheckReturn, nodes(with_span(call(ref("f"), i64(1)), 30, 34), str("str")), 30, 34);
  IR expected = prog(lambda(params(param("f", "(int) -> str")), block(with_tail(std::move(expected_check)))));
  EXPECT_EQ(text(checked(std::move(program))), text(expected));
}

TEST(ReturnChecks, SkipsExcludedShadowedRebindingAndUnreadableNames) {
  auto callable_fn = [](IR body) { return prog(lambda(params(param("f", "(int) -> str")), std::move(body))); };
  // Assigned elsewhere in the program.
  IR excluded_case = callable_fn(call(ref("f"), i64(1)));
  // This program never assigns f itself; the exclusion comes only from the set passed in.
  EXPECT_EQ(text(checked(clone_ir(excluded_case), NameRoles{"f"})), text(excluded_case));
  // An inner function with a parameter of the same name.
  IR shadowed = callable_fn(lambda(params(param("f")), call(ref("f"))));
  // The inner f has no annotation, so the outer one's return type must not be applied to it.
  EXPECT_EQ(text(checked(clone_ir(shadowed))), text(shadowed));
  // Rebinding in the body.
  IR rebound = callable_fn(block(assign("f", ref("g")), call(ref("f"))));
  // After the assignment f may hold some other function, so its annotated result no longer binds
  // the call.
  EXPECT_EQ(text(checked(clone_ir(rebound))), text(rebound));
  // A return part that is not a type, and an annotation that is not callable.
  IR unreadable = prog(lambda(params(param("f", "(int) -> ["), param("g", "int")), block(call(ref("f")), call(ref("g")))));
  // A return part that cannot be read is skipped without an error, and the program comes out as it
  // went in.
  EXPECT_EQ(text(checked(clone_ir(unreadable))), text(unreadable));
}

// Return checks reach into inner functions, unlike the parameter types used for arithmetic, which
// stop at the function that declares them.
TEST(ReturnChecks, InnerFunctionsSeeOuterCallableParameters) {
  IR program = prog(lambda(params(param("f", "(int) -> list[int]")), lambda(params(param("x")), call(ref("f"), ref("x")))));
  IR result = checked(std::move(program));
  // The outer body is the inner lambda itself, with no block between, so two steps through args[1]
  // lead to the inner body.
  const IR& inner_body = result.list()[0].op().args[1].op().args[1];
  EXPECT_EQ(text(inner_body), text(op(IROpCode::CheckReturn, call(ref("f"), ref("x")), str("list[int]"))));
}

TEST(ReturnChecks, CallsInArgumentsAndKeywordsAreWrappedWhereTheyStand) {
  // Builds the expected wrapper: the call first, then the text of its return type.
  auto check = [](IR call_node, const char* result) {
    return op(IROpCode::CheckReturn, std::move(call_node), str(result));
  };
  // The checked calls sit inside another call's arguments and keyword values; a rest parameter
  // of the same name shadows the callable in the inner function.
  IR program = prog(lambda(
      params(param("f", "(int) -> str")),
      block(with_kwarg(call(ref("g"), call(ref("f"), i64(1))), "key", call(ref("f"), i64(2))),
            lambda(params(rest_param("f")), call(ref("f"))))));
  // Both calls of f are wrapped in place, while the surrounding call of g is not, since g has no
  // callable annotation. The last lambda is unchanged.
  IR expected = prog(lambda(
      params(param("f", "(int) -> str")),
      block(with_kwarg(call(ref("g"), check(call(ref("f"), i64(1)), "str")), "key", check(call(ref("f"), i64(2)), "str")),
            lambda(params(rest_param("f")), call(ref("f"))))));
  EXPECT_EQ(text(checked(std::move(program))), text(expected));
}

TEST(ReturnChecks, InOneWalkWithTypedArithmeticGiveWhatTheTwoWalksGive) {
  // Typed operands beside checked calls, a check under a sum's keyword value (which the typed
  // rewrite never enters), inner functions that shadow or rebind, names the program assigns.
  auto sum = [](IR a, IR b) { return op(IROpCode::Add, std::move(a), std::move(b)); };
  std::vector<IR> programs;
  programs.push_back(prog(lambda(params(param("f", "(int) -> int"), param("n", "int")),
                                 block(sum(ref("n"), ref("n")), sum(call(ref("f"), ref("n")), ref("n")),
                                       op(IROpCode::OpReturn, sum(sum(ref("n"), i64(1)), call(ref("f"), i64(2))))))));
  // Everything under "k" hangs on a sum: x + x there must keep its generic opcode, while f(x)
  // beside it must still get its check.
  programs.push_back(prog(lambda(params(param("f", "(int) -> int"), param("x", "float")),
                                 with_kwarg(sum(ref("x"), f64(1.5)), "k", tup(sum(ref("x"), ref("x")), call(ref("f"), ref("x")))))));
  // Here the first inner function redeclares n without a type and brings its own callable g, and
  // the second assigns f, so its call of f gets no check.
  programs.push_back(prog(lambda(params(param("f", "(int) -> str"), param("n", "int")),
                                 block(lambda(params(param("n"), param("g", "() -> int")), sum(ref("n"), call(ref("g")))),
                                       lambda(params(param("m", "int")), block(assign("f", i64(0)), sum(ref("m"), call(ref("f"))))),
                                       sum(ref("n"), i64(2))))));
  programs.push_back(prog(sum(i64(1), ref("y")), call(ref("f")),
                          lambda(params(param("h", "(int) -> int"), param("k", "int")), call(ref("h"), sum(ref("k"), ref("k"))))));
  // Only the last program has a parameter named h, so this set changes the outcome there and must
  // make no difference to the others.
  const NameRoles assigned = {"h"};
  for (const IR& program : programs) {
    SCOPED_TRACE(text(program));
    for (const NameRoles& excluded : {NameRoles{}, assigned}) {
      // The reference result runs arithmetic first and return checks second. Both sides consume
      // their input, so each gets its own clone.
      EXPECT_EQ(text(specialise_arithmetic_and_insert_return_checks(clone_ir(program), {}, {}, excluded)),
                text(insert_return_checks(specialise_arithmetic(clone_ir(program), {}), {}, excluded)));
    }
  }
}

TEST(BoundNames, CollectsTargetsPatternsHandlersAndDefinitions) {
  IR tree = block(
      op(IROpCode::OpFor, tup(ref("i"), tup(str("*"), str("rest"))), ref("xs"), block()),
      op(IROpCode::OpMatch, ref("v"),
         tup(case_(ir::make_pattern_or(nodes(ir::make_pattern_var("p"), ir::make_pattern_wildcard())), none(), none()),
             case_(ir::make_pattern_struct({"Point", std::nullopt, {"x", "y"}}), none(), none()))),
      op(IROpCode::OpTry, block(), lst(tup(str("ValueError"), str("err"), block()))),
      op(IROpCode::EnumDef, str("Color"), tup()), lambda(params(), assign("inner", i64(1))),
      call(id("f"), assign("in_call", i64(2))), op(IROpCode::SetItem, ref("not_a_name"), i64(0), i64(1)));
  NameSet names;
  bound_names_in(tree, names);
  // What is absent matters too: the "*" marker, the pattern's struct name Point, the exception
  // type ValueError, and names that are only read or called, such as xs and f. Storing into an
  // item binds no name, so not_a_name is missing, while assignments inside a nested lambda or a
  // call's arguments do count.
  EXPECT_EQ(names, (NameSet{"i", "rest", "p", "x", "y", "err", "Color", "inner", "in_call"}));
}

}  // namespace
}  // namespace velmor::semantic::test
