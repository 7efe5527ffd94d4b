// The semantic driver: which stages run under the override > pragma > default gates, the stage
// order, validation failures, and the call signatures and name sets it fills.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/pipeline/semantic/optimisation_gates.h"
#include "core/pipeline/semantic/semantic_driver.h"
#include "core/semantic/pragmas.h"
#include "definition_builders.h"

namespace velmor::semantic::test {
namespace {

constexpr int kNoPragma = -100;

IR pragma_at(std::uint64_t start, std::string directive, IR value) {
  return op_list(IROpCode::Pragma, nodes(str(std::move(directive)), std::move(value)), start, start + 12);
}

// A fixture whose result shows each stage: the passes fold the last statement to 3, tail
// marking flags the call in the function body.
IR gate_fixture(const char* directive, int pragma_value, bool bool_pragma = false) {
  NodeList statements;
  if (pragma_value != kNoPragma) {
    // The two directives need different value kinds: "optimize" takes an integer, while "tco" with
    // an integer fails validation, so its rows ask for a boolean.
    statements.push_back(pragma_at(0, directive, bool_pragma ? boolean(pragma_value != 0) : i64(pragma_value)));
  }
  // g(n) is the last expression of the body, which puts it in tail position.
  statements.push_back(assign("f", lambda(params(param("n")), block(call(ref("g"), ref("n"))))));
  // Typed arithmetic leaves a sum of two literals alone, so if this statement comes back as a
  // plain Int, the passes folded it.
  statements.push_back(op(IROpCode::Add, i64(1), i64(2)));
  return ir::make_program(std::move(statements));
}

// Both flags start false, which is also what a failed analysis returns. A row that expects a stage
// to run then fails as well.
struct StagesRun {
  bool tail = false;
  bool passes = false;
};

// Runs the whole driver and reads the stages off the output tree, not off the gates, so it shows
// what the driver did and not what it decided.
StagesRun run_fixture(SemanticAnalyzer& analyzer, const IR& program) {
  auto result = analyze(analyzer, program);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
  // EXPECT_TRUE records a failure but does not stop, so this return keeps the code below from
  // reading a tree that does not exist.
  if (!result) return {};
  const NodeList& statements = result->list();
  const IR& body_call = statements[statements.size() - 2].op().args[1].op().args[1].op().args[0];
  return {body_call.call().tail, statements.back().is(ir::IRKind::Int)};
}

const char* override_name(Override o) {
  return o == Override::Unset ? "unset" : o == Override::ForcedOn ? "on" : "off";
}

TEST(SemanticDriver, PassAndGraphGateMatrix) {
  using O = Override;
  struct Row {
    O override_;
    int pragma;  // "optimize" value, or kNoPragma
    bool setting;  // optimize_enabled and cfg_enabled
    bool passes;
    bool graph;
  };
  const Row rows[] = {
      {O::Unset, kNoPragma, true, true, true},   {O::Unset, kNoPragma, false, false, false},
      {O::Unset, 0, true, false, false},         {O::Unset, 0, false, false, false},
      {O::Unset, 2, true, true, false},          {O::Unset, 2, false, true, false},
      {O::Unset, 3, true, true, true},           {O::Unset, 3, false, true, true},
      {O::ForcedOn, kNoPragma, true, true, true}, {O::ForcedOn, kNoPragma, false, true, false},
      {O::ForcedOn, 0, true, true, true},        {O::ForcedOn, 0, false, true, false},
      {O::ForcedOn, 2, true, true, true},        {O::ForcedOn, 2, false, true, false},
      {O::ForcedOn, 3, true, true, true},        {O::ForcedOn, 3, false, true, false},
      {O::ForcedOff, kNoPragma, true, false, true}, {O::ForcedOff, kNoPragma, false, false, false},
      {O::ForcedOff, 0, true, false, true},      {O::ForcedOff, 0, false, false, false},
      {O::ForcedOff, 2, true, false, true},      {O::ForcedOff, 2, false, false, false},
      {O::ForcedOff, 3, true, false, true},      {O::ForcedOff, 3, false, false, false},
  };
  for (const Row& row : rows) {
    // A new analyzer for each row keeps names and types gathered from one program out of the next.
    // The factory picks the optimisation default; cfg_enabled is then set by hand so that both
    // defaults follow the row.
    SemanticAnalyzer analyzer = row.setting ? new_optimizing_semantic_analyzer() : new_semantic_analyzer();
    analyzer.cfg_enabled = row.setting;
    analyzer.optimize_override = row.override_;
    IR program = gate_fixture("optimize", row.pragma);
    const std::string where = fmt::format("override {} pragma {} setting {}", override_name(row.override_),
                                          row.pragma == kNoPragma ? "none" : std::to_string(row.pragma), row.setting);
    EXPECT_EQ(run_fixture(analyzer, program).passes, row.passes) << where;
    // The graph gate is observed directly; its effect is in graph_chain_test.cpp.
    const SemanticGates gates = resolve_gates(analyzer, scan_gate_pragmas(program));
    // The same expected value is checked against the resolved gate and, above, against the folded
    // sum, which ties the decision to its effect.
    EXPECT_EQ(gates.passes, row.passes) << where;
    EXPECT_EQ(gates.graph, row.graph) << where;
  }
}

TEST(SemanticDriver, TailGateMatrix) {
  using O = Override;
  struct Row {
    O override_;
    int pragma;  // "tco" 0 = False, 1 = True, or kNoPragma
    bool enabled;
    bool tail;
  };
  const Row rows[] = {
      {O::Unset, kNoPragma, true, true},  {O::Unset, kNoPragma, false, false}, {O::Unset, 0, true, false},
      {O::Unset, 0, false, false},        {O::Unset, 1, true, true},           {O::Unset, 1, false, true},
      {O::ForcedOn, kNoPragma, false, true}, {O::ForcedOn, 0, true, true},     {O::ForcedOn, 0, false, true},
      {O::ForcedOn, 1, false, true},      {O::ForcedOff, kNoPragma, true, false}, {O::ForcedOff, 0, true, false},
      {O::ForcedOff, 1, true, false},     {O::ForcedOff, 1, false, false},
  };
  for (const Row& row : rows) {
    SemanticAnalyzer analyzer = new_semantic_analyzer();
    analyzer.tco_enabled = row.enabled;
    analyzer.tco_override = row.override_;
    // The directive is upper case here and lower case in other tests, so this also shows that its
    // case does not matter. The last argument turns 0 and 1 into booleans.
    StagesRun ran = run_fixture(analyzer, gate_fixture("TCO", row.pragma, true));
    EXPECT_EQ(ran.tail, row.tail) << "override " << override_name(row.override_) << " pragma " << row.pragma
                                  << " enabled " << row.enabled;
    // Nothing here asks for optimisation, so the literal sum must stay unfolded; opening the tail
    // gate must not open the passes.
    EXPECT_FALSE(ran.passes);
  }
}

TEST(SemanticDriver, GatePragmaScan) {
  // The later top-level pragma decides; a nested one, or one with a value of the wrong kind or
  // out of range, changes nothing.
  GatePragmas later = scan_gate_pragmas(prog(pragma_at(0, "optimize", i64(3)), pragma_at(20, "Optimize", i64(0))));
  EXPECT_EQ(later.passes, false);
  EXPECT_EQ(later.graph, false);
  GatePragmas nested = scan_gate_pragmas(prog(lambda(params(), block(pragma_at(0, "optimize", i64(3))))));
  EXPECT_FALSE(nested.passes.has_value());
  // Both values fall outside 0-3. The scan only ignores them; rejecting them with a message is
  // left to validation.
  for (std::int64_t bad : {7, -1}) {
    GatePragmas out_of_range = scan_gate_pragmas(prog(pragma_at(0, "optimize", i64(bad))));
    EXPECT_FALSE(out_of_range.passes.has_value() || out_of_range.graph.has_value()) << bad;
  }
  // An integer 0 is not False, so it gives no answer for the tail gate.
  EXPECT_FALSE(scan_gate_pragmas(prog(pragma_at(0, "tco", i64(0)))).tail.has_value());
  // A root that is not a Program is the only statement.
  EXPECT_EQ(scan_gate_pragmas(pragma_at(0, "tco", boolean(false))).tail, false);
}

// Each row pairs a bad program with the exact error text. The optimizing analyzer is used, so open
// gates do not let a bad program past validation.
TEST(SemanticDriver, ValidationFailuresEndTheRun) {
  struct Row {
    IR program;
    std::string expected;
  };
  std::vector<Row> rows;
  rows.push_back({prog(pragma_at(5, "optimize", i64(7))), "@pragma:5 Optimization level must be 0-3, got 7"});
  rows.push_back({prog(pragma_at(9, "optimize", i64(-1))), "@pragma:9 Optimization level must be 0-3, got -1"});
  rows.push_back({prog(pragma_at(3, "tco", i64(1))), "@pragma:3 Pragma 'tco' requires True or False"});
  rows.push_back({prog(lambda(params(), block(pragma_at(40, "optimize", i64(4))))),
                  "@pragma:40 Optimization level must be 0-3, got 4"});
  // AddInt is an opcode that the analysis itself produces from typed operands. In an input program
  // it is refused, so output of the driver that holds such opcodes cannot be fed back in.
  rows.push_back({prog(op(IROpCode::AddInt, ref("a"), ref("b"))), "Unknown opcode: AddInt"});
  // Validation reaches the parts the name collection never reads as program text (a parameter's
  // further parts, a starred parameter, a handler list's keywords), and of two faults reports the
  // first in the program's order: a target's before its value's.
  const IR sub = op(IROpCode::SubInt, ref("a"), ref("b"));
  rows.push_back({prog(lambda(lst(tup(str("x"), none(), str("int"), ir::clone_ir(sub))), block())),
                  "Unknown opcode: SubInt"});
  rows.push_back({prog(lambda(lst(tup(str("*"), str("rest"), ir::clone_ir(sub))), block())), "Unknown opcode: SubInt"});
  rows.push_back({prog(with_kwarg(op(IROpCode::OpTry, block(), lst()), "k", ir::clone_ir(sub))),
                  "Unknown opcode: SubInt"});
  // Two faults in one statement: MulInt in the index of the target and SubInt in the value. Only
  // the first is named.
  rows.push_back({prog(op(IROpCode::SetLocals, tup(op(IROpCode::GetItem, ref("v"), op(IROpCode::MulInt, i64(1), i64(2)))),
                          ir::clone_ir(sub))),
                  "Unknown opcode: MulInt"});
  for (const Row& row : rows) {
    SemanticAnalyzer analyzer = new_optimizing_semantic_analyzer();
    auto result = analyze_with_diagnostics(analyzer, row.program);
    // An ASSERT is needed because the next line reads error(), which exists only on failure.
    ASSERT_FALSE(result.has_value()) << row.expected;
    EXPECT_EQ(result.error(), row.expected);
    // The same analyzer is used again for the other two entry points, so a failed run must not
    // change what a later run reports.
    EXPECT_EQ(analyze(analyzer, row.program).error(), row.expected);
    EXPECT_EQ(validate_program(analyzer, row.program).error(), row.expected);
    // A validation failure travels in the returned error and not in the diagnostics list, and the
    // run ends before any signature is recorded.
    EXPECT_TRUE(analyzer.diagnostics.empty());
    EXPECT_EQ(analyzer.names.signature_count(), 0u);
  }
}

TEST(SemanticDriver, ProgramIsReadNotConsumedAndRootKeepsItsKind) {
  SemanticAnalyzer analyzer = new_semantic_analyzer();
  IR root = op(IROpCode::Add, ref("a"), ref("b"));
  // The text is taken before the run, so a change made in place to the caller's tree would show in
  // the comparison at the end.
  const std::string before = text(root);
  auto result = analyze(analyzer, root);
  ASSERT_TRUE(result.has_value());
  // A bare operation must come back as an operation, not wrapped in a Program.
  EXPECT_TRUE(result->is(ir::IRKind::Op));
  EXPECT_EQ(text(root), before);
}

TEST(SemanticDriver, LateStagesRunWhateverTheGates) {
  // Typed arithmetic and return checks follow validation, so their opcodes reach the output
  // even with every gate closed.
  SemanticAnalyzer analyzer = new_semantic_analyzer();
  analyzer.optimize_override = Override::ForcedOff;
  analyzer.tco_override = Override::ForcedOff;
  // Two int parameters give the sum its typed form, and the callable parameter k gives its call a
  // return check.
  IR program = prog(lambda(params(param("a", "int"), param("b", "int"), param("k", "(int) -> str")),
                           block(op(IROpCode::Add, ref("a"), ref("b")), call(ref("k"), ref("a")))));
  auto result = analyze(analyzer, program);
  ASSERT_TRUE(result.has_value());
  const NodeList& body = result->list()[0].op().args[1].op().args;
  EXPECT_EQ(body[0].op().opcode, IROpCode::AddInt);
  EXPECT_EQ(body[1].op().opcode, IROpCode::CheckReturn);
}

// The compiler skips its own search for a Decimal literal when the analysis found none, so the
// analysis must see one wherever it stands: in program text, in the parts only validated, and
// after the passes have dropped dead code.
TEST(SemanticDriver, DecimalLiteralsAreSeenWhereverTheyStand) {
  // Builds a new literal for each use, since each row takes ownership of its own tree.
  auto dec = [] { return ir::make_decimal("1.5"); };
  struct Row {
    const char* where;
    IR program;
    bool may_hold_decimal;
  };
  std::vector<Row> rows;
  // A float literal is not a Decimal, so this row must stay false even though it has a fraction.
  rows.push_back({"none", prog(assign("x", i64(1)), call(ref("f"), f64(2.5))), false});
  rows.push_back({"assigned", prog(assign("x", dec())), true});
  rows.push_back({"parameter default", prog(lambda(lst(tup(str("x"), dec())), block())), true});
  // Parameter tuples hold name, default and annotation; the Decimal stands in a fourth place.
  rows.push_back({"parameter's further part", prog(lambda(lst(tup(str("x"), none(), str("int"), dec())), block())), true});
  rows.push_back({"pattern literal", prog(match(ref("v"), case_(ir::make_pattern_literal(dec()), none(), i64(1)))), true});
  ir::DictEntries entries;
  entries.push_back(ir::DictEntry{dec(), i64(1)});
  rows.push_back({"dict key", prog(ir::make_dict(std::move(entries))), true});
  // The condition is a constant false, so the passes remove the branch. The flag therefore
  // describes the program that comes out, not the one that went in.
  rows.push_back({"dead branch", prog(if_(boolean(false), block(assign("y", dec())))), false});
  for (const Row& row : rows) {
    SemanticAnalyzer analyzer = new_optimizing_semantic_analyzer();
    auto result = analyze_with_diagnostics(analyzer, row.program);
    ASSERT_TRUE(result.has_value()) << row.where << ": " << result.error();
    EXPECT_EQ(result->may_hold_decimal, row.may_hold_decimal) << row.where;
  }
}

TEST(SemanticDriver, CallSignaturesAndNameSets) {
  SemanticAnalyzer analyzer = new_semantic_analyzer();
  // Only "called" and "rest" earn a signature. "passed" is handed on as a value, "twice" and
  // "inner" are assigned more than once, "shadow" is also a parameter name, and "notfn" does not
  // hold a lambda.
  IR program = prog(
      assign("called", lambda(params(param("x", "int"), param("y")), block())), call(ref("called"), i64(1)),
      assign("passed", lambda(params(param("x", "int")), block())), call(ref("apply"), ref("passed")),
      assign("twice", lambda(params(param("x", "int")), block())), assign("twice", lambda(params(), block())),
      // Assigned again inside its own value, after the walk has met the lambda.
      assign("inner", lambda(params(param("x", "int")), block(assign("inner", i64(1))))),
      assign("rest", lambda(params(param("a", "str"), rest_param("more"), param("b", "int")), block())),
      lambda(params(param("shadow")), block()),
      assign("shadow", lambda(params(param("x", "int")), block())),
      assign("notfn", i64(3)));
  auto result = analyze(analyzer, program);
  ASSERT_TRUE(result.has_value()) << result.error();

  // The exact count rules out the five other names at once, and the null checks that follow guard
  // the dereferences.
  ASSERT_EQ(analyzer.names.signature_count(), 2u);
  ASSERT_NE(analyzer.names.signature("called"), nullptr);
  const CallSignature& called = *analyzer.names.signature("called");
  EXPECT_FALSE(called.has_vararg);
  ASSERT_EQ(called.params.size(), 2u);
  EXPECT_EQ(called.params[0].first, "x");
  EXPECT_EQ(static_type_text(called.params[0].second), "int");
  // A parameter without an annotation keeps its place with an unknown type, so positions still
  // line up with the arguments.
  EXPECT_EQ(static_type_text(called.params[1].second), "?");
  ASSERT_NE(analyzer.names.signature("rest"), nullptr);
  const CallSignature& rest = *analyzer.names.signature("rest");
  EXPECT_TRUE(rest.has_vararg);
  // The list stops at the rest parameter: b comes after it and is left out, although it has an
  // annotation.
  ASSERT_EQ(rest.params.size(), 1u);
  EXPECT_EQ(rest.params[0].first, "a");

  // Losing its signature does not remove a name from the assigned set.
  EXPECT_TRUE(analyzer.names.assigned("twice"));
  // x occurs only as a parameter, which makes it declared but not assigned. The rest parameter
  // "more" is declared in the same way.
  EXPECT_FALSE(analyzer.names.assigned("x"));
  EXPECT_TRUE(analyzer.names.declared("x"));
  EXPECT_TRUE(analyzer.names.declared("more"));
  EXPECT_FALSE(analyzer.names.declared("apply"));
  EXPECT_TRUE(analyzer.names.known("passed"));
  // Calling a plain name is not reading it.
  EXPECT_FALSE(analyzer.names.known("apply"));
}

}  // namespace
}  // namespace velmor::semantic::test
