// The formatter's layout document: an arena of small layout nodes addressed by 32-bit indexes,
// and the builders the converters use. A node only refers to nodes made before it, so a
// document is acyclic and an index is always valid. Knows nothing of syntax trees or printing.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::pretty {

using DocId = std::uint32_t;

enum class DocKind : std::uint8_t {
  Empty = 0,
  Text = 1,
  Line = 2,
  SoftLine = 3,
  HardLine = 4,
  Nest = 5,
  Group = 6,
  Concat = 7,
  IfBreak = 8,
  MultilineText = 9,
  LineMark = 10,
  Fill = 11,
};

// One node. `a`, `b`, `c` are child indexes by kind: Nest/Group/LineMark child in `a`; Concat
// left `a`, right `b`; IfBreak flat `a`, broken `b`; Fill parts `a`, `b`, `c` (`count` of them;
// a longer list is chained through its third part). Text kinds keep their string in `text`.
struct Doc {
  DocKind kind = DocKind::Empty;
  std::uint8_t count = 0;
  // Whether the node printed flat meets a HardLine (IfBreak counts its flat alternative): then
  // no measure of it can fit. Set by the arena when the node is appended.
  bool breaks_flat = false;
  std::int32_t delta = 0;
  DocId a = 0;
  DocId b = 0;
  DocId c = 0;
  std::uint64_t line = 0;
  std::string text;
};

class DocArena {
 public:
  const Doc& operator[](DocId id) const { return nodes_[id]; }
  // fits(node, unlimited width) in constant time: false exactly when the node holds a HardLine.
  bool fits_unlimited(DocId id) const { return !nodes_[id].breaks_flat; }
  size_t size() const { return nodes_.size(); }

  DocId empty();
  DocId text(std::string_view s);
  DocId multiline_text(std::string_view s);
  DocId space() { return text(" "); }
  DocId line();
  DocId soft_line();
  DocId hard_line();
  DocId nest(std::int32_t delta, DocId child);
  DocId group(DocId child);
  DocId concat(DocId left, DocId right);
  DocId if_break(DocId flat, DocId broken);
  DocId line_mark(DocId child, std::uint64_t line);

  // No parts: Empty; one part: that part; else left-folded Concats.
  DocId concat_all(const std::vector<DocId>& parts);
  DocId concat_all(std::initializer_list<DocId> parts) { return concat_all(std::vector<DocId>(parts)); }
  // At most three parts in one Fill; a longer list chains the rest through the third part.
  DocId fill(const std::vector<DocId>& parts);
  // items joined by IfBreak(flat_sep, "," + break_line) separators, as a fill.
  DocId comma_fill(const std::vector<DocId>& items, DocId flat_sep, DocId break_line);
  // Group("{" + Nest(indent, Line + body) + Line + "}").
  DocId braced_block(DocId body, std::uint32_t indent);
  // Text(open) + body + Text(close).
  DocId enclose(std::string_view open, DocId body, char close);

 private:
  DocId push(Doc doc);
  std::vector<Doc> nodes_;
};

}  // namespace velmor::pretty
