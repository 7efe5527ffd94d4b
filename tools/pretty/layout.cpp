// The printer and the measure. Both walk the document with explicit stacks, so the depth of a
// document never reaches the native stack; a group's measure stops as soon as it overflows.
#include "tools/pretty/layout.h"

#include <utf8proc.h>

#include <algorithm>

#include "core/unicode_text.h"

namespace velmor::pretty {

// Prints the layout document as text, measuring in display columns. layout_doc pops entries of
// node, indent and mode from a stack, while a Printer gathers the text, the current column and a
// source line for each output line. At a Group or a three-part Fill it asks fits whether the parts
// go flat into the columns left by remaining_width, and the answer sets the mode of entries it
// pushes. Children are pushed in reverse so that they print from left to right, which keeps the
// column current for later decisions.
std::uint64_t display_width(std::string_view text) {
  std::uint64_t width = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    i += unicode::decode_utf8(text, i, cp);
    if (cp < 0x80) {
      width += 1;
      continue;
    }
    int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
    // A negative width would turn into a huge value in the unsigned cast, so it counts as 1.
    width += w < 0 ? 1 : static_cast<std::uint64_t>(w);
  }
  return width;
}

// Sums flat widths until the stack is empty or the sum passes `remaining`; an exact fit counts as
// fitting, and an empty node fits even in 0 columns. When `fits` is false the width may be
// partial, so callers should use it only after a success.
FitResult fits(const DocArena& arena, DocId node, std::uint64_t remaining) {
  std::vector<DocId> stack{node};
  std::uint64_t w = 0;
  while (!stack.empty() && w <= remaining) {
    const Doc& doc = arena[stack.back()];
    stack.pop_back();
    switch (doc.kind) {
      case DocKind::Empty:
      case DocKind::SoftLine:
        break;
      case DocKind::Text:
        w += display_width(doc.text);
        break;
      case DocKind::Line:
        w += 1;
        break;
      case DocKind::HardLine:
        return {false, w};
      case DocKind::Nest:
      case DocKind::Group:
      case DocKind::LineMark:
        stack.push_back(doc.a);
        break;
      case DocKind::IfBreak:
        stack.push_back(doc.a);
        break;
      case DocKind::Concat:
        stack.push_back(doc.b);
        stack.push_back(doc.a);
        break;
      case DocKind::Fill:
        if (doc.count > 2) stack.push_back(doc.c);
        if (doc.count > 1) stack.push_back(doc.b);
        if (doc.count > 0) stack.push_back(doc.a);
        break;
      case DocKind::MultilineText: {
        size_t last = doc.text.rfind('\n');
        if (last == std::string::npos) {
          w += display_width(doc.text);
        } else {
          // The last line feed restarts the count: with 10 columns summed so far, "ab\ncde" leaves
          // w at 3.
          w = display_width(std::string_view(doc.text).substr(last + 1));
        }
        break;
      }
    }
  }
  if (stack.empty()) return {w <= remaining, w};
  return {false, w};
}

namespace layout_detail {

enum class Mode : std::uint8_t { Flat, Break };

struct Entry {
  std::uint64_t indent;
  DocId node;
  Mode mode;
};

struct Printer {
  std::string out;
  std::uint64_t column = 0;
  std::uint64_t source_line = 0;
  std::vector<std::uint64_t> marks{0};

  void line_break(std::uint64_t indent) {
    out.push_back('\n');
    out.append(indent, ' ');
    // The mark is taken as the line opens, so a LineMark reached later on the same line affects
    // only the lines after it.
    marks.push_back(source_line);
    column = indent;
  }
};

std::uint64_t remaining_width(std::uint64_t width, std::uint64_t column) {
  // The check keeps the unsigned subtraction from wrapping once the text has run past the width:
  // width 80 at column 85 gives 0.
  return column > width ? 0 : width - column;
}

// The first content of a fill's rest: the first part, descending through nested fills.
DocId first_content(const DocArena& arena, DocId rest) {
  while (arena[rest].kind == DocKind::Fill && arena[rest].count >= 1) rest = arena[rest].a;
  return rest;
}

}  // namespace layout_detail

LayoutResult layout_doc(const DocArena& arena, DocId root, std::uint64_t width) {
  using namespace layout_detail;
  Printer p;
  // The root starts in Break mode, so a Line outside any group becomes a line feed.
  std::vector<Entry> stack{{0, root, Mode::Break}};
  while (!stack.empty()) {
    Entry e = stack.back();
    stack.pop_back();
    const Doc& doc = arena[e.node];
    switch (doc.kind) {
      case DocKind::Empty:
        break;
      case DocKind::Text:
        p.out += doc.text;
        p.column += display_width(doc.text);
        break;
      case DocKind::Line:
        if (e.mode == Mode::Flat) {
          p.out.push_back(' ');
          p.column += 1;
        } else {
          p.line_break(e.indent);
        }
        break;
      case DocKind::SoftLine:
        if (e.mode == Mode::Break) p.line_break(e.indent);
        break;
      case DocKind::HardLine:
        p.line_break(e.indent);
        break;
      case DocKind::Nest: {
        // Taken on 32 bits and clamped at column 0.
        std::int64_t sum = static_cast<std::int32_t>(static_cast<std::uint32_t>(e.indent) +
                                                     static_cast<std::uint32_t>(doc.delta));
        // Indent 2 with delta -4 gives -2 and is clamped to 0. The new indent shows only at the
        // next line break; the current column stays.
        stack.push_back({static_cast<std::uint64_t>(std::max<std::int64_t>(0, sum)), doc.a, e.mode});
        break;
      }
      case DocKind::Group: {
        // Text following the group is not counted. With width 10 at column 4, a child of 6 columns
        // stays flat and one of 7 breaks.
        bool flat = fits(arena, doc.a, remaining_width(width, p.column)).fits;
        stack.push_back({e.indent, doc.a, flat ? Mode::Flat : Mode::Break});
        break;
      }
      case DocKind::Concat:
        stack.push_back({e.indent, doc.b, e.mode});
        stack.push_back({e.indent, doc.a, e.mode});
        break;
      case DocKind::IfBreak:
        stack.push_back({e.indent, e.mode == Mode::Flat ? doc.a : doc.b, e.mode});
        break;
      case DocKind::MultilineText: {
        std::string_view text = doc.text;
        size_t start = 0;
        for (;;) {
          size_t end = text.find('\n', start);
          std::string_view piece = text.substr(start, end == std::string_view::npos ? end : end - start);
          p.out += piece;
          p.column += display_width(piece);
          if (end == std::string_view::npos) break;
          p.out.push_back('\n');
          p.marks.push_back(p.source_line);
          // Continuation lines get no indent, since added spaces would change the string's
          // contents; the column therefore restarts at 0.
          p.column = 0;
          start = end + 1;
        }
        break;
      }
      case DocKind::LineMark:
        p.source_line = doc.line;
        stack.push_back({e.indent, doc.a, e.mode});
        break;
      case DocKind::Fill:
        if (doc.count == 1) {
          stack.push_back({e.indent, doc.a, Mode::Break});
        } else if (doc.count == 3) {
          std::uint64_t remaining = remaining_width(width, p.column);
          FitResult content = fits(arena, doc.a, remaining);
          bool all_fit = false;
          if (content.fits) {
            // With 6 columns left, content of 3 and a separator of 2 leave 1 for the next item, so
            // an item of 3 makes the separator break.
            std::uint64_t after = remaining > content.width ? remaining - content.width : 0;
            FitResult sep = fits(arena, doc.b, after);
            if (sep.fits) {
              std::uint64_t next_room = after > sep.width ? after - sep.width : 0;
              // Only the next item is measured, not the whole remaining chain, so each separator
              // is decided by itself.
              all_fit = fits(arena, first_content(arena, doc.c), next_room).fits;
            }
          }
          // The rest is popped after the content and separator have printed, so a nested Fill
          // measures from the column they really reached.
          stack.push_back({e.indent, doc.c, Mode::Break});
          stack.push_back({e.indent, doc.b, all_fit ? Mode::Flat : Mode::Break});
          stack.push_back({e.indent, doc.a, Mode::Break});
        }
        break;
    }
  }
  return {std::move(p.out), std::move(p.marks)};
}

}  // namespace velmor::pretty
