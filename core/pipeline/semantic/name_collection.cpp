// Name collection, call signatures and the analyzer's name sets.
#include "core/pipeline/semantic/name_collection.h"

#include "core/semantic/annotation_types.h"
#include "core/semantic/ir_shapes.h"
#include "core/semantic/pragmas.h"

namespace velmor::semantic {

using ir::IR;
using ir::IRKind;
using ir::IROpCode;

namespace {

// The lambda a value is, when it has a parameter list, else nullptr.
const ir::OpNode* lambda_with_parameters(const IR& value) {
  if (!is_op(value, IROpCode::OpLambda)) return nullptr;
  const ir::OpNode& lambda = value.op();
  return !lambda.args.empty() && is_sequence(lambda.args[0]) ? &lambda : nullptr;
}

CallSignature signature_of(const SemanticAnalyzer& analyzer, const ir::NodeList& params) {
  CallSignature signature;
  signature.params.reserve(params.size());
  for (const IR& p : params) {
    if (!p.is(IRKind::Tuple) || p.list().empty() || !p.list()[0].is(IRKind::String)) continue;
    const ir::NodeList& parts = p.list();
    if (is_star_name(parts[0].text())) {
      signature.has_vararg = true;
      break;
    }
    StaticType declared = parts.size() > 2 && parts[2].is(IRKind::String) ? read_annotation(analyzer, parts[2].text())
                                                                           : StaticType::of(StaticTypeKind::Unknown);
    signature.params.emplace_back(parts[0].text(), std::move(declared));
  }
  return signature;
}


// The name collection and the opcode validation in one walk. The walk goes where validation
// goes, parent first and in validation's order, so that the first fault is the one validation
// alone would find; names are collected only in the parts the collection reads as program text
// (`Names`), while the rest (a parameter list's names and annotations, a plain callee, what the
// collection never looked into) is only validated (`Plain`). Once a fault is found the walk
// stops, and what it collected is never read.
class NameCollector {
 public:
  NameCollector(const SemanticAnalyzer& analyzer, AnalysisContext& context)
      : analyzer_(analyzer), accepted_(accepted_opcode_set(analyzer)), c_(context) {}

  enum Mode : bool { Plain = false, Names = true };

  // A leaf holds no opcode, so it costs a test at the call rather than a call. Inlined by
  // demand: the unity build's inliner otherwise calls it from the list walk whenever a file
  // beside it grows (2.9 M more on straight at 1 MB).
  [[gnu::always_inline]] bool walk(const IR& node, Mode mode) {
    if (ir::ir_node_detail::may_nest(node.kind())) return walk_node(node, mode);
    if (mode == Names) {
      note_leaf(node);
    } else if (node.is(IRKind::Decimal)) {
      c_.saw_decimal = true;
    }
    return true;
  }

  std::string& error() { return error_; }

 private:
  void note_leaf(const IR& node) {
    switch (node.kind()) {
      case IRKind::Identifier:
        ++facts(node.text()).reads;
        return;
      case IRKind::Ref:
        ++facts(node.ref().name).reads;
        return;
      case IRKind::PatternVar:
        facts(node.text()).bound = true;
        return;
      case IRKind::PatternStruct:
        for (const std::string& field : node.pattern_struct().fields) facts(field).bound = true;
        return;
      case IRKind::Decimal:
        c_.saw_decimal = true;
        return;
      default:
        return;
    }
  }

  bool walk_node(const IR& node, Mode mode) {
    switch (node.kind()) {
      case IRKind::Op:
        return walk_op(node.op(), mode);
      case IRKind::Call: {
        const ir::CallNode& call = node.call();
        // Calling a plain name is not a read of it.
        if (!walk(call.func, plain_name(call.func) == nullptr ? mode : Plain)) return false;
        return walk_all(call.args, mode) && walk_kwargs(call.kwargs, mode);
      }
      case IRKind::List:
      case IRKind::Program:
      case IRKind::Tuple:
      case IRKind::Set:
      case IRKind::PatternOr:
      case IRKind::PatternTuple:
        return walk_all(elements(node), mode);
      case IRKind::Dict:
        for (const ir::DictEntry& entry : node.dict()) {
          if (!walk(entry.key, mode) || !walk(entry.value, mode)) return false;
        }
        return true;
      case IRKind::Slice: {
        const ir::SliceNode& s = node.slice();
        return walk(s.start, mode) && walk(s.stop, mode) && walk(s.step, mode);
      }
      case IRKind::Broadcast: {
        const ir::BroadcastNode& b = node.broadcast();
        if (b.target && !walk(*b.target, mode)) return false;
        if (!walk(b.operator_, mode)) return false;
        return !b.operand || walk(*b.operand, mode);
      }
      case IRKind::PatternLiteral:
        return walk(node.pattern_literal(), mode);
      default:
        return true;
    }
  }

  bool walk_all(std::span<const IR> nodes, Mode mode) {
    for (const IR& n : nodes) {
      if (!walk(n, mode)) return false;
    }
    return true;
  }
  bool walk_kwargs(const ir::KwargsMap& kwargs, Mode mode) {
    if (kwargs.empty()) return true;
    for (const auto& [key, value] : kwargs) {
      if (!walk(value, mode)) return false;
    }
    return true;
  }

  // An assignment target counts as assigned, not read; parts that are not names (an attribute
  // or item target's object) are ordinary expressions.
  bool walk_target(const IR& target) {
    if (const std::string* name = plain_name(target)) {
      ++facts(*name).assigns;
      return true;
    }
    if (is_sequence(target)) {
      for (const IR& item : target.list()) {
        if (!walk_target(item)) return false;
      }
      return true;
    }
    return walk(target, Names);
  }

  bool walk_op(const ir::OpNode& op, Mode mode) {
    if (op_may_fail_validation(accepted_, op)) {
      if (auto valid = validate_op(accepted_, op); !valid) {
        error_ = std::move(valid.error());
        return false;
      }
    }
    const std::span<const IR> args(op.args);
    if (mode == Plain) return walk_all(args, Plain) && walk_kwargs(op.kwargs, Plain);
    switch (op.opcode) {
      case IROpCode::SetLocals:
        if (args.empty()) break;
        // The shape of `x = value` costs one look-up of the name, not one for the target and one
        // for the value. The value is recorded after the target and before the value's walk, so
        // that an assignment nested in the value is the later one, as it runs later; only a lambda
        // is kept, read while its node is at hand rather than on a later pass over the names.
        if (const std::string* name = single_target_name(args[0])) {
          NameFacts& named = facts(*name);
          ++named.assigns;
          if (args.size() > 1) note_assigned_value(named, args[1]);
        } else if (!walk_target(args[0])) {
          return false;
        }
        return walk_all(args.subspan(1), Names) && walk_kwargs(op.kwargs, Names);
      case IROpCode::OpLambda:
      case IROpCode::FnDef:
        if (args.empty()) break;
        if (!(is_sequence(args[0]) ? walk_parameters(args[0]) : walk(args[0], Plain))) return false;
        return walk_all(args.subspan(1), Names) && walk_kwargs(op.kwargs, Names);
      case IROpCode::OpTry:
        if (args.size() >= 2 && is_sequence(args[1])) {
          for (const IR& handler : args[1].list()) {
            if (handler.is(IRKind::Tuple) && handler.list().size() > 1 && handler.list()[1].is(IRKind::String)) {
              facts(handler.list()[1].text()).bound = true;
            }
          }
        }
        return walk_all(args, Names) && walk_kwargs(op.kwargs, Plain);
      case IROpCode::OpStruct:
        if (!args.empty() && args[0].is(IRKind::String)) facts(args[0].text()).struct_name = true;
        return walk_all(args, Names) && walk_kwargs(op.kwargs, Plain);
      default:
        break;
    }
    return walk_all(args, Names) && walk_kwargs(op.kwargs, Names);
  }

  // A parameter's name is bound; of its parts only a default value is program text.
  bool walk_parameters(const IR& list) {
    for (const IR& p : list.list()) {
      if (!p.is(IRKind::Tuple) || p.list().empty()) {
        if (!walk(p, Plain)) return false;
        continue;
      }
      const ir::NodeList& parts = p.list();
      const bool starred = parts[0].is(IRKind::String) && is_star_name(parts[0].text());
      const IR* name = starred ? (parts.size() > 1 ? &parts[1] : nullptr) : &parts[0];
      if (name != nullptr && name->is(IRKind::String)) facts(name->text()).bound = true;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        if (!walk(parts[i], !starred && i == 1 ? Names : Plain)) return false;
      }
    }
    return true;
  }

  NameFacts& facts(std::string_view name) { return c_.names[name]; }

  // The signature of a lambda is read here, while its nodes are at hand: read later, in the
  // order of the name table, each would be a cache miss. Only a name assigned once keeps it, so
  // a later assignment to a name drops the earlier one's.
  void note_assigned_value(NameFacts& named, const IR& value) {
    const ir::OpNode* lambda = named.assigns == 1 ? lambda_with_parameters(value) : nullptr;
    if (lambda == nullptr) {
      named.lambda_signature = 0;
      return;
    }
    c_.lambda_signatures.push_back(signature_of(analyzer_, lambda->args[0].list()));
    named.lambda_signature = static_cast<std::uint32_t>(c_.lambda_signatures.size());
  }

  const SemanticAnalyzer& analyzer_;
  OpcodeSet accepted_;
  std::string error_;
  AnalysisContext& c_;
};

}  // namespace

ValidationResult collect_names_and_validate(const SemanticAnalyzer& analyzer, const IR& program,
                                            AnalysisContext& context) {
  NameCollector collector(analyzer, context);
  if (!collector.walk(program, NameCollector::Names)) return tl::unexpected(std::move(collector.error()));
  return {};
}

// One pass over the collected names, so that each name costs one entry in one table. The table
// is sized once, so filling it never rehashes.
void fill_name_roles(AnalysisContext& context, SemanticAnalyzer& analyzer) {
  using Role = NameRoles::Role;
  std::size_t count = 0;
  for (const auto& [name, facts] : context.names) count += facts.assigns != 0 || facts.bound || facts.reads != 0;
  analyzer.names.reserve(count);
  for (const auto& [name, facts] : context.names) {
    const bool is_assigned = facts.assigns != 0;
    const bool is_declared = is_assigned || facts.bound;
    if (!is_declared && facts.reads == 0) continue;  // only a struct's name
    const Role role = is_assigned ? Role::Assigned : is_declared ? Role::Declared : Role::Known;
    const bool called_only = facts.assigns == 1 && facts.reads == 0 && !facts.bound && !facts.struct_name;
    if (called_only && facts.lambda_signature != 0) {
      analyzer.names.add(name, role, std::move(context.lambda_signatures[facts.lambda_signature - 1]));
    } else {
      analyzer.names.add(name, role);
    }
  }
}

}  // namespace velmor::semantic
