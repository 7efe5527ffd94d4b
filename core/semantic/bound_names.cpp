// Collection of bound names.
#include "core/semantic/bound_names.h"

#include "core/semantic/ir_shapes.h"

namespace velmor::semantic {

using ir::IR;
using ir::IRKind;
using ir::IROpCode;

namespace {

// ("*", name): the starred form of a target or pattern.
const std::string* starred_name(const IR& node) {
  // The size test must come before the indexing below. The returned pointer refers to text inside
  // the node, so it must not outlive the tree.
  if (!node.is(IRKind::Tuple) || node.list().size() != 2) return nullptr;
  const ir::NodeList& items = node.list();
  if (items[0].is(IRKind::String) && is_star_name(items[0].text()) && items[1].is(IRKind::String)) {
    return &items[1].text();
  }
  return nullptr;
}

// Adds only the names this operation binds itself; bound_names_in descends into the arguments for
// anything nested. Arguments of an unexpected shape are skipped without an error.
void bound_names_of_op(const ir::OpNode& op, NameSet& names) {
  const ir::NodeList& args = op.args;
  switch (op.opcode) {
    case IROpCode::OpFor:
    case IROpCode::SetLocals:
      if (!args.empty()) target_names_in(args[0], names);
      break;
    case IROpCode::OpMatch:
      // The second argument holds the cases, each a tuple whose first item is the pattern.
      if (args.size() > 1 && args[1].is(IRKind::Tuple)) {
        for (const IR& c : args[1].list()) {
          if (c.is(IRKind::Tuple) && !c.list().empty()) pattern_names_in(c.list()[0], names);
        }
      }
      break;
    case IROpCode::OpTry:
      if (args.size() > 1 && args[1].is(IRKind::List)) {
        for (const IR& handler : args[1].list()) {
          if (!handler.is(IRKind::Tuple) || handler.list().size() < 2) continue;
          const IR& variable = handler.list()[1];
          // A plain String names the variable directly. It needs its own branch because
          // target_names_in adds nothing for a String node.
          if (variable.is(IRKind::String)) {
            names.insert(variable.text());
          } else {
            target_names_in(variable, names);
          }
        }
      }
      break;
    case IROpCode::OpStruct:
    case IROpCode::TraitDef:
    case IROpCode::EnumDef:
    case IROpCode::UnionDef:
      if (!args.empty() && args[0].is(IRKind::String)) names.insert(args[0].text());
      break;
    default:
      break;
  }
}

}  // namespace

void target_names_in(const IR& target, NameSet& names) {
  // The starred form has to be tested before the tuple branch, which would recurse into its two
  // String items and lose the name. With this order, the target (a, ("*", rest)) yields a and
  // rest.
  if (const std::string* star = starred_name(target)) {
    names.insert(*star);
  } else if (target.is(IRKind::Identifier)) {
    names.insert(target.text());
  } else if (target.is(IRKind::Ref)) {
    names.insert(target.ref().name);
  } else if (target.is(IRKind::List) || target.is(IRKind::Tuple)) {
    for (const IR& item : target.list()) target_names_in(item, names);
  }
}

void pattern_names_in(const IR& pattern, NameSet& names) {
  // There is no branch for plain tuples here, so this test is the only way a starred pattern name
  // gets collected.
  if (const std::string* star = starred_name(pattern)) {
    names.insert(*star);
  } else if (pattern.is(IRKind::PatternVar)) {
    names.insert(pattern.text());
  } else if (pattern.is(IRKind::PatternOr) || pattern.is(IRKind::PatternTuple)) {
    // Every alternative of an or-pattern contributes, so a name that appears in just one of them
    // is collected too.
    for (const IR& item : pattern.list()) pattern_names_in(item, names);
  } else if (pattern.is(IRKind::PatternStruct)) {
    // A struct pattern binds its field names themselves, so they go in as they stand.
    for (const std::string& field : pattern.pattern_struct().fields) names.insert(field);
  }
}

// Adds to whatever the set already holds and never clears it. No opcode stops the descent, so
// names bound by operations nested at any depth in arguments, keyword values or lists land in the
// same set, with no separation by scope.
void bound_names_in(const IR& node, NameSet& names) {
  switch (node.kind()) {
    case IRKind::Op: {
      const ir::OpNode& op = node.op();
      bound_names_of_op(op, names);
      for (const IR& arg : op.args) bound_names_in(arg, names);
      if (!op.kwargs.empty())
        for (const auto& [key, value] : op.kwargs) bound_names_in(value, names);
      return;
    }
    case IRKind::Call: {
      const ir::CallNode& call = node.call();
      // The callee is an expression like the arguments and may contain binding operations of its
      // own.
      bound_names_in(call.func, names);
      for (const IR& arg : call.args) bound_names_in(arg, names);
      if (!call.kwargs.empty())
        for (const auto& [key, value] : call.kwargs) bound_names_in(value, names);
      return;
    }
    case IRKind::List:
    case IRKind::Program:
    case IRKind::Tuple:
      for (const IR& item : node.list()) bound_names_in(item, names);
      return;
    // Other kinds add nothing here, including pattern nodes met while descending into a match,
    // whose names bound_names_of_op has already taken.
    default:
      return;
  }
}

}  // namespace velmor::semantic
