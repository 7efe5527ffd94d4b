// The lint graph and the flow lints below the linter driver: the scope name collectors, the
// blocks, edges and records of the graph, the order in which cfg_lints hands its findings on
// (the driver sorts them afterwards), and the analyses' guards on hand-made broken graphs.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "grammar/language.h"
#include "tools/lint_cfg/cfg_lints.h"
#include "tools/lint_cfg/flow_analyses.h"
#include "tools/lint_cfg/lint_graph.h"
#include "tools/lint_cfg/redundant_else.h"
#include "tools/lint_cfg/scope_collectors.h"

namespace velmor::lint_cfg {
namespace {

// Parses short source texts, builds their control-flow graphs and compares blocks, edges, name
// records and lint findings with expected values. Parsed owns one text together with its syntax
// tree, and graph() turns both into the module's graph. The first tests feed its nodes to the name
// collectors, the next ones read the built graph, and later ones run cfg_lints from start to
// finish. The last group skips parsing and hands the analyses graphs put together by hand, where
// the pass caps and the record checks can be made to fail.
class Parsed {
 public:
  explicit Parsed(std::string text) : source(std::move(text)) {
    // The parser is only needed while the constructor runs; a tree-sitter tree stays valid after
    // the parser that made it is deleted.
    std::unique_ptr<TSParser, void (*)(TSParser*)> parser(ts_parser_new(), ts_parser_delete);
    ts_parser_set_language(parser.get(), tree_sitter_velmor());
    tree_ = ts_parser_parse_string(parser.get(), nullptr, source.data(), static_cast<std::uint32_t>(source.size()));
  }
  ~Parsed() { ts_tree_delete(tree_); }
  // The destructor deletes the tree, so a copy would delete it a second time.
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;

  // A node points into the tree, so it may be used only while this object lives.
  TSNode root() const { return ts_tree_root_node(tree_); }
  // The nth node of the kind in pre-order.
  TSNode find(std::string_view kind, int nth = 0) const {
    std::vector<TSNode> stack{root()};
    while (!stack.empty()) {
      TSNode n = stack.back();
      stack.pop_back();
      // The count drops only on a node of the wanted kind, because the right side of && is skipped
      // otherwise; nth = 1 passes over the first match and returns the second.
      if (kind == ts_node_type(n) && nth-- == 0) return n;
      // Children are pushed last to first, so that the first child is popped next and the walk
      // keeps source order.
      for (std::uint32_t i = ts_node_child_count(n); i-- > 0;) stack.push_back(ts_node_child(n, i));
    }
    // The test is marked as failed here, and the root is returned so that the caller still has a
    // real node to go on with.
    ADD_FAILURE() << "no " << kind << " in " << source;
    return root();
  }
  // The empty parameter list means that the module's entry block starts without definitions.
  LintCfg graph() const { return build_cfg(new_cfg_builder(source), root(), {}); }

  // Node offsets count bytes of this string, so it has to stay unchanged while the tree is in use.
  std::string source;

 private:
  TSTree* tree_ = nullptr;
};

using Names = std::set<std::string>;
// Moves the names into an ordered set, so that the comparison and the failure text do not depend
// on the iteration order of NameSet.
Names sorted(const NameSet& names) { return Names(names.begin(), names.end()); }

// The cases fix what is left out: a store to an attribute binds no name, a bare starred target is
// not collected, a keyword argument's name is not a read, and the body of a function value is not
// entered.
TEST(LintCollectors, TargetsAndReads) {
  struct Case {
    const char* source;
    Names targets;  // of the assignment's left-hand sides
    Names reads;    // of its value
  } cases[] = {
      {"a = b = c + 1", {"a", "b"}, {"c"}},
      {"obj.x = 1", {}, {}},
      {"(p, q) = pair", {"p", "q"}, {"pair"}},
      {"p, *rest = xs", {"p"}, {"xs"}},
      {"total = total + n", {"total"}, {"total", "n"}},
      {"r = f(x, key=y)", {"r"}, {"f", "x", "y"}},
      {"r = obj.method(z)", {"r"}, {"obj", "z"}},
      {"r = obj.attr", {"r"}, {"obj"}},
      {"r = (q) => { w }", {"r"}, {}},
  };
  for (const Case& c : cases) {
    Parsed p(c.source);
    const TSNode assignment = p.find("assignment");
    NameSet targets, reads;
    const std::uint32_t n = ts_node_child_count(assignment);
    // The last child is the value and the children before it go to the target collector, so `a = b
    // = c + 1` hands over both a and b in one loop.
    for (std::uint32_t i = 0; i + 1 < n; ++i) collect_target_names(ts_node_child(assignment, i), p.source, targets);
    collect_read_names(ts_node_child(assignment, n - 1), p.source, reads);
    EXPECT_EQ(sorted(targets), c.targets) << c.source;
    EXPECT_EQ(sorted(reads), c.reads) << c.source;
  }
}

// A bare name binds even when capitalized, while a dotted name and the underscore bind nothing.
// Unlike the bare starred target of an assignment, `*more` inside a tuple pattern is collected.
TEST(LintCollectors, PatternBindings) {
  struct Case {
    const char* pattern;
    Names names;
  } cases[] = {
      {"Point{x, y}", {"x", "y"}}, {"Color.Red", {}}, {"_", {}}, {"Value", {"Value"}}, {"(a, *more)", {"a", "more"}},
  };
  for (const Case& c : cases) {
    // The pattern is wrapped in a match arm to get a pattern node; the pre-order search returns
    // the outermost one, so nested patterns are collected through it.
    Parsed p(std::string("match v { ") + c.pattern + " => { 1 } }");
    NameSet names;
    collect_pattern_bindings(p.find("pattern"), p.source, names);
    EXPECT_EQ(sorted(names), c.names) << c.pattern;
  }
}

TEST(LintCollectors, BoundNamesStopAtOtherFunctions) {
  Parsed p("f = (a) => { b = 1 }\nfor i in xs { }\ntry { } except { e: ValueError => { } }\nstruct S { x }");
  const TSNode lambda = p.find("lambda_expr");
  NameSet module, with_lambda, own;
  // The second argument names the function whose own names are wanted. With the root the walk
  // stays out of the lambda and b is missing; with the lambda, the same walk from the root also
  // picks up b.
  collect_bound_names(p.root(), p.root(), p.source, module);
  collect_bound_names(p.root(), lambda, p.source, with_lambda);
  collect_bound_names(lambda, lambda, p.source, own);
  EXPECT_EQ(sorted(module), (Names{"f", "i", "e", "S"}));
  EXPECT_EQ(sorted(with_lambda), (Names{"f", "b", "i", "e", "S"}));
  // The parameter a is in none of the three sets: parameters are reported through FunctionScope,
  // not as bound names.
  EXPECT_EQ(sorted(own), (Names{"b"}));
}

TEST(LintCollectors, ParamsAndFunctionScopes) {
  Parsed p("g = () => { }\nh = (a, *rest) => { }\nstruct S {\n  x\n  m(self) => { k = () => { 1 } }\n}");
  std::vector<FunctionScope> scopes;
  // Scopes arrive in source order with the enclosing function before the nested one: g, h, the
  // method m, then k inside m.
  collect_function_scopes(p.root(), p.source, scopes);
  ASSERT_EQ(scopes.size(), 4u);
  EXPECT_TRUE(scopes[0].params.empty());
  ASSERT_EQ(scopes[1].params.size(), 2u);
  EXPECT_EQ(scopes[1].params[0].name, "a");
  // The name is stored without its star.
  EXPECT_EQ(scopes[1].params[1].name, "rest");
  EXPECT_STREQ(ts_node_type(scopes[2].function), "struct_method");
  EXPECT_EQ(scopes[2].params.size(), 1u);
  EXPECT_STREQ(ts_node_type(scopes[3].function), "lambda_expr");
  EXPECT_GT(ts_node_start_byte(scopes[3].body), ts_node_start_byte(scopes[2].body));
}

// Keeps the order of the successors, so the tests that compare the result also fix the order in
// which the builder adds edges.
std::vector<std::pair<std::uint64_t, EdgeKind>> edges_of(const CfgBlock& b) {
  std::vector<std::pair<std::uint64_t, EdgeKind>> out;
  for (const CfgEdge& e : b.succs) out.emplace_back(e.target, e.kind);
  return out;
}
using Edges = std::vector<std::pair<std::uint64_t, EdgeKind>>;

// Searches the reads and the writes of the whole graph; a false answer shows that a statement was
// passed over when the records were made.
bool records(const LintCfg& cfg, std::string_view name) {
  for (const CfgBlock& b : cfg.blocks) {
    for (const NameUse& u : b.uses)
      if (u.name == name) return true;
    for (const NameDef& d : b.defs)
      if (d.name == name) return true;
  }
  return false;
}

// Even without statements there is an entry block 0 and an exit block 1, joined by one plain edge.
TEST(LintGraph, EmptyModule) {
  Parsed p("");
  const LintCfg cfg = p.graph();
  ASSERT_EQ(cfg.blocks.size(), 2u);
  EXPECT_EQ(edges_of(cfg.blocks[0]), (Edges{{1, EdgeKind::Normal}}));
  EXPECT_EQ(cfg.blocks[1].preds, (std::vector<std::uint64_t>{0}));
  EXPECT_TRUE(cfg.unreachable.empty());
}

TEST(LintGraph, IfElseThatAlwaysReturns) {
  Parsed p("if c { return 1 } else { return 2 }\ny = 1");
  const LintCfg cfg = p.graph();
  // entry 0, exit 1, merge 2, consequence 3, else 4
  ASSERT_EQ(cfg.blocks.size(), 5u);
  EXPECT_EQ(edges_of(cfg.blocks[0]), (Edges{{3, EdgeKind::ConditionTrue}, {4, EdgeKind::ConditionFalse}}));
  EXPECT_TRUE(cfg.blocks[2].terminated);
  EXPECT_TRUE(cfg.blocks[2].branches_all_exit);
  // Both arms leave for the exit block, so nothing flows into the merge block; it is still created
  // and carries the two marks checked above.
  EXPECT_TRUE(cfg.blocks[2].preds.empty());
  EXPECT_EQ(cfg.blocks[1].preds, (std::vector<std::uint64_t>{3, 4}));
  EXPECT_EQ(cfg.unreachable, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{2, 1}}));
  // Statements after a terminated block leave no reads or writes, so the name lints cannot report
  // them.
  EXPECT_FALSE(records(cfg, "y"));
  EXPECT_EQ(cfg.blocks[0].uses.size(), 1u);  // the condition
}

// A plain return terminates its block without the branches_all_exit mark, and the code behind it
// gets no unreachable entry. Compare the if/else test above, where the mark and the entry appear
// together.
TEST(LintGraph, UnreachableAfterPlainReturnIsNotListed) {
  Parsed p("return 1\ny = 1");
  const LintCfg cfg = p.graph();
  EXPECT_TRUE(cfg.blocks[0].terminated);
  EXPECT_FALSE(cfg.blocks[0].branches_all_exit);
  EXPECT_TRUE(cfg.unreachable.empty());
  EXPECT_FALSE(records(cfg, "y"));
}

// A comment behind the exiting if is enough for an entry, the same one that `y = 1` gives in that
// place.
TEST(LintGraph, CommentAfterExitingIfIsUnreachable) {
  Parsed p("if c { return 1 } else { return 2 }\n# done");
  EXPECT_EQ(p.graph().unreachable, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{2, 1}}));
}

TEST(LintGraph, IfWithoutElse) {
  Parsed p("if c { return 1 }\nz = 2");
  const LintCfg cfg = p.graph();
  // Without an else the false edge runs straight to the merge block, which therefore stays
  // reachable and takes the record of z.
  EXPECT_EQ(edges_of(cfg.blocks[0]), (Edges{{3, EdgeKind::ConditionTrue}, {2, EdgeKind::ConditionFalse}}));
  EXPECT_FALSE(cfg.blocks[2].terminated);
  EXPECT_TRUE(cfg.unreachable.empty());
  ASSERT_EQ(cfg.blocks[2].defs.size(), 1u);
  EXPECT_EQ(cfg.blocks[2].defs[0].name, "z");
}

TEST(LintGraph, ElifChainEdges) {
  Parsed p("if a { x = 1 } elif b { x = 2 } else { x = 3 }");
  const LintCfg cfg = p.graph();
  // merge 2, consequence 3, elif 4 with its body 5, else 6
  EXPECT_EQ(edges_of(cfg.blocks[0]), (Edges{{3, EdgeKind::ConditionTrue}, {4, EdgeKind::ConditionFalse}}));
  // The elif condition has a block of its own, entered by the false edge of the first condition;
  // its read of b belongs there because b is not evaluated when a holds.
  EXPECT_EQ(edges_of(cfg.blocks[4]), (Edges{{5, EdgeKind::ConditionTrue}, {6, EdgeKind::ConditionFalse}}));
  EXPECT_EQ(cfg.blocks[4].uses.size(), 1u);
  EXPECT_EQ(cfg.blocks[4].uses[0].name, "b");
  EXPECT_EQ(cfg.blocks[2].preds, (std::vector<std::uint64_t>{3, 5, 6}));
}

TEST(LintGraph, MatchWithWildcardArm) {
  {
    Parsed p("match v { 1 => { return 1 } _ => { return 2 } }\ny = 1");
    const LintCfg cfg = p.graph();
    EXPECT_TRUE(cfg.blocks[2].terminated);
    EXPECT_TRUE(cfg.blocks[2].branches_all_exit);
    // An unguarded wildcard catches the remaining values, so no edge leads from the match past its
    // arms to the merge block.
    EXPECT_EQ(edges_of(cfg.blocks[0]), (Edges{{3, EdgeKind::Normal}, {4, EdgeKind::Normal}}));
    EXPECT_EQ(cfg.unreachable.size(), 1u);
  }
  {
    Parsed p("match v { 1 => { return 1 } _ if c => { return 2 } }\ny = 1");
    const LintCfg cfg = p.graph();
    EXPECT_FALSE(cfg.blocks[2].terminated);
    // A guard can fail, so the wildcard arm no longer covers everything: a third edge goes to the
    // merge block, and the code after the match stays reachable.
    EXPECT_EQ(edges_of(cfg.blocks[0]), (Edges{{3, EdgeKind::Normal}, {4, EdgeKind::Normal}, {2, EdgeKind::Normal}}));
    // The guard's read goes to its arm's block.
    ASSERT_EQ(cfg.blocks[4].uses.size(), 1u);
    EXPECT_EQ(cfg.blocks[4].uses[0].name, "c");
  }
}

TEST(LintGraph, AssignmentRecords) {
  {
    Parsed p("x = x + 1");
    const LintCfg cfg = p.graph();
    const CfgBlock& b = cfg.blocks[0];
    ASSERT_EQ(b.uses.size(), 1u);
    ASSERT_EQ(b.defs.size(), 1u);
    EXPECT_LT(b.uses[0].offset, b.defs[0].position);
    // A definition is placed at the end of its assignment, here byte 9 of a nine-byte text. That
    // puts the read of x on the right-hand side before the write.
    EXPECT_EQ(b.defs[0].position, 9u);
    EXPECT_TRUE(b.self_assigned.count("x"));
    EXPECT_EQ(b.first_def.at("x"), 9u);
  }
  {
    Parsed p("a = b = f(a)");
    const LintCfg cfg = p.graph();
    const CfgBlock& b = cfg.blocks[0];
    ASSERT_EQ(b.defs.size(), 2u);
    // Chained targets are recorded from right to left, b before a.
    EXPECT_EQ(b.defs[0].name, "b");
    EXPECT_EQ(b.defs[1].name, "a");
    EXPECT_TRUE(b.defs[0].is_assignment && b.defs[1].is_assignment);
    EXPECT_EQ(b.defs[1].column, 1u);
    // Only a counts as self-assigned, since the value f(a) reads a but not b.
    EXPECT_EQ(sorted(NameSet(b.self_assigned.begin(), b.self_assigned.end())), (Names{"a"}));
  }
  {
    Parsed p("a.b = 1");
    const LintCfg cfg = p.graph();
    // A store to an attribute leaves no record at all, not even a read of the object a.
    EXPECT_TRUE(cfg.blocks[0].uses.empty());
    EXPECT_TRUE(cfg.blocks[0].defs.empty());
  }
}

TEST(LintGraph, ForLoop) {
  Parsed p("for i in xs { print(i) }");
  const LintCfg cfg = p.graph();
  // header 2, body 3, exit 4
  ASSERT_EQ(cfg.blocks[0].uses.size(), 1u);
  // The iterated value is read in the block before the loop, not in the header that each round
  // comes back to.
  EXPECT_EQ(cfg.blocks[0].uses[0].name, "xs");
  ASSERT_EQ(cfg.blocks[2].defs.size(), 1u);
  EXPECT_EQ(cfg.blocks[2].defs[0].name, "i");
  EXPECT_FALSE(cfg.blocks[2].defs[0].is_assignment);
  // The loop variable is defined at the opening brace, byte 12 here, and is not marked as an
  // assignment.
  EXPECT_EQ(cfg.blocks[2].defs[0].position, p.source.find('{'));
  EXPECT_EQ(edges_of(cfg.blocks[2]), (Edges{{3, EdgeKind::ConditionTrue}, {4, EdgeKind::ConditionFalse}}));
  EXPECT_EQ(edges_of(cfg.blocks[3]), (Edges{{2, EdgeKind::LoopBack}}));
  EXPECT_EQ(cfg.blocks[2].preds, (std::vector<std::uint64_t>{0, 3}));
}

TEST(LintGraph, BreakAndContinue) {
  {
    Parsed p("break\nx = 1");
    const LintCfg cfg = p.graph();
    // A break outside a loop has no effect on the graph: the block runs on, records x and ends
    // with its edge to the exit.
    EXPECT_FALSE(cfg.blocks[0].terminated);
    EXPECT_TRUE(cfg.blocks[0].succs.size() == 1 && cfg.blocks[0].succs[0].target == 1);
    EXPECT_TRUE(records(cfg, "x"));
  }
  {
    Parsed p("while c { continue }");
    const LintCfg cfg = p.graph();
    // The continue accounts for the only edge; the end of the body adds no second one back to the
    // header.
    EXPECT_EQ(edges_of(cfg.blocks[3]), (Edges{{2, EdgeKind::LoopBack}}));
    ASSERT_EQ(cfg.blocks[2].uses.size(), 1u);  // the condition, read in the header
  }
  {
    Parsed p("while c { if d { break } }");
    const LintCfg cfg = p.graph();
    // header 2, body 3, exit 4, merge 5, consequence 6
    EXPECT_EQ(edges_of(cfg.blocks[6]), (Edges{{4, EdgeKind::Break}}));
    // The loop's exit block is reached in two ways, by the header's false edge and by the break.
    EXPECT_EQ(cfg.blocks[4].preds, (std::vector<std::uint64_t>{2, 6}));
  }
}

TEST(LintGraph, TryClauses) {
  {
    Parsed p("try { return 1 } except { e: ValueError => { return 2 } }\ny = 1");
    const LintCfg cfg = p.graph();
    // merge 2, body 3, handler 4
    EXPECT_EQ(edges_of(cfg.blocks[0]), (Edges{{3, EdgeKind::Normal}, {4, EdgeKind::Exception}}));
    // The handler hangs on the block before the try rather than on the body, and since body and
    // handler both return, the merge block counts as one that is never reached.
    EXPECT_TRUE(cfg.blocks[2].terminated && cfg.blocks[2].branches_all_exit);
    EXPECT_EQ(cfg.unreachable.size(), 1u);
    ASSERT_EQ(cfg.blocks[4].defs.size(), 1u);
    EXPECT_EQ(cfg.blocks[4].defs[0].name, "e");
  }
  {
    Parsed p("try { return 1 } except { ValueError => { return 2 } } finally { f() }\ny = 1");
    const LintCfg cfg = p.graph();
    // merge 2, body 3, handler 4, finally 5, after 6
    ASSERT_EQ(cfg.blocks.size(), 7u);
    // The finally clause runs even when body and handler return, so the merge block stays open and
    // leads into it. The all-exit marks move to block 6 behind the finally.
    EXPECT_FALSE(cfg.blocks[2].terminated);
    EXPECT_EQ(edges_of(cfg.blocks[2]), (Edges{{5, EdgeKind::Normal}}));
    EXPECT_TRUE(cfg.blocks[6].terminated && cfg.blocks[6].branches_all_exit);
    EXPECT_EQ(cfg.unreachable.size(), 1u);
  }
}

TEST(LintGraph, ShortCircuitOperatorsSplit) {
  Parsed p("r = a and b\ns = c or d");
  const LintCfg cfg = p.graph();
  // and: join 2, right 3; or: join 4, right 5
  EXPECT_EQ(edges_of(cfg.blocks[0]), (Edges{{3, EdgeKind::ConditionTrue}, {2, EdgeKind::ConditionFalse}}));
  EXPECT_EQ(edges_of(cfg.blocks[3]), (Edges{{2, EdgeKind::Normal}}));
  // For `or` the branches swap: false goes on to the right operand, true skips to the join. The
  // edge to the right operand comes first for both operators.
  EXPECT_EQ(edges_of(cfg.blocks[2]), (Edges{{5, EdgeKind::ConditionFalse}, {4, EdgeKind::ConditionTrue}}));
  EXPECT_EQ(cfg.blocks[3].uses[0].name, "b");
  // The assignment takes place after both paths have met, so r is defined in the join, which also
  // starts the second statement.
  ASSERT_EQ(cfg.blocks[2].defs.size(), 1u);
  EXPECT_EQ(cfg.blocks[2].defs[0].name, "r");
}

TEST(LintGraph, ParametersAreEntryDefinitions) {
  Parsed p("f = (a, b = 2) => { a }");
  std::vector<FunctionScope> scopes;
  collect_function_scopes(p.root(), p.source, scopes);
  ASSERT_EQ(scopes.size(), 1u);
  // The builder gets the whole source even for one function, since node offsets count from the
  // start of the file.
  const LintCfg cfg = build_cfg(new_cfg_builder(p.source), scopes[0].body, scopes[0].params);
  ASSERT_EQ(cfg.blocks[0].defs.size(), 2u);
  // A parameter's definition sits just behind its name: a is byte 5 and the comma, byte 6, is the
  // expected position.
  EXPECT_EQ(cfg.blocks[0].defs[0].position, p.source.find(',') );
  EXPECT_EQ(cfg.blocks[0].first_def.size(), 2u);
}

TEST(LintGraph, BlockEventsOrder) {
  CfgBlock b;
  // The uses are listed out of order and x is read and written at the same offset 10. Events come
  // out by offset, and on a tie the read goes first: y at 2, z at 5, x read, x written.
  b.uses = {{"x", 1, 11, 10}, {"y", 1, 3, 2}};
  b.defs = {{"x", 1, 1, 10, true}, {"z", 1, 1, 5, true}};
  const std::vector<BlockEvent> events = block_events(b);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].name, "y");
  EXPECT_EQ(events[1].name, "z");
  // The index refers to the block's defs and not to the event order: z is the second event's name
  // and also entry 1 of defs, while the last event points back to entry 0.
  EXPECT_EQ(events[1].def_index, std::optional<std::uint64_t>(1));
  EXPECT_EQ(events[2].name, "x");
  EXPECT_FALSE(events[2].is_def);
  EXPECT_TRUE(events[3].is_def);
  EXPECT_EQ(events[3].def_index, std::optional<std::uint64_t>(0));
  // The size is pinned, so adding or dropping a builtin name has to be matched here.
  EXPECT_EQ(builtin_names().size(), 93u);
}

// Shortens a finding to a form such as W310@2:7 and keeps the order of the list, which is what the
// tests below compare.
std::vector<std::string> codes_and_lines(const std::vector<FlowDiagnostic>& found) {
  std::vector<std::string> out;
  for (const FlowDiagnostic& d : found) out.push_back(d.code + "@" + std::to_string(d.line) + ":" + std::to_string(d.column));
  return out;
}

TEST(LintCfgLints, OrderModuleThenFunctionsThenRedundantElse) {
  Parsed p(
      "if c { m = 1 }\n"
      "print(m)\n"                                                     // 2: W310
      "n = 1\n"                                                        // 3: W312
      "n = 2\n"
      "print(n)\n"
      "f = (a) => { w = 1; w = 2; print(w) }\n"                          // 6: W312
      "g = () => { h = () => { print(u); u = 1 }; k = 1; k = 2; print(k) }\n"  // 7
      "if c { return 1 } else { z = 1 }\n"                             // 8: W313
      "if c { return 1 } else { return 2 }\n"
      "print(q)\n");                                                   // 10: W311
  // The result holds either findings or an error, so it is checked before it is dereferenced.
  auto found = cfg_lints(p.root(), p.source);
  ASSERT_TRUE(found);
  EXPECT_EQ(codes_and_lines(*found), (std::vector<std::string>{
                                         "W310@2:7", "W311@10:1", "W312@3:1",  // the module
                                         "W312@6:14",                          // f
                                         "W312@7:44",                          // g
                                         "W310@7:31", "W312@7:35",             // h, nested in g
                                         "W313@8:19",
                                     }));
  for (const FlowDiagnostic& d : *found) {
    EXPECT_EQ(d.severity, d.code == "W313" ? FlowSeverity::Hint : FlowSeverity::Warning);
    ASSERT_TRUE(d.source_line);
  }
  EXPECT_EQ((*found)[0].message, "'m' may be uninitialized");
  EXPECT_EQ((*found)[0].source_line, std::optional<std::string>("print(m)"));
  EXPECT_EQ((*found)[1].message, "unreachable code");
  EXPECT_EQ((*found)[2].message, "dead store: 'n' is overwritten before being read");
  EXPECT_EQ((*found)[7].message, "redundant else: previous branch always exits; flatten this block to the enclosing scope");
  EXPECT_EQ((*found)[7].source_line, std::optional<std::string>("if c { return 1 } else { z = 1 }"));
}

TEST(LintCfgLints, EmptySourceAndCapturedNames) {
  {
    Parsed p("");
    auto found = cfg_lints(p.root(), p.source);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->empty());
  }
  // A read of a module name that the function later assigns a plain value: W310 at the read and
  // W312 at the assignment; with x = x + 1 the name counts as captured and nothing is reported.
  {
    Parsed p("x = 0\nf = () => { print(x); x = 2; print(x); x = 3 }\nprint(x)");
    auto found = cfg_lints(p.root(), p.source);
    ASSERT_TRUE(found);
    // Column 40 is `x = 3`, which nothing in the function reads afterwards; `x = 2` is read by the
    // second print and stays unreported.
    EXPECT_EQ(codes_and_lines(*found), (std::vector<std::string>{"W310@2:19", "W312@2:40"}));
  }
  {
    Parsed p("x = 0\nf = () => { print(x); x = x + 1 }\nprint(x)");
    auto found = cfg_lints(p.root(), p.source);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->empty());
  }
}

TEST(LintCfgLints, DeepNestingAndManyFunctions) {
  std::string deep;
  // A walk that called itself once per level could run out of stack here, so the collectors, the
  // builder and the analyses have to cope with 20000 nested ifs and 2000 nested functions.
  constexpr int kDepth = 20000;
  for (int i = 0; i < kDepth; ++i) deep += "if c { ";
  deep += "x = 1";
  for (int i = 0; i < kDepth; ++i) deep += " }";
  deep += "\nprint(x)\n";
  for (int i = 0; i < 2000; ++i) deep += "f = (a) => { ";
  deep += "return a";
  for (int i = 0; i < 2000; ++i) deep += " }";
  deep += "\n";
  Parsed p(deep);
  auto found = cfg_lints(p.root(), p.source);
  ASSERT_TRUE(found);
  EXPECT_EQ(codes_and_lines(*found), (std::vector<std::string>{"W310@2:7"}));
}

// Graphs no builder makes: the guards answer with their internal errors.
LintCfg chain(std::size_t n, bool downward) {
  LintCfg cfg;
  cfg.blocks.resize(n);
  for (std::size_t b = 0; b < n; ++b) cfg.blocks[b].id = b;
  for (std::size_t b = 0; b + 1 < n; ++b) {
    // Downward edges run from the higher id to the lower one, against the numbering; chain(4,
    // true) is 3, 2, 1, 0.
    if (downward)
      cfg.blocks[b + 1].succs.push_back({b, EdgeKind::Normal});
    else
      cfg.blocks[b].succs.push_back({b + 1, EdgeKind::Normal});
  }
  // Predecessors are derived from the finished successor lists, so this loop has to come after the
  // one that adds the edges.
  for (const CfgBlock& b : cfg.blocks)
    for (const CfgEdge& e : b.succs) cfg.blocks[e.target].preds.push_back(b.id);
  return cfg;
}

TEST(LintFlowGuards, FixpointPassCaps) {
  const LintCfg down = chain(4, true);
  std::vector<NameSet> uses(4), defs(4);
  uses[0] = {"x"};
  // One pass per block back up the chain and a last one that changes nothing: five.
  EXPECT_TRUE(liveness_fixpoint(down, uses, defs, 5));
  auto failed = liveness_fixpoint(down, uses, defs, 4);
  ASSERT_FALSE(failed);
  // The message counts the pass that would have exceeded the cap: a cap of 4 is reported as 5
  // iterations.
  EXPECT_EQ(failed.error(), "liveness fixpoint did not converge after 5 iterations (4 blocks)");
  const LintCfg up = chain(4, false);
  auto liveness = liveness_fixpoint(up, uses, defs, 10);
  ASSERT_TRUE(liveness);
  // x is read only in block 0, where the upward chain starts, so it is not live behind that block.
  EXPECT_TRUE(liveness->live_out[0].empty());

  // Entry 4 with a chain back down to the exit 0: the assignment state walks one block per pass,
  // three passes that change something and a last one that does not.
  LintCfg back = chain(5, true);
  // The chain runs from 4 down to 0, so the entry and exit have to be set to match before the
  // analysis starts.
  back.entry = 4;
  back.exit = 0;
  back.blocks[4].first_def["x"] = 0;
  auto assigned = definite_assignment_fixpoint(back, 4);
  ASSERT_TRUE(assigned);
  EXPECT_EQ((*assigned)[1], NameSet{"x"});
  assigned = definite_assignment_fixpoint(back, 3);
  ASSERT_FALSE(assigned);
  EXPECT_EQ(assigned.error(), "fixpoint did not converge after 4 iterations (5 blocks)");
}

TEST(LintFlowGuards, BrokenRecords) {
  CfgBlock block;
  block.defs = {{"x", 1, 1, 4, true}};
  // The event says it is a write but has no index into defs; the analysis must answer with an
  // error instead of looking one up.
  const std::vector<BlockEvent> events = {{"x", 4, true, std::nullopt}};
  std::set<std::pair<std::uint64_t, std::uint64_t>> reported;
  std::vector<FlowDiagnostic> out;
  auto status = dead_stores_in_block(block, events, {}, {"x"}, {}, {}, reported, out);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "write events carry an index");

  const LintCfg empty;
  std::vector<FlowDiagnostic> found;
  // A graph without blocks is an error for flow_analyses, while dead_store_analysis accepts it and
  // finds nothing.
  EXPECT_FALSE(flow_analyses(empty, {}, {}, found));
  auto dead = dead_store_analysis(empty, {}, {});
  ASSERT_TRUE(dead);
  EXPECT_TRUE(dead->empty());
}

}  // namespace
}  // namespace velmor::lint_cfg
