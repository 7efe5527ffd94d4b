// The analyzer walk: scopes, branch merging and the definition tables.
#include "core/semantic/analyzer_walk.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <absl/container/inlined_vector.h>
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

// An undo log over one check table: every write records what the name held before, so a scope
// (a function body, a branch arm, a handler) is taken back by undoing the writes made since its
// mark, at a cost of the writes made rather than of the size of the table. Writes made while no
// scope is open are never taken back and are not logged.
template <class Map>
class Journal {
 public:
  using Value = typename Map::mapped_type;

  explicit Journal(Map& map) : map_(map) {}

  std::size_t mark() const { return log_.size(); }

  void set(const std::string& name, Value value) {
    if (open_scopes_ > 0) record(name);
    map_.insert_or_assign(name, std::move(value));
  }

  void erase(const std::string& name) {
    // Most programs define no enum or union: their tables stay empty, and a name costs no hash.
    if (map_.empty()) return;
    auto it = map_.find(name);
    if (it == map_.end()) return;
    if (open_scopes_ > 0) log_.push_back(Entry{name, std::move(it->second)});
    map_.erase(it);
  }

  void undo_to(std::size_t mark) {
    while (log_.size() > mark) {
      Entry& e = log_.back();
      if (e.old) {
        map_.insert_or_assign(std::move(e.name), std::move(*e.old));
      } else {
        map_.erase(e.name);
      }
      log_.pop_back();
    }
  }

  // Visits the name of every write made since the mark, in the order of the writes: a name
  // written twice is visited twice.
  template <class Visit>
  void for_each_written_since(std::size_t mark, Visit&& visit) const {
    for (std::size_t i = mark; i < log_.size(); ++i) visit(log_[i].name);
  }

  const Map& map() const { return map_; }

  void open_scope() { ++open_scopes_; }
  void close_scope() { --open_scopes_; }

 private:
  struct Entry {
    std::string name;
    std::optional<Value> old;
  };

  void record(const std::string& name) {
    auto it = map_.find(name);
    log_.push_back(Entry{name, it == map_.end() ? std::nullopt : std::optional<Value>(it->second)});
  }

  Map& map_;
  std::vector<Entry> log_;
  std::size_t open_scopes_ = 0;
};

// What one path of a branching statement left for a name it wrote: the type (nothing when the
// path left the name untyped) and the path's number within its statement.
struct PathWrite {
  std::string name;
  std::uint32_t path = 0;
  std::optional<StaticType> type;
};

class AnalyzerWalk {
 public:
  explicit AnalyzerWalk(SemanticAnalyzer& analyzer)
      : a_(analyzer),
        types_(analyzer.type_env),
        enums_(analyzer.enum_variants),
        unions_(analyzer.union_variants),
        structs_(analyzer.struct_fields),
        union_defs_(analyzer.union_defs) {}

  // Literals, names, patterns, slices and broadcasts hold nothing the checks look at: they cost
  // a test at the call rather than a call. Inlined by demand, since GCC keeps it out of line as a
  // member of the walk's recursion (2.2 to 3.4 M less a family at 1 MB).
  [[gnu::always_inline]] void walk(const IR& node) {
    switch (node.kind()) {
      case IRKind::Program:
      case IRKind::List:
      case IRKind::Tuple:
      case IRKind::Set:
      case IRKind::Dict:
      case IRKind::Call:
      case IRKind::Op:
        walk_node(node);
        return;
      default:
        return;
    }
  }

 private:
  void walk_node(const IR& node) {
    switch (node.kind()) {
      case IRKind::Program:
      case IRKind::List:
      case IRKind::Tuple:
      case IRKind::Set:
        for (const IR& item : elements(node)) walk(item);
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
        return;
    }
  }

  // The marks of the five check tables where a scope began.
  struct Marks {
    std::size_t type_env, enum_variants, union_variants, struct_fields, union_defs;
  };

  Marks open_scope() {
    types_.open_scope();
    enums_.open_scope();
    unions_.open_scope();
    structs_.open_scope();
    union_defs_.open_scope();
    return Marks{types_.mark(), enums_.mark(), unions_.mark(), structs_.mark(), union_defs_.mark()};
  }

  void close_scope() {
    types_.close_scope();
    enums_.close_scope();
    unions_.close_scope();
    structs_.close_scope();
    union_defs_.close_scope();
  }

  // What a function or method body may change and must not leak: its locals and the types it
  // defines. A struct, enum or union defined in a body is local to that body.
  void restore_function_scope(const Marks& m) {
    types_.undo_to(m.type_env);
    enums_.undo_to(m.enum_variants);
    unions_.undo_to(m.union_variants);
    structs_.undo_to(m.struct_fields);
    union_defs_.undo_to(m.union_defs);
    close_scope();
  }

  // The type a name has where the paths meet: a path that left it untyped makes it Unknown, a
  // path that did not write it left it as before the statement, and only a join that stays known
  // survives. The join is commutative, associative and idempotent, so each name costs only the
  // paths that wrote it, plus the type before the statement once when some path kept it. The
  // statement's writes are those above `base` on the stack of path writes; they are sorted by
  // name and path, so that the names are settled in name order, and are dropped once merged.
  void merge_paths(std::size_t base, std::size_t path_count, bool may_skip) {
    const auto first = path_writes_.begin() + static_cast<std::ptrdiff_t>(base);
    std::sort(first, path_writes_.end(), [](const PathWrite& x, const PathWrite& y) {
      const int order = x.name.compare(y.name);
      return order != 0 ? order < 0 : x.path < y.path;
    });
    for (auto group = first; group != path_writes_.end();) {
      auto end = group + 1;
      while (end != path_writes_.end() && end->name == group->name) ++end;
      StaticType joined = StaticType::of(StaticTypeKind::Never);
      auto meet = [&](const StaticType* type) {
        joined = type == nullptr ? StaticType::of(StaticTypeKind::Unknown) : join_types(joined, *type);
        return !joined.is(StaticTypeKind::Unknown);
      };
      bool known = true;
      std::size_t paths = 0;
      for (auto write = group; write != end; ++write) {
        // A path that wrote the name more than once left it one type, seen at each of its writes.
        if (write != group && write->path == (write - 1)->path) continue;
        ++paths;
        if (!meet(write->type ? &*write->type : nullptr)) {
          known = false;
          break;
        }
      }
      const std::string& name = group->name;
      if (known && (may_skip || paths < path_count)) {
        auto before = a_.type_env.find(name);
        known = meet(before == a_.type_env.end() ? nullptr : &before->second);
      }
      if (known && joined.is_known()) {
        types_.set(name, std::move(joined));
      } else {
        types_.erase(name);
      }
      group = end;
    }
    path_writes_.erase(first, path_writes_.end());
  }

  // Records the types the path just walked left for the names it wrote since the mark.
  void collect_path(std::size_t type_mark, std::uint32_t path) {
    types_.for_each_written_since(type_mark, [&](const std::string& name) {
      auto it = a_.type_env.find(name);
      path_writes_.push_back(
          PathWrite{name, path, it == a_.type_env.end() ? std::nullopt : std::optional<StaticType>(it->second)});
    });
  }

  // Runs one path from the state at the marks, records what it left as path number `path`
  // (unless it is kNotCollected), and takes the type, enum and union tables back to the marks.
  static constexpr std::uint32_t kNotCollected = UINT32_MAX;
  template <class Walk>
  void run_path(const Marks& m, Walk&& walk_path, std::uint32_t path) {
    walk_path();
    if (path != kNotCollected) collect_path(m.type_env, path);
    types_.undo_to(m.type_env);
    enums_.undo_to(m.enum_variants);
    unions_.undo_to(m.union_variants);
  }

  void erase_names(const NameSet& names) {
    for (const std::string& name : names) types_.erase(name);
  }

  void walk_args_and_kwargs(const ir::OpNode& op) {
    for (const IR& arg : op.args) walk(arg);
    if (!op.kwargs.empty())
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
      if (!p.is(IRKind::Tuple) || elements(p).empty() || !elements(p)[0].is(IRKind::String)) continue;
      const ir::NodeList& parts = elements(p);
      const std::string& name = parts[0].text();
      if (is_star_name(name)) {
        // ("*", name): the rest parameter binds `name` to a tuple whose element types are unknown.
        if (parts.size() > 1 && parts[1].is(IRKind::String)) unbind(parts[1].text());
        continue;
      }
      enums_.erase(name);
      unions_.erase(name);
      StaticType declared = parts.size() > 2 ? annotation_type(a_, &parts[2]) : StaticType::of(StaticTypeKind::Unknown);
      // An unannotated parameter without a default has nothing to check, and no label to write.
      const bool has_default = parts.size() >= 2 && !parts[1].is(IRKind::None);
      if (has_default || !declared.is(StaticTypeKind::Unknown)) {
        const std::string label = fmt::format(msg::kParameterLabel, name);
        check_union_arity(a_, declared, span, label);
        if (has_default) check_declared_value(a_, parts[1], declared, span, label);
      }
      if (declared.is_known()) {
        types_.set(name, std::move(declared));
      } else {
        types_.erase(name);
      }
    }
  }

  void unbind(const std::string& name) {
    enums_.erase(name);
    unions_.erase(name);
    types_.erase(name);
  }

  void walk_function(const ir::OpNode& op) {
    const Marks saved = open_scope();
    if (!op.args.empty() && is_sequence(op.args[0])) bind_parameters(elements(op.args[0]), span_of(op));
    walk_args_and_kwargs(op);
    if (op.args.size() >= 3 && op.args[2].is(IRKind::String)) check_return_annotation(a_, op.args, span_of(op));
    restore_function_scope(saved);
  }

  void walk_assignment(const ir::OpNode& op) {
    if (op.args.size() >= 2) {
      if (const std::string* name = single_target_name(op.args[0])) {
        enums_.erase(*name);
        unions_.erase(*name);
        std::optional<StaticType> type = infer_type(a_, op.args[1]);
        if (type && type->is_known()) {
          types_.set(*name, std::move(*type));
        } else {
          types_.erase(*name);
        }
      } else {
        // Unpacking gives each target a value whose type is not followed: forget what was known.
        NameSet targets;
        target_names_in(op.args[0], targets);
        erase_names(targets);
      }
    }
    for (const IR& arg : op.args) walk(arg);
  }

  void walk_try(const ir::OpNode& op) {
    if (!op.args.empty()) walk(op.args[0]);
    if (op.args.size() > 1 && is_sequence(op.args[1])) {
      for (const IR& handler : op.args[1].list()) {
        // Only the types are the handler's own; what it defines stays.
        types_.open_scope();
        const std::size_t saved = types_.mark();
        if (handler.is(IRKind::Tuple) && handler.list().size() >= 2 && handler.list()[1].is(IRKind::String)) {
          types_.erase(handler.list()[1].text());
        }
        walk(handler);
        types_.undo_to(saved);
        types_.close_scope();
      }
    }
    for (std::size_t i = 2; i < op.args.size(); ++i) walk(op.args[i]);
    if (!op.kwargs.empty())
      for (const auto& [key, value] : op.kwargs) walk(value);
  }

  // if / while / for: every arm starts from the state before the statement, and the path where
  // no arm runs counts as one more outcome unless an else part makes some arm certain. Types
  // meet as merge_paths says; enums and unions come back as they were; structs and unions that
  // an arm defines stay.
  void walk_branches(const ir::OpNode& op) {
    absl::InlinedVector<const IR*, 4> arms;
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

    const Marks m = open_scope();
    const std::size_t base = path_writes_.size();
    for (std::uint32_t path = 0; path < arms.size(); ++path) {
      run_path(
          m,
          [&] {
            erase_names(hidden);
            walk(*arms[path]);
            erase_names(hidden);
          },
          path);
    }
    if (!op.kwargs.empty())
      for (const auto& [key, value] : op.kwargs) run_path(m, [&] { walk(value); }, kNotCollected);
    close_scope();
    merge_paths(base, arms.size(), may_skip);
  }

  void walk_match(const ir::OpNode& op) {
    check_match_exhaustiveness(a_, op.args, span_of(op));
    if (!op.args.empty()) walk(op.args[0]);
    if (op.args.size() < 2 || !is_sequence(op.args[1]) || op.args[1].list().empty()) return;
    // Only the types meet; what a case defines stays.
    types_.open_scope();
    const std::size_t saved = types_.mark();
    const std::size_t base = path_writes_.size();
    const ir::NodeList& cases = op.args[1].list();
    for (std::uint32_t path = 0; path < cases.size(); ++path) {
      const IR& c = cases[path];
      NameSet hidden;
      if (c.is(IRKind::Tuple) && !c.list().empty()) pattern_names_in(c.list()[0], hidden);
      erase_names(hidden);
      walk(c);
      erase_names(hidden);
      collect_path(saved, path);
      types_.undo_to(saved);
    }
    types_.close_scope();
    merge_paths(base, cases.size(), false);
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
      structs_.set(op.args[0].text(), with_inherited_fields(op, std::move(fields)));
    }
    for (const IR& arg : op.args) walk(arg);
  }

  // The fields a constructor binds by position: those inherited from the bases named in the
  // extends list (argument 3), in base order and each name once, then the struct's own. Each
  // base's list already holds what it inherits, so this is the order construction gives. With a
  // base not known here the positions are unknown, so no field type is kept to check against.
  FieldList with_inherited_fields(const ir::OpNode& op, FieldList own) {
    if (op.args.size() < 4 || !is_sequence(op.args[3])) return own;
    FieldList fields;
    NameSet seen;
    bool all_known = true;
    for (const std::string& base : collect_string_elements(op.args[3].list())) {
      auto known = a_.struct_fields.find(base);
      if (known == a_.struct_fields.end()) {
        all_known = false;
        continue;
      }
      for (const auto& field : known->second)
        if (seen.insert(field.first).second) fields.push_back(field);
    }
    for (auto& field : own)
      if (seen.insert(field.first).second) fields.push_back(std::move(field));
    if (!all_known)
      for (auto& field : fields) field.second = StaticType::of(StaticTypeKind::Unknown);
    return fields;
  }

  void record_enum(const ir::OpNode& op) {
    if (op.args.size() < 2 || !op.args[0].is(IRKind::String) || !op.args[1].is(IRKind::Tuple)) return;
    NameSet variants;
    for (std::string& name : collect_string_elements(op.args[1].list())) variants.insert(std::move(name));
    enums_.set(op.args[0].text(), std::move(variants));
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
    unions_.set(union_name, std::move(has_fields));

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
    union_defs_.set(union_name, std::move(info));

    if (op.args.size() > 3 && is_sequence(op.args[3])) {
      for (const IR& method : op.args[3].list()) {
        if (!is_sequence(method) || method.list().size() < 2 || !is_op(method.list()[1], IROpCode::OpLambda)) continue;
        walk_union_method(union_name, method.list()[1].op());
      }
    }
  }

  void walk_union_method(const std::string& union_name, const ir::OpNode& lambda) {
    const Marks saved = open_scope();
    const DiagnosticSpan span = span_of(lambda);
    if (!lambda.args.empty() && is_sequence(lambda.args[0])) bind_parameters(lambda.args[0].list(), span);
    types_.set("self", StaticType::union_instance(union_name, {}));
    for (const IR& arg : lambda.args) walk(arg);
    check_return_annotation(a_, lambda.args, span);
    restore_function_scope(saved);
  }

  void walk_call(const ir::CallNode& call) {
    const DiagnosticSpan span = span_of(call);
    if (const std::string* name = plain_name(call.func)) {
      if (const CallSignature* signature = a_.names.signature(*name)) {
        check_call_arguments(a_, signature->params, call.args, call.kwargs, *name, span);
      } else if (auto fields = a_.struct_fields.find(*name); fields != a_.struct_fields.end()) {
        // A struct name the program also uses as a variable may not be the struct at this call.
        if (!a_.names.known(*name)) check_call_arguments(a_, fields->second, call.args, call.kwargs, *name, span);
      } else if (auto known = a_.type_env.find(*name); known != a_.type_env.end() &&
                                                        known->second.is(StaticTypeKind::Callable) &&
                                                        !a_.names.assigned(*name)) {
        check_callable_call(a_, *name, known->second, call);
      }
    } else if (is_op(call.func, IROpCode::GetAttr)) {
      check_variant_constructor(call, span);
    }
    walk(call.func);
    for (const IR& arg : call.args) walk(arg);
    if (!call.kwargs.empty())
      for (const auto& [key, value] : call.kwargs) walk(value);
  }

  // Union.Variant(args...) against the variant's fields, unless the program declares a variable
  // of the union's name.
  void check_variant_constructor(const ir::CallNode& call, DiagnosticSpan span) {
    const ir::NodeList& target = call.func.op().args;
    if (target.size() < 2 || !target[1].is(IRKind::String)) return;
    const std::string* union_name = plain_name(target[0]);
    if (union_name == nullptr || a_.names.declared(*union_name)) return;
    auto info = a_.union_defs.find(*union_name);
    if (info == a_.union_defs.end()) return;
    auto fields = info->second.variant_fields.find(target[1].text());
    if (fields == info->second.variant_fields.end()) return;
    check_call_arguments(a_, fields->second, call.args, call.kwargs,
                         fmt::format(msg::kUnionVariantCallee, *union_name, target[1].text()), span);
  }

  SemanticAnalyzer& a_;
  // The writes of the paths of every branching statement being walked, innermost last: a
  // statement's lie above those of the statements around it until it merges them, so the stack
  // is allocated once for the walk rather than a table per statement.
  std::vector<PathWrite> path_writes_;
  Journal<decltype(SemanticAnalyzer::type_env)> types_;
  Journal<decltype(SemanticAnalyzer::enum_variants)> enums_;
  Journal<decltype(SemanticAnalyzer::union_variants)> unions_;
  Journal<decltype(SemanticAnalyzer::struct_fields)> structs_;
  Journal<decltype(SemanticAnalyzer::union_defs)> union_defs_;
};

}  // namespace

void analyze_node(SemanticAnalyzer& analyzer, const IR& node) { AnalyzerWalk(analyzer).walk(node); }

}  // namespace velmor::semantic
