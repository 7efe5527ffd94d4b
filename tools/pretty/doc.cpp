// Builders of the layout document. Every builder appends and returns the index of the node it
// appended last; the fill chain is built from its end so that every part exists before the
// node that refers to it.
#include "tools/pretty/doc.h"

#include <utility>

namespace velmor::pretty {

namespace doc_detail {

// Stores the layout document as nodes in one vector, linked by index, for layout_doc to print
// later. node_of gives a node its kind, a builder fills in the child indexes and other fields, and
// push works out breaks_flat from the children before appending, so children have to be pushed
// first and into the same arena. comma_fill, braced_block and enclose are put together from the
// smaller builders, and the index they return leads to all their parts.
Doc node_of(DocKind kind) {
  Doc doc;
  doc.kind = kind;
  return doc;
}

}  // namespace doc_detail

using doc_detail::node_of;

DocId DocArena::push(Doc doc) {
  switch (doc.kind) {
    case DocKind::HardLine:
      doc.breaks_flat = true;
      break;
    case DocKind::Nest:
    case DocKind::Group:
    case DocKind::LineMark:
    case DocKind::IfBreak:
      // For IfBreak only the flat alternative in `a` counts: a HardLine in `b` is met only when
      // broken and leaves the flag false.
      doc.breaks_flat = nodes_[doc.a].breaks_flat;
      break;
    case DocKind::Concat:
      doc.breaks_flat = nodes_[doc.a].breaks_flat || nodes_[doc.b].breaks_flat;
      break;
    case DocKind::Fill:
      // The count checks matter because unused child fields hold 0 and would otherwise read the
      // flag of node 0.
      doc.breaks_flat = (doc.count > 0 && nodes_[doc.a].breaks_flat) || (doc.count > 1 && nodes_[doc.b].breaks_flat) ||
                        (doc.count > 2 && nodes_[doc.c].breaks_flat);
      break;
    default:
      break;
  }
  nodes_.push_back(std::move(doc));
  return static_cast<DocId>(nodes_.size() - 1);
}

DocId DocArena::empty() { return push(Doc()); }

DocId DocArena::text(std::string_view s) {
  Doc doc;
  doc.kind = DocKind::Text;
  doc.text = std::string(s);
  return push(std::move(doc));
}

// A Text node is measured as a single line, so a string with line feeds has to come through here
// for the column and the line marks to follow it.
DocId DocArena::multiline_text(std::string_view s) {
  Doc doc;
  doc.kind = DocKind::MultilineText;
  doc.text = std::string(s);
  return push(std::move(doc));
}

DocId DocArena::line() { return push(node_of(DocKind::Line)); }
DocId DocArena::soft_line() { return push(node_of(DocKind::SoftLine)); }
DocId DocArena::hard_line() { return push(node_of(DocKind::HardLine)); }

DocId DocArena::nest(std::int32_t delta, DocId child) {
  Doc doc = node_of(DocKind::Nest);
  doc.delta = delta;
  doc.a = child;
  return push(std::move(doc));
}

DocId DocArena::group(DocId child) {
  Doc doc = node_of(DocKind::Group);
  doc.a = child;
  return push(std::move(doc));
}

DocId DocArena::concat(DocId left, DocId right) {
  Doc doc = node_of(DocKind::Concat);
  doc.a = left;
  doc.b = right;
  return push(std::move(doc));
}

DocId DocArena::if_break(DocId flat, DocId broken) {
  Doc doc = node_of(DocKind::IfBreak);
  doc.a = flat;
  doc.b = broken;
  return push(std::move(doc));
}

DocId DocArena::line_mark(DocId child, std::uint64_t line) {
  Doc doc = node_of(DocKind::LineMark);
  doc.a = child;
  doc.line = line;
  return push(std::move(doc));
}

DocId DocArena::concat_all(const std::vector<DocId>& parts) {
  if (parts.empty()) return empty();
  DocId result = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) result = concat(result, parts[i]);
  return result;
}

DocId DocArena::fill(const std::vector<DocId>& parts) {
  // Parts from index `from` on, at most three per node: built back to front, iteratively.
  size_t n = parts.size();
  if (n <= 3) {
    Doc doc = node_of(DocKind::Fill);
    doc.count = static_cast<std::uint8_t>(n);
    if (n > 0) doc.a = parts[0];
    if (n > 1) doc.b = parts[1];
    if (n > 2) doc.c = parts[2];
    return push(std::move(doc));
  }
  // fill(parts) = Fill[p0, p1, fill(parts from 2 on)], down to a tail of at most three parts.
  size_t from = 0;
  while (n - from > 3) from += 2;
  // Steps of two keep `from` even and leave two or three parts. Seven parts give `from` 4 and the
  // tail p4, p5, p6, then Fill[p2, p3, tail], then Fill[p0, p1, that node], which is returned.
  Doc tail = node_of(DocKind::Fill);
  tail.count = static_cast<std::uint8_t>(n - from);
  tail.a = parts[from];
  tail.b = parts[from + 1];
  if (tail.count > 2) tail.c = parts[from + 2];
  DocId rest = push(std::move(tail));
  while (from >= 2) {
    from -= 2;
    Doc doc = node_of(DocKind::Fill);
    doc.count = 3;
    doc.a = parts[from];
    doc.b = parts[from + 1];
    doc.c = rest;
    rest = push(std::move(doc));
  }
  return rest;
}

DocId DocArena::comma_fill(const std::vector<DocId>& items, DocId flat_sep, DocId break_line) {
  if (items.empty()) return empty();
  std::vector<DocId> parts;
  parts.reserve(items.size() * 2);
  for (size_t i = 0; i < items.size(); ++i) {
    // Items land at even places and separators at odd ones. Only the broken form adds a comma, so
    // flat_sep has to bring its own.
    if (i > 0) parts.push_back(if_break(flat_sep, concat(text(","), break_line)));
    parts.push_back(items[i]);
  }
  return fill(parts);
}

DocId DocArena::braced_block(DocId body, std::uint32_t indent) {
  DocId open = text("{");
  // Only the first Line lies inside the Nest, so a broken block indents the body and puts the
  // closing brace back at the outer indent.
  DocId inner = nest(static_cast<std::int32_t>(indent), concat(line(), body));
  DocId closing_line = line();
  DocId close = text("}");
  return group(concat(concat(concat(open, inner), closing_line), close));
}

DocId DocArena::enclose(std::string_view open, DocId body, char close) {
  DocId first = text(open);
  DocId joined = concat(first, body);
  return concat(joined, text(std::string_view(&close, 1)));
}

}  // namespace velmor::pretty
