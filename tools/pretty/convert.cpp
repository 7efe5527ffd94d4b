// The node dispatcher and the statement sequences. convert_node is the one recursive entry of
// the conversion: it counts its own depth and, past the bound, copies a node as written, so
// deep input formats without growing the native stack further. A converter that would drop a
// comment written inside its node is not run: the node goes through the default path, which
// keeps every line as the author wrote it.
#include "tools/pretty/convert.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>

#include "core/parser/transform_helpers.h"
#include "core/unicode_text.h"

namespace velmor::pretty {

// ---- Node helpers ---------------------------------------------------------------------------

std::string_view node_kind(TSNode node) { return ts_node_type(node); }

bool is_comment_node(TSNode node) { return std::strcmp(ts_node_type(node), "comment") == 0; }

Nodes every_child(TSNode node) { return parser::all_children(node); }

Nodes named_nodes(TSNode node) {
  Nodes all = parser::all_children(node);
  Nodes out;
  out.reserve(all.size());
  for (TSNode child : all) {
    if (ts_node_is_named(child)) out.push_back(child);
  }
  return out;
}

std::optional<TSNode> first_content_child(TSNode node) {
  for (TSNode child : every_child(node)) {
    if (ts_node_is_named(child) && !is_comment_node(child)) return child;
  }
  return std::nullopt;
}

std::optional<TSNode> field_child(TSNode node, std::string_view field) { return parser::child_by_field(node, field); }

std::uint64_t start_row(TSNode node) { return ts_node_start_point(node).row; }
std::uint64_t end_row(TSNode node) { return ts_node_end_point(node).row; }

bool has_comment_child(TSNode node) {
  for (TSNode child : every_child(node)) {
    if (is_comment_node(child)) return true;
  }
  return false;
}

// Walks the subtree, the node itself included, with a cursor instead of recursion. When a node has
// no children the inner loop climbs until some ancestor has a next sibling. The cursor cannot
// leave the node it was made for, so a failed climb means the walk is done.
bool subtree_has_comment(TSNode node) {
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  bool found = false;
  for (;;) {
    if (is_comment_node(ts_tree_cursor_current_node(&cursor))) {
      found = true;
      break;
    }
    if (ts_tree_cursor_goto_first_child(&cursor)) continue;
    bool advanced = false;
    while (!(advanced = ts_tree_cursor_goto_next_sibling(&cursor))) {
      if (!ts_tree_cursor_goto_parent(&cursor)) break;
    }
    if (!advanced) break;
  }
  // The cursor owns memory that must be released. Both exits from the loop are breaks, so this one
  // call covers them.
  ts_tree_cursor_delete(&cursor);
  return found;
}

std::string_view node_source(const ConvertContext& ctx, TSNode node) { return parser::node_text(node, ctx.source); }

DocId verbatim(ConvertContext& ctx, TSNode node) { return ctx.arena.text(node_source(ctx, node)); }

DocId comment_doc(ConvertContext& ctx, TSNode node) {
  return ctx.arena.text(unicode::trim_end_space(node_source(ctx, node)));
}

namespace convert_detail {

bool is_string_kind(std::string_view kind) { return kind == "string" || kind == "fstring" || kind == "bstring"; }

// Whether the node is, or holds at any depth, a string literal spanning lines. Walked with a
// cursor, depth first in child order.
bool holds_multiline_string(const ConvertContext& ctx, TSNode node) {
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  bool found = false;
  for (;;) {
    TSNode current = ts_tree_cursor_current_node(&cursor);
    // Only strings matter here: a line feed elsewhere in the node is layout that may be
    // re-indented, one inside a literal is part of its value.
    if (is_string_kind(node_kind(current)) && node_source(ctx, current).find('\n') != std::string_view::npos) {
      found = true;
      break;
    }
    if (ts_tree_cursor_goto_first_child(&cursor)) continue;
    bool advanced = false;
    while (!(advanced = ts_tree_cursor_goto_next_sibling(&cursor))) {
      if (!ts_tree_cursor_goto_parent(&cursor)) break;
    }
    if (!advanced) break;
  }
  ts_tree_cursor_delete(&cursor);
  return found;
}

// Kinds whose converters place every comment written directly inside them.
bool keeps_its_comments(std::string_view kind) {
  static constexpr std::string_view kKinds[] = {
      "source_file", "block",        "comparison",  "additive",    "multiplicative", "exponent",
      "shift",       "bit_and",      "bit_or",      "bit_xor",     "bool_and",       "bool_or",
      "null_coalesce", "group",      "list_literal", "tuple_literal", "set_literal",  "dict_literal",
      "bracket_dict", "bracket_list", "arguments",  "struct_stmt", "trait_stmt",     "chained",
      "setattr",     "if_expr",      "while_stmt",  "match_expr",  "try_stmt",       "return_stmt",
      "assignment",  "comment",
  };
  // `dispatch` does not look for hidden comments in these kinds. A kind may be listed only if its
  // converter writes out the comments among its children; otherwise they would vanish from the
  // output.
  for (std::string_view k : kKinds) {
    if (k == kind) return true;
  }
  return false;
}

// Wrapper children whose comments the converter of their parent would not see.
bool hides_comments(TSNode node) {
  // Checks the direct children and, for the five kinds below, one level further into wrappers that
  // the parent's converter opens itself. Comments deeper down are left to the conversion of the
  // child that holds them.
  if (has_comment_child(node)) return true;
  std::string_view kind = node_kind(node);
  if (kind == "unpack_tuple" || kind == "pragma_stmt" || kind == "with_stmt" || kind == "lambda_expr" ||
      kind == "for_stmt") {
    for (TSNode child : named_nodes(node)) {
      std::string_view k = node_kind(child);
      if ((k == "unpack_items" || k == "pragma_arg" || k == "pragma_qualified" || k == "with_binding" ||
           k == "return_type") &&
          has_comment_child(child)) {
        return true;
      }
    }
  }
  return false;
}

// Unwraps a node that adds nothing to the text by converting its first named child that is not a
// comment. With no such child, the source text is copied.
DocId convert_first_content(ConvertContext& ctx, TSNode node) {
  if (std::optional<TSNode> child = first_content_child(node)) return convert_node(ctx, *child);
  return verbatim(ctx, node);
}

DocId convert_kwarg(ConvertContext& ctx, TSNode node) {
  std::optional<TSNode> key = field_child(node, "key");
  std::optional<TSNode> value = field_child(node, "value");
  // A kwarg without one of its fields cannot be put together again from parts, so it is kept as
  // written. Otherwise the result has no spaces around the `=`.
  if (!key || !value) return default_path(ctx, node);
  DocArena& a = ctx.arena;
  DocId k = a.text(node_source(ctx, *key));
  DocId eq = a.text("=");
  return a.concat_all({k, eq, convert_node(ctx, *value)});
}

DocId convert_pragma(ConvertContext& ctx, TSNode node) {
  DocArena& a = ctx.arena;
  std::vector<DocId> args;
  for (TSNode arg : named_nodes(node)) {
    if (node_kind(arg) != "pragma_arg") continue;
    std::optional<TSNode> content = first_content_child(arg);
    if (!content) {
      args.push_back(verbatim(ctx, arg));
    } else if (node_kind(*content) == "pragma_qualified") {
      std::optional<TSNode> ns = field_child(*content, "namespace");
      std::optional<TSNode> attr = field_child(*content, "attr");
      if (!ns || !attr) {
        args.push_back(verbatim(ctx, *content));
      } else {
        DocId n = a.text(node_source(ctx, *ns));
        DocId dot = a.text(".");
        args.push_back(a.concat_all({n, dot, a.text(node_source(ctx, *attr))}));
      }
    } else {
      args.push_back(convert_node(ctx, *content));
    }
  }
  DocId head = a.text("pragma");
  DocId open = a.text("(");
  DocId body;
  if (args.empty()) {
    body = a.empty();
  } else {
    DocId sep = a.text(", ");
    body = args[0];
    for (size_t i = 1; i < args.size(); ++i) body = a.concat(body, a.concat(sep, args[i]));
  }
  return a.concat_all({head, open, body, a.text(")")});
}

DocId convert_slice(ConvertContext& ctx, TSNode node) {
  std::vector<DocId> parts;
  for (TSNode child : every_child(node)) {
    if (is_comment_node(child)) continue;
    if (ts_node_is_named(child)) {
      parts.push_back(convert_node(ctx, child));
    } else {
      std::string_view t = node_source(ctx, child);
      t.remove_prefix(unicode::leading_space_length(t));
      // The token's text is trimmed on both sides before the comparison, and a bare colon is
      // printed, so `a : b` becomes `a:b`. Unnamed tokens other than the colon are not printed.
      if (unicode::trim_end_space(t) == ":") parts.push_back(ctx.arena.text(":"));
    }
  }
  return ctx.arena.concat_all(parts);
}

DocId convert_broadcast_binary(ConvertContext& ctx, TSNode node) {
  Nodes rest;
  for (TSNode child : every_child(node)) {
    if (!is_comment_node(child)) rest.push_back(child);
  }
  // Unnamed children are kept in `rest` because the operator may be one of them. The first entry
  // is taken as the operator and the second as its operand; with fewer than two the node is
  // copied.
  if (rest.size() < 2) return verbatim(ctx, node);
  DocArena& a = ctx.arena;
  DocId op = a.text(node_source(ctx, rest[0]));
  DocId space = a.space();
  return a.concat_all({op, space, convert_node(ctx, rest[1])});
}

}  // namespace convert_detail

// True for arguments and groups, and for any node whose first child is an unnamed `(` token. The
// prefix converter uses it to print `~~(x)` without a space but `~~ x` with one.
bool starts_with_paren(TSNode node) {
  std::string_view kind = node_kind(node);
  if (kind == "arguments" || kind == "group") return true;
  if (ts_node_child_count(node) == 0) return false;
  TSNode first = ts_node_child(node, 0);
  return !ts_node_is_named(first) && std::strcmp(ts_node_type(first), "(") == 0;
}

namespace convert_detail {

DocId convert_broadcast_nd_recursion(ConvertContext& ctx, TSNode node) {
  std::optional<TSNode> child = first_content_child(node);
  if (!child) return verbatim(ctx, node);
  DocId prefix = ctx.arena.text(starts_with_paren(*child) ? "~~" : "~~ ");
  return ctx.arena.concat(prefix, convert_node(ctx, *child));
}

DocId convert_binary(ConvertContext& ctx, TSNode node) {
  Nodes rest;
  for (TSNode child : every_child(node)) {
    // This converter has no place for a comment between the operands, so such a node goes to
    // convert_comparison. The test comes before any operand is converted, which avoids doing that
    // work twice.
    if (is_comment_node(child)) return convert_comparison(ctx, node);
    rest.push_back(child);
  }
  if (rest.size() != 3) return default_path(ctx, node);
  DocArena& a = ctx.arena;
  DocId left = convert_node(ctx, rest[0]);
  DocId op = a.text(node_source(ctx, rest[1]));
  DocId right = convert_node(ctx, rest[2]);
  DocId space = a.space();
  auto indent = static_cast<std::int32_t>(ctx.indent);
  // Two string-like operands that the author put on separate rows stay apart through a hard line.
  // In every other case the break is a soft one inside a group, so the expression stays on one
  // line if it fits. Both forms indent the right operand.
  if (is_string_like(rest[0]) && is_string_like(rest[2]) && end_row(rest[0]) != start_row(rest[2])) {
    return a.concat_all({left, space, op, a.nest(indent, a.concat(a.hard_line(), right))});
  }
  return a.group(a.concat_all({left, space, op, a.nest(indent, a.concat(a.line(), right))}));
}

bool is_member_segment(std::string_view kind) {
  return kind == "index" || kind == "getattr" || kind == "callattr" || kind == "broadcast" || kind == "fullslice" ||
         kind == "call_member";
}

// One member of a chain, or a comment standing as one: its rows, and the comments that trail it
// on its end row.
struct Segment {
  std::uint64_t start_row;
  std::uint64_t end_row;
  // Exactly one of these two is set. The layout below relies on it when it dereferences
  // `own_comment` for a segment without a member.
  std::optional<TSNode> member;  // none for a comment standing as a segment
  std::optional<TSNode> own_comment;
  Nodes trailing;
};

// The rows decide the layout before anything is converted, so that every member (and the
// argument lists inside it) is converted exactly once: converting a chain twice would double
// the work at every level of chains nested in arguments.
DocId convert_chain(ConvertContext& ctx, TSNode node) {
  DocArena& a = ctx.arena;
  std::optional<TSNode> base_node;
  Nodes base_trailing;
  std::uint64_t base_end = 0;
  std::vector<Segment> segments;
  bool holds_comments = false;
  for (TSNode child : named_nodes(node)) {
    std::string_view kind = node_kind(child);
    if (is_member_segment(kind)) {
      segments.push_back({start_row(child), end_row(child), child, std::nullopt, {}});
    } else if (kind == "comment") {
      holds_comments = true;
      std::uint64_t row = start_row(child);
      // A comment on the row where the last segment ended trails that segment; before any segment,
      // one on the base's end row trails the base. Any other comment becomes a segment with its
      // own row, so it takes part in the line breaks like a member.
      if (!segments.empty() && row == segments.back().end_row) {
        segments.back().trailing.push_back(child);
      } else if (segments.empty() && row == base_end) {
        base_trailing.push_back(child);
      } else {
        segments.push_back({row, row, std::nullopt, child, {}});
      }
    } else {
      base_node = child;
      base_end = end_row(child);
    }
  }
  auto with_trailing = [&](DocId doc, const Nodes& comments) {
    for (TSNode c : comments) doc = a.concat_all({doc, a.text("  "), comment_doc(ctx, c)});
    return doc;
  };
  // A lambda, so that the base is converted only on the path that needs it. The last path may hand
  // the base node to convert_call instead, and converting it here as well would do the work twice.
  auto base_doc = [&] { return with_trailing(base_node ? convert_node(ctx, *base_node) : a.empty(), base_trailing); };
  if (segments.empty()) return base_doc();
  bool broke = false;
  std::uint64_t previous_end = base_end;
  for (const Segment& s : segments) {
    // Any segment that starts on another row than the previous one ended marks the chain as broken
    // by the author. With the base and `.a` on row 3 and `.b` on row 4, the comparison for `.b` is
    // 4 against 3.
    if (s.start_row != previous_end) broke = true;
    previous_end = s.end_row;
  }
  if (broke || holds_comments) {
    DocId base = base_doc();
    std::vector<DocId> list;
    previous_end = base_end;
    for (const Segment& s : segments) {
      // Breaks go exactly where the author had them, so members that shared a row still share one.
      // A chain that only holds comments gets no breaks and is joined without extra indentation.
      if (broke && s.start_row != previous_end) list.push_back(a.hard_line());
      DocId doc = s.member ? convert_member(ctx, *s.member, false, 0) : comment_doc(ctx, *s.own_comment);
      list.push_back(with_trailing(doc, s.trailing));
      previous_end = s.end_row;
    }
    if (broke) return a.concat(base, a.nest(static_cast<std::int32_t>(ctx.indent), a.concat_all(list)));
    list.insert(list.begin(), base);
    return a.concat_all(list);
  }
  // Rebuilt from the last member back, each earlier member given the rest as its suffix, so
  // that the members can break together.
  DocId suffix = convert_member(ctx, *segments.back().member, false, 0);
  // The last segment is already the suffix, so this runs from the one before it down to the first:
  // with three segments i takes the values 1 and 0, with one the body does not run. Every segment
  // has a member here, because chains with comments were handled above.
  for (size_t i = segments.size() - 1; i-- > 0;) suffix = convert_member(ctx, *segments[i].member, true, suffix);
  // convert_call is entered directly so that the call's arguments can break together with the
  // members. That bypasses `dispatch`, so its test for hidden comments has to be repeated here.
  if (base_node && node_kind(*base_node) == "call" && !hides_comments(*base_node)) {
    return convert_call(ctx, *base_node, true, suffix);
  }
  return a.concat(base_doc(), suffix);
}

DocId dispatch(ConvertContext& ctx, TSNode node) {
  std::string_view kind = node_kind(node);
  DocArena& a = ctx.arena;
  if (kind == "identifier" || kind == "integer" || kind == "float" || kind == "decimal" || kind == "imaginary" ||
      kind == "true" || kind == "false" || kind == "none" || kind == "bcast_op" || kind == "bcast_unary_op" ||
      kind == "broadcast_unary" || kind == "decorator") {
    return verbatim(ctx, node);
  }
  if (is_string_kind(kind)) {
    std::string_view text = node_source(ctx, node);
    // A text with line feeds needs the multiline form, so that its further lines are not taken for
    // part of a single line.
    return text.find('\n') != std::string_view::npos ? a.multiline_text(text) : a.text(text);
  }
  if (kind == "comment") return comment_doc(ctx, node);
  if (kind == "break_stmt") return a.text("break");
  if (kind == "continue_stmt") return a.text("continue");
  // Must stand before the converters below. They rebuild a node from the children they know, and a
  // comment they do not look for would be lost; the default path copies the whole text instead.
  if (!keeps_its_comments(kind) && hides_comments(node)) return default_path(ctx, node);
  if (kind == "statement" || kind == "literal" || kind == "number" || kind == "lvalue" || kind == "unpack_target" ||
      kind == "broadcast_op") {
    return convert_first_content(ctx, node);
  }
  if (kind == "broadcast_if") {
    std::optional<TSNode> child = first_content_child(node);
    if (!child) return verbatim(ctx, node);
    DocId head = a.text("if ");
    return a.concat(head, convert_node(ctx, *child));
  }
  if (kind == "broadcast_nd_recursion") return convert_broadcast_nd_recursion(ctx, node);
  if (kind == "broadcast_binary") return convert_broadcast_binary(ctx, node);
  if (kind == "kwarg") return convert_kwarg(ctx, node);
  if (kind == "pragma_stmt") return convert_pragma(ctx, node);
  if (kind == "slice_range") return convert_slice(ctx, node);
  if (kind == "additive" || kind == "multiplicative" || kind == "exponent" || kind == "shift" || kind == "bit_and" ||
      kind == "bit_or" || kind == "bit_xor" || kind == "bool_and" || kind == "bool_or" || kind == "null_coalesce") {
    return convert_binary(ctx, node);
  }
  if (kind == "chained" || kind == "setattr") return convert_chain(ctx, node);
  if (kind == "source_file") return join_statements(ctx, collect_statements(ctx, node));
  if (kind == "struct_stmt") return convert_struct_or_trait(ctx, node, "struct");
  if (kind == "trait_stmt") return convert_struct_or_trait(ctx, node, "trait");
  if (kind == "list_literal") return convert_collection_literal(ctx, node, "list");
  if (kind == "tuple_literal") return convert_collection_literal(ctx, node, "tuple");
  if (kind == "set_literal") return convert_collection_literal(ctx, node, "set");
  if (kind == "dict_literal") return convert_dict_literal(ctx, node);
  if (kind == "bracket_dict") return convert_bracket_dict(ctx, node);
  if (kind == "bracket_list") return convert_bracket_list(ctx, node);
  if (kind == "arguments") return convert_arguments(ctx, node, false, 0);
  if (kind == "call") return convert_call(ctx, node, false, 0);
  // Reached for a member that is converted on its own. convert_chain calls convert_member itself,
  // since only there is a suffix known.
  if (is_member_segment(kind)) return convert_member(ctx, node, false, 0);
  if (kind == "comparison") return convert_comparison(ctx, node);
  if (kind == "unary") return convert_unary(ctx, node);
  if (kind == "bool_not") return convert_bool_not(ctx, node);
  if (kind == "group") return convert_group(ctx, node);
  if (kind == "lambda_expr") return convert_lambda(ctx, node);
  if (kind == "nd_map") return convert_nd_prefix(ctx, node, "~>");
  if (kind == "nd_recursion") return convert_nd_prefix(ctx, node, "~~");
  if (kind == "unpack_tuple") return convert_unpack_tuple(ctx, node);
  if (kind == "unpack_sequence") return convert_unpack_sequence(ctx, node);
  if (kind == "block") return convert_block(ctx, node);
  if (kind == "if_expr") return convert_if(ctx, node);
  if (kind == "while_stmt") return convert_while(ctx, node);
  if (kind == "for_stmt") return convert_for(ctx, node);
  if (kind == "match_expr") return convert_match(ctx, node);
  if (kind == "try_stmt") return convert_try(ctx, node);
  if (kind == "with_stmt") return convert_with(ctx, node);
  if (kind == "return_stmt") return convert_return(ctx, node);
  if (kind == "raise_stmt") return convert_raise(ctx, node);
  if (kind == "assignment") return convert_assignment(ctx, node);
  // Kinds without a converter are copied as written, so a construct this list does not name still
  // comes out whole.
  return default_path(ctx, node);
}

}  // namespace convert_detail

DocId default_path(ConvertContext& ctx, TSNode node) {
  DocArena& a = ctx.arena;
  std::string_view text = node_source(ctx, node);
  if (text.find('\n') == std::string_view::npos) return a.text(text);
  // Re-indenting would change the value of a string that spans lines, so in that case the whole
  // node is kept byte for byte.
  if (convert_detail::holds_multiline_string(ctx, node)) return a.multiline_text(text);
  const std::uint64_t column = ts_node_start_point(node).column;
  std::vector<DocId> parts;
  size_t start = 0;
  bool first = true;
  for (;;) {
    size_t end = text.find('\n', start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (first) {
      parts.push_back(a.text(piece));
      first = false;
    } else {
      // Removes at most as many leading spaces as the node's own start column, so the inner
      // indentation survives a move. For a node at column 4, a line with six spaces keeps two and
      // a line with two keeps none. Only spaces are removed, not tabs.
      size_t strip = 0;
      while (strip < piece.size() && strip < column && piece[strip] == ' ') ++strip;
      parts.push_back(a.hard_line());
      parts.push_back(a.text(piece.substr(strip)));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return a.concat_all(parts);
}

// Computes the lowest address the conversion may reach on the current thread's stack, so the
// result holds only for the thread that called it. If the bounds cannot be read it returns 0; no
// frame address lies below that, which leaves the depth count as the only limit.
std::uintptr_t conversion_stack_floor() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* low = nullptr;
  size_t size = 0;
  const bool known = pthread_attr_getstack(&attr, &low, &size) == 0;
  pthread_attr_destroy(&attr);
  if (!known) return 0;
  // The reserve leaves room for the calls made after the last check. A stack of 8 MiB gives 128
  // KiB, a small one of 64 KiB gives half of it, 32 KiB, so that some room for converting remains.
  const size_t reserve = std::min<size_t>(size / 2, 128 * 1024);
  return reinterpret_cast<std::uintptr_t>(low) + reserve;
}

DocId convert_node(ConvertContext& ctx, TSNode node) {
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  // Two limits: the count bounds the nesting, and the frame address guards against a small or
  // already well-used stack. Past either one the node goes to default_path, which does not call
  // convert_node and so ends the recursion.
  if (ctx.depth >= kMaxConvertDepth || here < ctx.stack_floor) return default_path(ctx, node);
  ++ctx.depth;
  DocId result = convert_detail::dispatch(ctx, node);
  --ctx.depth;
  return result;
}

// ---- Statement sequences ------------------------------------------------------------------------

StatementRecords collect_statements(ConvertContext& ctx, TSNode node) {
  StatementRecords records;
  bool semicolon = false;
  for (TSNode child : every_child(node)) {
    if (!ts_node_is_named(child)) {
      if (std::strcmp(ts_node_type(child), ";") == 0) semicolon = true;
      continue;
    }
    if (is_comment_node(child)) {
      push_statement_comment(ctx, records, child);
    } else {
      records.push_back({start_row(child), end_row(child), convert_node(ctx, child), semicolon});
    }
    // The flag belongs to the next named child only. A comment clears it too, so a statement that
    // follows `;` and a comment is not marked as coming after a semicolon.
    semicolon = false;
  }
  return records;
}

void push_statement_comment(ConvertContext& ctx, StatementRecords& records, TSNode comment) {
  DocArena& a = ctx.arena;
  DocId c = comment_doc(ctx, comment);
  // A comment on the row where the last record ended is attached to it with two spaces. Moving
  // `end_row` along keeps the blank-line test in join_statements right for the next record.
  if (!records.empty() && start_row(comment) == records.back().end_row) {
    StatementRecord& last = records.back();
    last.doc = a.concat_all({last.doc, a.text("  "), c});
    last.end_row = end_row(comment);
    return;
  }
  records.push_back({start_row(comment), end_row(comment), c, false});
}

DocId join_statements(ConvertContext& ctx, const StatementRecords& records) {
  DocArena& a = ctx.arena;
  if (records.empty()) return a.empty();
  DocId result = a.line_mark(records[0].doc, records[0].start_row);
  for (size_t i = 1; i < records.size(); ++i) {
    const StatementRecord& prev = records[i - 1];
    const StatementRecord& cur = records[i];
    DocId separator;
    // Statements stay on one line only if they shared a row and a semicolon stood between them.
    // Sharing a row without one still gives a line break.
    if (prev.end_row >= cur.start_row && cur.after_semicolon) {
      separator = a.text("; ");
    } else if (cur.start_row > prev.end_row + 1) {
      // Any number of blank lines shrinks to one. If the previous record ends on row 4, a start on
      // row 5 gives one line break, while a start on row 6 or on row 9 gives two, which is a
      // single blank line.
      DocId first = a.hard_line();
      separator = a.concat(first, a.hard_line());
    } else {
      separator = a.hard_line();
    }
    // The separator goes inside the mark together with the statement, and the mark carries the
    // statement's own source row. Row numbers come from the parser and count from 0.
    result = a.concat(result, a.line_mark(a.concat(separator, cur.doc), cur.start_row));
  }
  return result;
}

}  // namespace velmor::pretty
