// The rule handlers the dispatcher calls, one family per file of this folder. Each takes the
// syntax node whose kind is its rule name and the parsed source, and returns the node's IR or
// the first error in source order. Handlers never keep nodes past the call.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "core/ir/ir.h"
#include "core/parser/transform.h"
#include "core/parser/transform_helpers.h"

namespace velmor::parser {

// The rule for kinds without a handler: no named child gives None, one passes its IR through,
// several give a Tuple of their IRs.
TransformResult transform_generic(const TSNode& node, std::string_view source);
// transform_generic over the node's named children, already listed.
TransformResult transform_generic_children(const NodeVec& children, std::string_view source);

// What a wrapper of one named child makes of it: None for a comment; in a statement, a call
// offered first as an import (transform_call_statement); otherwise the child's own IR. The
// child's symbol is looked up once for every one of these questions and its dispatch.
enum class LoneChildOf { Wrapper, Statement };
TransformResult transform_lone_child(const TSNode& only, std::string_view source, LoneChildOf parent);
// A call that stands alone as a statement: an import when it is written as one, else its IR.
TransformResult transform_call_statement(const TSNode& call, std::string_view source);

// Literals and atoms.
TransformResult transform_number(const TSNode& node, std::string_view source);
TransformResult transform_string(const TSNode& node, std::string_view source);
TransformResult transform_bstring(const TSNode& node, std::string_view source);
TransformResult transform_bool(const TSNode& node, std::string_view source);
std::string unescape_string(std::string_view body);
ir::ByteSeq unescape_bytes(std::string_view body);
std::optional<std::string> digits_to_decimal(std::string_view digits, unsigned radix);

// Lambdas and parameters.
TransformResult transform_lambda_expr(const TSNode& node, std::string_view source);
TransformResult transform_variadic_param(const TSNode& node, std::string_view source);
tl::expected<ir::NodeList, std::string> parse_lambda_params(const TSNode& params, std::string_view source);

// Struct, trait, enum and union definitions.
TransformResult transform_struct_stmt(const TSNode& node, std::string_view source);
TransformResult transform_trait_stmt(const TSNode& node, std::string_view source);
TransformResult transform_enum_stmt(const TSNode& node, std::string_view source);
TransformResult transform_union_stmt(const TSNode& node, std::string_view source);
std::optional<std::string_view> operator_method_name(std::string_view symbol, std::size_t param_count);

// Statements.
TransformResult transform_block(const TSNode& node, std::string_view source);
TransformResult transform_if_expr(const TSNode& node, std::string_view source);
TransformResult transform_elif_clause(const TSNode& node, std::string_view source);
TransformResult transform_else_clause(const TSNode& node, std::string_view source);
TransformResult transform_while_stmt(const TSNode& node, std::string_view source);
TransformResult transform_for_stmt(const TSNode& node, std::string_view source);
TransformResult transform_try_stmt(const TSNode& node, std::string_view source);
TransformResult transform_with_stmt(const TSNode& node, std::string_view source);
TransformResult transform_return_stmt(const TSNode& node, std::string_view source);
TransformResult transform_break_stmt(const TSNode& node, std::string_view source);
TransformResult transform_continue_stmt(const TSNode& node, std::string_view source);
TransformResult transform_raise_stmt(const TSNode& node, std::string_view source);

// Calls, imports and pragmas.
TransformResult transform_call(const TSNode& node, std::string_view source);
// *xs in an argument list: the starred pair ["*", xs], as starred targets and patterns are.
TransformResult transform_arg_spread(const TSNode& node, std::string_view source);
TransformResult transform_statement(const TSNode& node, std::string_view source);
TransformResult transform_pragma_stmt(const TSNode& node, std::string_view source);
TransformResult transform_pragma_qualified(const TSNode& node, std::string_view source);

// Assignment and attribute targets.
TransformResult transform_assignment(const TSNode& node, std::string_view source);
TransformResult transform_identifier(const TSNode& node, std::string_view source);
TransformResult transform_unpack_items(const TSNode& node, std::string_view source);
TransformResult transform_setattr(const TSNode& node, std::string_view source);

// Collection literals and spreads.
TransformResult transform_collection(const TSNode& node, std::string_view source, ir::IROpCode opcode,
                                     std::string_view spread_builtin);
TransformResult transform_bracket_dict(const TSNode& node, std::string_view source);
TransformResult transform_dict_literal(const TSNode& node, std::string_view source);

// Operators.
enum class BinaryTable { Additive, Multiplicative };
TransformResult transform_fixed_binary(const TSNode& node, std::string_view source, ir::IROpCode opcode);
TransformResult transform_shift(const TSNode& node, std::string_view source);
TransformResult transform_table_binary(const TSNode& node, std::string_view source, BinaryTable table);
TransformResult transform_exponent(const TSNode& node, std::string_view source);
TransformResult transform_unary(const TSNode& node, std::string_view source);
TransformResult transform_bool_not(const TSNode& node, std::string_view source);
TransformResult transform_comparison(const TSNode& node, std::string_view source);

// Indexing, slices and member chains.
TransformResult transform_chained(const TSNode& node, std::string_view source);
TransformResult transform_index(const TSNode& node, std::string_view source);
TransformResult transform_slice_range(const TSNode& node, std::string_view source);

// Broadcasting and ND forms.
TransformResult transform_broadcast_member(ir::IR target, const TSNode& node, std::string_view source);
TransformResult transform_nd_map(const TSNode& node, std::string_view source);
TransformResult transform_nd_recursion(const TSNode& node, std::string_view source);
TransformResult transform_nd_empty_topos(const TSNode& node, std::string_view source);

// Patterns and match.
TransformResult transform_match_expr(const TSNode& node, std::string_view source);
TransformResult transform_match_case(const TSNode& node, std::string_view source);
TransformResult transform_pattern(const TSNode& node, std::string_view source);
TransformResult transform_pattern_or(const TSNode& node, std::string_view source);
TransformResult transform_pattern_var(const TSNode& node, std::string_view source);
TransformResult transform_pattern_enum(const TSNode& node, std::string_view source);
TransformResult transform_pattern_tuple(const TSNode& node, std::string_view source);
TransformResult transform_pattern_struct(const TSNode& node, std::string_view source);
TransformResult transform_pattern_star(const TSNode& node, std::string_view source);
TransformResult transform_pattern_literal(const TSNode& node, std::string_view source);
TransformResult transform_pattern_wildcard(const TSNode& node, std::string_view source);

// F-strings.
TransformResult transform_fstring(const TSNode& node, std::string_view source);

}  // namespace velmor::parser
