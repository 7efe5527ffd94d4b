// Expressions and the delimited item lists: collections, brace dictionaries and argument lists
// laid out hugged into a fill or broken one item per line, prefix operators, comparisons,
// groups, calls and member suffixes, the ND prefixes, lambdas and unpacking targets.
#include "tools/pretty/convert.h"

#include <cstring>


namespace velmor::pretty {

// ---- Item records -----------------------------------------------------------------------------

void push_item_comment(ConvertContext& ctx, ItemRecords& records, TSNode comment) {
  DocId c = comment_doc(ctx, comment);
  // A comment trails an item only when it starts on the row where that item ends and the item has
  // no trailing comment yet. If "a" ends on row 4, a comment on row 4 is stored in a's record,
  // while one on row 5, or a second one on row 4, becomes a record of its own.
  if (!records.empty() && !records.back().is_comment && !records.back().has_trailing_comment &&
      records.back().end_row == start_row(comment)) {
    ItemRecord& last = records.back();
    last.has_trailing_comment = true;
    last.comment_doc = c;
    last.end_row = end_row(comment);
    return;
  }
  ItemRecord record;
  record.end_row = end_row(comment);
  record.item_doc = c;
  record.is_comment = true;
  records.push_back(record);
}

namespace list_detail {

bool is_item_wrapper(std::string_view kind) {
  return kind == "args" || kind == "kwargs" || kind == "dict_items" || kind == "args_kwargs" ||
         kind == "collection_items";
}

// Tree-sitter gives an anonymous token its literal text as type, so this matches punctuation such
// as ","; the named test keeps out a grammar rule with the same spelling.
bool token_is(TSNode node, const char* text) { return !ts_node_is_named(node) && std::strcmp(ts_node_type(node), text) == 0; }

ItemRecord item(std::uint64_t row, DocId doc) {
  ItemRecord record;
  record.end_row = row;
  record.item_doc = doc;
  return record;
}

// Turns the children of one items node into records in source order. The caller supplies convert,
// which lets dictionaries use convert_dict_item where plain collections use convert_node; comments
// bypass it and may attach to the record before them.
template <class Convert>
void collect_items(ConvertContext& ctx, TSNode items, ItemRecords& records, Convert convert) {
  for (TSNode child : named_nodes(items)) {
    if (is_comment_node(child)) {
      push_item_comment(ctx, records, child);
    } else {
      records.push_back(item(end_row(child), convert(child)));
    }
  }
}

// Flattens nested wrappers into one record list, so positional and keyword arguments share their
// separators, and a comment inside one wrapper can trail the last item of the wrapper before it.
void collect_arguments(ConvertContext& ctx, TSNode node, ItemRecords& records) {
  for (TSNode child : named_nodes(node)) {
    std::string_view kind = node_kind(child);
    if (kind == "args" || kind == "kwargs" || kind == "args_kwargs") {
      collect_arguments(ctx, child, records);
    } else if (kind == "comment") {
      push_item_comment(ctx, records, child);
    } else {
      records.push_back(item(end_row(child), convert_node(ctx, child)));
    }
  }
}

// The comments the tree hangs on the container itself rather than on its items node: the first
// on the last item's row trails that item; any other stands alone, at the front when it comes
// before the items and at the end otherwise.
void place_container_comments(ConvertContext& ctx, TSNode container, std::optional<TSNode> items,
                              ItemRecords& records) {
  // Leading comments gather in a list of their own because inserting them at the front one at a
  // time would reverse them; the single insert at the end keeps source order.
  ItemRecords front;
  bool attached = false;
  for (TSNode child : named_nodes(container)) {
    if (!is_comment_node(child)) continue;
    if (!attached && !records.empty() && !records.back().is_comment && !records.back().has_trailing_comment &&
        records.back().end_row == start_row(child)) {
      ItemRecord& last = records.back();
      last.has_trailing_comment = true;
      last.comment_doc = comment_doc(ctx, child);
      last.end_row = end_row(child);
      attached = true;
      continue;
    }
    ItemRecord record;
    record.end_row = end_row(child);
    record.item_doc = comment_doc(ctx, child);
    record.is_comment = true;
    if (!items || ts_node_start_byte(child) < ts_node_start_byte(*items)) {
      front.push_back(record);
    } else {
      records.push_back(record);
    }
  }
  if (!front.empty()) records.insert(records.begin(), front.begin(), front.end());
}

// Descends through wrappers to the row of the first real item. The result is empty when a node on
// the way down has no content child, and the callers take that as a reason to break the list.
std::optional<std::uint64_t> first_item_row(TSNode node) {
  std::optional<TSNode> child = first_content_child(node);
  if (!child) return std::nullopt;
  if (is_item_wrapper(node_kind(*child))) return first_item_row(*child);
  return start_row(*child);
}

// A list with comments cannot be hugged: hugged_list and the fill in convert_arguments read
// item_doc alone and would lose a trailing comment.
bool has_comments(const ItemRecords& records) {
  for (const ItemRecord& r : records) {
    if (r.is_comment || r.has_trailing_comment) return true;
  }
  return false;
}

// Needs at least one record, since join_item_records reads records[0] and finish_item_list reads
// back(). The opening line break sits inside the nest and the closing one outside it, so the items
// are indented and the closing bracket returns to the outer column.
DocId broken_list(ConvertContext& ctx, const ItemRecords& records, bool trailing, std::string_view open,
                  char close) {
  DocArena& a = ctx.arena;
  DocId sep = a.concat(a.text(","), a.hard_line());
  DocId body = finish_item_list(ctx, join_item_records(ctx, records, sep), records, trailing);
  DocId inner = a.nest(static_cast<std::int32_t>(ctx.indent), a.concat(a.hard_line(), body));
  return a.enclose(open, a.concat(inner, a.hard_line()), close);
}

DocId hugged_list(ConvertContext& ctx, const ItemRecords& records, std::string_view open, char close) {
  DocArena& a = ctx.arena;
  std::vector<DocId> docs;
  docs.reserve(records.size());
  for (const ItemRecord& r : records) docs.push_back(r.item_doc);
  // The closing bracket joins the last item before the fill is built, so the fill lays them out as
  // one unit and cannot break between them. Taking back() here requires a non-empty list.
  docs.back() = a.concat(docs.back(), a.text(std::string_view(&close, 1)));
  DocId flat = a.text(", ");
  DocId fill = a.comma_fill(docs, flat, a.hard_line());
  DocId opening = a.text(open);
  return a.concat(opening, a.nest(static_cast<std::int32_t>(ctx.indent), fill));
}

// The broken form of a brace dictionary: a line feed right after "{" would open a block, so the
// first entry stays on the brace's line (and a leading comment keeps the dictionary as written).
DocId broken_brace_list(ConvertContext& ctx, TSNode container, const ItemRecords& records, bool trailing) {
  if (records.front().is_comment) return default_path(ctx, container);
  DocArena& a = ctx.arena;
  DocId sep = a.concat(a.text(","), a.hard_line());
  DocId body = finish_item_list(ctx, join_item_records(ctx, records, sep), records, trailing);
  // Unlike broken_list, no line break opens the nest, so the indent applies to the breaks between
  // later entries. Two pairs print as "{a: 1," then an indented "b: 2" and then "}" on its own
  // line.
  DocId inner = a.nest(static_cast<std::int32_t>(ctx.indent), body);
  return a.enclose("{", a.concat(inner, a.hard_line()), '}');
}

// Steps shared by the literal and bracket forms: empty form, broken or hugged.
DocId lay_out(ConvertContext& ctx, TSNode container, std::optional<TSNode> items, const ItemRecords& records,
              std::string_view open, char close) {
  DocArena& a = ctx.arena;
  if (records.empty()) {
    std::string both(open);
    both.push_back(close);
    return a.text(both);
  }
  bool trailing = items && has_trailing_comma(*items);
  std::optional<std::uint64_t> first = items ? first_item_row(*items) : std::nullopt;
  // Hugging needs a list with no comments, no trailing comma and a first item on the container's
  // opening row. "[1, 2]" on one row is hugged; "[" on row 3 with "1" on row 4 is broken. A
  // trailing comma is also printed again by the broken forms, so the output asks for the same
  // layout when formatted again.
  if (has_comments(records) || trailing || !first || *first != start_row(container)) {
    if (close == '}') return broken_brace_list(ctx, container, records, trailing);
    return broken_list(ctx, records, trailing, open, close);
  }
  return hugged_list(ctx, records, open, close);
}

DocId convert_dict_spread(ConvertContext& ctx, TSNode node) {
  if (has_comment_child(node)) return default_path(ctx, node);
  std::optional<TSNode> value = field_child(node, "value");
  if (!value) return verbatim(ctx, node);
  DocId stars = ctx.arena.text("**");
  return ctx.arena.concat(stars, convert_node(ctx, *value));
}

// Handles three spellings of a pair: dict_kwarg gives "k=v", colon_pair gives "k: v" and dict_pair
// gives "(k, v)". Spreads go to convert_dict_spread and other kinds to convert_node. A pair
// without a key or value, or with a comment child, goes to default_path.
DocId convert_dict_item(ConvertContext& ctx, TSNode child) {
  std::string_view kind = node_kind(child);
  DocArena& a = ctx.arena;
  if (kind == "dict_spread") return convert_dict_spread(ctx, child);
  if (kind != "dict_kwarg" && kind != "dict_pair" && kind != "colon_pair") return convert_node(ctx, child);
  std::optional<TSNode> key = field_child(child, "key");
  std::optional<TSNode> value = field_child(child, "value");
  if (!key || !value || has_comment_child(child)) return default_path(ctx, child);
  if (kind == "dict_kwarg") {
    DocId k = a.text(node_source(ctx, *key));
    DocId eq = a.text("=");
    return a.concat_all({k, eq, convert_node(ctx, *value)});
  }
  if (kind == "colon_pair") {
    DocId k = convert_node(ctx, *key);
    DocId colon = a.text(": ");
    return a.concat_all({k, colon, convert_node(ctx, *value)});
  }
  DocId open = a.text("(");
  DocId k = convert_node(ctx, *key);
  DocId comma = a.text(", ");
  DocId v = convert_node(ctx, *value);
  return a.concat_all({open, k, comma, v, a.text(")")});
}

}  // namespace list_detail

// Scans the children from the right, skipping closers and comments, and lets the first other child
// decide: a comma means yes, a wrapper is searched in turn, and anything else means no. For "(a,
// b,)" with the last comma inside args, ")" is skipped and the search goes on in args, where it
// meets ",".
bool has_trailing_comma(TSNode node) {
  Nodes children = every_child(node);
  if (children.size() < 2) return false;
  for (size_t i = children.size(); i-- > 0;) {
    TSNode child = children[i];
    if (list_detail::token_is(child, ")") || list_detail::token_is(child, "]") || is_comment_node(child)) {
      if (i == 0) return false;
      continue;
    }
    if (list_detail::token_is(child, ",")) return true;
    if (list_detail::is_item_wrapper(node_kind(child))) return has_trailing_comma(child);
    return false;
  }
  return false;
}

// Joins the records under the rule that a comma follows an item and not a comment. An item "a"
// with a trailing comment, followed by "b", prints as "a,", two spaces, the comment, a line break
// and "b". The list must not be empty, and the last record's trailing comment is left to
// finish_item_list.
DocId join_item_records(ConvertContext& ctx, const ItemRecords& records, DocId separator) {
  DocArena& a = ctx.arena;
  DocId doc = records[0].item_doc;
  for (size_t i = 1; i < records.size(); ++i) {
    const ItemRecord& prev = records[i - 1];
    // A bare line break is enough after a comment record: the comma of an item before it, if there
    // is one, was written when the comment itself was joined.
    if (prev.is_comment) {
      doc = a.concat_all({doc, a.hard_line(), records[i].item_doc});
    } else if (prev.has_trailing_comment) {
      DocId comma = a.text(",");
      DocId gap = a.text("  ");
      doc = a.concat_all({doc, comma, gap, prev.comment_doc, a.hard_line(), records[i].item_doc});
    } else {
      doc = a.concat_all({doc, separator, records[i].item_doc});
    }
  }
  return doc;
}

// Completes the last record of the list that was just joined. If that is a comment, the separator
// before it has already supplied the comma of the item above, so nothing is added even when
// trailing is set. If it is an item with a trailing comment, the comma goes between the item and
// the comment.
DocId finish_item_list(ConvertContext& ctx, DocId joined, const ItemRecords& records, bool trailing) {
  DocArena& a = ctx.arena;
  const ItemRecord& last = records.back();
  if (last.is_comment) return joined;
  if (last.has_trailing_comment) {
    if (trailing) joined = a.concat(joined, a.text(","));
    DocId gap = a.text("  ");
    return a.concat_all({joined, gap, last.comment_doc});
  }
  return trailing ? a.concat(joined, a.text(",")) : joined;
}

DocId convert_collection_literal(ConvertContext& ctx, TSNode node, std::string_view keyword) {
  DocArena& a = ctx.arena;
  std::optional<TSNode> items = first_content_child(node);
  ItemRecords records;
  // Items have to be collected before the container's comments are placed, because the placement
  // compares comment rows with the end row of the last record.
  if (items) list_detail::collect_items(ctx, *items, records, [&](TSNode c) { return convert_node(ctx, c); });
  list_detail::place_container_comments(ctx, node, items, records);
  DocId head = a.text(keyword);
  return a.concat(head, list_detail::lay_out(ctx, node, items, records, "(", ')'));
}

DocId convert_bracket_list(ConvertContext& ctx, TSNode node) {
  std::optional<TSNode> items = first_content_child(node);
  ItemRecords records;
  if (items) list_detail::collect_items(ctx, *items, records, [&](TSNode c) { return convert_node(ctx, c); });
  list_detail::place_container_comments(ctx, node, items, records);
  return list_detail::lay_out(ctx, node, items, records, "[", ']');
}

DocId convert_bracket_dict(ConvertContext& ctx, TSNode node) {
  std::optional<TSNode> items = first_content_child(node);
  ItemRecords records;
  if (items) {
    list_detail::collect_items(ctx, *items, records, [&](TSNode c) { return list_detail::convert_dict_item(ctx, c); });
  }
  list_detail::place_container_comments(ctx, node, items, records);
  return list_detail::lay_out(ctx, node, items, records, "{", '}');
}

DocId convert_dict_literal(ConvertContext& ctx, TSNode node) {
  DocArena& a = ctx.arena;
  DocId head = a.text("dict");
  std::optional<TSNode> first = first_content_child(node);
  if (!first) return a.concat(head, a.text("()"));
  std::optional<TSNode> items;
  ItemRecords records;
  if (node_kind(*first) == "dict_from_iterable") {
    std::optional<TSNode> inner = first_content_child(*first);
    DocId iterable = has_comment_child(*first) ? default_path(ctx, *first) : convert_node(ctx, inner ? *inner : *first);
    for (TSNode child : named_nodes(node)) {
      if (node_kind(child) == "dict_items") items = child;
    }
    if (!items) {
      // The iterable form: one argument, kept whole.
      ItemRecords comments;
      // This probe starts from an empty list just to learn whether the container has comments. If
      // it has, control falls through, and the placement further down sees the iterable's record,
      // so a comment on the iterable's last row can trail it.
      list_detail::place_container_comments(ctx, node, first, comments);
      if (comments.empty()) return a.concat_all({head, a.text("("), iterable, a.text(")")});
    }
    // With items after it, the iterable is the list's first item.
    records.push_back(list_detail::item(end_row(*first), iterable));
    if (items) {
      list_detail::collect_items(ctx, *items, records,
                                 [&](TSNode c) { return list_detail::convert_dict_item(ctx, c); });
    }
    list_detail::place_container_comments(ctx, node, first, records);
    bool trailing = items && has_trailing_comma(*items);
    if (list_detail::has_comments(records) || trailing || start_row(*first) != start_row(node)) {
      return a.concat(head, list_detail::broken_list(ctx, records, trailing, "(", ')'));
    }
    return a.concat(head, list_detail::hugged_list(ctx, records, "(", ')'));
  }
  items = first;
  list_detail::collect_items(ctx, *items, records, [&](TSNode c) { return list_detail::convert_dict_item(ctx, c); });
  list_detail::place_container_comments(ctx, node, items, records);
  return a.concat(head, list_detail::lay_out(ctx, node, items, records, "(", ')'));
}

// The suffix is the doc that follows the call, such as ".b" in "f(a).b"; it is not read when
// has_suffix is false. Each return path prints it exactly once, so callers must not append it
// again.
DocId convert_arguments(ConvertContext& ctx, TSNode node, bool has_suffix, DocId suffix) {
  DocArena& a = ctx.arena;
  ItemRecords records;
  list_detail::collect_arguments(ctx, node, records);
  if (records.empty()) {
    DocId empty = a.text("()");
    return has_suffix ? a.concat(empty, suffix) : empty;
  }
  bool trailing = has_trailing_comma(node);
  std::optional<std::uint64_t> first = list_detail::first_item_row(node);
  if (list_detail::has_comments(records) || trailing || !first || *first != start_row(node)) {
    DocId list = list_detail::broken_list(ctx, records, trailing, "(", ')');
    return has_suffix ? a.concat(list, suffix) : list;
  }
  std::vector<DocId> docs;
  docs.reserve(records.size());
  for (const ItemRecord& r : records) docs.push_back(r.item_doc);
  DocId closing = a.text(")");
  // The suffix glues when it fits an unlimited width, that is when it holds no hard line.
  bool glued = has_suffix && a.fits_unlimited(suffix);
  // For "f(a, b).c" the last fill item becomes "b).c", so the parenthesis and suffix are measured
  // together with "b". A suffix that holds a hard line stays outside, because inside the nest its
  // line breaks would take on the list's extra indent.
  docs.back() = glued ? a.concat_all({docs.back(), closing, suffix}) : a.concat(docs.back(), closing);
  DocId flat = a.text(", ");
  DocId fill = a.comma_fill(docs, flat, a.hard_line());
  DocId opening = a.text("(");
  DocId list = a.concat(opening, a.nest(static_cast<std::int32_t>(ctx.indent), fill));
  return has_suffix && !glued ? a.concat(list, suffix) : list;
}

// ---- Expressions --------------------------------------------------------------------------------

bool is_string_like(TSNode node) {
  std::string_view kind = node_kind(node);
  if (kind == "string" || kind == "fstring" || kind == "bstring") return true;
  // A literal node may wrap the string, so one level is looked through. The count is tested first
  // because asking for child 0 of a node without named children yields a null node, which has no
  // type to read.
  if (kind != "literal" || ts_node_named_child_count(node) == 0) return false;
  std::string_view inner = ts_node_type(ts_node_named_child(node, 0));
  return inner == "string" || inner == "fstring" || inner == "bstring";
}

DocId convert_unary(ConvertContext& ctx, TSNode node) {
  Nodes parts;
  for (TSNode child : every_child(node)) {
    if (!is_comment_node(child)) parts.push_back(child);
  }
  // The two expected parts are the operator and its operand, printed with no space between them,
  // as in "-x". Any other count goes to default_path.
  if (parts.size() != 2) return default_path(ctx, node);
  DocId op = ctx.arena.text(node_source(ctx, parts[0]));
  return ctx.arena.concat(op, convert_node(ctx, parts[1]));
}

DocId convert_bool_not(ConvertContext& ctx, TSNode node) {
  std::optional<TSNode> operand = first_content_child(node);
  if (!operand) return verbatim(ctx, node);
  DocArena& a = ctx.arena;
  // A group brings its own parenthesis, so its result reads "not(a)". Other operands need the
  // space, without which "not" and "x" would merge into one name.
  DocId word = a.text(node_kind(*operand) == "group" ? "not" : "not ");
  return a.concat(word, convert_node(ctx, *operand));
}

DocId convert_comparison(ConvertContext& ctx, TSNode node) {
  DocArena& a = ctx.arena;
  std::vector<DocId> parts;
  bool after_comment = false;
  for (TSNode child : every_child(node)) {
    if (is_comment_node(child)) {
      parts.push_back(a.text("  "));
      parts.push_back(comment_doc(ctx, child));
      after_comment = true;
      continue;
    }
    if (!parts.empty()) {
      // After a comment the next part has to start a new line, or it would be printed on the
      // comment's line. The nest wraps the break alone, so that line is indented one step while
      // breaks inside the part itself keep the outer indent.
      parts.push_back(after_comment ? a.nest(static_cast<std::int32_t>(ctx.indent), a.hard_line()) : a.space());
    }
    parts.push_back(ts_node_is_named(child) ? convert_node(ctx, child) : a.text(node_source(ctx, child)));
    after_comment = false;
  }
  return a.concat_all(parts);
}

DocId convert_group(ConvertContext& ctx, TSNode node) {
  DocArena& a = ctx.arena;
  std::optional<TSNode> inner = first_content_child(node);
  if (!inner) {
    // Only comments inside: each keeps a line of its own.
    if (!has_comment_child(node)) return a.text("()");
    return default_path(ctx, node);
  }
  if (!has_comment_child(node)) return a.enclose("(", convert_node(ctx, *inner), ')');
  std::vector<DocId> body;
  DocId inner_doc = convert_node(ctx, *inner);
  bool after = false;
  // Holds the end row of the last part printed from the expression onwards. With the expression
  // ending on row 2, a comment on row 2 trails it after two spaces; a comment on row 3 gets its
  // own line and moves this value to the row where it ends.
  std::uint64_t row = end_row(*inner);
  for (TSNode child : named_nodes(node)) {
    if (ts_node_eq(child, *inner)) {
      body.push_back(inner_doc);
      after = true;
    } else if (is_comment_node(child)) {
      if (!after) {
        body.push_back(comment_doc(ctx, child));
        body.push_back(a.hard_line());
      } else {
        // A later comment on a line of its own keeps that line.
        body.push_back(start_row(child) == row ? a.text("  ") : a.hard_line());
        body.push_back(comment_doc(ctx, child));
        row = end_row(child);
      }
    }
  }
  DocId inside = a.nest(static_cast<std::int32_t>(ctx.indent), a.concat(a.hard_line(), a.concat_all(body)));
  return a.enclose("(", a.concat(inside, a.hard_line()), ')');
}

DocId convert_call(ConvertContext& ctx, TSNode node, bool has_suffix, DocId suffix) {
  DocArena& a = ctx.arena;
  std::optional<TSNode> callee;
  std::optional<TSNode> arguments;
  for (TSNode child : named_nodes(node)) {
    if (is_comment_node(child)) continue;
    if (node_kind(child) == "arguments") {
      arguments = child;
    } else {
      callee = child;
    }
  }
  DocId head = callee ? convert_node(ctx, *callee) : a.empty();
  // The suffix is passed down rather than added here, because convert_arguments decides whether it
  // can stay glued to the closing parenthesis.
  if (arguments) return a.concat(head, convert_arguments(ctx, *arguments, has_suffix, suffix));
  DocId empty = a.concat(head, a.text("()"));
  return has_suffix ? a.concat(empty, suffix) : empty;
}

DocId convert_member(ConvertContext& ctx, TSNode node, bool has_suffix, DocId suffix) {
  DocArena& a = ctx.arena;
  std::string_view kind = node_kind(node);
  // For the exits that do not hand the suffix to convert_arguments. Applying it to a result of
  // convert_arguments would print the suffix twice.
  auto with_suffix = [&](DocId doc) { return has_suffix ? a.concat(doc, suffix) : doc; };
  if (has_comment_child(node)) return with_suffix(default_path(ctx, node));
  if (kind == "index") {
    Nodes subscripts = named_nodes(node);
    if (subscripts.empty()) return with_suffix(verbatim(ctx, node));
    std::vector<DocId> parts;
    for (size_t i = 0; i < subscripts.size(); ++i) {
      if (i > 0) parts.push_back(a.text(", "));
      parts.push_back(convert_node(ctx, subscripts[i]));
    }
    return with_suffix(a.enclose("[", a.concat_all(parts), ']'));
  }
  if (kind == "getattr") {
    std::optional<TSNode> attribute = field_child(node, "attribute");
    if (!attribute) return with_suffix(verbatim(ctx, node));
    DocId dot = a.text(".");
    return with_suffix(a.concat(dot, a.text(node_source(ctx, *attribute))));
  }
  if (kind == "callattr") {
    std::optional<TSNode> method = field_child(node, "method");
    std::optional<TSNode> arguments;
    for (TSNode child : named_nodes(node)) {
      if (node_kind(child) == "arguments") arguments = child;
    }
    DocId dot = a.text(".");
    DocId name = a.concat(dot, method ? a.text(node_source(ctx, *method)) : a.empty());
    if (arguments) return a.concat(name, convert_arguments(ctx, *arguments, has_suffix, suffix));
    return with_suffix(a.concat(name, a.text("()")));
  }
  if (kind == "call_member") {
    std::optional<TSNode> first = first_content_child(node);
    // When the list has no arguments node of its own, the call_member node stands in for it, which
    // works because the argument code reads the named children of whatever node it is given.
    TSNode arguments = first && node_kind(*first) == "arguments" ? *first : node;
    return convert_arguments(ctx, arguments, has_suffix, suffix);
  }
  if (kind == "broadcast" || kind == "fullslice") {
    std::optional<TSNode> inner = first_content_child(node);
    if (!inner) return with_suffix(verbatim(ctx, node));
    return with_suffix(a.enclose(".[", convert_node(ctx, *inner), ']'));
  }
  return with_suffix(verbatim(ctx, node));
}

DocId convert_nd_prefix(ConvertContext& ctx, TSNode node, std::string_view op) {
  DocArena& a = ctx.arena;
  std::optional<TSNode> operand = first_content_child(node);
  if (!operand) return a.text(op);
  std::string prefix(op);
  // An operand that opens with a parenthesis follows the operator directly, as in "op(x)"; any
  // other operand is set apart by a space, as in "op x".
  if (!starts_with_paren(*operand)) prefix.push_back(' ');
  DocId head = a.text(prefix);
  return a.concat(head, convert_node(ctx, *operand));
}

DocId convert_lambda(ConvertContext& ctx, TSNode node) {
  DocArena& a = ctx.arena;
  std::vector<DocId> parts{a.text("(")};
  DocId closer = signature_closer(ctx, node);
  std::optional<TSNode> params;
  std::uint64_t open_row = start_row(node);
  for (TSNode child : named_nodes(node)) {
    if (node_kind(child) == "lambda_params") params = child;
  }
  // The closer ends the signature. Without parameters it follows "(" directly; with them,
  // convert_lambda_params receives it together with the lambda's starting row and becomes
  // responsible for printing it.
  parts.push_back(params ? convert_lambda_params(ctx, *params, open_row, closer) : closer);
  for (TSNode child : named_nodes(node)) {
    if (node_kind(child) == "block") parts.push_back(convert_node(ctx, child));
  }
  return a.concat_all(parts);
}

DocId convert_unpack_tuple(ConvertContext& ctx, TSNode node) {
  DocArena& a = ctx.arena;
  std::optional<TSNode> items = first_content_child(node);
  if (!items) return a.text("()");
  std::vector<DocId> parts;
  // The elements are children of the items node, not of the tuple node, so "(a, b)" is rebuilt
  // from that inner node and the parentheses are added again around the result.
  for (TSNode child : named_nodes(*items)) {
    if (!parts.empty()) parts.push_back(a.text(", "));
    parts.push_back(convert_node(ctx, child));
  }
  return a.enclose("(", a.concat_all(parts), ')');
}

DocId convert_unpack_sequence(ConvertContext& ctx, TSNode node) {
  DocArena& a = ctx.arena;
  std::vector<DocId> parts;
  for (TSNode child : named_nodes(node)) {
    if (!parts.empty()) parts.push_back(a.text(", "));
    parts.push_back(convert_node(ctx, child));
  }
  return a.concat_all(parts);
}

}  // namespace velmor::pretty
