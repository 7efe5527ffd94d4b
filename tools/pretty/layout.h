// The printer of the layout document and its measure. One pass over the document with an
// explicit work stack, choosing flat or broken for every group by measuring that group alone;
// it writes the text and, per output line, the source line it belongs to. Widths are terminal
// display widths (display_width), the one width table the formatter uses everywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/pretty/doc.h"

namespace velmor::pretty {

// Terminal columns of the text: wide and fullwidth characters 2, combining and other
// zero-width characters 0, everything else (a malformed byte too) 1.
std::uint64_t display_width(std::string_view text);

struct FitResult {
  bool fits;
  std::uint64_t width;
};

// Whether the node fits flat within `remaining` columns, and its flat width (as far as it was
// measured: the measure stops once the width is exceeded or at a HardLine).
FitResult fits(const DocArena& arena, DocId node, std::uint64_t remaining);

struct LayoutResult {
  std::string text;
  // Entry j is the source line of output line j.
  std::vector<std::uint64_t> line_marks;
};

LayoutResult layout_doc(const DocArena& arena, DocId root, std::uint64_t width);

}  // namespace velmor::pretty
