// Blocks and statements: if/elif/else, loops, match with its arms and patterns, try with its
// clauses, with, return, raise and assignments. The author's line structure is kept where it
// carries meaning: a block written on one line may stay there, one written over several lines
// stays broken, and a clause keyword stays on the line of the closing brace before it only when
// it was written there.
#include "tools/pretty/convert.h"

#include <cstring>

namespace velmor::pretty {

namespace stmt_detail {

bool token_is(TSNode node, const char* text) { return !ts_node_is_named(node) && std::strcmp(ts_node_type(node), text) == 0; }


// The separator before a clause: one space when it starts on the row the last part ended on.
DocId clause_separator(ConvertContext& ctx, TSNode clause, std::uint64_t row) {
  // The row is the one in the source, not in the output. After a "}" on row 7, an else on row 7
  // gets a space and one on row 8 gets a line break.
  return start_row(clause) == row ? ctx.arena.space() : ctx.arena.hard_line();
}

// "{" arms "}" for match and except: broken when written over several rows, else a group. The
// rows are counted from the brace: a match subject the printer broke (a list with a trailing
// comma) leaves the arms on the brace's row, and must not break them at the next run.
DocId arm_braces(ConvertContext& ctx, TSNode owner, const StatementRecords& records) {
  DocArena& a = ctx.arena;
  auto indent = static_cast<std::int32_t>(ctx.indent);
  DocId arms = join_statements(ctx, records);
  DocId open = a.text("{");
  // The owner's start row is a fallback for a node without a "{" token among its children; when
  // there is one, the scan replaces this value.
  std::uint64_t brace_row = start_row(owner);
  for (TSNode child : every_child(owner)) {
    if (token_is(child, "{")) {
      brace_row = start_row(child);
      break;
    }
  }
  if (brace_row != end_row(owner) && !records.empty()) {
    DocId first = a.line_mark(a.hard_line(), records[0].start_row);
    DocId inner = a.nest(indent, a.concat(first, arms));
    DocId close_line = a.hard_line();
    return a.concat_all({open, inner, close_line, a.text("}")});
  }
  // Soft lines in a group leave the choice to the width: the arms stay beside the braces when they
  // fit and otherwise break onto lines of their own. An empty record list also lands here, even
  // when its braces stood on different rows, because there is no first record to take a row from.
  DocId x = records.empty() ? a.line() : a.line_mark(a.line(), records[0].start_row);
  DocId inner = a.nest(indent, a.concat(x, arms));
  DocId close_line = a.line();
  return a.group(a.concat_all({open, inner, close_line, a.text("}")}));
}

// The children of `node` under the field `field`, in order.
Nodes field_children(TSNode node, const char* field) {
  // One field name can sit on several children, such as the fields of a struct pattern, so a
  // cursor walks the siblings and compares names; a child without a field has a null name. The
  // cursor owns memory and must be deleted before returning.
  Nodes out;
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      const char* name = ts_tree_cursor_current_field_name(&cursor);
      if (name && std::strcmp(name, field) == 0) out.push_back(ts_tree_cursor_current_node(&cursor));
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return out;
}

DocId convert_pattern(ConvertContext& ctx, TSNode node);

// Picks the layout by kind, and goes back through convert_pattern for nested patterns so that the
// depth and stack tests apply again at the next level. Kinds it does not know, and nodes with a
// comment child, go to default_path.
DocId convert_pattern_inner(ConvertContext& ctx, TSNode node) {
  DocArena& a = ctx.arena;
  std::string_view kind = node_kind(node);
  if (has_comment_child(node)) return default_path(ctx, node);
  if (kind == "pattern_or") {
    std::vector<DocId> parts;
    for (TSNode child : every_child(node)) {
      parts.push_back(token_is(child, "|") ? a.text(" | ") : convert_pattern(ctx, child));
    }
    return a.concat_all(parts);
  }
  if (kind == "pattern_literal") {
    // Every child in order, with no space: the sign of «-1» stays.
    std::vector<DocId> parts;
    for (TSNode child : every_child(node)) {
      parts.push_back(ts_node_is_named(child) ? convert_node(ctx, child) : a.text(node_source(ctx, child)));
    }
    return parts.empty() ? verbatim(ctx, node) : a.concat_all(parts);
  }
  if (kind == "pattern_var" || kind == "pattern_wildcard") {
    std::optional<TSNode> child = first_content_child(node);
    return child ? convert_node(ctx, *child) : verbatim(ctx, node);
  }
  if (kind == "pattern_star") {
    std::optional<TSNode> child = first_content_child(node);
    DocId star = a.text("*");
    return child ? a.concat(star, a.text(node_source(ctx, *child))) : star;
  }
  if (kind == "pattern_tuple") {
    std::optional<TSNode> items = first_content_child(node);
    if (!items) return a.text("()");
    // Comments between tuple elements hang on the items node, one level below the test at the top
    // of the function, so they need this second test.
    if (has_comment_child(*items)) return default_path(ctx, node);
    std::vector<DocId> parts;
    for (TSNode child : named_nodes(*items)) {
      if (!parts.empty()) parts.push_back(a.text(", "));
      parts.push_back(convert_pattern(ctx, child));
    }
    return a.enclose("(", a.concat_all(parts), ')');
  }
  if (kind == "pattern_struct") {
    std::optional<TSNode> name = field_child(node, "struct_name");
    if (!name) return default_path(ctx, node);
    // The head, variant and fields are collected in one string and become a single text, which
    // leaves no point where the pattern could break. Name P, variant V and fields x and y give
    // "P.V{x, y}".
    std::string head(node_source(ctx, *name));
    if (std::optional<TSNode> variant = field_child(node, "variant_name")) {
      head += ".";
      head += node_source(ctx, *variant);
    }
    head += "{";
    Nodes fields = field_children(node, "fields");
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) head += ", ";
      head += node_source(ctx, fields[i]);
    }
    head += "}";
    return a.text(head);
  }
  return default_path(ctx, node);
}

// Patterns nest (tuples of tuples): counted with the dispatcher's depth.
DocId convert_pattern(ConvertContext& ctx, TSNode node) {
  // Two limits stop the recursion: the nesting count, and the address of the current stack frame,
  // which falls as calls nest on a stack that grows downwards. Crossing either one sends the node
  // to default_path. That return comes before the increment, so each increment keeps its matching
  // decrement.
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (ctx.depth >= kMaxConvertDepth || here < ctx.stack_floor) return default_path(ctx, node);
  ++ctx.depth;
  DocId result = convert_pattern_inner(ctx, node);
  --ctx.depth;
  return result;
}

DocId convert_arm(ConvertContext& ctx, TSNode arm) {
  // Comments inside the arm's block and guard are placed by their converters; any other keeps
  // the arm as written.
  bool commented = has_comment_child(arm);
  for (TSNode child : named_nodes(arm)) {
    if (node_kind(child) == "pattern" && subtree_has_comment(child)) commented = true;
  }
  if (commented) return default_path(ctx, arm);
  DocArena& a = ctx.arena;
  std::vector<DocId> parts;
  std::optional<TSNode> guard = field_child(arm, "guard");
  // The parts bring their own spacing and follow source order: a pattern "x", then " if " with the
  // guard "x > 0", then " => " and the block read "x if x > 0 => {...}". The guard is printed
  // together with its keyword, so it has no branch of its own.
  for (TSNode child : every_child(arm)) {
    std::string_view kind = node_kind(child);
    if (ts_node_is_named(child) && kind == "pattern") {
      std::optional<TSNode> inner = first_content_child(child);
      parts.push_back(inner ? convert_pattern(ctx, *inner) : verbatim(ctx, child));
    } else if (token_is(child, "if")) {
      DocId word = a.text(" if ");
      parts.push_back(guard ? a.concat(word, convert_node(ctx, *guard)) : word);
    } else if (token_is(child, "=>")) {
      parts.push_back(a.text(" => "));
    } else if (ts_node_is_named(child) && kind == "block") {
      parts.push_back(convert_node(ctx, child));
    }
  }
  return a.concat_all(parts);
}

DocId convert_except_clause(ConvertContext& ctx, TSNode clause) {
  DocArena& a = ctx.arena;
  std::optional<TSNode> binding = field_child(clause, "binding");
  // The rebuilt clause has no place for a comment beside its binding or types, so one found here
  // sends the whole clause to default_path before any part is built.
  for (TSNode child : every_child(clause)) {
    if (is_comment_node(child) || (node_kind(child) == "except_pattern" && subtree_has_comment(child))) {
      return default_path(ctx, clause);
    }
  }
  std::vector<DocId> parts;
  for (TSNode child : every_child(clause)) {
    std::string_view kind = node_kind(child);
    // The binding is recognised by node identity and not by kind, which is why this test precedes
    // the kind tests. With binding e and types A and B, the clause reads "e: A | B => " followed
    // by its block.
    if (binding && ts_node_eq(child, *binding)) {
      std::string text(node_source(ctx, child));
      text += ": ";
      parts.push_back(a.text(text));
    } else if (ts_node_is_named(child) && kind == "except_pattern") {
      Nodes content;
      for (TSNode c : named_nodes(child)) {
        if (!is_comment_node(c)) content.push_back(c);
      }
      // Two forms are normalised: a lone wildcard, and a lone type list rebuilt from its
      // identifiers and bars so that the spacing around "|" is uniform. Any other content is
      // printed verbatim.
      if (content.size() == 1 && node_kind(content[0]) == "pattern_wildcard") {
        parts.push_back(a.text("_"));
      } else if (content.size() == 1 && node_kind(content[0]) == "except_types") {
        std::string text;
        for (TSNode t : every_child(content[0])) {
          if (token_is(t, "|")) {
            text += " | ";
          } else if (node_kind(t) == "identifier") {
            text += node_source(ctx, t);
          }
        }
        parts.push_back(a.text(text));
      } else {
        parts.push_back(verbatim(ctx, child));
      }
    } else if (token_is(child, "=>")) {
      parts.push_back(a.text(" => "));
    } else if (ts_node_is_named(child) && kind == "block") {
      parts.push_back(convert_node(ctx, child));
    }
  }
  return a.concat_all(parts);
}

}  // namespace stmt_detail

DocId convert_block(ConvertContext& ctx, TSNode node) {
  DocArena& a = ctx.arena;
  StatementRecords records = collect_statements(ctx, node);
  // A block without records becomes "{}" even when its braces stood on different rows. The test
  // also protects the read of records[0] further down.
  if (records.empty()) return a.text("{}");
  DocId body = join_statements(ctx, records);
  // The source rows decide. With both braces on one row the block goes to braced_block; with "{"
  // on row 3 and "}" on row 5 it takes the forced line breaks below, however short its body is.
  if (start_row(node) == end_row(node)) return a.braced_block(body, ctx.indent);
  DocId open = a.text("{");
  // The first statement's line carries its own source row, not the row of the block's header:
  // the alignment pass would take a header broken over two lines (parameters past the width)
  // and that statement for lines the author had aligned.
  DocId first = a.line_mark(a.hard_line(), records[0].start_row);
  DocId inner = a.nest(static_cast<std::int32_t>(ctx.indent), a.concat(first, body));
  DocId close_line = a.hard_line();
  return a.concat_all({open, inner, close_line, a.text("}")});
}

DocId convert_if(ConvertContext& ctx, TSNode node) {
  DocArena& a = ctx.arena;
  std::optional<TSNode> condition = field_child(node, "condition");
  std::optional<TSNode> consequence = field_child(node, "consequence");
  if (!condition || !consequence) return default_path(ctx, node);
  // Runs before anything is built, because the clauses are later taken apart into condition and
  // body, and a comment directly under a clause would have no place between those parts.
  for (TSNode child : named_nodes(node)) {
    std::string_view kind = node_kind(child);
    if ((kind == "elif_clause" || kind == "else_clause") && has_comment_child(child)) return default_path(ctx, node);
  }
  std::vector<DocId> leading;
  DocId word = a.text("if ");
  DocId cond = convert_node(ctx, *condition);
  DocId space = a.space();
  std::vector<DocId> parts{word, cond, space, convert_node(ctx, *consequence)};
  // Tracks the source end row of the last part printed, and so decides whether the next one stays
  // on the line. With "}" and a comment on row 4 and "else" on row 5, the comment follows "}"
  // after two spaces and "else" starts a new line.
  std::uint64_t row = end_row(*consequence);
  const std::uint32_t consequence_start = ts_node_start_byte(*consequence);
  for (TSNode child : named_nodes(node)) {
    std::string_view kind = node_kind(child);
    if (kind == "comment") {
      // A comment written before the consequence, for example beside the condition, moves above
      // the "if"; left in place it would come between the header and its opening brace.
      if (ts_node_start_byte(child) < consequence_start) {
        leading.push_back(comment_doc(ctx, child));
        leading.push_back(a.hard_line());
        continue;
      }
      parts.push_back(start_row(child) == row ? a.text("  ") : a.hard_line());
      parts.push_back(comment_doc(ctx, child));
      row = end_row(child);
    } else if (kind == "elif_clause") {
      std::optional<TSNode> c = field_child(child, "condition");
      std::optional<TSNode> body = field_child(child, "consequence");
      if (!c || !body) return default_path(ctx, node);
      parts.push_back(stmt_detail::clause_separator(ctx, child, row));
      parts.push_back(a.text("elif "));
      parts.push_back(convert_node(ctx, *c));
      parts.push_back(a.space());
      parts.push_back(convert_node(ctx, *body));
      row = end_row(child);
    } else if (kind == "else_clause") {
      std::optional<TSNode> body = field_child(child, "body");
      if (!body) return default_path(ctx, node);
      parts.push_back(stmt_detail::clause_separator(ctx, child, row));
      parts.push_back(a.text("else "));
      parts.push_back(convert_node(ctx, *body));
      row = end_row(child);
    }
  }
  leading.insert(leading.end(), parts.begin(), parts.end());
  return a.concat_all(leading);
}

DocId convert_while(ConvertContext& ctx, TSNode node) {
  DocArena& a = ctx.arena;
  std::optional<TSNode> block;
  std::optional<TSNode> condition;
  // The first pass finds the block and the condition, because the second sorts comments by their
  // position relative to the block. When there is no block, the comments all go above the loop.
  for (TSNode child : named_nodes(node)) {
    std::string_view kind = node_kind(child);
    if (kind == "block") {
      block = child;
    } else if (kind != "comment") {
      condition = child;
    }
  }
  std::vector<DocId> parts;
  std::vector<DocId> after;
  for (TSNode child : named_nodes(node)) {
    if (!is_comment_node(child)) continue;
    if (!block || ts_node_start_byte(child) < ts_node_start_byte(*block)) {
      parts.push_back(comment_doc(ctx, child));
      parts.push_back(a.hard_line());
    } else {
      after.push_back(a.text("  "));
      after.push_back(comment_doc(ctx, child));
    }
  }
  parts.push_back(a.text("while "));
  parts.push_back(condition ? convert_node(ctx, *condition) : a.empty());
  parts.push_back(a.space());
  parts.push_back(block ? convert_node(ctx, *block) : a.text("{}"));
  parts.insert(parts.end(), after.begin(), after.end());
  return a.concat_all(parts);
}

DocId convert_for(ConvertContext& ctx, TSNode node) {
  DocArena& a = ctx.arena;
  Nodes content;
  for (TSNode child : named_nodes(node)) {
    if (!is_comment_node(child)) content.push_back(child);
  }
  DocId word = a.text("for ");
  // The parts are taken by position: in "for x in xs" with a body, 0 is the target x, 1 the
  // iterable xs and 2 the body. A missing target or iterable prints as nothing, and a missing body
  // as "{}".
  DocId target = content.size() > 0 ? convert_node(ctx, content[0]) : a.empty();
  DocId in = a.text(" in ");
  DocId iterable = content.size() > 1 ? convert_node(ctx, content[1]) : a.empty();
  DocId space = a.space();
  DocId body = content.size() > 2 ? convert_node(ctx, content[2]) : a.text("{}");
  return a.concat_all({word, target, in, iterable, space, body});
}

DocId convert_match(ConvertContext& ctx, TSNode node) {
  DocArena& a = ctx.arena;
  std::optional<TSNode> value = field_child(node, "value");
  StatementRecords records;
  for (TSNode child : named_nodes(node)) {
    std::string_view kind = node_kind(child);
    if (kind == "match_case") {
      // The rows stored with an arm come from the source and not from its converted doc;
      // arm_braces reads the first record's start row for its line mark.
      records.push_back({start_row(child), end_row(child), stmt_detail::convert_arm(ctx, child), false});
    } else if (kind == "comment") {
      push_statement_comment(ctx, records, child);
    }
  }
  DocId word = a.text("match ");
  DocId subject = value ? convert_node(ctx, *value) : a.empty();
  DocId space = a.space();
  return a.concat_all({word, subject, space, stmt_detail::arm_braces(ctx, node, records)});
}

DocId convert_try(ConvertContext& ctx, TSNode node) {
  DocArena& a = ctx.arena;
  std::optional<TSNode> body = field_child(node, "body");
  if (!body) return default_path(ctx, node);
  DocId word = a.text("try ");
  std::vector<DocId> parts{word, convert_node(ctx, *body)};
  // The branches below leave this at the end row of what they printed, since the next clause or
  // comment is placed by comparing its start row with it.
  std::uint64_t row = end_row(*body);
  for (TSNode child : every_child(node)) {
    std::string_view kind = node_kind(child);
    if (kind == "comment") {
      parts.push_back(start_row(child) == row ? a.text("  ") : a.hard_line());
      parts.push_back(comment_doc(ctx, child));
      row = end_row(child);
    } else if (kind == "finally_clause") {
      parts.push_back(stmt_detail::clause_separator(ctx, child, row));
      std::optional<TSNode> clause_body = field_child(child, "body");
      if (has_comment_child(child) || !clause_body) {
        parts.push_back(default_path(ctx, child));
      } else {
        parts.push_back(a.text("finally "));
        parts.push_back(convert_node(ctx, *clause_body));
      }
      row = end_row(child);
    } else if (kind == "except_block") {
      parts.push_back(stmt_detail::clause_separator(ctx, child, row));
      // Clauses and comments of this except block share one list in source order. It is laid out
      // by arm_braces with the except block as owner, so the row test there uses this block's
      // brace and not the one that opens the try body.
      StatementRecords records;
      for (TSNode c : named_nodes(child)) {
        std::string_view k = node_kind(c);
        if (k == "except_clause") {
          records.push_back({start_row(c), end_row(c), stmt_detail::convert_except_clause(ctx, c), false});
        } else if (k == "comment") {
          push_statement_comment(ctx, records, c);
        }
      }
      parts.push_back(a.text("except "));
      parts.push_back(stmt_detail::arm_braces(ctx, child, records));
      row = end_row(child);
    }
  }
  return a.concat_all(parts);
}

DocId convert_with(ConvertContext& ctx, TSNode node) {
  DocArena& a = ctx.arena;
  std::vector<DocId> parts{a.text("with ")};
  // The list of parts already holds "with ", so its being empty cannot mark the first binding and
  // a flag is needed. Two bindings print as "with a = f(), b = g()" before the body.
  bool first = true;
  for (TSNode child : named_nodes(node)) {
    if (node_kind(child) != "with_binding") continue;
    std::optional<TSNode> name = field_child(child, "name");
    std::optional<TSNode> value = field_child(child, "value");
    if (!first) parts.push_back(a.text(", "));
    first = false;
    // The comma has been written by this point, so an incomplete binding printed verbatim is still
    // separated from the one before it.
    if (!name || !value) {
      parts.push_back(verbatim(ctx, child));
      continue;
    }
    std::string head(node_source(ctx, *name));
    head += " = ";
    parts.push_back(a.text(head));
    parts.push_back(convert_node(ctx, *value));
  }
  parts.push_back(a.space());
  std::optional<TSNode> body = field_child(node, "body");
  parts.push_back(body ? convert_node(ctx, *body) : a.text("{}"));
  return a.concat_all(parts);
}

DocId convert_return(ConvertContext& ctx, TSNode node) {
  DocArena& a = ctx.arena;
  std::vector<DocId> parts{a.text("return")};
  if (std::optional<TSNode> value = first_content_child(node)) {
    // The space is added together with the value, so a bare "return" does not end in a blank.
    parts.push_back(a.space());
    parts.push_back(convert_node(ctx, *value));
  }
  for (TSNode child : named_nodes(node)) {
    if (!is_comment_node(child)) continue;
    parts.push_back(a.text("  "));
    parts.push_back(comment_doc(ctx, child));
  }
  return a.concat_all(parts);
}

DocId convert_raise(ConvertContext& ctx, TSNode node) {
  DocArena& a = ctx.arena;
  std::optional<TSNode> value = field_child(node, "value");
  if (!value) return a.text("raise");
  DocId word = a.text("raise ");
  return a.concat(word, convert_node(ctx, *value));
}

DocId convert_assignment(ConvertContext& ctx, TSNode node) {
  DocArena& a = ctx.arena;
  std::vector<DocId> parts;
  // These variables describe the child handled last: the source row it ended on, whether it needs
  // a line of its own, whether the output now ends in " = ", and whether a trailing comment cut
  // the assignment so that the rest has to continue on an indented line.
  std::uint64_t previous_end = 0;
  bool line_item = false;
  bool after_equals = false;
  bool pending_nest = false;
  for (TSNode child : every_child(node)) {
    if (is_comment_node(child)) {
      if (!parts.empty() && start_row(child) == previous_end) {
        // After " = " one space is already there, so one more makes the usual two. For "x =" with
        // a comment on the same row and "1" on the next, the output is "x = ", a space, the
        // comment, an indented line break and "1".
        parts.push_back(a.text(after_equals ? " " : "  "));
        parts.push_back(comment_doc(ctx, child));
        if (!line_item) pending_nest = true;
      } else {
        // A comment that opens the assignment gets no break before it, which would put an empty
        // line at the start of the statement.
        if (!parts.empty()) parts.push_back(a.hard_line());
        parts.push_back(comment_doc(ctx, child));
        line_item = true;
        pending_nest = false;
      }
      after_equals = false;
      previous_end = end_row(child);
      continue;
    }
    // A pending own-line part wins over a pending indent: after a decorator with a comment on its
    // row, the target starts at the outer column and not one step in.
    if (line_item) {
      parts.push_back(a.hard_line());
    } else if (pending_nest) {
      parts.push_back(a.nest(static_cast<std::int32_t>(ctx.indent), a.hard_line()));
    }
    // Cleared before the child is printed, so that when the next child is reached the flags
    // describe this one and nothing earlier.
    line_item = after_equals = pending_nest = false;
    std::string_view kind = node_kind(child);
    if (ts_node_is_named(child) && kind == "decorator") {
      parts.push_back(verbatim(ctx, child));
      line_item = true;
    } else if (stmt_detail::token_is(child, "=")) {
      parts.push_back(a.text(" = "));
      after_equals = true;
    } else if (ts_node_is_named(child)) {
      parts.push_back(convert_node(ctx, child));
    } else {
      parts.push_back(verbatim(ctx, child));
    }
    previous_end = end_row(child);
  }
  return a.concat_all(parts);
}

}  // namespace velmor::pretty
