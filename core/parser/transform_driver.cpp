// The spine of the transforms: transform_to_ir, the recursive transform_node with its
// per-thread nesting cap, the dispatch from rule name to handler, the fallback for rules
// without one, and the `source_file` rule.
//
// Dispatch must not allocate: the rule name is classified by its length first and then
// compared with the few names of that length.
#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/parser/messages.h"
#include "core/parser/pure_transforms/rule_handlers.h"
#include "core/parser/transform.h"
#include "core/parser/transform_helpers.h"
#include "grammar/language.h"

namespace velmor::parser {
namespace {

thread_local std::size_t nesting_depth = 0;
thread_local JumpPlaces jump_places_of_thread;

enum class Rule {
  Fallback,
  Comment,
  SourceFile,
  Number, String, Bstring, Bool, None,
  LambdaExpr, VariadicParam,
  StructStmt, TraitStmt, EnumStmt, UnionStmt,
  Block, IfExpr, ElifClause, ElseClause, ForStmt, WhileStmt, BreakStmt, ContinueStmt,
  ReturnStmt, RaiseStmt, TryStmt, WithStmt,
  Call, ArgSpread, Statement, PragmaStmt, PragmaQualified,
  Assignment, Identifier, UnpackItems, Setattr,
  ListLiteral, TupleLiteral, SetLiteral, DictLiteral, BracketDict,
  Comparison, Unary, Shift, Additive, Multiplicative, Exponent, BitOr, BitXor, BitAnd,
  BoolOr, BoolAnd, BoolNot, NullCoalesce,
  Chained, SliceRange,
  NdMap, NdRecursion, NdEmptyTopos,
  MatchExpr, MatchCase, Pattern, PatternOr, PatternVar, PatternEnum, PatternTuple,
  PatternStruct, PatternStar, PatternLiteral, PatternWildcard,
  Fstring,
};

struct RuleName {
  std::string_view name;
  Rule rule;
};

constexpr RuleName kRules4[] = {
    {"call", Rule::Call},
    {"true", Rule::Bool},
    {"none", Rule::None},
};
constexpr RuleName kRules5[] = {
    {"block", Rule::Block},
    {"false", Rule::Bool},
    {"unary", Rule::Unary},
    {"shift", Rule::Shift},
};
constexpr RuleName kRules6[] = {
    {"string", Rule::String},
    {"number", Rule::Number},
    {"bit_or", Rule::BitOr},
    {"nd_map", Rule::NdMap},
};
constexpr RuleName kRules7[] = {
    {"integer", Rule::Number},
    {"chained", Rule::Chained},
    {"bstring", Rule::Bstring},
    {"if_expr", Rule::IfExpr},
    {"setattr", Rule::Setattr},
    {"bit_xor", Rule::BitXor},
    {"bit_and", Rule::BitAnd},
    {"bool_or", Rule::BoolOr},
    {"pattern", Rule::Pattern},
    {"fstring", Rule::Fstring},
    {"comment", Rule::Comment},
};
constexpr RuleName kRules8[] = {
    {"additive", Rule::Additive},
    {"exponent", Rule::Exponent},
    {"for_stmt", Rule::ForStmt},
    {"try_stmt", Rule::TryStmt},
    {"bool_and", Rule::BoolAnd},
    {"bool_not", Rule::BoolNot},
};
constexpr RuleName kRules9[] = {
    {"statement", Rule::Statement},
    {"enum_stmt", Rule::EnumStmt},
    {"with_stmt", Rule::WithStmt},
};
constexpr RuleName kRules10[] = {
    {"identifier", Rule::Identifier},
    {"assignment", Rule::Assignment},
    {"comparison", Rule::Comparison},
    {"trait_stmt", Rule::TraitStmt},
    {"union_stmt", Rule::UnionStmt},
    {"while_stmt", Rule::WhileStmt},
    {"break_stmt", Rule::BreakStmt},
    {"raise_stmt", Rule::RaiseStmt},
    {"match_expr", Rule::MatchExpr},
    {"match_case", Rule::MatchCase},
    {"pattern_or", Rule::PatternOr},
    {"arg_spread", Rule::ArgSpread},
};
constexpr RuleName kRules11[] = {
    {"source_file", Rule::SourceFile},
    {"lambda_expr", Rule::LambdaExpr},
    {"struct_stmt", Rule::StructStmt},
    {"elif_clause", Rule::ElifClause},
    {"else_clause", Rule::ElseClause},
    {"return_stmt", Rule::ReturnStmt},
    {"pragma_stmt", Rule::PragmaStmt},
    {"set_literal", Rule::SetLiteral},
    {"slice_range", Rule::SliceRange},
    {"pattern_var", Rule::PatternVar},
};
constexpr RuleName kRules12[] = {
    {"unpack_items", Rule::UnpackItems},
    {"list_literal", Rule::ListLiteral},
    {"bracket_list", Rule::ListLiteral},
    {"dict_literal", Rule::DictLiteral},
    {"bracket_dict", Rule::BracketDict},
    {"nd_recursion", Rule::NdRecursion},
    {"pattern_enum", Rule::PatternEnum},
    {"pattern_star", Rule::PatternStar},
};
constexpr RuleName kRules13[] = {
    {"continue_stmt", Rule::ContinueStmt},
    {"tuple_literal", Rule::TupleLiteral},
    {"null_coalesce", Rule::NullCoalesce},
    {"pattern_tuple", Rule::PatternTuple},
};
constexpr RuleName kRules14[] = {
    {"variadic_param", Rule::VariadicParam},
    {"multiplicative", Rule::Multiplicative},
    {"nd_empty_topos", Rule::NdEmptyTopos},
    {"pattern_struct", Rule::PatternStruct},
};
constexpr RuleName kRules15[] = {
    {"pattern_literal", Rule::PatternLiteral},
};
constexpr RuleName kRules16[] = {
    {"pragma_qualified", Rule::PragmaQualified},
    {"pattern_wildcard", Rule::PatternWildcard},
};

// Names of one length compared byte for byte; no temporaries, no allocation.
template <std::size_t N>
Rule match_rule(std::string_view kind, const RuleName (&names)[N]) {
  for (const RuleName& entry : names) {
    if (std::memcmp(entry.name.data(), kind.data(), kind.size()) == 0) return entry.rule;
  }
  return Rule::Fallback;
}

Rule classify(std::string_view kind) {
  switch (kind.size()) {
    case 4: return match_rule(kind, kRules4);
    case 5: return match_rule(kind, kRules5);
    case 6: return match_rule(kind, kRules6);
    case 7: return match_rule(kind, kRules7);
    case 8: return match_rule(kind, kRules8);
    case 9: return match_rule(kind, kRules9);
    case 10: return match_rule(kind, kRules10);
    case 11: return match_rule(kind, kRules11);
    case 12: return match_rule(kind, kRules12);
    case 13: return match_rule(kind, kRules13);
    case 14: return match_rule(kind, kRules14);
    case 15: return match_rule(kind, kRules15);
    case 16: return match_rule(kind, kRules16);
    default: return Rule::Fallback;
  }
}

// The rule of every grammar symbol, classified once by its name: a node's rule is then one load.
// ts_node_symbol reports the symbol that stands for all symbols of one name, whose name is the
// node's type, so the table agrees with classify(kind_of(node)) everywhere.
struct SymbolRules {
  const TSLanguage* language = tree_sitter_velmor();
  std::vector<Rule> rule;

  SymbolRules() {
    const std::uint32_t count = ts_language_symbol_count(language);
    rule.resize(count, Rule::Fallback);
    for (std::uint32_t symbol = 0; symbol < count; ++symbol) {
      if (const char* name = ts_language_symbol_name(language, static_cast<TSSymbol>(symbol))) {
        rule[symbol] = classify(name);
      }
    }
  }
};

// Made when the library loads, as the symbol classes are: a lookup is then a plain load, with no
// guard of a first use on every node.
const SymbolRules symbol_rules;

// Inlined by force here and in dispatch_rule: with two callers each (transform_node and
// transform_lone_child) the compiler calls them out of line, which cost more than the lookup the
// lone child saves (lowering at 1 MB, straight/definitions: 351.3/346.7 M before the lone child's
// road, 354.7/346.5 M with it out of line, 340.9/335.5 M inlined). Only the speed depends on it.
[[gnu::always_inline]] inline Rule rule_of(TSNode node) {
  const SymbolRules& rules = symbol_rules;
  if (ts_tree_language(node.tree) == rules.language) {
    const TSSymbol symbol = ts_node_symbol(node);
    if (symbol < rules.rule.size()) return rules.rule[symbol];
  }
  return classify(kind_of(node));
}

[[gnu::always_inline]] inline Rule rule_of_symbol(TSNode node, TSSymbol symbol) {
  const SymbolRules& rules = symbol_rules;
  if (ts_tree_language(node.tree) == rules.language && symbol < rules.rule.size()) return rules.rule[symbol];
  return rule_of(node);
}

// The statements of a program of up to kListedStatements children are read in one pass (see
// every_child); a larger program is lowered in stretches of kStatementStretch, so that a program
// of 10^6 statements needs no list of their syntax nodes beside its IR.
constexpr std::uint32_t kListedStatements = 4096;

TransformStatus add_statement(const TSNode& child, std::string_view source, ir::NodeList& statements) {
  // The symbol is read once for the test and the dispatch.
  const TSSymbol symbol = ts_node_symbol(child);
  const SymbolClassTable& classes = kSymbolClasses;
  const bool kept = ts_tree_language(child.tree) == classes.language
                        ? symbol < classes.flags.size() && (classes.flags[symbol] & kNamedKeptNode) != 0
                        : is_named_kept(child);
  if (!kept) return {};
  TransformResult statement = transform_node_of(child, symbol, source);
  if (!statement) return tl::unexpected(std::move(statement).error());
  statements.push_back(std::move(*statement));
  return {};
}

TransformResult transform_source_file(const TSNode& node, std::string_view source) {
  ir::NodeList statements;
  statements.reserve(ts_node_named_child_count(node));
  if (ts_node_child_count(node) <= kListedStatements) {
    for (const TSNode& child : every_child(node)) CHECK_TRANSFORM(add_statement(child, source, statements));
    return ir::make_program(std::move(statements));
  }
#ifdef TS_NODE_CHILDREN_INTO
  // In stretches into a buffer of its own: lowering a statement reads children into the
  // thread's buffer.
  constexpr std::uint32_t kStatementStretch = 256;
  std::vector<TSNode> stretch(kStatementStretch);
  ChildWalk walk(node);
  while (const std::uint32_t read = walk.next(stretch.data(), kStatementStretch)) {
    for (std::uint32_t i = 0; i < read; ++i) CHECK_TRANSFORM(add_statement(stretch[i], source, statements));
  }
#else
  struct OwnCursor {
    TSTreeCursor cursor;
    ~OwnCursor() { ts_tree_cursor_delete(&cursor); }
  } own{ts_tree_cursor_new(node)};
  if (ts_tree_cursor_goto_first_child(&own.cursor)) {
    do {
      CHECK_TRANSFORM(add_statement(ts_tree_cursor_current_node(&own.cursor), source, statements));
    } while (ts_tree_cursor_goto_next_sibling(&own.cursor));
  }
#endif
  return ir::make_program(std::move(statements));
}

[[gnu::always_inline]] inline TransformResult dispatch_rule(TSNode node, Rule rule, std::string_view source) {
  using ir::IROpCode;
  switch (rule) {
    case Rule::Fallback: return transform_generic(node, source);
    case Rule::Comment: return transform_generic(node, source);
    case Rule::SourceFile: return transform_source_file(node, source);
    case Rule::Number: return transform_number(node, source);
    case Rule::String: return transform_string(node, source);
    case Rule::Bstring: return transform_bstring(node, source);
    case Rule::Bool: return transform_bool(node, source);
    case Rule::None: return ir::make_none();
    case Rule::LambdaExpr: return transform_lambda_expr(node, source);
    case Rule::VariadicParam: return transform_variadic_param(node, source);
    case Rule::StructStmt: return transform_struct_stmt(node, source);
    case Rule::TraitStmt: return transform_trait_stmt(node, source);
    case Rule::EnumStmt: return transform_enum_stmt(node, source);
    case Rule::UnionStmt: return transform_union_stmt(node, source);
    case Rule::Block: return transform_block(node, source);
    case Rule::IfExpr: return transform_if_expr(node, source);
    case Rule::ElifClause: return transform_elif_clause(node, source);
    case Rule::ElseClause: return transform_else_clause(node, source);
    case Rule::ForStmt: return transform_for_stmt(node, source);
    case Rule::WhileStmt: return transform_while_stmt(node, source);
    case Rule::BreakStmt: return transform_break_stmt(node, source);
    case Rule::ContinueStmt: return transform_continue_stmt(node, source);
    case Rule::ReturnStmt: return transform_return_stmt(node, source);
    case Rule::RaiseStmt: return transform_raise_stmt(node, source);
    case Rule::TryStmt: return transform_try_stmt(node, source);
    case Rule::WithStmt: return transform_with_stmt(node, source);
    case Rule::Call: return transform_call(node, source);
    case Rule::Statement: return transform_statement(node, source);
    case Rule::PragmaStmt: return transform_pragma_stmt(node, source);
    case Rule::PragmaQualified: return transform_pragma_qualified(node, source);
    case Rule::Assignment: return transform_assignment(node, source);
    case Rule::Identifier: return transform_identifier(node, source);
    case Rule::UnpackItems: return transform_unpack_items(node, source);
    case Rule::Setattr: return transform_setattr(node, source);
    case Rule::ListLiteral: return transform_collection(node, source, IROpCode::ListLiteral, "__velmor_spread_list");
    case Rule::TupleLiteral:
      return transform_collection(node, source, IROpCode::TupleLiteral, "__velmor_spread_tuple");
    case Rule::SetLiteral: return transform_collection(node, source, IROpCode::SetLiteral, "__velmor_spread_set");
    case Rule::DictLiteral: return transform_dict_literal(node, source);
    case Rule::BracketDict: return transform_bracket_dict(node, source);
    case Rule::Comparison: return transform_comparison(node, source);
    case Rule::Unary: return transform_unary(node, source);
    case Rule::Shift: return transform_shift(node, source);
    case Rule::Additive: return transform_table_binary(node, source, BinaryTable::Additive);
    case Rule::Multiplicative: return transform_table_binary(node, source, BinaryTable::Multiplicative);
    case Rule::Exponent: return transform_exponent(node, source);
    case Rule::BitOr: return transform_fixed_binary(node, source, IROpCode::BOr);
    case Rule::BitXor: return transform_fixed_binary(node, source, IROpCode::BXor);
    case Rule::BitAnd: return transform_fixed_binary(node, source, IROpCode::BAnd);
    case Rule::BoolOr: return transform_fixed_binary(node, source, IROpCode::Or);
    case Rule::BoolAnd: return transform_fixed_binary(node, source, IROpCode::And);
    case Rule::BoolNot: return transform_bool_not(node, source);
    case Rule::NullCoalesce: return transform_fixed_binary(node, source, IROpCode::NullCoalesce);
    case Rule::Chained: return transform_chained(node, source);
    case Rule::SliceRange: return transform_slice_range(node, source);
    case Rule::NdMap: return transform_nd_map(node, source);
    case Rule::NdRecursion: return transform_nd_recursion(node, source);
    case Rule::NdEmptyTopos: return transform_nd_empty_topos(node, source);
    case Rule::MatchExpr: return transform_match_expr(node, source);
    case Rule::MatchCase: return transform_match_case(node, source);
    case Rule::Pattern: return transform_pattern(node, source);
    case Rule::PatternOr: return transform_pattern_or(node, source);
    case Rule::PatternVar: return transform_pattern_var(node, source);
    case Rule::PatternEnum: return transform_pattern_enum(node, source);
    case Rule::PatternTuple: return transform_pattern_tuple(node, source);
    case Rule::PatternStruct: return transform_pattern_struct(node, source);
    case Rule::PatternStar: return transform_pattern_star(node, source);
    case Rule::PatternLiteral: return transform_pattern_literal(node, source);
    case Rule::ArgSpread: return transform_arg_spread(node, source);
    case Rule::PatternWildcard: return transform_pattern_wildcard(node, source);
    case Rule::Fstring: return transform_fstring(node, source);
  }
  return transform_generic(node, source);
}

TransformResult dispatch(const TSNode& node, std::string_view source) { return dispatch_rule(node, rule_of(node), source); }

}  // namespace

TransformResult transform_lone_child(const TSNode& lone, std::string_view source, LoneChildOf parent) {
  // The rule of a comment is its own, so one lookup tells a comment apart as well: a named child
  // is a comment exactly when is_comment says so.
  Rule rule = rule_of(lone);
  if (rule == Rule::Comment) return ir::make_none();
  if (parent == LoneChildOf::Statement && rule == Rule::Call) return transform_call_statement(lone, source);
  if (rule != Rule::Fallback) return within_nesting_level(lone, [&] { return dispatch_rule(lone, rule, source); });
  // A lone child that is a wrapper itself (an lvalue around its unpack_target, a literal, nested
  // groups) is entered here as transform_generic would enter it, a nesting level per wrapper,
  // down to the first node of a rule of its own: one activation and one look at the counter for
  // the chain.
  std::size_t* depth_address = &transform_nesting_depth();
  asm("" : "+r"(depth_address));
  struct Levels {
    std::size_t& depth;
    std::size_t added = 0;
    ~Levels() { depth = depth > added ? depth - added : 0; }
  } levels{*depth_address};
  TSNode only = lone;
  do {
    if (levels.depth >= kMaxNestingDepth) return fail_at_nesting_cap(only);
    ++levels.depth;
    ++levels.added;
    switch (ts_node_named_child_count(only)) {
      case 0: return ir::make_none();
      case 1: break;
      default: return transform_generic_children(named_children(only), source);
    }
    const TSNode next = ts_node_named_child(only, 0);
    if (ts_node_is_null(next)) return ir::make_none();
    rule = rule_of(next);
    if (rule == Rule::Comment) return ir::make_none();
    only = next;
  } while (rule == Rule::Fallback);
  if (levels.depth >= kMaxNestingDepth) return fail_at_nesting_cap(only);
  ++levels.depth;
  ++levels.added;
  return dispatch_rule(only, rule, source);
}

TransformResult transform_generic(const TSNode& node, std::string_view source) {
  // Most nodes without a rule of their own wrap a single node (a statement its assignment, a
  // literal its number): the tree's own count finds them, and the one child is read without a
  // walk of the node. The count takes comments in; the list below leaves them out.
  switch (ts_node_named_child_count(node)) {
    case 0: return ir::make_none();
    case 1: {
      TSNode only = ts_node_named_child(node, 0);
      if (ts_node_is_null(only)) return ir::make_none();
      return transform_lone_child(only, source, LoneChildOf::Wrapper);
    }
    default: return transform_generic_children(named_children(node), source);
  }
}

TransformResult transform_generic_children(const NodeVec& children, std::string_view source) {
  if (children.empty()) return ir::make_none();
  if (children.size() == 1) return transform_node(children.front(), source);
  TRY_TRANSFORM(ir::NodeList items, transform_all(children, source));
  return ir::make_tuple(std::move(items));
}

std::size_t& transform_nesting_depth() { return nesting_depth; }

JumpPlaces& jump_places() { return jump_places_of_thread; }

std::uint64_t unplaced_jump_count() { return jump_places_of_thread.unplaced; }

TransformResult transform_node(const TSNode& node, std::string_view source) {
  return within_nesting_level(node, [&] { return dispatch(node, source); });
}

TransformResult transform_node_of(const TSNode& node, TSSymbol symbol, std::string_view source) {
  const Rule rule = rule_of_symbol(node, symbol);
  return within_nesting_level(node, [&] { return dispatch_rule(node, rule, source); });
}

TransformResult transform_to_ir(TSNode root, std::string_view source) {
  const std::uint64_t jumps = unplaced_jump_count();
  TRY_TRANSFORM(ir::IR program, transform_node(root, source));
  if (unplaced_jump_count() != jumps) CHECK_TRANSFORM(check_control_flow(program, false, false));
  return program;
}

}  // namespace velmor::parser
