// Struct and trait declarations with their fields and methods, and the pieces the lambda
// converter shares: the normalised text of a type expression, the parameter list and the
// closing part of a signature. Enums and unions are copied by the dispatcher's default path.
#include "tools/pretty/convert.h"

#include <cstring>
#include <string>

namespace velmor::pretty {

namespace decl_detail {

// An anonymous node's type is its literal spelling, so comparing it with the text identifies
// punctuation and keywords. The named test keeps out a grammar rule that happens to have the same
// name.
bool token_is(TSNode node, const char* text) { return !ts_node_is_named(node) && std::strcmp(ts_node_type(node), text) == 0; }


// The normalised text of a type, with an explicit stack of pending work so that a type nested
// without bound reads no deeper into the native stack.
std::string type_text(const ConvertContext& ctx, TSNode root) {
  // Each work item either emits a fixed piece or expands a node.
  struct Work {
    // Selects which of the other two members counts: `node` when true, `piece` when false.
    bool is_node;
    TSNode node;
    // A view, not a copy: it points at a string literal or into the source text, both of which
    // outlive the loop.
    std::string_view piece;
  };
  std::string out;
  std::vector<Work> stack{{true, root, {}}};
  while (!stack.empty()) {
    // Copied out before the pop, because the pop ends the element's life and the pushes below may
    // reallocate the stack.
    Work w = stack.back();
    stack.pop_back();
    if (!w.is_node) {
      out += w.piece;
      continue;
    }
    std::string_view kind = node_kind(w.node);
    Nodes named = named_nodes(w.node);
    std::vector<Work> items;  // in output order; pushed reversed
    // Members are rejoined with " | " whatever the spacing in the source: `A|B` becomes `A | B`.
    if (kind == "type_expr") {
      for (size_t i = 0; i < named.size(); ++i) {
        if (i > 0) items.push_back({false, {}, " | "});
        items.push_back({true, named[i], {}});
      }
    } else if (kind == "type_atom") {
      for (TSNode child : named) {
        std::string_view k = node_kind(child);
        if (k == "type_args" || k == "function_type") {
          items.push_back({true, child, {}});
        } else {
          // Other children of an atom are copied as written and not expanded further.
          items.push_back({false, {}, node_source(ctx, child)});
        }
      }
    } else if (kind == "type_args") {
      items.push_back({false, {}, "["});
      for (size_t i = 0; i < named.size(); ++i) {
        if (i > 0) items.push_back({false, {}, ", "});
        items.push_back({true, named[i], {}});
      }
      items.push_back({false, {}, "]"});
    } else if (kind == "function_type" && !named.empty()) {
      items.push_back({false, {}, "("});
      // The last named child is the result type, so the loop stops one short of it: children A, B,
      // C give `(A, B) -> C`, and a lone C gives `() -> C`. Writing `i + 1 <` avoids subtracting
      // from an unsigned size.
      for (size_t i = 0; i + 1 < named.size(); ++i) {
        if (i > 0) items.push_back({false, {}, ", "});
        items.push_back({true, named[i], {}});
      }
      items.push_back({false, {}, ") -> "});
      items.push_back({true, named.back(), {}});
    } else {
      // Appending directly keeps the order, since everything before this node has already been
      // written and `items` is empty here. A function type without named children also lands here.
      out += node_source(ctx, w.node);
    }
    // The stack pops last in, first out, so the items go on backwards. For A, " | ", B, A ends on
    // top and is fully expanded, however deep, before the " | " is written.
    for (size_t i = items.size(); i-- > 0;) stack.push_back(items[i]);
  }
  return out;
}

// Puts the ": " in front itself, so callers add no separator. Result types use it as well as
// parameter and field types.
DocId type_doc(ConvertContext& ctx, TSNode type) {
  std::string text = ": ";
  text += type_text(ctx, type);
  return ctx.arena.text(text);
}

// `head` must carry its own opening parenthesis, as in "extends(", because only the closing one is
// added here. With names A and B that gives `extends(A, B)`, and with none `extends()`. On the
// default path `head` is not used.
DocId identifier_list(ConvertContext& ctx, TSNode node, std::string_view head) {
  DocArena& a = ctx.arena;
  if (has_comment_child(node)) return default_path(ctx, node);
  std::vector<DocId> names;
  for (TSNode child : named_nodes(node)) {
    if (node_kind(child) == "identifier") names.push_back(a.text(node_source(ctx, child)));
  }
  DocId body;
  if (names.empty()) {
    body = a.empty();
  } else {
    DocId sep = a.text(", ");
    body = names[0];
    for (size_t i = 1; i < names.size(); ++i) body = a.concat(body, a.concat(sep, names[i]));
  }
  DocId open = a.text(head);
  return a.concat_all({open, body, a.text(")")});
}

// A comment in a parameter's or field's own text or type keeps it as written; its default value
// places its comments itself.
bool param_hides_comments(TSNode node) {
  if (has_comment_child(node)) return true;
  std::optional<TSNode> type = field_child(node, "type");
  return type && subtree_has_comment(*type);
}

// Rebuilds the field from its parts, so `x:Int=1;` becomes `x: Int = 1;`. Unlike an untyped
// parameter, a field has spaces around "=" even without a type.
DocId convert_field(ConvertContext& ctx, TSNode node) {
  if (param_hides_comments(node)) return default_path(ctx, node);
  DocArena& a = ctx.arena;
  std::vector<DocId> parts;
  std::optional<TSNode> name = field_child(node, "name");
  parts.push_back(name ? a.text(node_source(ctx, *name)) : a.empty());
  if (std::optional<TSNode> type = field_child(node, "type")) parts.push_back(type_doc(ctx, *type));
  if (std::optional<TSNode> value = field_child(node, "default")) {
    parts.push_back(a.text(" = "));
    parts.push_back(convert_node(ctx, *value));
  }
  std::uint32_t count = ts_node_child_count(node);
  // The semicolon is kept only if the source has one as the last child. The count test comes first
  // because `count - 1` would wrap around at zero.
  if (count > 0 && token_is(ts_node_child(node, count - 1), ";")) parts.push_back(a.text(";"));
  return a.concat_all(parts);
}

// Walks the children in source order and emits each part. When there is a parameter list, the ")",
// result type and "=>" are not emitted by the walk: signature_closer builds them and
// convert_lambda_params places them after the last parameter.
DocId convert_method(ConvertContext& ctx, TSNode node) {
  // A comment in the header (not inside the parameters or the body) keeps the method as written.
  if (has_comment_child(node)) return default_path(ctx, node);
  // The test above sees direct children only. A comment deeper in the result type would otherwise
  // be run into the one-line text that type_text builds.
  for (TSNode child : named_nodes(node)) {
    if (node_kind(child) == "type_expr" && subtree_has_comment(child)) return default_path(ctx, node);
  }
  DocArena& a = ctx.arena;
  bool has_params = false;
  for (TSNode child : named_nodes(node)) {
    if (node_kind(child) == "lambda_params") has_params = true;
  }
  std::vector<DocId> parts;
  // Only a starting value; the "(" token replaces it before the parameters that follow are
  // converted.
  std::uint64_t open_row = start_row(node);
  for (TSNode child : every_child(node)) {
    std::string_view kind = node_kind(child);
    bool named = ts_node_is_named(child);
    if (named && kind == "decorator") {
      parts.push_back(a.text(node_source(ctx, child)));
      // Each decorator ends its line, so the next one or the signature starts on a new line.
      parts.push_back(a.hard_line());
    } else if (!named && kind == "op") {
      parts.push_back(a.text("op "));
    } else if (named && (kind == "operator_symbol" || kind == "identifier")) {
      parts.push_back(a.text(node_source(ctx, child)));
    } else if (!named && kind == "(") {
      parts.push_back(a.text("("));
      open_row = start_row(child);
    } else if (named && kind == "lambda_params") {
      // The closer already holds everything from ")" to "=>", which is why the branches below test
      // `has_params`; without that test these parts would appear twice.
      parts.push_back(convert_lambda_params(ctx, child, open_row, signature_closer(ctx, node)));
    } else if (!has_params && !named && kind == ")") {
      parts.push_back(a.text(")"));
    } else if (!has_params && named && kind == "type_expr") {
      parts.push_back(type_doc(ctx, child));
    } else if (!has_params && !named && kind == "=>") {
      parts.push_back(a.text(" => "));
    } else if (named && kind == "block") {
      parts.push_back(convert_node(ctx, child));
    }
  }
  return a.concat_all(parts);
}

// Turns the body into records for join_statements. The name and any child that is not a comment,
// field or method, such as an extends clause, is skipped.
StatementRecords convert_members(ConvertContext& ctx, TSNode node, TSNode name) {
  StatementRecords records;
  DocArena& a = ctx.arena;
  for (TSNode child : named_nodes(node)) {
    if (ts_node_eq(child, name)) continue;
    std::string_view kind = node_kind(child);
    if (kind == "comment") {
      push_statement_comment(ctx, records, child);
      continue;
    }
    DocId u;
    if (kind == "struct_field") {
      u = convert_field(ctx, child);
    } else if (kind == "struct_method") {
      u = convert_method(ctx, child);
    } else {
      continue;
    }
    // Members that share a source row stay together: if the last record ends on row 4 and this
    // member starts on row 4, both become one record separated by a space.
    if (!records.empty() && start_row(child) == records.back().end_row) {
      StatementRecord& last = records.back();
      last.doc = a.concat_all({last.doc, a.space(), u});
      // The end row moves forward so that a third member on the same row joins too; the start row
      // stays that of the first.
      last.end_row = end_row(child);
    } else {
      records.push_back({start_row(child), end_row(child), u, false});
    }
  }
  return records;
}

}  // namespace decl_detail

// Emits the header, then the members in braces. The name is needed both for the header and to tell
// it apart from the other named children, so a node without one takes the default path.
DocId convert_struct_or_trait(ConvertContext& ctx, TSNode node, std::string_view keyword) {
  DocArena& a = ctx.arena;
  std::optional<TSNode> name = field_child(node, "name");
  if (!name) return default_path(ctx, node);
  std::vector<DocId> parts{a.text(keyword), a.space(), a.text(node_source(ctx, *name))};
  for (TSNode child : named_nodes(node)) {
    if (ts_node_eq(child, *name)) continue;
    std::string_view kind = node_kind(child);
    if (kind == "trait_extends" || kind == "struct_extends") {
      parts.push_back(a.space());
      parts.push_back(decl_detail::identifier_list(ctx, child, "extends("));
    } else if (kind == "struct_implements" && keyword == "struct") {
      parts.push_back(a.space());
      parts.push_back(decl_detail::identifier_list(ctx, child, "implements("));
    }
  }
  StatementRecords members = decl_detail::convert_members(ctx, node, *name);
  parts.push_back(a.space());
  if (members.empty()) {
    parts.push_back(a.text("{}"));
  } else {
    DocId joined = join_statements(ctx, members);
    // A declaration written on one row leaves its layout to braced_block; one spread over several
    // rows always stays expanded.
    if (start_row(node) == end_row(node)) {
      parts.push_back(a.braced_block(joined, ctx.indent));
    } else {
      DocId open = a.text("{");
      // The first line break is inside the nest, so the members are indented. The break before "}"
      // is outside it, which brings the brace back to the declaration's own indent.
      DocId inner = a.nest(static_cast<std::int32_t>(ctx.indent), a.concat(a.hard_line(), joined));
      DocId close_line = a.hard_line();
      parts.push_back(a.concat_all({open, inner, close_line, a.text("}")}));
    }
  }
  return a.concat_all(parts);
}

// Collects what follows the parameters into one document, for example `): Int => `. A missing
// result type or arrow is simply left out, down to a bare ")".
DocId signature_closer(ConvertContext& ctx, TSNode node) {
  DocArena& a = ctx.arena;
  std::vector<DocId> parts{a.text(")")};
  for (TSNode child : every_child(node)) {
    if (ts_node_is_named(child) && node_kind(child) == "type_expr") {
      parts.push_back(decl_detail::type_doc(ctx, child));
    } else if (decl_detail::token_is(child, "=>")) {
      parts.push_back(a.text(" => "));
    }
  }
  return a.concat_all(parts);
}

// The caller has already emitted "(", and `closer` supplies the ")" and the rest, so the result
// must contain `closer` exactly once on every path.
DocId convert_lambda_params(ConvertContext& ctx, TSNode params, std::uint64_t open_row, DocId closer) {
  DocArena& a = ctx.arena;
  ItemRecords records;
  for (TSNode child : named_nodes(params)) {
    std::string_view kind = node_kind(child);
    if (kind == "comment") {
      push_item_comment(ctx, records, child);
      continue;
    }
    DocId doc;
    if (decl_detail::param_hides_comments(child)) {
      doc = default_path(ctx, child);
    } else if (kind == "variadic_param") {
      std::optional<TSNode> name = field_child(child, "name");
      DocId star = a.text("*");
      // The name is optional; without it a bare "*" is emitted.
      doc = a.concat(star, name ? a.text(node_source(ctx, *name)) : a.empty());
    } else if (kind == "lambda_param") {
      std::optional<TSNode> name = field_child(child, "name");
      std::vector<DocId> parts{name ? a.text(node_source(ctx, *name)) : a.empty()};
      std::optional<TSNode> type = field_child(child, "type");
      std::optional<TSNode> value = field_child(child, "default");
      if (type) {
        parts.push_back(decl_detail::type_doc(ctx, *type));
        if (value) {
          parts.push_back(a.text(" = "));
          parts.push_back(convert_node(ctx, *value));
        }
      } else if (value) {
        // Without a type the "=" is written tight: `x=1`, but `x: Int = 1`.
        parts.push_back(a.text("="));
        parts.push_back(convert_node(ctx, *value));
      }
      doc = a.concat_all(parts);
    } else {
      doc = convert_node(ctx, child);
    }
    ItemRecord record;
    record.end_row = end_row(child);
    record.item_doc = doc;
    records.push_back(record);
  }
  if (records.empty()) return closer;
  bool commented = false;
  for (const ItemRecord& r : records) commented = commented || r.is_comment || r.has_trailing_comment;
  bool trailing = has_trailing_comma(params);
  auto indent = static_cast<std::int32_t>(ctx.indent);
  // The compact layout needs three things: no comments, no trailing comma, and a first parameter
  // on the row of the "(". An author can thus force one parameter per line with a trailing comma
  // or a line break after the "(".
  if (!commented && !trailing && open_row == start_row(params)) {
    std::vector<DocId> docs;
    for (const ItemRecord& r : records) docs.push_back(r.item_doc);
    // The closer is glued to the last parameter so that the fill handles them as one entry and
    // cannot break between them. `records` is not empty here, so `back()` is valid.
    docs.back() = a.concat(docs.back(), closer);
    DocId flat = a.text(", ");
    return a.nest(indent, a.comma_fill(docs, flat, a.hard_line()));
  }
  // The hard line in the separator puts each parameter on its own line.
  DocId sep = a.concat(a.text(","), a.hard_line());
  DocId body = finish_item_list(ctx, join_item_records(ctx, records, sep), records, trailing);
  DocId inner = a.nest(indent, a.concat(a.hard_line(), body));
  // The last break is outside the nest, so the closer lines up with the line that opened the list.
  return a.concat_all({inner, a.hard_line(), closer});
}

}  // namespace velmor::pretty
