// The binding predicates of the IR passes.
#include "core/semantic/passes/binding_predicates.h"

#include "core/semantic/ir_shapes.h"

namespace velmor::semantic {

using ir::IR;
using ir::IRKind;
using ir::IROpCode;

namespace {

// Decides by mutual recursion whether evaluating a tree can put a name into the scope around it.
// declares_binding dispatches on the node kind and hands Ops to a switch on the opcode, which
// sends if and match to readers that know their argument layout. Those readers look inside block
// bodies, where the general walk stops at a block. The walk ends at the first hit, and an if or
// match of unexpected shape answers true, because that answer makes the passes leave code where it
// is.
bool any_declares(std::span<const IR> nodes) {
  for (const IR& n : nodes) {
    if (declares_binding(n)) return true;
  }
  return false;
}

bool op_declares_binding(const ir::OpNode& op) {
  switch (op.opcode) {
    case IROpCode::FnDef:
    case IROpCode::SetLocals:
    case IROpCode::TraitDef:
    case IROpCode::EnumDef:
    case IROpCode::UnionDef: return true;
    case IROpCode::OpBlock:
    // The recursion stops here because names declared inside end with the block or lambda: an
    // OpBlock holding a SetLocals answers false to the node around it.
    case IROpCode::OpLambda: return false;
    case IROpCode::OpIf: return if_declares_binding(op.args);
    case IROpCode::OpMatch: return match_declares_binding(op.args);
    default:
      // An operand is evaluated in the enclosing scope, so a SetLocals nested in an argument or a
      // keyword value counts as well.
      if (any_declares(op.args)) return true;
      for (const auto& [key, value] : op.kwargs) {
        if (declares_binding(value)) return true;
      }
      return false;
  }
}

}  // namespace

// Opens exactly one block level. For OpBlock[SetLocals] this gives true where declares_binding
// gives false; for OpBlock[OpBlock[SetLocals]] both give false, since the inner block keeps its
// own scope.
bool body_declares_binding(const IR& body) {
  if (body.is(IRKind::Op) && body.op().opcode == IROpCode::OpBlock) return any_declares(body.op().args);
  return declares_binding(body);
}

bool declares_binding(const IR& node) {
  switch (node.kind()) {
    case IRKind::Op: return op_declares_binding(node.op());
    case IRKind::List:
    case IRKind::Program:
    case IRKind::Tuple:
    case IRKind::Set: return any_declares(node.list());
    case IRKind::Dict:
      for (const ir::DictEntry& e : node.dict()) {
        if (declares_binding(e.key) || declares_binding(e.value)) return true;
      }
      return false;
    case IRKind::Call: {
      const ir::CallNode& call = node.call();
      if (declares_binding(call.func) || any_declares(call.args)) return true;
      for (const auto& [key, value] : call.kwargs) {
        if (declares_binding(value)) return true;
      }
      return false;
    }
    case IRKind::Slice: {
      const ir::SliceNode& s = node.slice();
      return declares_binding(s.start) || declares_binding(s.stop) || declares_binding(s.step);
    }
    case IRKind::Broadcast: {
      const ir::BroadcastNode& b = node.broadcast();
      return (b.target && declares_binding(*b.target)) || declares_binding(b.operator_) ||
             (b.operand && declares_binding(*b.operand));
    }
    default: return false;  // literals, names, patterns
  }
}

bool if_declares_binding(std::span<const IR> args) {
  if (args.empty()) return true;
  const IR& branches = args[0];
  if (!branches.is(IRKind::List) && !branches.is(IRKind::Tuple)) return true;
  for (const IR& branch : branches.list()) {
    if (!branch.is(IRKind::Tuple) || branch.list().size() < 2) return true;
    // The condition gets the plain test, so a block there hides its names, while the body is
    // opened because it shares the enclosing scope.
    if (declares_binding(branch.list()[0]) || body_declares_binding(branch.list()[1])) return true;
  }
  if (args.size() == 1) return false;
  return body_declares_binding(args[1]);
}

bool match_declares_binding(std::span<const IR> args) {
  if (args.size() < 2 || declares_binding(args[0])) return true;
  const IR& cases = args[1];
  if (!cases.is(IRKind::List) && !cases.is(IRKind::Tuple)) return true;
  for (const IR& c : cases.list()) {
    // Guards the reads of parts[0] to parts[2] below; a case with two elements or fewer counts as
    // declaring.
    if (!c.is(IRKind::Tuple) || c.list().size() <= 2) return true;
    const ir::NodeList& parts = c.list();
    if (pattern_binds(parts[0]) || declares_binding(parts[1]) || body_declares_binding(parts[2])) return true;
  }
  return false;
}

// False for a node that is not a block, even a bare SetLocals: moving such a statement out of an
// if adds no new scope, whereas a block would start one.
bool block_declares_binding(const IR& node) {
  return node.is(IRKind::Op) && node.op().opcode == IROpCode::OpBlock && any_declares(node.op().args);
}

bool pattern_binds(const IR& pattern) {
  switch (pattern.kind()) {
    case IRKind::PatternLiteral:
    case IRKind::PatternWildcard:
    case IRKind::PatternEnum: return false;
    case IRKind::PatternOr:
    case IRKind::PatternTuple:
      for (const IR& item : pattern.list()) {
        if (pattern_binds(item)) return true;
      }
      return false;
    // One field is enough, and its content is not examined; a struct pattern without fields binds
    // nothing.
    case IRKind::PatternStruct: return !pattern.pattern_struct().fields.empty();
    case IRKind::Tuple: {
      const ir::NodeList& items = pattern.list();
      // A leading "*" marks a starred target and settles the answer; otherwise one binding item
      // suffices, and an empty Tuple gives false.
      if (!items.empty() && items[0].is(IRKind::String) && is_star_name(items[0].text())) return true;
      for (const IR& item : items) {
        if (pattern_binds(item)) return true;
      }
      return false;
    }
    default: return true;  // PatternVar and anything unexpected
  }
}

}  // namespace velmor::semantic
