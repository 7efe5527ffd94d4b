// Name collection, call signatures and the analyzer's name sets.
#include "core/pipeline/semantic/name_collection.h"

#include "core/semantic/annotation_types.h"
#include "core/semantic/ir_shapes.h"

namespace velmor::semantic {

using ir::IR;
using ir::IRKind;
using ir::IROpCode;

namespace {

class NameCollector {
 public:
  explicit NameCollector(AnalysisContext& context) : c_(context) {}

  // A literal (a number, a string, a flag) names nothing: it costs a test at the call rather
  // than a call.
  void walk(const IR& node) {
    if (!ir::is_literal_kind(node.kind())) walk_node(node);
  }

 private:
  void walk_node(const IR& node) {
    switch (node.kind()) {
      case IRKind::Identifier:
        ++c_.read_counts[node.text()];
        return;
      case IRKind::Ref:
        ++c_.read_counts[node.ref().name];
        return;
      case IRKind::Op:
        walk_op(node.op());
        return;
      case IRKind::Call: {
        const ir::CallNode& call = node.call();
        if (plain_name(call.func) == nullptr) walk(call.func);
        walk_all(call.args);
        walk_kwargs(call.kwargs);
        return;
      }
      case IRKind::List:
      case IRKind::Program:
      case IRKind::Tuple:
      case IRKind::Set:
      case IRKind::PatternOr:
      case IRKind::PatternTuple:
        walk_all(node.list());
        return;
      case IRKind::Dict:
        for (const ir::DictEntry& entry : node.dict()) {
          walk(entry.key);
          walk(entry.value);
        }
        return;
      case IRKind::Slice:
        walk(node.slice().start);
        walk(node.slice().stop);
        walk(node.slice().step);
        return;
      case IRKind::Broadcast: {
        const ir::BroadcastNode& b = node.broadcast();
        if (b.target) walk(*b.target);
        walk(b.operator_);
        if (b.operand) walk(*b.operand);
        return;
      }
      case IRKind::PatternLiteral:
        walk(node.pattern_literal());
        return;
      case IRKind::PatternVar:
        c_.bound_names.insert(node.text());
        return;
      case IRKind::PatternStruct:
        for (const std::string& field : node.pattern_struct().fields) c_.bound_names.insert(field);
        return;
      default:
        return;
    }
  }

  void walk_all(std::span<const IR> nodes) {
    for (const IR& n : nodes) walk(n);
  }
  void walk_from(const ir::NodeList& args, std::size_t first) {
    for (std::size_t i = first; i < args.size(); ++i) walk(args[i]);
  }
  void walk_kwargs(const ir::KwargsMap& kwargs) {
    for (const auto& [key, value] : kwargs) walk(value);
  }

  // An assignment target counts as assigned, not read; parts that are not names (an attribute
  // or item target's object) are ordinary expressions.
  void count_target(const IR& target) {
    if (const std::string* name = plain_name(target)) {
      ++c_.assign_counts[*name];
    } else if (is_sequence(target)) {
      for (const IR& item : target.list()) count_target(item);
    } else {
      walk(target);
    }
  }

  void walk_op(const ir::OpNode& op) {
    switch (op.opcode) {
      case IROpCode::SetLocals:
        if (op.args.empty()) break;
        count_target(op.args[0]);
        if (op.args.size() > 1) {
          if (const std::string* name = single_target_name(op.args[0])) {
            c_.assigned_values.insert_or_assign(*name, &op.args[1]);
          }
        }
        walk_from(op.args, 1);
        walk_kwargs(op.kwargs);
        return;
      case IROpCode::OpLambda:
      case IROpCode::FnDef:
        if (!op.args.empty() && is_sequence(op.args[0])) collect_parameters(op.args[0].list());
        walk_from(op.args, 1);
        walk_kwargs(op.kwargs);
        return;
      case IROpCode::OpTry:
        if (op.args.size() >= 2 && is_sequence(op.args[1])) {
          for (const IR& handler : op.args[1].list()) {
            if (handler.is(IRKind::Tuple) && handler.list().size() > 1 && handler.list()[1].is(IRKind::String)) {
              c_.bound_names.insert(handler.list()[1].text());
            }
          }
        }
        walk_all(op.args);
        return;
      case IROpCode::OpStruct:
        if (!op.args.empty() && op.args[0].is(IRKind::String)) c_.struct_names.insert(op.args[0].text());
        walk_all(op.args);
        return;
      default:
        break;
    }
    walk_all(op.args);
    walk_kwargs(op.kwargs);
  }

  void collect_parameters(const ir::NodeList& params) {
    for (const IR& p : params) {
      if (!p.is(IRKind::Tuple) || p.list().empty()) continue;
      const ir::NodeList& parts = p.list();
      const bool starred = parts[0].is(IRKind::String) && parts[0].text() == "*";
      const IR* name = starred ? (parts.size() > 1 ? &parts[1] : nullptr) : &parts[0];
      if (name != nullptr && name->is(IRKind::String)) c_.bound_names.insert(name->text());
      if (!starred && parts.size() > 1) walk(parts[1]);
    }
  }

  AnalysisContext& c_;
};

CallSignature signature_of(const SemanticAnalyzer& analyzer, const ir::NodeList& params) {
  CallSignature signature;
  signature.params.reserve(params.size());
  for (const IR& p : params) {
    if (!p.is(IRKind::Tuple) || p.list().empty() || !p.list()[0].is(IRKind::String)) continue;
    const ir::NodeList& parts = p.list();
    if (parts[0].text() == "*") {
      signature.has_vararg = true;
      break;
    }
    StaticType declared = parts.size() > 2 && parts[2].is(IRKind::String) ? read_annotation(analyzer, parts[2].text())
                                                                           : StaticType::of(StaticTypeKind::Unknown);
    signature.params.emplace_back(parts[0].text(), std::move(declared));
  }
  return signature;
}

}  // namespace

void collect_names(const IR& program, AnalysisContext& context) { NameCollector(context).walk(program); }

void build_call_signatures(const AnalysisContext& context, SemanticAnalyzer& analyzer) {
  for (const auto& [name, count] : context.assign_counts) {
    if (count != 1 || context.read_counts.contains(name) || context.bound_names.contains(name) ||
        context.struct_names.contains(name)) {
      continue;
    }
    auto value = context.assigned_values.find(name);
    if (value == context.assigned_values.end() || !is_op(*value->second, IROpCode::OpLambda)) continue;
    const ir::NodeList& args = value->second->op().args;
    if (args.empty() || !is_sequence(args[0])) continue;
    analyzer.signatures.insert_or_assign(name, signature_of(analyzer, args[0].list()));
  }
}

void fill_name_sets(const AnalysisContext& context, SemanticAnalyzer& analyzer) {
  for (const auto& [name, count] : context.assign_counts) {
    analyzer.assigned_names.insert(name);
    analyzer.declared_names.insert(name);
    analyzer.known_names.insert(name);
  }
  for (const std::string& name : context.bound_names) {
    analyzer.declared_names.insert(name);
    analyzer.known_names.insert(name);
  }
  for (const auto& [name, count] : context.read_counts) analyzer.known_names.insert(name);
}

}  // namespace velmor::semantic
