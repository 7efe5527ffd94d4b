// The analyzer walk: scopes, branch merging and the definition tables.
#include "core/semantic/analyzer_walk.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/semantic/analyzer_diagnostics.h"
#include "core/semantic/annotation_types.h"
#include "core/semantic/bound_names.h"
#include "core/semantic/ir_shapes.h"
#include "core/semantic/ir_visitors.h"
#include "core/semantic/messages.h"
#include "core/semantic/type_inference.h"
#include "core/semantic/type_relations.h"
#include "core/vm/type_annotation.h"

namespace velmor::semantic {

using ir::IR;
using ir::IRKind;
using ir::IROpCode;

namespace {

using TypeEnv = decltype(SemanticAnalyzer::type_env);
using EnumTable = decltype(SemanticAnalyzer::enum_variants);
using UnionTable = decltype(SemanticAnalyzer::union_variants);

// The type a name has after the paths of a branching statement meet: a name missing from one
// path is Unknown there, and only names whose join stays known survive.
TypeEnv merge_outcomes(const std::vector<TypeEnv>& outcomes) {
  std::vector<std::string> names;
  for (const TypeEnv& outcome : outcomes) {
    for (const auto& [name, type] : outcome) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  TypeEnv merged;
  for (const std::string& name : names) {
    StaticType joined = StaticType::of(StaticTypeKind::Never);
    for (const TypeEnv& outcome : outcomes) {
      auto found = outcome.find(name);
      joined = found == outcome.end() ? StaticType::of(StaticTypeKind::Unknown) : join_types(joined, found->second);
      if (joined.is(StaticTypeKind::Unknown)) break;
    }
    if (joined.is_known()) merged.emplace(name, std::move(joined));
  }
  return merged;
}

void erase_names(TypeEnv& env, const NameSet& names) {
  for (const std::string& name : names) env.erase(name);
}

class AnalyzerWalk {
 public:
  explicit AnalyzerWalk(SemanticAnalyzer& analyzer) : a_(analyzer) {}

  void walk(const IR& node) {
    switch (node.kind()) {
      case IRKind::Program:
      case IRKind::List:
      case IRKind::Tuple:
      case IRKind::Set:
        for (const IR& item : node.list()) walk(item);
        return;
      case IRKind::Dict:
        for (const ir::DictEntry& entry : node.dict()) {
          walk(entry.key);
          walk(entry.value);
        }
        return;
      case IRKind::Call:
        walk_call(node.call());
        return;
      case IRKind::Op:
        walk_op(node.op());
        return;
      default:
        // Literals, names, patterns, slices and broadcasts hold nothing the checks look at.
        return;
    }
  }

 private:
  // What a function or method body may change and must not leak: its locals and the types it
  // defines. A struct, enum or union defined in a body is local to that body.
  struct FunctionScope {
    TypeEnv type_env;
    EnumTable enum_variants;
    UnionTable union_variants;
    decltype(SemanticAnalyzer::struct_fields) struct_fields;
    decltype(SemanticAnalyzer::union_defs) union_defs;
  };

  FunctionScope save_function_scope() const {
    return FunctionScope{a_.type_env, a_.enum_variants, a_.union_variants, a_.struct_fields, a_.union_defs};
  }

  void restore_function_scope(FunctionScope saved) {
    a_.type_env = std::move(saved.type_env);
    a_.enum_variants = std::move(saved.enum_variants);
    a_.union_variants = std::move(saved.union_variants);
    a_.struct_fields = std::move(saved.struct_fields);
    a_.union_defs = std::move(saved.union_defs);
  }

  void walk_args_and_kwargs(const ir::OpNode& op) {
    for (const IR& arg : op.args) walk(arg);
    for (const auto& [key, value] : op.kwargs) walk(value);
  }

  void walk_op(const ir::OpNode& op) {
    switch (op.opcode) {
      case IROpCode::OpTry: walk_try(op); return;
      case IROpCode::OpIf:
      case IROpCode::OpWhile:
      case IROpCode::OpFor: walk_branches(op); return;
      case IROpCode::OpMatch: walk_match(op); return;
      case IROpCode::OpLambda:
      case IROpCode::FnDef: walk_function(op); return;
      case IROpCode::SetLocals: walk_assignment(op); return;
      case IROpCode::OpStruct: walk_struct(op); return;
      case IROpCode::EnumDef: record_enum(op); return;
      case IROpCode::UnionDef: record_union(op); return;
      default: walk_args_and_kwargs(op); return;
    }
  }

  // Each parameter (name, default, annotation) shadows a type of the same name, has its default
  // checked against its annotation, and is typed by its annotation inside the body.
  void bind_parameters(const ir::NodeList& params, DiagnosticSpan span) {
    for (const IR& p : params) {
      if (!p.is(IRKind::Tuple) || p.list().empty() || !p.list()[0].is(IRKind::String)) continue;
      const ir::NodeList& parts = p.list();
      const std::string& name = parts[0].text();
      if (name == "*") {
        // ("*", name): the rest parameter binds `name` to a tuple whose element types are unknown.
        if (parts.size() > 1 && parts[1].is(IRKind::String)) unbind(parts[1].text());
        continue;
      }
      a_.enum_variants.erase(name);
      a_.union_variants.erase(name);
      StaticType declared = parts.size() > 2 ? annotation_type(a_, &parts[2]) : StaticType::of(StaticTypeKind::Unknown);
      const std::string label = fmt::format(msg::kParameterLabel, name);
      check_union_arity(a_, declared, span, label);
      if (parts.size() >= 2 && !parts[1].is(IRKind::None)) check_declared_value(a_, parts[1], declared, span, label);
      if (declared.is_known()) {
        a_.type_env.insert_or_assign(name, std::move(declared));
      } else {
        a_.type_env.erase(name);
      }
    }
  }

  void unbind(const std::string& name) {
    a_.enum_variants.erase(name);
    a_.union_variants.erase(name);
    a_.type_env.erase(name);
  }

  void walk_function(const ir::OpNode& op) {
    FunctionScope saved = save_function_scope();
    if (!op.args.empty() && is_sequence(op.args[0])) bind_parameters(op.args[0].list(), span_of(op));
    walk_args_and_kwargs(op);
    if (op.args.size() >= 3 && op.args[2].is(IRKind::String)) check_return_annotation(a_, op.args, span_of(op));
    restore_function_scope(std::move(saved));
  }

  void walk_assignment(const ir::OpNode& op) {
    if (op.args.size() >= 2) {
      if (const std::string* name = single_target_name(op.args[0])) {
        a_.enum_variants.erase(*name);
        a_.union_variants.erase(*name);
        std::optional<StaticType> type = infer_type(a_, op.args[1]);
        if (type && type->is_known()) {
          a_.type_env.insert_or_assign(*name, std::move(*type));
        } else {
          a_.type_env.erase(*name);
        }
      } else {
        // Unpacking gives each target a value whose type is not followed: forget what was known.
        NameSet targets;
        target_names_in(op.args[0], targets);
        erase_names(a_.type_env, targets);
      }
    }
    for (const IR& arg : op.args) walk(arg);
  }

  void walk_try(const ir::OpNode& op) {
    if (!op.args.empty()) walk(op.args[0]);
    if (op.args.size() > 1 && is_sequence(op.args[1])) {
      for (const IR& handler : op.args[1].list()) {
        TypeEnv saved = a_.type_env;
        if (handler.is(IRKind::Tuple) && handler.list().size() >= 2 && handler.list()[1].is(IRKind::String)) {
          a_.type_env.erase(handler.list()[1].text());
        }
        walk(handler);
        a_.type_env = std::move(saved);
      }
    }
    for (std::size_t i = 2; i < op.args.size(); ++i) walk(op.args[i]);
    for (const auto& [key, value] : op.kwargs) walk(value);
  }

  // if / while / for: every arm starts from the state before the statement, and the path where
  // no arm runs counts as one more outcome unless an else part makes some arm certain.
  void walk_branches(const ir::OpNode& op) {
    const TypeEnv saved_env = a_.type_env;
    const EnumTable saved_enums = a_.enum_variants;
    const UnionTable saved_unions = a_.union_variants;

    std::vector<const IR*> arms;
    bool may_skip = true;
    if (op.opcode == IROpCode::OpIf) {
      if (!op.args.empty()) {
        if (is_sequence(op.args[0])) {
          for (const IR& branch : op.args[0].list()) arms.push_back(&branch);
        } else {
          arms.push_back(&op.args[0]);
        }
      }
      if (op.args.size() >= 2) {
        arms.push_back(&op.args[1]);
        may_skip = false;
      }
    } else {
      for (const IR& arg : op.args) arms.push_back(&arg);
    }
    NameSet hidden;
    if (op.opcode == IROpCode::OpFor && !op.args.empty()) target_names_in(op.args[0], hidden);

    std::vector<TypeEnv> outcomes;
    outcomes.reserve(arms.size() + 1);
    for (const IR* arm : arms) {
      a_.type_env = saved_env;
      a_.enum_variants = saved_enums;
      a_.union_variants = saved_unions;
      erase_names(a_.type_env, hidden);
      walk(*arm);
      erase_names(a_.type_env, hidden);
      outcomes.push_back(std::move(a_.type_env));
    }
    if (may_skip) outcomes.push_back(saved_env);
    for (const auto& [key, value] : op.kwargs) {
      a_.type_env = saved_env;
      a_.enum_variants = saved_enums;
      a_.union_variants = saved_unions;
      walk(value);
    }
    a_.type_env = merge_outcomes(outcomes);
    a_.enum_variants = saved_enums;
    a_.union_variants = saved_unions;
  }

  void walk_match(const ir::OpNode& op) {
    check_match_exhaustiveness(a_, op.args, span_of(op));
    if (!op.args.empty()) walk(op.args[0]);
    if (op.args.size() < 2 || !is_sequence(op.args[1]) || op.args[1].list().empty()) return;
    const TypeEnv saved_env = a_.type_env;
    std::vector<TypeEnv> outcomes;
    outcomes.reserve(op.args[1].list().size());
    for (const IR& c : op.args[1].list()) {
      NameSet hidden;
      if (c.is(IRKind::Tuple) && !c.list().empty()) pattern_names_in(c.list()[0], hidden);
      a_.type_env = saved_env;
      erase_names(a_.type_env, hidden);
      walk(c);
      erase_names(a_.type_env, hidden);
      outcomes.push_back(std::move(a_.type_env));
    }
    a_.type_env = merge_outcomes(outcomes);
  }

  // struct Name { field: type = default, ... }: fields are (name, has-default, default, type).
  void walk_struct(const ir::OpNode& op) {
    if (!op.args.empty() && op.args[0].is(IRKind::String)) {
      const DiagnosticSpan span = span_of(op);
      FieldList fields;
      if (op.args.size() > 1 && op.args[1].is(IRKind::Tuple)) {
        for (const IR& field : op.args[1].list()) {
          if (!field.is(IRKind::Tuple) || field.list().empty() || !field.list()[0].is(IRKind::String)) continue;
          const ir::NodeList& parts = field.list();
          const std::string& field_name = parts[0].text();
          StaticType declared =
              parts.size() >= 4 ? annotation_type(a_, &parts[3]) : StaticType::of(StaticTypeKind::Unknown);
          const std::string label = fmt::format(msg::kStructFieldLabel, field_name);
          check_union_arity(a_, declared, span, label);
          if (parts.size() > 2 && parts[1].is(IRKind::Bool) && parts[1].bool_value()) {
            check_declared_value(a_, parts[2], declared, span, label);
          }
          fields.emplace_back(field_name, std::move(declared));
        }
      }
      a_.struct_fields.insert_or_assign(op.args[0].text(), std::move(fields));
    }
    for (const IR& arg : op.args) walk(arg);
  }

  void record_enum(const ir::OpNode& op) {
    if (op.args.size() < 2 || !op.args[0].is(IRKind::String) || !op.args[1].is(IRKind::Tuple)) return;
    NameSet variants;
    for (std::string& name : collect_string_elements(op.args[1].list())) variants.insert(std::move(name));
    a_.enum_variants.insert_or_assign(op.args[0].text(), std::move(variants));
  }

  // union Name[T, ...] { Variant(field: type, ...), ... method(...) { } }: the variants with
  // their fields, which fields are typed by a type parameter, and the methods, walked with
  // `self` typed as the union.
  void record_union(const ir::OpNode& op) {
    if (op.args.size() < 3 || !op.args[0].is(IRKind::String) || !op.args[2].is(IRKind::List)) return;
    const std::string& union_name = op.args[0].text();
    const ir::NodeList& variants = op.args[2].list();

    std::unordered_map<std::string, bool> has_fields;
    for (const IR& v : variants) {
      if (!v.is(IRKind::Tuple) || v.list().size() < 2 || !v.list()[0].is(IRKind::String)) continue;
      const IR& field_list = v.list()[1];
      has_fields.insert_or_assign(v.list()[0].text(), field_list.is(IRKind::List) && !field_list.list().empty());
    }
    a_.union_variants.insert_or_assign(union_name, std::move(has_fields));

    UnionInfo info;
    if (op.args[1].is(IRKind::List)) info.type_params = collect_string_elements(op.args[1].list());
    for (const IR& v : variants) {
      if (!v.is(IRKind::Tuple) || v.list().empty() || !v.list()[0].is(IRKind::String)) continue;
      std::vector<std::optional<std::size_t>> params;
      FieldList fields;
      if (v.list().size() >= 2 && v.list()[1].is(IRKind::List)) {
        for (const IR& field : v.list()[1].list()) {
          const bool is_tuple = field.is(IRKind::Tuple);
          std::string field_name =
              is_tuple && !field.list().empty() && field.list()[0].is(IRKind::String) ? field.list()[0].text() : "";
          std::optional<std::size_t> param_index;
          StaticType type = StaticType::of(StaticTypeKind::Unknown);
          if (is_tuple && field.list().size() >= 2 && field.list()[1].is(IRKind::String)) {
            const std::string& type_text = field.list()[1].text();
            std::string_view trimmed = vm::trim_unicode(type_text);
            auto param = std::find(info.type_params.begin(), info.type_params.end(), trimmed);
            if (param != info.type_params.end()) {
              param_index = static_cast<std::size_t>(param - info.type_params.begin());
            } else {
              type = read_annotation(a_, type_text);
            }
          }
          params.push_back(param_index);
          fields.emplace_back(std::move(field_name), std::move(type));
        }
      }
      const std::string& variant_name = v.list()[0].text();
      info.variant_params.insert_or_assign(variant_name, std::move(params));
      info.variant_fields.insert_or_assign(variant_name, std::move(fields));
    }
    a_.union_defs.insert_or_assign(union_name, std::move(info));

    if (op.args.size() > 3 && is_sequence(op.args[3])) {
      for (const IR& method : op.args[3].list()) {
        if (!is_sequence(method) || method.list().size() < 2 || !is_op(method.list()[1], IROpCode::OpLambda)) continue;
        walk_union_method(union_name, method.list()[1].op());
      }
    }
  }

  void walk_union_method(const std::string& union_name, const ir::OpNode& lambda) {
    FunctionScope saved = save_function_scope();
    const DiagnosticSpan span = span_of(lambda);
    if (!lambda.args.empty() && is_sequence(lambda.args[0])) bind_parameters(lambda.args[0].list(), span);
    a_.type_env.insert_or_assign("self", StaticType::union_instance(union_name, {}));
    for (const IR& arg : lambda.args) walk(arg);
    check_return_annotation(a_, lambda.args, span);
    restore_function_scope(std::move(saved));
  }

  void walk_call(const ir::CallNode& call) {
    const DiagnosticSpan span = span_of(call);
    if (const std::string* name = plain_name(call.func)) {
      if (auto signature = a_.signatures.find(*name); signature != a_.signatures.end()) {
        check_call_arguments(a_, signature->second.params, call.args, call.kwargs, *name, span);
      } else if (auto fields = a_.struct_fields.find(*name); fields != a_.struct_fields.end()) {
        // A struct name the program also uses as a variable may not be the struct at this call.
        if (!a_.known_names.contains(*name)) check_call_arguments(a_, fields->second, call.args, call.kwargs, *name, span);
      } else if (auto known = a_.type_env.find(*name); known != a_.type_env.end() &&
                                                        known->second.is(StaticTypeKind::Callable) &&
                                                        !a_.assigned_names.contains(*name)) {
        check_callable_call(a_, *name, known->second, call);
      }
    } else if (is_op(call.func, IROpCode::GetAttr)) {
      check_variant_constructor(call, span);
    }
    walk(call.func);
    for (const IR& arg : call.args) walk(arg);
    for (const auto& [key, value] : call.kwargs) walk(value);
  }

  // Union.Variant(args...) against the variant's fields, unless the program declares a variable
  // of the union's name.
  void check_variant_constructor(const ir::CallNode& call, DiagnosticSpan span) {
    const ir::NodeList& target = call.func.op().args;
    if (target.size() < 2 || !target[1].is(IRKind::String)) return;
    const std::string* union_name = plain_name(target[0]);
    if (union_name == nullptr || a_.declared_names.contains(*union_name)) return;
    auto info = a_.union_defs.find(*union_name);
    if (info == a_.union_defs.end()) return;
    auto fields = info->second.variant_fields.find(target[1].text());
    if (fields == info->second.variant_fields.end()) return;
    check_call_arguments(a_, fields->second, call.args, call.kwargs,
                         fmt::format(msg::kUnionVariantCallee, *union_name, target[1].text()), span);
  }

  SemanticAnalyzer& a_;
};

}  // namespace

void analyze_node(SemanticAnalyzer& analyzer, const IR& node) { AnalyzerWalk(analyzer).walk(node); }

}  // namespace velmor::semantic
