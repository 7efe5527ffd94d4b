// The type and exhaustiveness checks of the analyzer walk.
#include "core/semantic/analyzer_diagnostics.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/ir/ir_queries.h"
#include "core/semantic/annotation_types.h"
#include "core/semantic/ir_shapes.h"
#include "core/semantic/ir_visitors.h"
#include "core/semantic/messages.h"
#include "core/semantic/type_inference.h"
#include "core/semantic/type_relations.h"

namespace velmor::semantic {

using ir::IR;
using ir::IRKind;
using ir::IROpCode;

namespace {

// Appended at error severity, so the first one in the list makes `analyze` fail, while
// analyze_with_diagnostics hands it back as data.
void report_type_error(SemanticAnalyzer& analyzer, std::string message, DiagnosticSpan span) {
  analyzer.diagnostics.push_back(SemanticDiagnostic{std::string(msg::kTypeErrorCode), std::move(message),
                                                    span.start_byte, span.end_byte, kSeverityError});
}

// Appended at info severity, which `analyze` passes over, so a note about a match never fails the
// analysis.
void report_match_note(SemanticAnalyzer& analyzer, std::string message, DiagnosticSpan span) {
  analyzer.diagnostics.push_back(SemanticDiagnostic{std::string(msg::kMatchInfoCode), std::move(message),
                                                    span.start_byte, span.end_byte, kSeverityInfo});
}

// The fit test: the value's inferred type when it does not fit the declared type, else nothing.
// Nothing is checked against an Unknown declared type or for a value of unknown type.
std::optional<StaticType> misfit_type(const SemanticAnalyzer& analyzer, const IR& value, const StaticType& declared) {
  // Tested before the value is looked at, so a site without a usable annotation costs no type
  // inference.
  if (!declared.is_known()) return std::nullopt;
  std::optional<StaticType> actual = infer_type(analyzer, value);
  if (!actual || !actual->is_known()) return std::nullopt;
  if (is_assignable(declared, *actual, is_collection_literal(value))) return std::nullopt;
  return actual;
}

// The missing variant names, sorted so the message does not depend on hash order.
std::string joined_names(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out;
}

// The unguarded case patterns, with or-patterns flattened, into `covered`.
void flatten_pattern(const IR& pattern, std::vector<const IR*>& covered) {
  if (pattern.is(IRKind::PatternOr)) {
    for (const IR& alternative : pattern.list()) flatten_pattern(alternative, covered);
  } else {
    // The entries point into the program's own tree, so they hold only while that tree stays
    // unchanged. A pattern `A | (B | C)` leaves three entries, in source order.
    covered.push_back(&pattern);
  }
}

// Returns the text for the note, or an empty string when both values are covered. Cases for `True`
// alone give "False"; no boolean case at all gives "True, False".
std::string missing_bool_values(const std::vector<const IR*>& covered) {
  bool has_true = false;
  bool has_false = false;
  for (const IR* pattern : covered) {
    // A literal of another kind, such as the number 1, counts for neither boolean.
    if (!pattern->is(IRKind::PatternLiteral) || !pattern->pattern_literal().is(IRKind::Bool)) continue;
    (pattern->pattern_literal().bool_value() ? has_true : has_false) = true;
  }
  if (has_true && has_false) return {};
  if (has_true) return "False";
  if (has_false) return "True";
  return "True, False";
}

void check_enum_match(SemanticAnalyzer& analyzer, const std::string& enum_name,
                      const std::vector<const IR*>& covered, DiagnosticSpan span) {
  NameSet covered_variants;
  for (const IR* pattern : covered) {
    // Only patterns that name this enum count; a variant of the same name under another enum
    // covers nothing here.
    if (pattern->is(IRKind::PatternEnum) && pattern->pattern_enum().enum_name == enum_name) {
      covered_variants.insert(pattern->pattern_enum().variant_name);
    }
  }
  auto known = analyzer.enum_variants.find(enum_name);
  // The walk drops an enum's entry when a parameter or assignment takes its name. Without the
  // variant list nothing can be compared, so the general note goes out whatever the cases cover.
  if (known == analyzer.enum_variants.end()) {
    report_match_note(analyzer, fmt::format(msg::kMatchEnum, enum_name), span);
    return;
  }
  if (covered_variants == known->second) return;
  report_match_note(analyzer,
                    fmt::format(msg::kMatchEnumMissing, enum_name,
                                joined_names(missing_names(known->second, covered_variants))),
                    span);
}

void check_union_match(SemanticAnalyzer& analyzer, const std::string& union_name,
                       const std::vector<const IR*>& covered, DiagnosticSpan span) {
  auto known = analyzer.union_variants.find(union_name);
  // As for enums, a union with no recorded variants gets the general note, since there is no list
  // to compare with.
  if (known == analyzer.union_variants.end()) {
    report_match_note(analyzer, fmt::format(msg::kMatchUnion, union_name), span);
    return;
  }
  // A variant with fields is covered only by a struct pattern; an enum-style pattern covers a
  // variant without fields.
  auto is_covered = [&](const std::string& variant, bool has_fields) {
    for (const IR* pattern : covered) {
      if (pattern->is(IRKind::PatternStruct)) {
        const ir::PatternStructNode& p = pattern->pattern_struct();
        // Nothing but the two names is compared. has_fields is not asked here, so a struct pattern
        // also covers a variant without fields.
        if (p.name == union_name && p.variant == variant) return true;
      } else if (pattern->is(IRKind::PatternEnum) && !has_fields) {
        const ir::PatternEnumNode& p = pattern->pattern_enum();
        if (p.enum_name == union_name && p.variant_name == variant) return true;
      }
    }
    return false;
  };
  std::vector<std::string> missing;
  // For a union U with A(x) and a fieldless B, the enum-style patterns `U.A` and `U.B` cover B
  // only, so A is listed as missing.
  for (const auto& [variant, has_fields] : known->second) {
    if (!is_covered(variant, has_fields)) missing.push_back(variant);
  }
  if (missing.empty()) return;
  report_match_note(analyzer, fmt::format(msg::kMatchUnionMissing, union_name, joined_names(std::move(missing))),
                    span);
}

}  // namespace

// Shares misfit_type with check_argument and check_return_type, so defaults, arguments and results
// are held to one rule; only the message differs. The type it returns is the one the message shows
// as found.
void check_declared_value(SemanticAnalyzer& analyzer, const IR& value, const StaticType& declared,
                          DiagnosticSpan span, std::string_view label) {
  if (std::optional<StaticType> actual = misfit_type(analyzer, value, declared)) {
    report_type_error(analyzer,
                      fmt::format(msg::kDeclaredValueMismatch, label, static_type_text(declared),
                                  static_type_text(*actual)),
                      span);
  }
}

void check_argument(SemanticAnalyzer& analyzer, const IR& argument, const StaticType& declared,
                    std::string_view callee, std::string_view param, DiagnosticSpan span) {
  if (std::optional<StaticType> actual = misfit_type(analyzer, argument, declared)) {
    report_type_error(analyzer,
                      fmt::format(msg::kArgumentMismatch, param, callee, static_type_text(declared),
                                  static_type_text(*actual)),
                      span);
  }
}

void check_call_arguments(SemanticAnalyzer& analyzer, std::span<const std::pair<std::string, StaticType>> params,
                          std::span<const IR> args, const ir::KwargsMap& kwargs, std::string_view callee,
                          DiagnosticSpan span) {
  // The shorter list sets the limit, which keeps both indexes in range: three parameters and two
  // arguments give two checks. A parameter typed Unknown, as the fields of a struct with an
  // unknown base are, passes in misfit_type.
  const std::size_t positional = std::min(params.size(), args.size());
  for (std::size_t i = 0; i < positional; ++i) {
    check_argument(analyzer, args[i], params[i].second, callee, params[i].first, span);
  }
  for (const auto& entry : kwargs) {
    const std::string& keyword = entry.first;
    // A keyword that names no parameter is passed over. One that names a parameter already filled
    // by position is still checked against that parameter's type.
    auto param = std::find_if(params.begin(), params.end(), [&](const auto& p) { return p.first == keyword; });
    if (param != params.end()) check_argument(analyzer, entry.second, param->second, callee, param->first, span);
  }
}

void check_callable_call(SemanticAnalyzer& analyzer, std::string_view callee, const StaticType& callable,
                         const ir::CallNode& call) {
  const DiagnosticSpan span = span_of(call);
  std::span<const StaticType> params = callable.callable_params();
  // Both faults share one message, which counts positional arguments only and marks keywords by a
  // suffix. Two parameters called with one positional and one keyword argument are reported as 2
  // against 1, with the suffix.
  if (call.args.size() != params.size() || !call.kwargs.empty()) {
    report_type_error(analyzer,
                      fmt::format(msg::kCallableCallArity, callee, static_type_text(callable), params.size(),
                                  call.args.size(), call.kwargs.empty() ? std::string_view() : msg::kKeywordSuffix),
                      span);
    // Leaving here matters: the loop below indexes call.args by parameter position, which is in
    // range only because the counts are equal.
    return;
  }
  // The pairs are (type, label), the reverse of the (name, type) pairs check_call_arguments takes.
  std::vector<std::pair<StaticType, std::string>> labelled = label_arguments(params, 0);
  for (std::size_t i = 0; i < labelled.size(); ++i) {
    check_argument(analyzer, call.args[i], labelled[i].first, callee, labelled[i].second, span);
  }
}

// Descends through the whole type, so an instance nested inside a list or a callable is checked
// too. Each wrong instance gets its own error at the same span, the outer one before those inside
// it.
void check_union_arity(SemanticAnalyzer& analyzer, const StaticType& type, DiagnosticSpan span,
                       std::string_view label) {
  switch (type.kind) {
    case StaticTypeKind::List:
    case StaticTypeKind::Set:
    case StaticTypeKind::Dict:
    case StaticTypeKind::Callable:
    case StaticTypeKind::Union:
      // Element; key then value; parameters then the return type; members: all in args order.
      for (const StaticType& part : type.args) check_union_arity(analyzer, part, span, label);
      return;
    case StaticTypeKind::Tuple:
      // When has_elements is unset, the tuple is taken to state no element types, and there is
      // nothing to descend into.
      if (type.has_elements) {
        for (const StaticType& part : type.args) check_union_arity(analyzer, part, span, label);
      }
      return;
    case StaticTypeKind::UnionInstance: {
      // A union written without type arguments is accepted even if it is generic: with two type
      // parameters, `U` passes and `U[int]` is reported as 2 against 1.
      if (type.args.empty()) return;
      auto info = analyzer.union_defs.find(type.name);
      // A union with no definition at this point has no count to compare with, so only its
      // arguments are looked into.
      if (info != analyzer.union_defs.end() && info->second.type_params.size() != type.args.size()) {
        report_type_error(analyzer,
                          fmt::format(msg::kUnionArity, label, type.name, info->second.type_params.size(),
                                      type.args.size()),
                          span);
      }
      for (const StaticType& part : type.args) check_union_arity(analyzer, part, span, label);
      return;
    }
    default:
      return;
  }
}

// The arguments are the parameters, the body and the return annotation. The walk calls this after
// walking the body but before it takes the function's scope back, because inferring the result
// needs the types of parameters and locals that are undone right after.
void check_return_annotation(SemanticAnalyzer& analyzer, std::span<const IR> lambda_args, DiagnosticSpan span) {
  if (lambda_args.size() < 3 || !lambda_args[2].is(IRKind::String)) return;
  StaticType declared = read_annotation(analyzer, lambda_args[2].text());
  check_union_arity(analyzer, declared, span, msg::kReturnTypeLabel);
  // The type arguments are checked above in any case, but an Unknown declared type would let every
  // expression pass, so the body is not searched.
  if (declared.is_known()) check_return_type(analyzer, lambda_args[1], declared, span);
}

// Each mismatch is reported at the span handed in, not at the expression itself, so a function
// with two ill-typed branches gets two errors at one range.
void check_return_type(SemanticAnalyzer& analyzer, const IR& body, const StaticType& declared, DiagnosticSpan span) {
  // Follows the last expression down through blocks, returns and else parts; branches and match
  // cases fan out into their own searches.
  const IR* node = &body;
  while (true) {
    if (is_op(*node, IROpCode::OpIf)) {
      const ir::NodeList& args = node->op().args;
      if (!args.empty() && is_sequence(args[0])) {
        for (const IR& branch : args[0].list()) {
          // A branch is a (condition, body) pair, and only the body gives a value.
          if (branch.is(IRKind::Tuple) && branch.list().size() >= 2) {
            check_return_type(analyzer, branch.list()[1], declared, span);
          }
        }
      }
      // Without an else part the if may produce nothing; the search ends at its branches.
      if (args.size() < 2) return;
      // The else part is followed by the loop instead of a call, so a chain of else parts does not
      // deepen the recursion.
      node = &args[1];
    } else if (is_op(*node, IROpCode::OpMatch) && node->op().args.size() >= 2) {
      const IR& cases = node->op().args[1];
      if (is_sequence(cases)) {
        for (const IR& c : cases.list()) {
          // A case is (pattern, guard, body). Guarded cases are searched as well, since their
          // bodies can also give the result.
          if (c.is(IRKind::Tuple) && c.list().size() > 2) check_return_type(analyzer, c.list()[2], declared, span);
        }
      }
      return;
    } else if (is_op(*node, IROpCode::OpBlock)) {
      // An empty block, like a return without a value below, has no expression to infer a type
      // from, so nothing is reported.
      if (node->op().args.empty()) return;
      // Only the last statement gives the block its value: in `{ a = 1; "s" }` just "s" is held
      // against the declared type.
      node = &node->op().args.back();
    } else if (is_op(*node, IROpCode::OpReturn)) {
      if (node->op().args.empty()) return;
      node = &node->op().args[0];
    } else {
      // Any other node is judged as one expression. If no type can be inferred for it, it passes
      // without a report.
      if (std::optional<StaticType> actual = misfit_type(analyzer, *node, declared)) {
        report_type_error(analyzer,
                          fmt::format(msg::kReturnMismatch, static_type_text(declared), static_type_text(*actual)),
                          span);
      }
      return;
    }
  }
}

void check_match_exhaustiveness(SemanticAnalyzer& analyzer, std::span<const IR> match_args, DiagnosticSpan span) {
  if (match_args.size() < 2 || !match_args[1].is(IRKind::Tuple)) return;
  std::vector<const IR*> covered;
  for (const IR& c : match_args[1].list()) {
    // The second element is the guard. A guarded case may be refused at run time even when its
    // pattern fits, so it covers nothing, and a guarded catch-all does not end the search either.
    if (!c.is(IRKind::Tuple) || c.list().size() < 2 || !c.list()[1].is(IRKind::None)) continue;
    const IR& pattern = c.list()[0];
    // One unguarded catch-all covers every value, wherever it stands among the cases, so the
    // subject's type is not even inferred.
    if (ir::is_catch_all_pattern(pattern)) return;
    flatten_pattern(pattern, covered);
  }
  // The subject's type picks the rule: only booleans, enums and unions have a list of values the
  // cases can be compared with.
  std::optional<StaticType> subject = infer_type(analyzer, match_args[0]);
  if (subject && subject->is(StaticTypeKind::Bool)) {
    std::string missing = missing_bool_values(covered);
    if (!missing.empty()) report_match_note(analyzer, fmt::format(msg::kMatchBoolMissing, missing), span);
  } else if (subject && subject->is(StaticTypeKind::Enum)) {
    check_enum_match(analyzer, subject->name, covered, span);
  } else if (subject && subject->is(StaticTypeKind::UnionInstance)) {
    check_union_match(analyzer, subject->name, covered, span);
  } else {
    // This also takes a subject whose type is not known, so a match on an untyped name gets the
    // note whenever it has no unguarded catch-all.
    report_match_note(analyzer, std::string(msg::kMatchWithoutWildcard), span);
  }
}

}  // namespace velmor::semantic
