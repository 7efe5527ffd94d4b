// render_frame byte for byte against a fake terminal, and the printers' rows.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "repl/printing.h"
#include "repl/repl_app.h"
#include "repl/screen.h"

namespace velmor::repl {
namespace {

// Each test fills a ReplApp by hand, draws it on a fake terminal of a given size and first
// viewport row, and compares the collected bytes with escape sequences spelled out here. Some
// tests draw twice on the same app, because render_frame keeps row counts in it from one frame to
// the next. Output accumulates, so a test clears it before looking at the next frame alone.
const std::string kHead = "\x1b[?25l\x1b[0m\x1b[0m";
const std::string kPrompt = "\x1b[38;2;0;159;155m\u25b8 \x1b[0m";
const std::string kCont = "\x1b[38;2;0;159;155m\u25b9 \x1b[0m";

// Takes zero-based rows and columns, while the terminal's cursor sequence counts from one: at(4,
// 0) gives row 5, column 1.
std::string at(size_t row, size_t col) { return fmt::format("\x1b[{};{}H", row + 1, col + 1); }

TEST(RenderFrame, ThreeLineInputAtTheBottomScrollsUpByTwo) {
  ReplApp app;
  app.input.lines = {"a", "b", "c"};
  app.input.cursor_row = 2;
  app.input.cursor_col = 1;
  Terminal terminal = Terminal::fake({20, 5}, 4);
  ASSERT_TRUE(render_frame(app, terminal));
  // Three lines from row 4 would end at row 6 of a five-row terminal, so two newlines at the
  // bottom scroll it and the first line is drawn again at row 2. The final column is 3: two for
  // the prompt and one for cursor_col.
  const std::string expected = kHead + at(4, 0) + "\x1b[2K" + kPrompt + "a" +  // first draw
                               at(4, 0) + "\n\n\x1b[2A" +                       // scroll by two
                               at(2, 0) + "\x1b[2K" + kPrompt + "a" +           // first line again
                               at(3, 0) + "\x1b[2K" + kCont + "b" + at(4, 0) + "\x1b[2K" + kCont + "c" +
                               at(4, 3) + "\x1b[?25h";
  EXPECT_EQ(terminal.output(), expected);
  EXPECT_EQ(app.viewport_top, 2);
  EXPECT_EQ(app.continuation_rows, 2);
}

TEST(RenderFrame, PopupOfTwentyWithTheTwelfthSelected) {
  ReplApp app;
  app.input.lines = {"c"};
  app.input.cursor_col = 1;
  for (int i = 1; i <= 20; ++i) app.popup.candidates.push_back({fmt::format("c{:02}", i), "variable", 0, 1});
  app.popup.visible = true;
  app.popup.selected = 11;
  Terminal terminal = Terminal::fake({80, 40}, 0);
  ASSERT_TRUE(render_frame(app, terminal));
  std::string expected = kHead + at(0, 0) + "\x1b[2K" + kPrompt + "c";
  const std::string pad(31 - 3, ' ');
  for (int k = 0; k < 8; ++k) {
    // The window of eight rows ends at the selected index 11, so it starts at 11 - 8 + 1 = 4.
    const int index = 4 + k;  // candidates 5 to 12
    expected += at(1 + k, 2) + "\x1b[2K";
    if (index == 11) expected += "\x1b[48;2;60;60;80m\x1b[1m";
    expected += fmt::format(" c{:02}{} \x1b[90mvariable\x1b[0m", index + 1, pad);
  }
  expected += at(9, 2) + "\x1b[2K\x1b[90m (12/20)\x1b[0m";
  expected += at(0, 3) + "\x1b[?25h";
  EXPECT_EQ(terminal.output(), expected);
  EXPECT_EQ(app.popup_rows, 9);

  // Eight candidates: no counter row; a long text is cut so the kind stays aligned.
  app.popup.candidates.resize(8);
  app.popup.candidates[0].text = std::string(50, 'n');
  app.popup.selected = 0;
  terminal.output().clear();
  ASSERT_TRUE(render_frame(app, terminal));
  EXPECT_EQ(terminal.output().find("(8/"), std::string::npos);
  EXPECT_NE(terminal.output().find(" " + std::string(31, 'n') + " \x1b[90mvariable"), std::string::npos);
  EXPECT_EQ(app.popup_rows, 8);
  // The counter row of the taller frame before is blanked.
  EXPECT_NE(terminal.output().find(at(9, 0) + "\x1b[2K"), std::string::npos);
}

TEST(RenderFrame, DeletedLineRowIsBlankedAndHintAndSearchAreDrawn) {
  ReplApp app;
  app.input.lines = {"x", "y"};
  app.input.cursor_row = 1;
  app.input.cursor_col = 0;
  Terminal terminal = Terminal::fake({40, 10}, 3);
  ASSERT_TRUE(render_frame(app, terminal));
  // Backspace at column 0 joins y to the line above, leaving the cursor between x and y, hence the
  // final at(3, 3). Row 4 was used by the frame before and must be erased, or the old y would stay
  // visible.
  app.input.backspace();
  terminal.output().clear();
  ASSERT_TRUE(render_frame(app, terminal));
  EXPECT_EQ(terminal.output(),
            kHead + at(3, 0) + "\x1b[2K" + kPrompt + "xy" + at(4, 0) + "\x1b[2K" + at(3, 3) + "\x1b[?25h");

  app.input.lines = {"ab", "cd"};
  app.input.cursor_row = 0;
  app.input.cursor_col = 2;
  app.hint = "HINT";
  terminal.output().clear();
  ASSERT_TRUE(render_frame(app, terminal));
  EXPECT_NE(terminal.output().find(kPrompt + "ab\x1b[90mHINT\x1b[0m"), std::string::npos);
  EXPECT_NE(terminal.output().find(kCont + "cd\x1b[90mHINT\x1b[0m"), std::string::npos);

  app.hint.reset();
  app.input.load_text("print(1)");
  app.search.active = true;
  app.search.query = "pri";
  terminal.output().clear();
  ASSERT_TRUE(render_frame(app, terminal));
  EXPECT_NE(terminal.output().find("\x1b[3m\x1b[90m(reverse-i-search)`pri': \x1b[0mprint(1)"), std::string::npos);
}

TEST(RenderFrame, LongLinesAreCutAtTheRightEdge) {
  ReplApp app;
  // Ten columns less the prompt's two leave eight: eight z of the million, or four of the five
  // double-width characters. The cursor belongs after the loaded text but is held at the last
  // column, 9.
  app.input.load_text(std::string(1000000, 'z') + "\n\u4e2d\u6587\u4e2d\u6587\u4e2d");
  Terminal terminal = Terminal::fake({10, 5}, 0);
  ASSERT_TRUE(render_frame(app, terminal));
  EXPECT_NE(terminal.output().find(kPrompt + std::string(8, 'z') + at(1, 0)), std::string::npos);
  // Wide characters count two columns: three of them fit behind the two-column prompt.
  EXPECT_NE(terminal.output().find(kCont + "\u4e2d\u6587\u4e2d\u6587" + at(1, 9)), std::string::npos);
}

TEST(ClearScreen, ClosesThePopupAndPutsTheInputOnTop) {
  ReplApp app;
  app.popup.candidates.push_back({"a", "variable", 0, 0});
  app.popup.visible = true;
  app.popup_rows = 1;
  Terminal terminal = Terminal::fake({40, 10}, 7);
  // Erases the screen and sends the cursor home without drawing a frame; the stored popup row
  // count must drop to zero with it.
  ASSERT_TRUE(clear_screen(app, terminal));
  EXPECT_EQ(terminal.output(), "\x1b[0m\x1b[0m\x1b[2J" + at(0, 0));
  EXPECT_FALSE(app.popup.visible);
  EXPECT_EQ(app.popup_rows, 0);
  EXPECT_EQ(terminal.viewport_top(), 0);
}

TEST(Printing, RowsAboveTheViewport) {
  ReplApp app;
  Terminal terminal = Terminal::fake({12, 4}, 3);
  ASSERT_TRUE(print_error(app.error_color, terminal, "one\ntwo\n"));
  EXPECT_EQ(terminal.output(), at(3, 0) + "\x1b[0m\x1b[J" + "\x1b[38;2;218;60;49mError: one\x1b[0m\r\n" +
                                   "\x1b[38;2;218;60;49mError: two\x1b[0m\r\n");
  // Two rows printed from the last row scroll the terminal, so the viewport stays at row 3, the
  // lowest one.
  EXPECT_EQ(terminal.viewport_top(), 3);
  terminal.output().clear();
  ASSERT_TRUE(print_plain(terminal, ""));
  EXPECT_EQ(terminal.output(), "");
  // The cut after twelve columns drops the escape sequence, the tab and the invalid byte along
  // with the remaining w's.
  ASSERT_TRUE(print_plain(terminal, std::string(30, 'w') + "\x1b[31m\tbad\xff"));
  EXPECT_EQ(terminal.output(), at(3, 0) + "\x1b[0m\x1b[J" + std::string(12, 'w') + "\r\n");
  // The carriage return before a newline is dropped and an empty line is kept, while the final
  // newline opens no further row.
  EXPECT_EQ(split_lines("a\r\nb\n\n"), (std::vector<std::string_view>{"a", "b", ""}));

  Terminal top = Terminal::fake({12, 4}, 0);
  ASSERT_TRUE(print_plain(top, "a\nb"));
  EXPECT_EQ(top.viewport_top(), 2);
  // Results: numbers in palette slot 4 with a highlighter, default colour without one.
  ASSERT_TRUE(print_result(app, top, "3", ResultKind::Int));
  EXPECT_EQ(top.output().find("\x1b[38;2;255;84;78m"), std::string::npos);
}

}  // namespace
}  // namespace velmor::repl
