// The pass manager's fixed-point loop and the structural equality it tests with.
#include "core/semantic/passes/pass.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/semantic/ir_shapes.h"
#include "core/semantic/passes/passes.h"

namespace velmor::semantic {

using ir::IR;
using ir::IRKind;

namespace {

thread_local std::size_t rewrites_on_thread = 0;

bool node_lists_equal(const ir::NodeList& a, const ir::NodeList& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!ir_structurally_equal(a[i], b[i])) return false;
  }
  return true;
}

// Same keys with equal values, order ignored.
bool kwargs_equal(const ir::KwargsMap& a, const ir::KwargsMap& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    auto it = b.find(key);
    if (it == b.end() || !ir_structurally_equal(value, it->second)) return false;
  }
  return true;
}

bool optional_nodes_equal(const std::optional<IR>& a, const std::optional<IR>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || ir_structurally_equal(*a, *b);
}

}  // namespace

bool ir_structurally_equal(const IR& a, const IR& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case IRKind::Int: return a.int_value() == b.int_value();
    case IRKind::Float: return a.float_value() == b.float_value();
    case IRKind::Bool: return a.bool_value() == b.bool_value();
    case IRKind::Bytes: return a.bytes() == b.bytes();
    case IRKind::None:
    case IRKind::PatternWildcard: return true;
    case IRKind::String:
    case IRKind::BigInt:
    case IRKind::Decimal:
    case IRKind::Imaginary:
    case IRKind::Identifier:
    case IRKind::PatternVar: return a.text() == b.text();
    case IRKind::Ref: return a.ref().name == b.ref().name && a.ref().start == b.ref().start && a.ref().end == b.ref().end;
    case IRKind::Op: {
      const ir::OpNode& x = a.op();
      const ir::OpNode& y = b.op();
      return x.opcode == y.opcode && x.tail == y.tail && x.start_byte == y.start_byte && x.end_byte == y.end_byte &&
             node_lists_equal(x.args, y.args) && kwargs_equal(x.kwargs, y.kwargs);
    }
    case IRKind::Call: {
      const ir::CallNode& x = a.call();
      const ir::CallNode& y = b.call();
      return x.tail == y.tail && x.start_byte == y.start_byte && x.end_byte == y.end_byte &&
             ir_structurally_equal(x.func, y.func) && node_lists_equal(x.args, y.args) && kwargs_equal(x.kwargs, y.kwargs);
    }
    case IRKind::List:
    case IRKind::Program:
    case IRKind::Tuple:
    case IRKind::Set:
    case IRKind::PatternOr:
    case IRKind::PatternTuple: return node_lists_equal(a.list(), b.list());
    case IRKind::Dict: {
      const ir::DictEntries& x = a.dict();
      const ir::DictEntries& y = b.dict();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!ir_structurally_equal(x[i].key, y[i].key) || !ir_structurally_equal(x[i].value, y[i].value)) return false;
      }
      return true;
    }
    case IRKind::PatternLiteral: return ir_structurally_equal(a.pattern_literal(), b.pattern_literal());
    case IRKind::PatternStruct: {
      const ir::PatternStructNode& x = a.pattern_struct();
      const ir::PatternStructNode& y = b.pattern_struct();
      return x.name == y.name && x.variant == y.variant && x.fields == y.fields;
    }
    case IRKind::PatternEnum:
      return a.pattern_enum().enum_name == b.pattern_enum().enum_name &&
             a.pattern_enum().variant_name == b.pattern_enum().variant_name;
    case IRKind::Slice:
      return ir_structurally_equal(a.slice().start, b.slice().start) &&
             ir_structurally_equal(a.slice().stop, b.slice().stop) && ir_structurally_equal(a.slice().step, b.slice().step);
    case IRKind::Broadcast: {
      const ir::BroadcastNode& x = a.broadcast();
      const ir::BroadcastNode& y = b.broadcast();
      return x.broadcast_type == y.broadcast_type && optional_nodes_equal(x.target, y.target) &&
             ir_structurally_equal(x.operator_, y.operator_) && optional_nodes_equal(x.operand, y.operand);
    }
  }
  return false;
}

void note_rewrite() noexcept { ++rewrites_on_thread; }

// Each round is checked against a copy of the tree taken before it, by structural equality: a
// tree that never equals itself (one holding a NaN literal) runs every round. When every pass
// counts its rewrites, a round that rewrote nothing has left the tree as it was (and so would
// every further round: the passes keep nothing between runs), while a round that rewrote
// something has left a tree unequal to its snapshot; the count then decides instead of a copy
// and a comparison of the whole tree.
IR PassManager::run(IR tree) const { return run(std::move(tree), {}); }

IR PassManager::run(IR tree, std::span<const std::uint8_t> quiet) const {
  const bool counted =
      std::all_of(passes.begin(), passes.end(), [](const auto& pass) { return pass->counts_rewrites(); });
  if (counted && settled != nullptr && tree.is(IRKind::Program)) {
    const ir::NodeList& statements = tree.list();
    if (may_rewrite != nullptr && quiet.size() == statements.size()) {
      return run_by_statement(std::move(tree), [&](std::size_t i, const IR& statement) {
        return quiet[i] != 0 && !is_op(statement, ir::IROpCode::OpBlock);
      });
    }
    return run_by_statement(std::move(tree), [this](std::size_t, const IR& statement) { return settled(statement); });
  }
  return run_rounds(std::move(tree), counted);
}

// A rule looks only at a node and what lies below it, and at a program only to splice a block
// statement in its place, so each statement goes through its rounds as it would among the others:
// alone, in a program of its own, whose statements then take its place. A settled statement
// would rewrite nothing in any round, and the rounds of the whole program end when a round
// rewrote nothing anywhere, or at the limit, as each statement's rounds do. settled_at(i, s)
// tells whether statement i, s, is settled.
template <class Settled>
IR PassManager::run_by_statement(IR program, Settled&& settled_at) const {
  ir::NodeList& statements = program.list();
  std::size_t first = 0;
  while (first < statements.size() && settled_at(first, statements[first])) ++first;
  if (first == statements.size()) return program;
  ir::NodeList out;
  out.reserve(statements.size());
  for (std::size_t i = 0; i < first; ++i) out.push_back(std::move(statements[i]));
  for (std::size_t i = first; i < statements.size(); ++i) {
    if (i > first && settled_at(i, statements[i])) {
      out.push_back(std::move(statements[i]));
      continue;
    }
    ir::NodeList alone;
    alone.push_back(std::move(statements[i]));
    IR rewritten = run_rounds(ir::make_program(std::move(alone)), true);
    for (IR& s : rewritten.list()) out.push_back(std::move(s));
  }
  statements = std::move(out);
  return program;
}

IR PassManager::run_rounds(IR tree, bool counted) const {
  for (std::uint32_t iteration = 0; iteration < max_iterations; ++iteration) {
    if (counted) {
      const std::size_t before = rewrites_on_thread;
      for (const auto& pass : passes) tree = pass->run(std::move(tree));
      if (rewrites_on_thread == before) break;
      continue;
    }
    IR snapshot = ir::clone_ir(tree);
    for (const auto& pass : passes) tree = pass->run(std::move(tree));
    if (ir_structurally_equal(tree, snapshot)) break;
  }
  return tree;
}

PassManager new_default_pass_manager() {
  PassManager manager;
  manager.passes.push_back(std::make_unique<BluntCodePass>());
  manager.passes.push_back(std::make_unique<ConstantFoldingPass>());
  manager.passes.push_back(std::make_unique<StrengthReductionPass>());
  manager.passes.push_back(std::make_unique<BlockFlatteningPass>());
  manager.passes.push_back(std::make_unique<DeadCodeEliminationPass>());
  manager.max_iterations = 10;
  manager.settled = default_passes_leave_alone;
  manager.may_rewrite = default_passes_may_rewrite;
  return manager;
}

}  // namespace velmor::semantic
