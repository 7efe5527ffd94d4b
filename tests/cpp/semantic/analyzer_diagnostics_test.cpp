// The diagnostics of the scope and type checks: exact codes, texts, spans and severities, and
// how `analyze` turns the first error into its failure text.
#include <gtest/gtest.h>

#include "core/pipeline/semantic/semantic_driver.h"
#include "definition_builders.h"

namespace velmor::semantic::test {
namespace {

// Builds small programs as IR trees, runs the semantic analyzer on them and compares the complete
// list of diagnostics, so an unexpected extra entry or a different order fails as well. Most cases
// are rows of a table holding a name, a program and the expected entries; a loop at the end of the
// test analyzes each row with its own analyzer. Spans are set by hand on the node that should be
// blamed, which is how a row shows where an error is attached. The last test turns to analyze,
// which reduces the errors to a single failure text.
SemanticDiagnostic error(std::string message, std::uint64_t start, std::uint64_t end) {
  return {"E300", std::move(message), start, end, kSeverityError};
}
// The informational counterpart, used here for matches that may not cover their subject.
SemanticDiagnostic note(std::string message, std::uint64_t start, std::uint64_t end) {
  return {"I103", std::move(message), start, end, kSeverityInfo};
}

// A new analyzer for each program keeps names and types of one row out of the next. If the
// analysis itself fails, the check records it and an empty list is returned, so a row that expects
// no diagnostics still fails.
std::vector<SemanticDiagnostic> diagnostics_of(const IR& program) {
  SemanticAnalyzer analyzer = new_semantic_analyzer();
  auto result = analyze_with_diagnostics(analyzer, program);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
  return result ? std::move(result->diagnostics) : std::vector<SemanticDiagnostic>{};
}

// f = (x: int) => { x }, then one call of f at 10..16.
IR call_int_function(IR argument) {
  // Only the call carries the span 10..16, so an argument error must be attached to the call and
  // not to the function.
  return prog(assign("f", lambda(params(param("x", "int")), block(ref("x")))),
              with_span(call(ref("f"), std::move(argument)), 10, 16));
}

// (g: (int) -> int) => { <call of g at 30..40> }
IR call_callable_parameter(IR call_of_g) {
  // Here g is known only through its annotated type, so calls are checked against a signature that
  // has types but no parameter names.
  return prog(lambda(params(param("g", "(int) -> int")), block(with_span(std::move(call_of_g), 30, 40))));
}

// Declared out of alphabetical order, so that a sorted list of missing variants can be told from
// declaration order.
IR color_enum() { return enum_def("Color", {"Zeta", "Alpha", "Mid"}); }

// struct Name extends(bases...) { fields... } at a span: no traits, the extends list as argument 3.
template <class... F>
IR child_struct_def(std::string name, std::vector<std::string> bases, F&&... fields) {
  // The bases are passed as string nodes, not as references, so a base may name a struct that is
  // not defined anywhere.
  NodeList names;
  for (std::string& base : bases) names.push_back(str(std::move(base)));
  return op_list(IROpCode::OpStruct, nodes(str(std::move(name)), tup(std::forward<F>(fields)...), ir::make_list({}),
                                           ir::make_list(std::move(names))));
}

// struct A { name: str; bal: float = 0.0 }; struct S extends(A) { rate: float = 1.0 }, then the call.
IR child_struct_call(IR call_of_s) {
  // The constructor of S takes name, bal and rate in that order, inherited fields first. The call
  // gets the span 40..60.
  return prog(struct_def("A", 0, 10, field("name", "str"), field("bal", "float", f64(0.0))),
              child_struct_def("S", {"A"}, field("rate", "float", f64(1.0))), with_span(std::move(call_of_s), 40, 60));
}
// One variant with a field and one without, since the two need different patterns to count as
// covered.
IR option_union() { return union_def("Opt", {}, {{"Some", {{"v", "int"}}}, {"Nothing", {}}}); }

TEST(AnalyzerDiagnostics, Table) {
  struct Row {
    const char* name;
    IR program;
    std::vector<SemanticDiagnostic> expected;
  };
  std::vector<Row> rows;
  rows.push_back({"argument of the wrong type", call_int_function(str("s")),
                  {error("argument 'x' of 'f' expects 'int' but got 'str'", 10, 16)}});
  rows.push_back({"bool is an int", call_int_function(boolean(true)), {}});
  // The positional "ok" goes to a; the keyword finds b by name, and 1.5 is a float where an int is
  // declared.
  rows.push_back({"keyword argument checked against the parameter of its name",
                  prog(assign("f", lambda(params(param("a", "str"), param("b", "int")), block())),
                       with_span(with_kwarg(call(ref("f"), str("ok")), "b", f64(1.5)), 3, 9)),
                  {error("argument 'b' of 'f' expects 'int' but got 'float'", 3, 9)}});
  // A literal is judged by its elements, and each bool is an int. The next row puts such a list in
  // a variable first: its type is then fixed as list[bool], which is not accepted for list[int].
  rows.push_back({"literal of bools fits list[int]",
                  prog(lambda(params(param_default("xs", list_literal(boolean(true)), "list[int]")), block())), {}});
  rows.push_back({"variable of list[bool] does not fit list[int]",
                  prog(assign("f", lambda(params(param("xs", "list[int]")), block())),
                       assign("bs", list_literal(boolean(true), boolean(false))),
                       with_span(call(ref("f"), ref("bs")), 20, 25)),
                  {error("argument 'xs' of 'f' expects 'list[int]' but got 'list[bool]'", 20, 25)}});
  // A wrong count yields one error about the call and none about its arguments.
  rows.push_back({"callable called with too many arguments", call_callable_parameter(call(ref("g"), i64(1), i64(2))),
                  {error("call to 'g' of type '(int) -> int' expects 1 argument(s) but got 2", 30, 40)}});
  // The single positional argument matches the count, but a callable type has no names a keyword
  // could bind to, so the call is still an error.
  rows.push_back({"callable called with a keyword",
                  call_callable_parameter(with_kwarg(call(ref("g"), i64(1)), "y", i64(2))),
                  {error("call to 'g' of type '(int) -> int' expects 1 argument(s) but got 1 plus keyword(s)", 30, 40)}});
  rows.push_back({"callable argument labelled by position", call_callable_parameter(call(ref("g"), str("s"))),
                  {error("argument '#1' of 'g' expects 'int' but got 'str'", 30, 40)}});
  // Pair has two type parameters, A and B, and Pair[int] supplies one. The error sits on the span
  // of the function, 50..60.
  rows.push_back({"union arity of a parameter",
                  prog(union_def("Pair", {"A", "B"}, {{"Both", {{"a", "A"}, {"b", "B"}}}}),
                       with_span(lambda(params(param("p", "Pair[int]")), block()), 50, 60)),
                  {error("parameter 'p': union 'Pair' expects 2 type argument(s), got 1", 50, 60)}});
  // The check looks inside other types too: the faulty Pair is the element type of a list.
  rows.push_back({"union arity inside a return type",
                  prog(union_def("Pair", {"A", "B"}, {{"Both", {{"a", "A"}, {"b", "B"}}}}),
                       typed_lambda(params(), block(), "list[Pair[int, str, bool]]", 1, 2)),
                  {error("return type: union 'Pair' expects 2 type argument(s), got 3", 1, 2)}});
  rows.push_back({"parameter default", prog(with_span(lambda(params(param_default("n", str("zero"), "int")), block()), 4, 8)),
                  {error("Type mismatch: parameter 'n' declared 'int' but value has type 'str'", 4, 8)}});
  // Two errors, in program order: the default at the definition and the argument at the call.
  // Field y adds none, because an int default and a bool argument both fit float.
  rows.push_back({"struct field default and struct call",
                  prog(struct_def("P", 0, 30, field("x", "int", str("0")), field("y", "float", i64(1))),
                       with_span(call(ref("P"), str("a"), boolean(false)), 31, 40)),
                  {error("Type mismatch: struct field 'x' declared 'int' but value has type 'str'", 0, 30),
                   error("argument 'x' of 'P' expects 'int' but got 'str'", 31, 40)}});
  // "cy" goes to name, 500 to bal, where an int fits float, and rate arrives by keyword.
  rows.push_back({"a child struct binds its inherited fields first",
                  child_struct_call(with_kwarg(call(ref("S"), str("cy"), i64(500)), "rate", f64(2.0))), {}});
  // The second position is the inherited bal, not the child's own rate.
  rows.push_back({"a child struct's inherited field checked at its position",
                  child_struct_call(call(ref("S"), str("cy"), str("much"), f64(2.0))),
                  {error("argument 'bal' of 'S' expects 'float' but got 'str'", 40, 60)}});
  rows.push_back({"a child struct's own field after the inherited ones",
                  child_struct_call(call(ref("S"), str("cy"), i64(5), str("fast"))),
                  {error("argument 'rate' of 'S' expects 'float' but got 'str'", 40, 60)}});
  // With an unknown base nobody can tell how many fields come before rate, so "x" in the first
  // position is let through.
  rows.push_back({"a child of an unknown base checks no position",
                  prog(child_struct_def("T", {"Elsewhere"}, field("rate", "float")), call(ref("T"), str("x"))), {}});
  rows.push_back({"union variant constructor",
                  prog(union_def("Shape", {}, {{"Circle", {{"r", "float"}}}}),
                       with_span(call(op(IROpCode::GetAttr, ref("Shape"), str("Circle")), str("big")), 7, 9)),
                  {error("argument 'r' of 'Shape.Circle' expects 'float' but got 'str'", 7, 9)}});
  // The last expression of the block decides the result; the call of h before it, a name defined
  // nowhere, brings no diagnostic.
  rows.push_back({"return mismatch at the end of the body block",
                  prog(typed_lambda(params(), block(call(ref("h")), str("x")), "int", 2, 12)),
                  {error("Type mismatch: function declared return type 'int' but body produces 'str'", 2, 12)}});
  // The branch yields an int, which fits; the path where the condition is false is not reported.
  rows.push_back({"if without else is checked only in its branches",
                  prog(typed_lambda(params(), block(if_(ref("c"), block(i64(1)))), "int", 0, 5)), {}});
  // The then part fits, so the error comes from the else part, where the type is taken from the
  // value inside the return.
  rows.push_back({"if with else checks the else part",
                  prog(typed_lambda(params(), block(if_else(ref("c"), block(i64(1)), block(op(IROpCode::OpReturn, f64(0.5))))),
                                    "int", 0, 5)),
                  {error("Type mismatch: function declared return type 'int' but body produces 'float'", 0, 5)}});
  rows.push_back({"boolean match missing False",
                  prog(assign("b", boolean(true)), with_span(match(ref("b"), case_(bool_pattern(true), none(), i64(1))), 5, 30)),
                  {note("Non-exhaustive match on boolean; missing: False", 5, 30)}});
  rows.push_back({"a wildcard without guard silences the match",
                  prog(assign("b", boolean(true)),
                       match(ref("b"), case_(bool_pattern(true), none(), i64(1)), case_(wildcard(), none(), i64(2)))),
                  {}});
  // The guard may be false at run time, so this wildcard cannot stand for False.
  rows.push_back({"a guarded wildcard does not",
                  prog(assign("b", boolean(true)),
                       with_span(match(ref("b"), case_(bool_pattern(true), none(), i64(1)),
                                       case_(wildcard(), ref("c"), i64(2))),
                                 5, 30)),
                  {note("Non-exhaustive match on boolean; missing: False", 5, 30)}});
  // Mid is covered; the rest are declared Zeta, Alpha but listed Alpha, Zeta.
  rows.push_back({"enum match lists the missing variants sorted",
                  prog(color_enum(), assign("c", get_attr("Color", "Mid")),
                       with_span(match(ref("c"), case_(enum_pattern("Color", "Mid"), none(), i64(1))), 3, 4)),
                  {note("Non-exhaustive match on enum 'Color'; missing: Alpha, Zeta", 3, 4)}});
  // Alternatives of an or-pattern each count: Mid and Zeta from the first case, Alpha from the
  // second.
  rows.push_back({"enum match covering every variant",
                  prog(color_enum(), assign("c", get_attr("Color", "Mid")),
                       match(ref("c"),
                             case_(ir::make_pattern_or(nodes(enum_pattern("Color", "Mid"), enum_pattern("Color", "Zeta"))),
                                   none(), i64(1)),
                             case_(enum_pattern("Color", "Alpha"), none(), i64(2)))),
                  {}});
  // Some carries the field v, so naming it alone does not cover it, while Nothing, which has no
  // fields, is covered that way.
  rows.push_back({"union match: a variant with fields needs a struct pattern",
                  prog(option_union(), assign("o", get_attr("Opt", "Nothing")),
                       with_span(match(ref("o"), case_(enum_pattern("Opt", "Some"), none(), i64(1)),
                                       case_(enum_pattern("Opt", "Nothing"), none(), i64(2))),
                                 8, 9)),
                  {note("Non-exhaustive match on union 'Opt'; missing: Some", 8, 9)}});
  rows.push_back({"union match covered",
                  prog(option_union(), assign("o", get_attr("Opt", "Nothing")),
                       match(ref("o"), case_(struct_pattern("Opt", "Some", {"v"}), none(), i64(1)),
                             case_(enum_pattern("Opt", "Nothing"), none(), i64(2)))),
                  {}});
  // Integers have no finite list of values to name as missing, so the note speaks of the absent
  // wildcard instead.
  rows.push_back({"match on an integer",
                  prog(assign("x", i64(5)), with_span(match(ref("x"), case_(ir::make_pattern_literal(i64(1)), none(), i64(1))), 0, 9)),
                  {note("Match has no wildcard branch; exhaustiveness depends on runtime values", 0, 9)}});
  // The same cases would leave False missing, yet no note is expected when they come in this kind
  // of node.
  rows.push_back({"a match with a List case list is not examined",
                  prog(op(IROpCode::OpMatch, ref("x"), lst(case_(bool_pattern(true), none(), i64(1))))), {}});

  for (const Row& row : rows) {
    EXPECT_EQ(diagnostics_of(row.program), row.expected) << row.name;
  }
}

// What the types of names are where branches meet and after scopes close, seen through a call
// of f(x: int) with x at 90..99: a known non-int type reports, an unknown one does not.
TEST(AnalyzerDiagnostics, TypesAfterBranchesAndScopes) {
  // Reading s through f makes its type visible: a known str gives the error that wrong builds,
  // while an unknown type gives no diagnostic at all.
  auto f_of = [] { return assign("f", lambda(params(param("x", "int")), block(ref("x")))); };
  auto use = [](const char* name) { return with_span(call(ref("f"), ref(name)), 90, 99); };
  auto wrong = [](const char* type) {
    return std::vector<SemanticDiagnostic>{error(std::string("argument 'x' of 'f' expects 'int' but got '") + type + "'", 90, 99)};
  };
  // The builders for loops used by the rows below; the for loop takes its target as a reference,
  // its iterable xs and a body.
  auto while_ = [](IR cond, IR body) { return op(IROpCode::OpWhile, std::move(cond), std::move(body)); };
  auto for_ = [](const char* target, IR body) {
    return op(IROpCode::OpFor, ref(target), ref("xs"), std::move(body));
  };
  struct Row {
    const char* name;
    IR program;
    std::vector<SemanticDiagnostic> expected;
  };
  std::vector<Row> rows;
  rows.push_back({"both arms agree", prog(f_of(), if_else(ref("c"), block(assign("s", str("a"))), block(assign("s", str("b")))), use("s")),
                  wrong("str")});
  // One arm leaves str and the other float, so after the branch s has no known type and the call
  // is not checked.
  rows.push_back({"arms disagree", prog(f_of(), if_else(ref("c"), block(assign("s", str("a"))), block(assign("s", f64(1)))), use("s")),
                  {}});
  // The missing else counts as a path that keeps the type from before: str there and str from the
  // arm give str.
  rows.push_back({"an if without else keeps the type before when it agrees",
                  prog(f_of(), assign("s", str("a")), if_(ref("c"), block(assign("s", str("b")))), use("s")), wrong("str")});
  rows.push_back({"an if without else loses a type the arm changes",
                  prog(f_of(), assign("s", str("a")), if_(ref("c"), block(assign("s", f64(2)))), use("s")), {}});
  // On the other path s has no type, so the str of the first arm is not carried over.
  rows.push_back({"a name only one arm defines is unknown",
                  prog(f_of(), if_else(ref("c"), block(assign("s", str("a"))), block(assign("t", str("b")))), use("s")), {}});
  rows.push_back({"names no arm writes keep their types",
                  prog(f_of(), assign("s", str("a")), if_else(ref("c"), block(assign("t", i64(1))), block(assign("t", i64(2)))),
                       use("s")),
                  wrong("str")});
  // The first arm ends with str, the second leaves the float from before. Two different types
  // meet, so the result is unknown, whatever the number of writes.
  rows.push_back({"an arm that writes a name twice is one path of the two",
                  prog(f_of(), assign("s", f64(1)),
                       if_else(ref("c"), block(assign("s", f64(2)), assign("s", str("a"))), block(assign("t", i64(1)))),
                       use("s")),
                  {}});
  // The float written first is replaced within the same arm, so the arms meet as str and str.
  rows.push_back({"the last write of an arm counts, whatever the arm wrote before",
                  prog(f_of(),
                       if_else(ref("c"), block(assign("s", f64(2)), assign("s", str("a"))), block(assign("s", str("b")))),
                       use("s")),
                  wrong("str")});
  // Zero runs leave float and at least one run leaves str, so neither can be assumed afterwards.
  rows.push_back({"a while body may not run",
                  prog(f_of(), assign("s", f64(1)), while_(ref("c"), block(assign("s", str("b")))), use("s")), {}});
  // The loop writes its target even though the body does not mention it, so the earlier str no
  // longer holds.
  rows.push_back({"a for target is unknown after the loop",
                  prog(f_of(), assign("s", str("a")), for_("s", block(i64(1))), use("s")), {}});
  // Assignments in a function body belong to its own scope, so the outer s is still str at the
  // call.
  rows.push_back({"a function body does not leak its assignments",
                  prog(f_of(), assign("s", str("a")), lambda(params(), block(assign("s", f64(1)))), use("s")), wrong("str")});
  rows.push_back({"nor its parameters",
                  prog(f_of(), assign("s", str("a")), lambda(params(param("s", "float")), block()), use("s")), wrong("str")});
  // The float is written in the scope of the inner function and must not be counted as a write of
  // the arm, which ends with str.
  rows.push_back({"a function inside an arm",
                  prog(f_of(), if_else(ref("c"), block(lambda(params(), block(assign("s", f64(1)))), assign("s", str("a"))),
                                       block(assign("s", str("b")))),
                       use("s")),
                  wrong("str")});
  // The inner branch first settles on str for s, and that result then meets the str of the outer
  // else arm.
  rows.push_back({"nested branches meet inside out",
                  prog(f_of(),
                       if_else(ref("c"), block(if_else(ref("d"), block(assign("s", str("a"))), block(assign("s", str("b"))))),
                               block(assign("s", str("c")))),
                       use("s")),
                  wrong("str")});
  rows.push_back({"a match case may change the type",
                  prog(f_of(), assign("s", str("a")), assign("b", boolean(true)),
                       match(ref("b"), case_(bool_pattern(true), none(), block(assign("s", f64(1)))),
                             case_(wildcard(), none(), block(assign("s", str("x")))))),
                  {}});
  // The handler both binds s as its error name and assigns a float to it; neither reaches the code
  // after the try.
  rows.push_back({"a handler's types stay in the handler",
                  prog(f_of(), assign("s", str("a")),
                       op(IROpCode::OpTry, block(), lst(tup(none(), str("s"), block(assign("s", f64(1))))), none()), use("s")),
                  wrong("str")});
  // Unlike a variable's type, a struct definition survives a branch that may not run, so the call
  // after it is still checked.
  rows.push_back({"a struct an arm defines stays, fields checked at the call",
                  prog(if_(ref("c"), block(struct_def("P", 0, 5, field("v", "int")))),
                       with_span(call(ref("P"), str("no")), 90, 99)),
                  {error("argument 'v' of 'P' expects 'int' but got 'str'", 90, 99)}});
  // Failures do not stop the loop, and the row's name in the message tells which program differed.
  for (const Row& row : rows) {
    EXPECT_EQ(diagnostics_of(row.program), row.expected) << row.name;
  }
}

TEST(AnalyzerDiagnostics, EnumAndUnionUnknownAtTheMatch) {
  // Inside the function the parameter shadows the enum and the union, so the subject keeps its
  // enum (union) type while the definition is no longer visible.
  IR program = prog(color_enum(), option_union(), assign("c", get_attr("Color", "Mid")),
                    assign("o", get_attr("Opt", "Nothing")),
                    lambda(params(param("Color"), param("Opt")),
                           block(with_span(match(ref("c"), case_(enum_pattern("Color", "Mid"), none(), i64(1))), 1, 2),
                                 with_span(match(ref("o"), case_(enum_pattern("Opt", "Some"), none(), i64(1))), 3, 4))));
  // With the definition hidden the variants are not known, so the texts end after the type's name
  // without a list of missing ones. The notes come in the order of the matches.
  EXPECT_EQ(diagnostics_of(program), (std::vector<SemanticDiagnostic>{note("Non-exhaustive match on enum 'Color'", 1, 2),
                                                                      note("Non-exhaustive match on union 'Opt'", 3, 4)}));
}

TEST(AnalyzerDiagnostics, AnalyzeFailsOnTheFirstErrorOnly) {
  SemanticAnalyzer analyzer = new_semantic_analyzer();
  // The second call would report a float, but the failure text below holds the first error alone,
  // as its code, a colon and the message.
  IR two_errors = prog(assign("f", lambda(params(param("x", "int")), block())), call(ref("f"), str("a")),
                       call(ref("f"), f64(2.5)));
  auto failed = analyze(analyzer, two_errors);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "E300: argument 'x' of 'f' expects 'int' but got 'str'");

  // Notes alone never fail; analyze_with_diagnostics hands them back and empties the analyzer.
  IR note_only = prog(assign("x", i64(5)), match(ref("x"), case_(ir::make_pattern_literal(i64(1)), none(), i64(1))));
  // The same analyzer is used after a failed run, and the earlier errors must not make this one
  // fail.
  EXPECT_TRUE(analyze(analyzer, note_only).has_value());
  auto with_notes = analyze_with_diagnostics(analyzer, note_only);
  ASSERT_TRUE(with_notes.has_value());
  // The previous call examined the same program and met the same match; a count of one shows that
  // its note did not pile up.
  ASSERT_EQ(with_notes->diagnostics.size(), 1u);
  EXPECT_EQ(with_notes->diagnostics[0].code, "I103");
  // The diagnostics have moved into the result, so a caller reads them there and not from the
  // analyzer.
  EXPECT_TRUE(analyzer.diagnostics.empty());
}

}  // namespace
}  // namespace velmor::semantic::test
