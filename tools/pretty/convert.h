// The conversion of a syntax tree into a layout document: the dispatcher convert_node, the
// statement sequences, and the node helpers every converter shares. The converters of lists
// and expressions (convert_expr), declarations (convert_decl) and statements (convert_stmt) are
// declared here too, since they call one another through the dispatcher. Python-free; never
// fails on a tree without errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "tools/pretty/doc.h"

namespace velmor::pretty {

// What every converter is handed: the arena, the text the tree was parsed from, the indent
// step, and the dispatcher's nesting depth with the lowest stack address it may reach (past
// either bound a node is copied as written, so no input reaches the native stack's end, on a
// thread with a small stack too).
struct ConvertContext {
  DocArena& arena;
  std::string_view source;
  std::uint32_t indent;
  std::size_t depth = 0;
  std::uintptr_t stack_floor = 0;
};

// The address below which this thread's conversion stops descending: its stack's low end plus
// a reserve (0 when the bounds are unknown).
std::uintptr_t conversion_stack_floor();

inline constexpr std::size_t kMaxConvertDepth = 400;

// ---- Node helpers ---------------------------------------------------------------------------

using Nodes = std::vector<TSNode>;

std::string_view node_kind(TSNode node);
bool is_comment_node(TSNode node);
// Every child, named and anonymous, comments included, in order.
Nodes every_child(TSNode node);
// The named children, comments included.
Nodes named_nodes(TSNode node);
// The first named child that is not a comment.
std::optional<TSNode> first_content_child(TSNode node);
std::optional<TSNode> field_child(TSNode node, std::string_view field);
std::uint64_t start_row(TSNode node);
std::uint64_t end_row(TSNode node);
bool has_comment_child(TSNode node);
// Whether a comment stands anywhere below the node (walked with a cursor).
bool subtree_has_comment(TSNode node);
std::string_view node_source(const ConvertContext& ctx, TSNode node);

DocId verbatim(ConvertContext& ctx, TSNode node);
// A comment's Text: its text without trailing white space.
DocId comment_doc(ConvertContext& ctx, TSNode node);
// The default path: verbatim, exact for a node holding a multi-line string, else re-indented
// line by line.
DocId default_path(ConvertContext& ctx, TSNode node);

// ---- Dispatcher and statement sequences -------------------------------------------------------

DocId convert_node(ConvertContext& ctx, TSNode node);

struct StatementRecord {
  std::uint64_t start_row;
  std::uint64_t end_row;
  DocId doc;
  bool after_semicolon;
};
using StatementRecords = std::vector<StatementRecord>;

StatementRecords collect_statements(ConvertContext& ctx, TSNode node);
void push_statement_comment(ConvertContext& ctx, StatementRecords& records, TSNode comment);
DocId join_statements(ConvertContext& ctx, const StatementRecords& records);

// ---- Delimited item lists ------------------------------------------------------------------

struct ItemRecord {
  bool has_trailing_comment = false;
  DocId comment_doc = 0;
  std::uint64_t end_row = 0;
  DocId item_doc = 0;
  bool is_comment = false;
};
using ItemRecords = std::vector<ItemRecord>;

void push_item_comment(ConvertContext& ctx, ItemRecords& records, TSNode comment);
bool has_trailing_comma(TSNode node);
DocId join_item_records(ConvertContext& ctx, const ItemRecords& records, DocId separator);
DocId finish_item_list(ConvertContext& ctx, DocId joined, const ItemRecords& records, bool trailing);

DocId convert_collection_literal(ConvertContext& ctx, TSNode node, std::string_view keyword);
DocId convert_dict_literal(ConvertContext& ctx, TSNode node);
DocId convert_bracket_dict(ConvertContext& ctx, TSNode node);
DocId convert_bracket_list(ConvertContext& ctx, TSNode node);
DocId convert_arguments(ConvertContext& ctx, TSNode node, bool has_suffix, DocId suffix);

// ---- Expressions ----------------------------------------------------------------------------

bool is_string_like(TSNode node);
// An `arguments` or `group` node, or one whose first child is the token "(".
bool starts_with_paren(TSNode node);
DocId convert_unary(ConvertContext& ctx, TSNode node);
DocId convert_bool_not(ConvertContext& ctx, TSNode node);
DocId convert_comparison(ConvertContext& ctx, TSNode node);
DocId convert_group(ConvertContext& ctx, TSNode node);
DocId convert_call(ConvertContext& ctx, TSNode node, bool has_suffix, DocId suffix);
DocId convert_member(ConvertContext& ctx, TSNode node, bool has_suffix, DocId suffix);
DocId convert_nd_prefix(ConvertContext& ctx, TSNode node, std::string_view op);
DocId convert_lambda(ConvertContext& ctx, TSNode node);
DocId convert_unpack_tuple(ConvertContext& ctx, TSNode node);
DocId convert_unpack_sequence(ConvertContext& ctx, TSNode node);

// ---- Declarations ---------------------------------------------------------------------------

DocId convert_struct_or_trait(ConvertContext& ctx, TSNode node, std::string_view keyword);
DocId signature_closer(ConvertContext& ctx, TSNode node);
// `open_row`: the row of the "(" before the parameters.
DocId convert_lambda_params(ConvertContext& ctx, TSNode params, std::uint64_t open_row, DocId closer);

// ---- Statements -----------------------------------------------------------------------------

DocId convert_block(ConvertContext& ctx, TSNode node);
DocId convert_if(ConvertContext& ctx, TSNode node);
DocId convert_while(ConvertContext& ctx, TSNode node);
DocId convert_for(ConvertContext& ctx, TSNode node);
DocId convert_match(ConvertContext& ctx, TSNode node);
DocId convert_try(ConvertContext& ctx, TSNode node);
DocId convert_with(ConvertContext& ctx, TSNode node);
DocId convert_return(ConvertContext& ctx, TSNode node);
DocId convert_raise(ConvertContext& ctx, TSNode node);
DocId convert_assignment(ConvertContext& ctx, TSNode node);

}  // namespace velmor::pretty
