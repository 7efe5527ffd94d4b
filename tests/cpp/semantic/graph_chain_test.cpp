// The level-3 graph chain on small fixtures: graph shapes, dominator trees and loops, SSA
// versions, region reconstruction, loop-invariant motion, dead stores, value numbering, the
// faults the chain must not have, and how its work grows with the program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cfg/control_flow_graph.h"
#include "core/cfg/dead_stores.h"
#include "core/cfg/dominators.h"
#include "core/cfg/graph_chain.h"
#include "core/cfg/loop_invariants.h"
#include "core/cfg/region_reconstruction.h"
#include "core/cfg/ssa_form.h"
#include "core/cfg/value_numbering.h"
#include "core/cfg/work_meter.h"
#include "core/pipeline/semantic/semantic_driver.h"
#include "ir_builders.h"

namespace velmor::semantic::test {
namespace {

using cfg::BlockId;
using cfg::ControlFlowGraph;
using cfg::EdgeKind;
using cfg::SsaValue;

// Small IR programs go through the graph chain, and the outcome is checked as block ids, SSA
// values, counts or the printed text of the rebuilt program. A statement list becomes a graph,
// gets dominators, then SSA values, and then the passes run on both; rebuild_statements turns the
// graph back into statements. A test that adds blocks or edges by hand computes dominators again
// before relying on them. The literal ids follow creation order: entry is 0, exit is 1, and the
// first construct starts at 2. The growth test measures the chain through a shared step counter.
IR while_(IR cond, IR body) { return op(IROpCode::OpWhile, std::move(cond), std::move(body)); }
IR for_(IR target, IR iterable, IR body) {
  return op(IROpCode::OpFor, std::move(target), std::move(iterable), std::move(body));
}
IR lt(IR a, IR b) { return op(IROpCode::Lt, std::move(a), std::move(b)); }
IR add(IR a, IR b) { return op(IROpCode::Add, std::move(a), std::move(b)); }
IR mul(IR a, IR b) { return op(IROpCode::Mul, std::move(a), std::move(b)); }
IR brk() { return op(IROpCode::OpBreak); }
IR cont() { return op(IROpCode::OpContinue); }
// The single handler has an empty body, so what a test puts in the try body is all that matters.
// The invariant tests use this to hide an assignment or a break inside a statement that the graph
// does not split into blocks.
IR try_(IR body) {
  return op(IROpCode::OpTry, std::move(body), lst(tup(lst(str("_")), none(), block())), none());
}

template <class... T>
NodeList stmts(T&&... items) {
  return nodes(std::forward<T>(items)...);
}

// The expected lists depend on blocks being visited in id order, so a position in the result is
// also the block id: in {"entry", "exit", "if_then"} the then branch is block 2.
std::vector<std::string> labels(const ControlFlowGraph& g) {
  std::vector<std::string> out;
  for (const auto& [id, block] : g.blocks) out.push_back(block.label);
  return out;
}

// (from, to, kind) of a block's outgoing edges, in order.
std::vector<std::tuple<BlockId, BlockId, EdgeKind>> out_edges(const ControlFlowGraph& g, BlockId id) {
  std::vector<std::tuple<BlockId, BlockId, EdgeKind>> out;
  // A block's successors are indexes into g.edges, not block ids, so each one is looked up there.
  // The result of get_block is used without a check, so id must name an existing block.
  for (std::size_t e : g.get_block(id)->successors) out.emplace_back(g.edges[e].from, g.edges[e].to, g.edges[e].kind);
  return out;
}

// Dominators are computed here because SSA construction and the loop search need them. A test
// about the bare graph shape calls build_cfg directly instead.
ControlFlowGraph graph_of(NodeList statements) {
  ControlFlowGraph g = cfg::build_cfg("analyze", std::move(statements));
  cfg::compute_dominators(g);
  return g;
}

// The statements are wrapped in a Program so that the text can be compared directly with
// text(prog(...)).
std::string rebuilt_text(const ControlFlowGraph& g) { return text(ir::make_program(cfg::rebuild_statements(g))); }

// ---- Graph shapes -----------------------------------------------------------------------

TEST(ControlFlowGraph, EmptyProgramAndCodeAfterReturn) {
  ControlFlowGraph empty = cfg::build_cfg("analyze", {});
  EXPECT_EQ(labels(empty), (std::vector<std::string>{"entry", "exit"}));
  ASSERT_EQ(empty.edges.size(), 1u);
  EXPECT_EQ(out_edges(empty, 0), (std::vector<std::tuple<BlockId, BlockId, EdgeKind>>{{0, 1, EdgeKind::Unconditional}}));

  // The return closes the entry block. Only a = 1 and the return itself are stored, giving 2
  // statements, and b = 2 is dropped because control cannot reach it. The edge to the exit is
  // marked ReturnExit and no Unconditional edge is added beside it.
  ControlFlowGraph g = cfg::build_cfg("analyze", stmts(assign("a", i64(1)), op(IROpCode::OpReturn, ref("a")), assign("b", i64(2))));
  EXPECT_EQ(g.get_block(0)->statements.size(), 2u);
  EXPECT_EQ(out_edges(g, 0), (std::vector<std::tuple<BlockId, BlockId, EdgeKind>>{{0, 1, EdgeKind::ReturnExit}}));
}

TEST(ControlFlowGraph, IfChainsBecomeNestedTriples) {
  // An if without an else still gets an if_else block (3). It is empty and falls through to the
  // merge (4), so a condition has both a true and a false edge whether or not the source had an
  // else.
  ControlFlowGraph g = cfg::build_cfg("analyze", stmts(if_(ref("c"), block(assign("x", i64(1))))));
  EXPECT_EQ(labels(g), (std::vector<std::string>{"entry", "exit", "if_then", "if_else", "if_merge"}));
  EXPECT_TRUE(g.get_block(0)->statements.empty());  // the if itself is not kept
  EXPECT_EQ(text(*g.get_block(0)->condition), text(ref("c")));
  EXPECT_TRUE(g.get_block(3)->statements.empty());
  EXPECT_EQ(out_edges(g, 3), (std::vector<std::tuple<BlockId, BlockId, EdgeKind>>{{3, 4, EdgeKind::Unconditional}}));
  EXPECT_EQ(out_edges(g, 0), (std::vector<std::tuple<BlockId, BlockId, EdgeKind>>{{0, 2, EdgeKind::TrueBranch},
                                                                                 {0, 3, EdgeKind::FalseBranch}}));

  IR chain = op(IROpCode::OpIf,
                tup(tup(ref("a"), block(assign("x", i64(1)))), tup(ref("b"), block(assign("x", i64(2)))),
                    tup(ref("c"), block(assign("x", i64(3))))),
                block(assign("x", i64(4))));
  // Each arm makes its own then, else and merge, so three arms give 3 * 3 = 9 blocks besides entry
  // and exit. The final else body goes into the innermost if_else.
  ControlFlowGraph three = cfg::build_cfg("analyze", stmts(std::move(chain)));
  EXPECT_EQ(three.blocks.size(), 2u + 9u);
  // The second triple hangs off the first if_else (block 3).
  EXPECT_EQ(text(*three.get_block(3)->condition), text(ref("b")));
  EXPECT_EQ(out_edges(three, 3).size(), 2u);
}

TEST(ControlFlowGraph, LoopsBreakContinueAndMatch) {
  // The outer loop takes header 2, body 3 and exit 4, the inner loop takes 5, 6 and 7, and the if
  // takes then 8, else 9 and merge 10. The edge checks below use these ids.
  ControlFlowGraph g = cfg::build_cfg(
      "analyze", stmts(while_(ref("p"), block(assign("i", i64(0)),
                                             while_(ref("q"), block(if_(ref("r"), block(brk())), cont()))))));
  EXPECT_EQ(labels(g), (std::vector<std::string>{"entry", "exit", "while_header", "while_body", "while_exit",
                                                 "while_header", "while_body", "while_exit", "if_then", "if_else",
                                                 "if_merge"}));
  // Unlike an if, a loop statement is kept in its header, next to the condition that is stored
  // separately on the block.
  EXPECT_EQ(g.get_block(2)->statements.size(), 1u);
  EXPECT_EQ(g.get_block(2)->statements[0].op().opcode, IROpCode::OpWhile);
  EXPECT_EQ(text(*g.get_block(2)->condition), text(ref("p")));
  EXPECT_EQ(out_edges(g, 2), (std::vector<std::tuple<BlockId, BlockId, EdgeKind>>{{2, 3, EdgeKind::TrueBranch},
                                                                                 {2, 4, EdgeKind::FalseBranch}}));
  // Break and continue bind to the innermost loop: the break in block 8 goes to the inner exit 7,
  // and the continue after the if, in merge 10, goes to the inner header 5.
  EXPECT_EQ(out_edges(g, 8), (std::vector<std::tuple<BlockId, BlockId, EdgeKind>>{{8, 7, EdgeKind::BreakJump}}));
  EXPECT_EQ(out_edges(g, 10), (std::vector<std::tuple<BlockId, BlockId, EdgeKind>>{{10, 5, EdgeKind::ContinueJump}}));
  // The inner loop is the last statement of the outer body, so leaving it through block 7 ends an
  // outer iteration and closes the outer loop.
  EXPECT_EQ(out_edges(g, 7), (std::vector<std::tuple<BlockId, BlockId, EdgeKind>>{{7, 2, EdgeKind::BackEdge}}));

  // The merge is made before the cases, so it is block 2 and the cases are 3, 4 and 5. The block
  // holding the match remembers the merge id in match_merge and has one outgoing edge per case.
  ControlFlowGraph m = cfg::build_cfg(
      "analyze", stmts(match(ref("v"), case_(i64(1), none(), block()), case_(i64(2), none(), block()),
                             case_(str("_"), none(), block()))));
  EXPECT_EQ(labels(m), (std::vector<std::string>{"entry", "exit", "match_merge", "match_case_0", "match_case_1",
                                                 "match_case_2"}));
  EXPECT_EQ(m.get_block(0)->match_merge, BlockId{2});
  EXPECT_EQ(out_edges(m, 0).size(), 3u);
  EXPECT_EQ(m.get_block(3)->statements.size(), 1u);  // the case body block stays whole
  // 99 is past the last edge index, and such an index gives an empty result instead of a new
  // block.
  EXPECT_FALSE(m.split_edge(99, "x").has_value());
}

// ---- Dominators and loops ---------------------------------------------------------------

TEST(Dominators, DiamondLoopUnreachableAndRecompute) {
  // Control runs from 0 to 2 or 3, then to 4 and on to 1. Either branch can be bypassed through
  // the other, so neither dominates the merge, and the merge's parent in the dominator tree is the
  // entry.
  ControlFlowGraph g = graph_of(stmts(if_else(ref("c"), block(assign("x", i64(1))), block(assign("x", i64(2))))));
  EXPECT_EQ(g.dominators_of(4), (std::vector<BlockId>{0, 4}));  // if_merge
  EXPECT_EQ(g.get_block(4)->idom, BlockId{0});
  EXPECT_FALSE(g.dominates(2, 4));
  EXPECT_EQ(g.get_block(0)->dom_children, (std::set<BlockId>{2, 3, 4}));
  // Dominators are listed by id, not by depth in the tree: the exit's immediate dominator is 4,
  // yet 4 comes last.
  EXPECT_EQ(g.dominators_of(1), (std::vector<BlockId>{0, 1, 4}));

  // The header (2) is the only way to the body (3) and to the loop exit (4). The back edge from 3
  // adds no dominator to the header, because 3 is reached only through it.
  ControlFlowGraph loop = graph_of(stmts(while_(ref("c"), block(assign("x", i64(1))))));
  EXPECT_TRUE(loop.dominates(2, 3) && loop.dominates(2, 4));
  EXPECT_EQ(loop.dominators_of(2), (std::vector<BlockId>{0, 2}));
  EXPECT_EQ(loop.get_block(3)->idom, BlockId{2});

  // A match without cases leaves its merge unreachable: every block dominates it.
  ControlFlowGraph m = graph_of(stmts(match(ref("v")), assign("x", i64(1))));
  EXPECT_EQ(m.dominators_of(2).size(), m.blocks.size());
  // With every block counted as a dominator there is no nearest one to pick, so the immediate
  // dominator stays empty. Code that walks up the tree has to expect that.
  EXPECT_FALSE(m.get_block(2)->idom.has_value());

  // A block put on the only way into a block becomes its immediate dominator.
  const std::size_t into_body = loop.get_block(3)->predecessors[0];
  const BlockId middle = *loop.split_edge(into_body, "preheader");
  // The new block changes which blocks dominate the body, so idom is read only after this call.
  // The second call further down shows that a repeated run starts afresh and gives the same
  // answer.
  cfg::compute_dominators(loop);
  EXPECT_EQ(loop.get_block(3)->idom, middle);
  cfg::compute_dominators(loop);
  EXPECT_EQ(loop.get_block(3)->idom, middle);
}

TEST(NaturalLoops, BodiesNestingAndContinue) {
  EXPECT_TRUE(cfg::find_natural_loops(graph_of(stmts(assign("x", i64(1))))).empty());
  // The outer loop is 2, 3 and 4, the if is 5, 6 and 7, and the inner loop is 8, 9 and 10. Two
  // edges return to header 2, the continue from 5 and the end of the body from 10. They are merged
  // into one loop, so two loops are found, not three.
  ControlFlowGraph g = graph_of(stmts(while_(
      ref("p"), block(if_else(ref("c"), block(cont()), block(assign("x", i64(1)))),
                      while_(ref("q"), block(assign("y", i64(2))))))));
  const auto loops = cfg::find_natural_loops(g);
  ASSERT_EQ(loops.size(), 2u);
  // The continue's edge to the outer header is made before the inner loop's back edge.
  EXPECT_EQ(loops[0].header, BlockId{2});
  // Header, body, both branches (the continue branch too), merge, and the inner loop's blocks.
  EXPECT_EQ(loops[0].body, (std::set<BlockId>{2, 3, 5, 6, 7, 8, 9, 10}));
  // The inner exit (10) belongs to the outer loop only, and the outer exit (4) belongs to neither,
  // since no path from it leads back to a header.
  EXPECT_EQ(loops[1].header, BlockId{8});
  EXPECT_EQ(loops[1].body, (std::set<BlockId>{8, 9}));
}

// ---- SSA form ---------------------------------------------------------------------------

TEST(SsaForm, VersionsPhisAndTrivialPhis) {
  // Versions count up from 0 for each variable, so the two assignments to x make x0 at statement 0
  // and x1 at statement 2. The keys of statement_uses are {block, statement index}, and y = x at
  // {0, 1} reads x0.
  ControlFlowGraph line = graph_of(stmts(assign("x", i64(1)), assign("y", ref("x")), assign("x", ref("y"))));
  cfg::SsaForm s = cfg::build_ssa(line);
  const auto x = *s.lookup_variable("x");
  const auto y = *s.lookup_variable("y");
  EXPECT_EQ(s.statement_uses.at({0, 1}), (std::vector<SsaValue>{{x, 0}}));
  EXPECT_EQ(s.statement_uses.at({0, 2}), (std::vector<SsaValue>{{y, 0}}));
  EXPECT_EQ(s.value_defs.at({x, 1}), (cfg::DefSite{cfg::DefSite::Kind::Statement, 0, 2}));

  ControlFlowGraph diamond = graph_of(stmts(if_else(ref("c"), block(assign("x", i64(1))), block(assign("x", i64(2)))),
                                            assign("z", ref("x"))));
  cfg::SsaForm d = cfg::build_ssa(diamond);
  const auto dx = *d.lookup_variable("x");
  // A recorded use may name a phi that only forwards one value. resolve_value follows such phis to
  // the value that counts, so it comes before phi_of or a look at the definition.
  const SsaValue merged = d.resolve_value(d.statement_uses.at({4, 0})[0]);
  const cfg::PhiNode* phi = d.phi_of(merged);
  ASSERT_NE(phi, nullptr);
  EXPECT_EQ(d.value_defs.at(merged).block, BlockId{4});
  // One operand per predecessor of the merge, in order: the then branch's x, the else branch's.
  ASSERT_EQ(phi->operands.size(), 2u);
  EXPECT_EQ(phi->operands[0]->var, dx);
  EXPECT_EQ(d.value_defs.at(*phi->operands[0]).block, BlockId{2});
  EXPECT_EQ(d.value_defs.at(*phi->operands[1]).block, BlockId{3});

  // A loop that changes x gets a real header phi; one that does not resolves to the value
  // before the loop.
  ControlFlowGraph loop = graph_of(stmts(assign("x", i64(0)), while_(lt(ref("x"), i64(3)), block(assign("x", add(ref("x"), i64(1))))),
                                         assign("k", i64(0)), while_(lt(ref("k"), ref("x")), block(assign("w", ref("x"))))));
  cfg::SsaForm l = cfg::build_ssa(loop);
  const auto lx = *l.lookup_variable("x");
  const SsaValue in_header = l.resolve_value(l.condition_uses.at(2)[0]);
  const cfg::PhiNode* header_phi = l.phi_of(in_header);
  ASSERT_NE(header_phi, nullptr);
  // The operands follow the header's predecessors: the edge from the entry brings x0, and the back
  // edge brings the result of x + 1.
  ASSERT_EQ(header_phi->operands.size(), 2u);
  EXPECT_EQ(header_phi->operands[0], (SsaValue{lx, 0}));
  EXPECT_EQ(l.value_defs.at(*header_phi->operands[1]).kind, cfg::DefSite::Kind::Statement);
  const SsaValue read_in_second = l.resolve_value(l.statement_uses.at({6, 0})[0]);  // w = x in the second loop
  EXPECT_EQ(l.value_defs.at(read_in_second).kind, cfg::DefSite::Kind::Phi);
  EXPECT_EQ(l.value_defs.at(read_in_second).block, BlockId{2});  // x after the first loop, not a new phi

  // A read before any assignment: a phi without operands in the entry block.
  ControlFlowGraph early = graph_of(stmts(assign("y", ref("x")), assign("x", i64(1))));
  cfg::SsaForm e = cfg::build_ssa(early);
  // The read at {0, 0} comes before the assignment at {0, 1}, so no version of x reaches it. The
  // empty operand list is how a pass can tell an unknown value from one that was assigned.
  const cfg::PhiNode* none_phi = e.phi_of(e.statement_uses.at({0, 0})[0]);
  ASSERT_NE(none_phi, nullptr);
  EXPECT_TRUE(none_phi->operands.empty());

  // Three targets, three versions at one site; a builtin is not a variable.
  ControlFlowGraph tuple = graph_of(stmts(op(IROpCode::SetLocals, tup(ref("a"), ref("b"), ref("c")), call(ref("f")), boolean(true))));
  cfg::SsaForm t = cfg::build_ssa(tuple);
  EXPECT_EQ(t.variables, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(t.value_defs.size(), 3u);
  EXPECT_TRUE(t.statement_uses.empty());
}

// ---- Region reconstruction ----------------------------------------------------------------

TEST(RegionReconstruction, RebuildsLoopsBranchesAndMatches) {
  auto round_trip = [](NodeList statements) {
    // The text is taken from a clone first, because the statements are moved into the graph on the
    // next line.
    const std::string before = text(ir::make_program(ir::clone_ir_slice(statements)));
    return std::pair{before, rebuilt_text(graph_of(std::move(statements)))};
  };
  {
    auto [before, after] = round_trip(stmts(assign("a", i64(1)), call(ref("print"), ref("a"))));
    EXPECT_EQ(after, before);
  }
  {
    // The empty if_else block must not come back as an else arm, and the jump out of the loop must
    // come back as a break statement.
    auto [before, after] = round_trip(stmts(while_(ref("c"), block(assign("a", i64(1)), if_(ref("d"), block(brk())))),
                                            assign("z", i64(0))));
    EXPECT_EQ(after, text(prog(while_(ref("c"), block(assign("a", i64(1)), if_(ref("d"), block(brk())))),
                               assign("z", i64(0)))));
  }
  {
    // The graph does not record that the arms came from one chain, so the second arm returns as an
    // if inside the else of the first. The expected text is therefore written out and not compared
    // with before.
    IR chain = op(IROpCode::OpIf, tup(tup(ref("a"), block(assign("x", i64(1)))), tup(ref("b"), block(assign("x", i64(2))))),
                  block(assign("x", i64(3))));
    auto [before, after] = round_trip(stmts(std::move(chain)));
    EXPECT_EQ(after, text(prog(if_else(ref("a"), block(assign("x", i64(1))),
                                       block(if_else(ref("b"), block(assign("x", i64(2))), block(assign("x", i64(3)))))))));
  }
  {
    // Target and iterable come back unchanged from the kept loop statement, and an if with an
    // empty body is rebuilt, not dropped, because its condition is still evaluated.
    auto [before, after] = round_trip(stmts(for_(tup(ref("k")), ref("xs"), block(assign("t", ref("k")))), if_(ref("c"), block())));
    EXPECT_EQ(after, text(prog(for_(tup(ref("k")), ref("xs"), block(assign("t", ref("k")))), if_(ref("c"), block()))));
  }
  {
    auto [before, after] = round_trip(stmts(match(ref("v"), case_(i64(1), none(), block(assign("y", i64(1))))), assign("z", ref("y"))));
    EXPECT_EQ(after, before);
  }
  // Nop statements are left out.
  ControlFlowGraph g = graph_of(stmts(assign("a", i64(1)), assign("b", i64(2))));
  // A pass removes a statement by turning it into a Nop in place. The later statements keep their
  // indexes, so positions recorded in the SSA form stay valid until the rebuild.
  g.get_block(0)->statements[0].op().opcode = IROpCode::Nop;
  EXPECT_EQ(rebuilt_text(g), text(prog(assign("b", i64(2)))));
}

// ---- Loop-invariant code motion -------------------------------------------------------------

NodeList invariant_loop(IR value) {
  // Only value differs between tests. x is assigned before the loop, so it belongs to the outer
  // scope, and it is printed afterwards, so a wrong final value would show. n has no assignment,
  // so the number of iterations is unknown.
  return stmts(assign("i", i64(0)), assign("x", i64(0)), assign("a", i64(2)), assign("b", i64(3)),
               while_(lt(ref("i"), ref("n")), block(assign("x", std::move(value)), assign("i", add(ref("i"), i64(1))))),
               call(ref("print"), ref("x")));
}

TEST(LoopInvariants, MovesThePureAssignmentBehindAGuard) {
  ControlFlowGraph g = graph_of(invariant_loop(mul(ref("a"), ref("b"))));
  // The SSA form must describe the graph as it is before the move, since hoisting changes g.
  cfg::SsaForm s = cfg::build_ssa(g);
  ASSERT_EQ(cfg::hoist_loop_invariants(g, s), 1u);
  // Zero can stand for "not found" because block 0 is the entry and does not carry one of these
  // labels.
  BlockId guard = 0, hoist = 0, skip = 0;
  for (const auto& [id, block] : g.blocks) {
    if (block.label == "licm_guard") guard = id;
    if (block.label == "licm_hoist") hoist = id;
    if (block.label == "licm_skip") skip = id;
  }
  ASSERT_TRUE(guard && hoist && skip);
  // The guard repeats the loop condition because the body may not run at all. With n = 0 the loop
  // leaves x at 0, so an unguarded move would wrongly print 2 * 3 = 6. With n = 1 both forms give
  // 6.
  EXPECT_EQ(text(*g.get_block(guard)->condition), text(lt(ref("i"), ref("n"))));
  EXPECT_EQ(out_edges(g, guard), (std::vector<std::tuple<BlockId, BlockId, EdgeKind>>{{guard, hoist, EdgeKind::TrueBranch},
                                                                                     {guard, skip, EdgeKind::FalseBranch}}));
  EXPECT_EQ(text(g.get_block(hoist)->statements.at(0)), text(assign("x", mul(ref("a"), ref("b")))));
  // Block 3 is the loop body. The statement's slot is kept as a Nop, so the increment of i after
  // it stays at index 1.
  EXPECT_EQ(g.get_block(3)->statements[0].op().opcode, IROpCode::Nop);  // left in the body
  // The entry block had the one edge into the header: it is the preheader, none is made.
  for (const auto& [id, block] : g.blocks) EXPECT_NE(block.label, "preheader");
  EXPECT_EQ(rebuilt_text(g),
            text(prog(assign("i", i64(0)), assign("x", i64(0)), assign("a", i64(2)), assign("b", i64(3)),
                      if_(lt(ref("i"), ref("n")), block(assign("x", mul(ref("a"), ref("b"))))),
                      while_(lt(ref("i"), ref("n")), block(assign("i", add(ref("i"), i64(1))))), call(ref("print"), ref("x")))));
}

TEST(LoopInvariants, LeavesLoopsAndStatementsThatMustStay) {
  // Gives the number of statements moved; 0 means that the pass found nothing it may move.
  auto moved = [](NodeList statements) {
    ControlFlowGraph g = graph_of(std::move(statements));
    cfg::SsaForm s = cfg::build_ssa(g);
    return cfg::hoist_loop_invariants(g, s);
  };
  // i grows on each iteration, so the product is different each time and one evaluation before the
  // loop could not replace it.
  EXPECT_EQ(moved(invariant_loop(mul(ref("a"), ref("i")))), 0u);  // reads a loop variable
  // A call can have effects or return something new each time, so running it once would not be the
  // same as running it on each iteration.
  EXPECT_EQ(moved(invariant_loop(call(ref("f"), ref("a")))), 0u);
  EXPECT_EQ(moved(invariant_loop(ref("a"))), 0u);  // not an operator
  // A name first made in the body belongs to the body's scope: it is not moved out.
  EXPECT_EQ(moved(stmts(assign("i", i64(0)), assign("a", i64(2)),
                        while_(lt(ref("i"), i64(3)), block(assign("t", mul(ref("a"), i64(3))), assign("i", add(ref("i"), i64(1))))))),
            0u);
  // An assignment to the name, or an exit, hidden in a statement the graph keeps whole.
  auto with_extra = [](IR extra, bool before) {
    NodeList body;
    if (before) body.push_back(std::move(extra));
    body.push_back(assign("x", mul(ref("a"), ref("b"))));
    if (!before) body.push_back(std::move(extra));
    body.push_back(assign("i", add(ref("i"), i64(1))));
    return stmts(assign("i", i64(0)), assign("x", i64(0)), assign("a", i64(2)), assign("b", i64(3)),
                 while_(lt(ref("i"), i64(3)), op_list(IROpCode::OpBlock, std::move(body))));
  };
  // A harmless constant still lets the assignment move, so the zeros below are due to the extra
  // statements and not to the shape of the loop.
  EXPECT_EQ(moved(with_extra(i64(0), false)), 1u);
  EXPECT_EQ(moved(with_extra(try_(block(assign("x", i64(0)))), false)), 0u);
  // The nested block changes an operand: the first iteration computes 2 * 3 = 6, the later ones 5
  // * 3 = 15. A hoisted product would stay at 6.
  EXPECT_EQ(moved(with_extra(block(assign("a", i64(5)), assign("q", i64(0))), false)), 0u);
  // The break leaves the loop before x is assigned, so x stays 0 even though the loop condition
  // held. A guard on that condition alone would set x to 6.
  EXPECT_EQ(moved(with_extra(try_(block(brk())), true)), 0u);
  EXPECT_EQ(moved(with_extra(block(if_(ref("c"), block(cont()))), true)), 0u);
  // The arm may assign x, so the loop has two possible writers of x and the product is not the
  // only value it can hold afterwards.
  EXPECT_EQ(moved(with_extra(match(ref("v"), case_(i64(1), none(), block(assign("x", i64(1))))), false)), 0u);
}

TEST(LoopInvariants, EachLoopGetsItsOwnGuardAndForLoopsAreLeft) {
  NodeList twice = invariant_loop(mul(ref("a"), ref("b")));
  // y is given a value before the second loop for the same reason as x: a name first made in the
  // body would not be moved.
  twice.push_back(assign("y", i64(0)));
  twice.push_back(while_(lt(ref("i"), ref("m")), block(assign("y", add(ref("a"), ref("b"))), assign("i", add(ref("i"), i64(1))))));
  ControlFlowGraph g = graph_of(std::move(twice));
  cfg::SsaForm s = cfg::build_ssa(g);
  // One call handles both loops with the SSA form built before the first move, so the blocks added
  // for one loop must not spoil what is known about the other.
  EXPECT_EQ(cfg::hoist_loop_invariants(g, s), 2u);
  int guards = 0;
  for (const auto& [id, block] : g.blocks) guards += block.label == "licm_guard";
  EXPECT_EQ(guards, 2);

  // x exists before the loop and a * 3 does not change in it, so the same assignment would qualify
  // in a while loop. The kind of loop alone keeps it in place.
  ControlFlowGraph f = graph_of(stmts(assign("x", i64(0)), assign("a", i64(2)),
                                      for_(tup(ref("k")), ref("xs"), block(assign("x", mul(ref("a"), i64(3)))))));
  cfg::SsaForm fs = cfg::build_ssa(f);
  EXPECT_EQ(cfg::hoist_loop_invariants(f, fs), 0u);
}

TEST(LoopInvariants, SkipsAHeaderWithTwoEntriesFromOutside) {
  ControlFlowGraph g = graph_of(invariant_loop(mul(ref("a"), ref("b"))));
  // The new block has no way in, but its edge still counts as a second entry from outside the
  // loop. Code placed on one entry would be missed on the other, so the loop is left as it was.
  const BlockId other = g.new_block("other");
  g.add_edge(other, 2, EdgeKind::Unconditional);
  cfg::compute_dominators(g);
  cfg::SsaForm s = cfg::build_ssa(g);
  EXPECT_EQ(cfg::hoist_loop_invariants(g, s), 0u);
  for (const auto& [id, block] : g.blocks) EXPECT_NE(block.label, "licm_guard");
}

// ---- Dead stores --------------------------------------------------------------------------

std::set<cfg::StatementPosition> dead_in(NodeList statements) {
  // The positions returned are {block, statement index} pairs in this graph, which is the same one
  // the SSA form is built from.
  ControlFlowGraph g = graph_of(std::move(statements));
  return cfg::eliminate_dead_stores(g, cfg::build_ssa(g));
}

TEST(DeadStores, OverwrittenStoresAndTheReadsThatKeepThem) {
  using P = std::set<cfg::StatementPosition>;
  // x = 1 is replaced by the next statement before anything reads it. x = 2 reaches the print and
  // stays.
  EXPECT_EQ(dead_in(stmts(assign("x", i64(1)), assign("x", i64(2)), call(ref("print"), ref("x")))), (P{{0, 0}}));
  // The call stands between the two writes and might read x, so the first store has to be kept.
  EXPECT_EQ(dead_in(stmts(assign("x", i64(1)), call(ref("f")), assign("x", i64(2)), call(ref("print"), ref("x")))), P{});
  // The right side of x = x reads the first value before the name is written again.
  EXPECT_EQ(dead_in(stmts(assign("x", i64(1)), assign("x", ref("x")), call(ref("print"), ref("x")))), P{});
  // A chain dies link by link.
  EXPECT_EQ(dead_in(stmts(assign("a", i64(1)), assign("b", ref("a")), assign("a", i64(2)), assign("b", i64(3)),
                          call(ref("print"), ref("a"), ref("b")))),
            (P{{0, 0}, {0, 1}}));
  // Only x is overwritten; y still holds its part of the unpacked value. One statement writes
  // both, so it cannot be dropped for the sake of x alone.
  EXPECT_EQ(dead_in(stmts(op(IROpCode::SetLocals, tup(ref("x"), ref("y")), ref("t"), boolean(true)), assign("x", i64(2)),
                          call(ref("print"), ref("x")))),
            P{});
  // An if condition reads the store, directly or through a merge.
  EXPECT_EQ(dead_in(stmts(assign("x", i64(1)), assign("y", i64(0)), if_(ref("x"), block(assign("y", i64(5)))),
                          assign("x", i64(2)), call(ref("print"), ref("y")))),
            P{});
  // The second if sees x as a merge of 1 and 4, so its condition counts as a read of both stores
  // although x = 2 follows.
  EXPECT_EQ(dead_in(stmts(assign("x", i64(1)), assign("k", i64(0)), if_(ref("k"), block(assign("x", i64(4)))),
                          assign("y", i64(0)), if_(ref("x"), block(assign("y", i64(5)))), assign("x", i64(2)),
                          call(ref("print"), ref("y")))),
            P{});
  // A read through a merge before the overwrite keeps both stores that reach it.
  EXPECT_EQ(dead_in(stmts(assign("x", i64(1)), assign("k", i64(0)), if_(ref("k"), block(assign("x", i64(2)))),
                          assign("y", ref("x")), assign("x", i64(3)), call(ref("print"), ref("x"), ref("y")))),
            P{});
  // Assignments inside a match arm are never reported.
  EXPECT_EQ(dead_in(stmts(match(ref("v"), case_(i64(1), none(), assign("x", i64(1)))), assign("x", i64(2)),
                          call(ref("print"), ref("x")))),
            P{});
}

// ---- Value numbering ------------------------------------------------------------------------

std::string numbered(NodeList statements) {
  ControlFlowGraph g = graph_of(std::move(statements));
  cfg::SsaForm s = cfg::build_ssa(g);
  // All value numbers are worked out on the unchanged graph before any statement is rewritten, as
  // the rewriting replaces the very expressions that were compared.
  cfg::apply_value_numbers(g, s, cfg::number_values(g, s));
  return rebuilt_text(g);
}

// In the second program b holds 6 only until b = 1, so c and d cannot read it. The copy is made
// directly after the leader, while b is still 6, and both repeats share it instead of getting one
// each.
TEST(ValueNumbering, ReadsTheEarlierResult) {
  EXPECT_EQ(numbered(stmts(assign("a", i64(2)), assign("b", mul(ref("a"), i64(3))), assign("c", mul(ref("a"), i64(3))))),
            text(prog(assign("a", i64(2)), assign("b", mul(ref("a"), i64(3))), assign("c", ir::make_ref("b")))));
  // The leader assigned again later: a temporary, skipping a name the program uses.
  EXPECT_EQ(numbered(stmts(assign("__gvn0", i64(0)), assign("a", i64(2)), assign("b", mul(ref("a"), i64(3))),
                           assign("b", i64(1)), assign("c", mul(ref("a"), i64(3))), assign("d", mul(ref("a"), i64(3))))),
            text(prog(assign("__gvn0", i64(0)), assign("a", i64(2)), assign("b", mul(ref("a"), i64(3))),
                      op(IROpCode::SetLocals, tup(ir::make_ref("__gvn1")), ir::make_ref("b"), boolean(false)),
                      assign("b", i64(1)), assign("c", ir::make_ref("__gvn1")), assign("d", ir::make_ref("__gvn1")))));
}

TEST(ValueNumbering, LeavesWhatItCannotProve) {
  // Comparing the text before and after shows that no expression was replaced and no temporary was
  // added.
  auto unchanged = [](NodeList statements) {
    const std::string before = text(ir::make_program(ir::clone_ir_slice(statements)));
    return numbered(std::move(statements)) == before;
  };
  // Not constant values: a parameter-like unknown, a call.
  EXPECT_TRUE(unchanged(stmts(assign("b", mul(ref("p"), i64(3))), assign("c", mul(ref("p"), i64(3))))));
  EXPECT_TRUE(unchanged(stmts(assign("a", call(ref("f"))), assign("b", mul(ref("a"), i64(3))), assign("c", mul(ref("a"), i64(3))))));
  // Both branches: neither dominates the other.
  EXPECT_TRUE(unchanged(stmts(assign("a", i64(2)), if_else(ref("k"), block(assign("b", mul(ref("a"), i64(3)))),
                                                           block(assign("c", mul(ref("a"), i64(3))))))));
  // The two zeros compare equal as numbers but are different values: times 3 they give 0.0 and
  // -0.0. Constants must therefore not be matched by numeric equality.
  EXPECT_TRUE(unchanged(stmts(assign("a", f64(0.0)), assign("z", f64(-0.0)), assign("b", mul(ref("a"), i64(3))),
                              assign("c", mul(ref("z"), i64(3))))));
  // The leader's name is written where the graph does not look (a kept block, a function).
  EXPECT_TRUE(unchanged(stmts(assign("a", i64(2)), assign("b", mul(ref("a"), i64(3))), block(assign("b", i64(7)), assign("z", i64(0))),
                              assign("c", mul(ref("a"), i64(3))))));
  // Calling f can set a to 9 between the two products. b would be 2 * 3 = 6 and c 9 * 3 = 27, so c
  // may not read b.
  EXPECT_TRUE(unchanged(stmts(assign("a", i64(2)), assign("b", mul(ref("a"), i64(3))),
                              assign("f", lambda(params(), block(assign("a", i64(9))))), call(ref("f")),
                              assign("c", mul(ref("a"), i64(3))))));
  // A Globals operation between the leader and the repeat is enough to keep both products.
  EXPECT_TRUE(unchanged(stmts(assign("a", i64(2)), assign("b", mul(ref("a"), i64(3))), op(IROpCode::Globals),
                              assign("c", mul(ref("a"), i64(3))))));
}

// ---- The chain in the driver ----------------------------------------------------------------

TEST(GraphChain, DriverRunsItAtLevelThreeOnly) {
  SemanticAnalyzer analyzer = new_optimizing_semantic_analyzer();
  analyzer.cfg_enabled = true;
  // Neither name is assigned, so there is nothing to optimize and the root tells whether the chain
  // ran: it returns a Program around the expression, while with the flag off the root is still the
  // Op.
  auto result = analyze(analyzer, add(ref("a"), ref("b")));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(text(*result), text(prog(add(ref("a"), ref("b")))));  // a root that was not a Program
  analyzer.cfg_enabled = false;
  result = analyze(analyzer, add(ref("a"), ref("b")));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->is(ir::IRKind::Op));
}

TEST(GraphChain, DeepNestingIsLeftAlone) {
  IR nested = assign("x", i64(1));
  // Each turn wraps the previous tree in one more while, giving 1100 nested loops.
  for (int i = 0; i < 1100; ++i) nested = while_(ref("c"), block(std::move(nested)));
  NodeList branches;
  // These arms lie side by side in the tree, but the graph puts each one in the else of the one
  // before it, so 1500 arms would become 1500 levels of nesting.
  for (int i = 0; i < 1500; ++i) branches.push_back(tup(ref("c"), block(assign("x", i64(i)))));
  IR elifs = op_list(IROpCode::OpIf, nodes(ir::make_tuple(std::move(branches))));
  const IR program = prog(std::move(nested), std::move(elifs));
  // The chain takes its argument over, so it gets a clone and the result is compared with the
  // untouched original. The trees must be equal, which also means that the elif chain was not
  // rebuilt as nested ifs.
  EXPECT_EQ(cfg::run_graph_chain(ir::clone_ir(program)), program);
}

// The work of the whole chain on a program of n units, in counted steps.
template <class MakeUnit>
std::uint64_t chain_work(int n, MakeUnit make_unit) {
  NodeList statements;
  // make_unit appends the statements of unit i to the shared list. It gets the index so that it
  // can make new names or set something up once.
  for (int i = 0; i < n; ++i) make_unit(statements, i);
  statements.push_back(call(ref("print"), ref("x0")));
  // The counter is shared by the whole process, so it is cleared right before the run and read
  // right after it. Each figure then covers one program.
  cfg::graph_work_steps = 0;
  (void)cfg::run_graph_chain(ir::make_program(std::move(statements)));
  return cfg::graph_work_steps;
}

TEST(GraphChain, WorkGrowsInProportionToTheProgram) {
  auto straight = [](NodeList& out, int i) {
    // Fifty names are reused, so 400 units write each name 8 times and 4000 units write it 80
    // times. This makes the definitions per variable grow, while y, z and u make the number of
    // variables grow.
    const std::string name = "x" + std::to_string(i % 50);
    out.push_back(assign(name, i64(i)));                                     // mostly dead stores
    out.push_back(assign("y" + std::to_string(i), mul(ref(name), i64(3))));  // numbered, many unread
    // This repeats the product just assigned to y, so value numbering has one candidate in each
    // unit.
    out.push_back(assign("z" + std::to_string(i), mul(ref(name), i64(3))));
    out.push_back(assign("u" + std::to_string(i), i64(i)));  // unread, never overwritten
  };
  // Each unit assigns x0 and may change it in a nested if, so merges of x0 pile up along the whole
  // program. A pass that walked back through all earlier merges would show up here.
  auto branches = [](NodeList& out, int i) {
    out.push_back(assign("x0", i64(i)));
    out.push_back(if_else(lt(ref("x0"), i64(3)), block(if_(ref("c"), block(assign("x0", i64(1))))),
                          block(assign("w", ref("x0")))));
  };
  auto loops = [](NodeList& out, int i) {
    // a and b are set once, so the loops of all later units read definitions from the very start.
    // Searching backwards for them from each loop would cost more with every unit.
    if (i == 0) {
      out.push_back(assign("a", i64(2)));
      out.push_back(assign("b", i64(3)));
    }
    out.push_back(assign("i", i64(0)));
    out.push_back(while_(lt(ref("i"), i64(3)), block(assign("x0", mul(ref("a"), ref("b"))), assign("i", add(ref("i"), i64(1))))));
    out.push_back(assign("v" + std::to_string(i), ref("x0")));
  };
  // The larger program has ten times the units of the smaller one. Counted steps are compared and
  // not time, so the outcome does not depend on the speed of the machine.
  const std::uint64_t s1 = chain_work(400, straight), s10 = chain_work(4000, straight);
  const std::uint64_t b1 = chain_work(200, branches), b10 = chain_work(2000, branches);
  const std::uint64_t l1 = chain_work(200, loops), l10 = chain_work(2000, loops);
  // Linear work gives ten times the steps (a little more for ordered-map depth); the square of
  // the program would give a hundred.
  EXPECT_LT(s10, 15 * s1) << s1 << " -> " << s10;
  EXPECT_LT(b10, 15 * b1) << b1 << " -> " << b10;
  EXPECT_LT(l10, 15 * l1) << l1 << " -> " << l10;
}

}  // namespace
}  // namespace velmor::semantic::test
