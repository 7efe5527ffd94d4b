// The layout document and its printer: groups measured alone, hard lines that break every
// enclosing group, nests clamped at column 0, multi-line texts printed unindented, fills that
// pack their items, and one line mark per output line. Display widths come from one table.
#include <gtest/gtest.h>

#include "tools/pretty/doc.h"
#include "tools/pretty/layout.h"

namespace velmor::pretty {
namespace {

TEST(PrettyLayout, GroupsBreakOnlyWhenTheyDoNotFitByThemselves) {
  DocArena a;
  DocId group = a.group(a.concat_all({a.text("a"), a.line(), a.text("b")}));
  EXPECT_EQ(layout_doc(a, group, 3).text, "a b");
  EXPECT_EQ(layout_doc(a, a.nest(2, a.concat(a.hard_line(), group)), 2).text, "\n  a\n  b");
  // The text after a group is not measured with it.
  DocId followed = a.concat(group, a.text("a long tail that overflows"));
  EXPECT_EQ(layout_doc(a, followed, 3).text, "a ba long tail that overflows");
}

TEST(PrettyLayout, HardLinesBreakEveryEnclosingGroup) {
  DocArena a;
  DocId body = a.concat_all({a.text("x"), a.hard_line(), a.text("y")});
  EXPECT_EQ(layout_doc(a, a.braced_block(body, 4), 80).text, "{\n    x\n    y\n}");
  EXPECT_EQ(layout_doc(a, a.braced_block(a.text("x"), 4), 80).text, "{ x }");
  EXPECT_FALSE(fits(a, body, 100).fits);
  // A group of empty nodes fits in no room at all and prints nothing.
  DocId empty = a.group(a.concat(a.empty(), a.empty()));
  EXPECT_TRUE(fits(a, empty, 0).fits);
  EXPECT_EQ(layout_doc(a, empty, 0).text, "");
}

TEST(PrettyLayout, TheUnlimitedMeasureIsKeptWithEveryNode) {
  DocArena a;
  const std::uint64_t unlimited = ~std::uint64_t{0};
  DocId hard = a.hard_line();
  std::vector<DocId> docs = {
      a.text("x"),
      a.concat(a.text("x"), hard),
      a.group(a.nest(2, a.concat(a.line(), a.text("y")))),
      a.if_break(a.text(","), hard),
      a.if_break(hard, a.text(",")),
      a.comma_fill({a.text("a"), a.text("b"), a.text("c")}, a.text(", "), hard),
      a.fill({a.text("a"), a.text(" "), a.concat(a.text("b"), hard)}),
      a.line_mark(a.multiline_text("a\nb"), 3),
  };
  for (DocId doc : docs) EXPECT_EQ(a.fits_unlimited(doc), fits(a, doc, unlimited).fits) << doc;
}

TEST(PrettyLayout, NestsClampAtColumnZero) {
  DocArena a;
  DocId inner = a.nest(-8, a.concat(a.hard_line(), a.text("z")));
  EXPECT_EQ(layout_doc(a, a.nest(4, a.concat(a.text("y"), inner)), 80).text, "y\nz");
}

TEST(PrettyLayout, MultilineTextsPrintUnindentedAndEndAtTheirLastLine) {
  DocArena a;
  DocId text = a.multiline_text("one\ntwo\nthree");
  DocId doc = a.nest(4, a.concat_all({a.hard_line(), text, a.group(a.concat(a.line(), a.text("!")))}));
  LayoutResult out = layout_doc(a, a.line_mark(doc, 7), 7);
  // After "three" the column is 5: the group " !" fits in the 2 columns left.
  EXPECT_EQ(out.text, "\n    one\ntwo\nthree !");
  EXPECT_EQ(out.line_marks, (std::vector<std::uint64_t>{0, 7, 7, 7}));
  EXPECT_TRUE(fits(a, text, 5).fits);
}

TEST(PrettyLayout, FillsPackAsManyItemsAsFit) {
  DocArena a;
  std::vector<DocId> items;
  for (const char* word : {"aaa", "bbb", "ccc", "ddd", "eee"}) items.push_back(a.text(word));
  DocId fill = a.comma_fill(items, a.text(", "), a.hard_line());
  EXPECT_EQ(layout_doc(a, a.concat(a.text("("), a.nest(1, fill)), 10).text, "(aaa, bbb,\n ccc, ddd,\n eee");
  // One part: printed in broken mode, so a bare line breaks.
  DocId single = a.fill({a.line()});
  EXPECT_EQ(layout_doc(a, a.concat_all({a.text("a"), single, a.text("b")}), 80).text, "a\nb");
}

TEST(PrettyLayout, WidthsAreDisplayWidths) {
  EXPECT_EQ(display_width("abc"), 3u);
  EXPECT_EQ(display_width("日本"), 4u);
  EXPECT_EQ(display_width("e\u0301"), 1u);  // a combining accent takes no column
  DocArena a;
  DocId group = a.group(a.concat_all({a.text("日本"), a.line(), a.text("x")}));
  EXPECT_EQ(layout_doc(a, group, 6).text, "日本 x");
  EXPECT_EQ(layout_doc(a, group, 5).text, "日本\nx");
}

}  // namespace
}  // namespace velmor::pretty
