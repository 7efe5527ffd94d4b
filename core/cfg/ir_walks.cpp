// The walks behind the graph passes' questions, each with an explicit stack of nodes.
#include "core/cfg/ir_walks.h"

#include <algorithm>
#include <utility>

#include "core/cfg/work_meter.h"

namespace velmor::cfg {

using ir::IR;
using ir::IRKind;
using ir::IROpCode;

namespace {

// Pushes the children of a node in reverse, so popping visits them in order. `skip_functions`
// leaves lambda and function-definition contents out.
void push_children(const IR& node, std::vector<const IR*>& stack, bool skip_functions) {
  // Marks where this node's children begin, so the reverse at the end leaves alone the nodes
  // already waiting on the stack.
  const std::size_t mark = stack.size();
  switch (node.kind()) {
    case IRKind::Op: {
      const ir::OpNode& op = node.op();
      // The caller has already visited the op itself; just its contents are passed over. Nothing
      // was pushed yet, so there is nothing to reverse.
      if (skip_functions && (op.opcode == IROpCode::OpLambda || op.opcode == IROpCode::FnDef)) return;
      for (const IR& arg : op.args) stack.push_back(&arg);
      for (const auto& [key, value] : op.kwargs) stack.push_back(&value);
      break;
    }
    case IRKind::Call: {
      const ir::CallNode& call = node.call();
      stack.push_back(&call.func);
      for (const IR& arg : call.args) stack.push_back(&arg);
      for (const auto& [key, value] : call.kwargs) stack.push_back(&value);
      break;
    }
    case IRKind::List:
    case IRKind::Program:
    case IRKind::Tuple:
    case IRKind::Set:
    case IRKind::PatternOr:
    case IRKind::PatternTuple:
      for (const IR& item : node.list()) stack.push_back(&item);
      break;
    case IRKind::Dict:
      for (const ir::DictEntry& entry : node.dict()) {
        stack.push_back(&entry.key);
        stack.push_back(&entry.value);
      }
      break;
    case IRKind::Slice: {
      const ir::SliceNode& s = node.slice();
      stack.push_back(&s.start);
      stack.push_back(&s.stop);
      stack.push_back(&s.step);
      break;
    }
    case IRKind::Broadcast: {
      const ir::BroadcastNode& b = node.broadcast();
      if (b.target) stack.push_back(&*b.target);
      stack.push_back(&b.operator_);
      if (b.operand) stack.push_back(&*b.operand);
      break;
    }
    case IRKind::PatternLiteral:
      stack.push_back(&node.pattern_literal());
      break;
    // Other kinds count as leaves: a walk visits the node but not anything it holds. A new kind
    // with child nodes needs a case above, or every question in this file passes over its
    // children.
    default:
      break;
  }
  // Children a, b, c become c, b, a on the stack, so a is popped first and its whole subtree is
  // visited before b.
  std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end());
}

// Skip drops just the node's children; its siblings on the stack are still visited.
enum class Step { Descend, Skip, Stop };

// Preorder walk; the callback says whether to go into the node's children, pass them over, or
// stop the whole walk.
template <class Fn>
void walk(const IR& root, bool skip_functions, Fn&& fn) {
  // The stack holds pointers into the tree, so a callback must not change the tree during the
  // walk.
  std::vector<const IR*> stack{&root};
  while (!stack.empty()) {
    const IR* node = stack.back();
    stack.pop_back();
    count_work();
    const Step step = fn(*node);
    if (step == Step::Stop) return;
    if (step == Step::Descend) push_children(*node, stack, skip_functions);
  }
}

Step stop_if(bool found) { return found ? Step::Stop : Step::Descend; }

// A parameter is a tuple that starts with its name, or with "*" and then the name: ("x", 1) adds x
// and ("*", "rest") adds rest. Entries that are not tuples, and empty ones, are ignored.
void add_param_names(const IR& params, std::set<std::string>& out) {
  if (!params.is(IRKind::List) && !params.is(IRKind::Tuple)) return;
  for (const IR& p : params.list()) {
    if (!p.is(IRKind::Tuple) || p.list().empty()) continue;
    const ir::NodeList& parts = p.list();
    const IR& name = (parts[0].is(IRKind::String) && parts[0].text() == "*" && parts.size() > 1) ? parts[1] : parts[0];
    if (name.is(IRKind::String)) out.insert(name.text());
  }
}

}  // namespace

bool has_opcode(const IR& node, IROpCode code) { return node.is(IRKind::Op) && node.op().opcode == code; }

// Containers do not count, even when all their elements are literals: a Tuple of two Ints gives
// false.
bool is_simple_literal(const IR& node) {
  switch (node.kind()) {
    case IRKind::Int:
    case IRKind::Float:
    case IRKind::String:
    case IRKind::Bool:
    case IRKind::None:
      return true;
    default:
      return false;
  }
}

// Goes into lambdas and function definitions too, so a name read in a function body is reported
// where the function is made.
void for_each_ref_name(const IR& node, const std::function<void(std::string_view)>& visit) {
  walk(node, false, [&](const IR& n) {
    if (n.is(IRKind::Ref)) visit(n.ref().name);
    return Step::Descend;
  });
}

// Keeps visiting order and duplicates: an Op adding x to x yields x twice.
std::vector<std::string> ref_names(const IR& node) {
  std::vector<std::string> out;
  for_each_ref_name(node, [&](std::string_view name) { out.emplace_back(name); });
  return out;
}

bool reads_name(const IR& node, std::string_view name) {
  bool found = false;
  walk(node, false, [&](const IR& n) {
    if (n.is(IRKind::Ref) && n.ref().name == name) found = true;
    return stop_if(found);
  });
  return found;
}

// Unpacks nested targets: (a, (b, c)) adds a, b and c. Any other kind is skipped with its
// children, so a name that is merely read inside such a target does not count as bound.
void collect_target_names(const IR& target, std::set<std::string>& out) {
  walk(target, false, [&](const IR& n) {
    switch (n.kind()) {
      case IRKind::List:
      case IRKind::Tuple:
        return Step::Descend;
      case IRKind::Identifier:
      case IRKind::String:
        out.insert(n.text());
        return Step::Skip;
      case IRKind::Ref:
        out.insert(n.ref().name);
        return Step::Skip;
      default:
        return Step::Skip;
    }
  });
}

// Gathers names bound at any depth, with no regard to scope: a lambda's parameter lands in the
// same set as a top-level assignment. A caller can therefore treat a name missing from the set as
// not bound by these forms, while a name in it may belong to an inner scope.
void collect_bound_names(const IR& node, std::set<std::string>& out) {
  walk(node, false, [&](const IR& n) {
    switch (n.kind()) {
      case IRKind::PatternVar:
        out.insert(n.text());
        break;
      case IRKind::PatternStruct:
        for (const std::string& field : n.pattern_struct().fields) out.insert(field);
        break;
      case IRKind::Op: {
        const ir::OpNode& op = n.op();
        switch (op.opcode) {
          case IROpCode::SetLocals:
          case IROpCode::OpFor:
            if (!op.args.empty()) collect_target_names(op.args[0], out);
            break;
          case IROpCode::OpLambda:
            if (!op.args.empty()) add_param_names(op.args[0], out);
            break;
          case IROpCode::FnDef:
          case IROpCode::OpStruct:
          case IROpCode::TraitDef:
          case IROpCode::EnumDef:
          case IROpCode::UnionDef:
            if (!op.args.empty() && op.args[0].is(IRKind::String)) out.insert(op.args[0].text());
            // A function definition has its name first and its parameters second, unlike a lambda,
            // whose parameters come first.
            if (op.opcode == IROpCode::FnDef && op.args.size() > 1) add_param_names(op.args[1], out);
            break;
          case IROpCode::OpTry:
            // Handlers are tuples in the second argument, and a String in second place is the name
            // the handler binds. A handler with something else there adds nothing.
            if (op.args.size() >= 2 && (op.args[1].is(IRKind::List) || op.args[1].is(IRKind::Tuple))) {
              for (const IR& handler : op.args[1].list()) {
                if (handler.is(IRKind::Tuple) && handler.list().size() > 1 && handler.list()[1].is(IRKind::String)) {
                  out.insert(handler.list()[1].text());
                }
              }
            }
            break;
          default:
            break;
        }
        break;
      }
      default:
        break;
    }
    // Goes on even below a binding, since values and bodies can hold further ones.
    return Step::Descend;
  });
}

bool reaches_name_table(const IR& node) {
  bool found = false;
  walk(node, false, [&](const IR& n) {
    if (has_opcode(n, IROpCode::Globals) || has_opcode(n, IROpCode::Locals)) found = true;
    return stop_if(found);
  });
  return found;
}

// Function contents are left out because making a function does not run its body: a lambda that
// calls something gives false until it is itself called. Broadcast counts like a Call.
bool contains_call(const IR& node) {
  bool found = false;
  walk(node, true, [&](const IR& n) {
    if (n.is(IRKind::Call) || n.is(IRKind::Broadcast)) found = true;
    return stop_if(found);
  });
  return found;
}

// Asks whether running this node can leave the loop around it. A return does so at any loop depth,
// a break or continue just outside inner loops: an if holding a break gives true, a while holding
// the same break gives false, and a while holding a return gives true. Returns inside nested
// functions are not seen.
bool escapes_loop(const IR& root) {
  // (node, whether a break or continue here leaves the loop being asked about)
  std::vector<std::pair<const IR*, bool>> stack{{&root, true}};
  std::vector<const IR*> children;
  while (!stack.empty()) {
    // Copies the pair, so it outlives the pop and the flag can be changed for the children alone.
    auto [node, loop_exits] = stack.back();
    stack.pop_back();
    if (node->is(IRKind::Op)) {
      const IROpCode code = node->op().opcode;
      if (code == IROpCode::OpReturn) return true;
      if (loop_exits && (code == IROpCode::OpBreak || code == IROpCode::OpContinue)) return true;
      if (code == IROpCode::OpWhile || code == IROpCode::OpFor) loop_exits = false;
    }
    // push_children deals in bare pointers, so the children go through a scratch vector and then
    // get the flag attached.
    children.clear();
    push_children(*node, children, true);
    for (const IR* child : children) stack.emplace_back(child, loop_exits);
  }
  return false;
}

// Both ranges are inclusive and rest on the numeric values of IROpCode: 21 and 32 pass, 22 and 31
// do not. Renumbering or inserting opcodes changes the answer.
bool is_pure_opcode(IROpCode code) {
  const auto n = static_cast<unsigned>(code);
  return (n >= 1 && n <= 21) || (n >= 32 && n <= 35);
}

// Works as an allow list: one node that is not a literal, a Ref or a pure Op makes the whole
// expression impure, so a Call or a List gives false.
bool is_pure_expression(const IR& node) {
  bool pure = true;
  walk(node, false, [&](const IR& n) {
    if (is_simple_literal(n) || n.is(IRKind::Ref)) return Step::Descend;
    if (n.is(IRKind::Op) && is_pure_opcode(n.op().opcode)) return Step::Descend;
    pure = false;
    return Step::Stop;
  });
  return pure;
}

// Matches Identifier and Ref nodes; a String with the same text is no mention.
bool mentions_any_name(const IR& node, const std::set<std::string>& names) {
  if (names.empty()) return false;
  bool found = false;
  walk(node, false, [&](const IR& n) {
    if ((n.is(IRKind::Identifier) && names.contains(n.text())) || (n.is(IRKind::Ref) && names.contains(n.ref().name))) {
      found = true;
      return Step::Stop;
    }
    // Only Op arguments and List and Tuple elements are looked through.
    return (n.is(IRKind::Op) || n.is(IRKind::List) || n.is(IRKind::Tuple)) ? Step::Descend : Step::Skip;
  });
  return found;
}

// Lists targets in order and keeps duplicates, so (a, a) gives two entries and does not pass for a
// single-name assignment. The result is empty for anything but a SetLocals with arguments.
std::vector<std::string> set_locals_targets(const IR& statement) {
  std::vector<std::string> out;
  if (!has_opcode(statement, IROpCode::SetLocals) || statement.op().args.empty()) return out;
  auto name_of = [&](const IR& n) {
    if (n.is(IRKind::String) || n.is(IRKind::Identifier)) out.push_back(n.text());
    if (n.is(IRKind::Ref)) out.push_back(n.ref().name);
  };
  const IR& target = statement.op().args[0];
  if (target.is(IRKind::Tuple)) {
    for (const IR& element : target.list()) name_of(element);
  } else {
    name_of(target);
  }
  return out;
}

}  // namespace velmor::cfg
