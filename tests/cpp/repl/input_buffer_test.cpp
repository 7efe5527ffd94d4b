// Editing operations of the REPL's input buffer and the history's browsing and search.
#include <gtest/gtest.h>

#include "repl/input_buffer.h"
#include "repl/repl_history.h"
#include "utf8_cases.h"

namespace velmor::repl {
namespace {

// Puts a buffer into a known state, applies editing operations and compares lines and cursor; the
// history tests do the same for browsing and search. This helper sets the fields directly and
// checks nothing, so the caller must give a row that exists and a column on a character boundary.
// Columns count bytes, not characters.
InputBuffer with(std::vector<std::string> lines, size_t row, size_t col) {
  InputBuffer b;
  b.lines = std::move(lines);
  b.cursor_row = row;
  b.cursor_col = col;
  return b;
}

TEST(InputBuffer, StepsOverAMalformedByteAlone) {
  for (const test::Utf8Case& c : test::kUtf8Cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    const std::string line = std::string(c.bytes) + "x";
    // A length of 0 marks malformed bytes, where the cursor moves by a single byte.
    const size_t step = c.length ? c.length : 1;
    InputBuffer b = with({line}, 0, 0);
    b.move_right();
    EXPECT_EQ(b.cursor_col, step);
    b.move_left();
    EXPECT_EQ(b.cursor_col, 0u);
    b.delete_char();
    EXPECT_EQ(b.lines[0], line.substr(step));
  }
}

TEST(InputBuffer, JoinsSplitsAndWordOperations) {
  InputBuffer b = with({"ab", "cd"}, 1, 0);
  // At column 0 backspace joins the line to the one above, and the cursor stays at the seam,
  // column 2.
  b.backspace();
  EXPECT_EQ(b.lines, std::vector<std::string>{"abcd"});
  EXPECT_EQ(b.cursor_col, 2u);
  b = with({"ab", "cd"}, 0, 2);
  b.delete_char();
  EXPECT_EQ(b.lines, std::vector<std::string>{"abcd"});

  b = with({"ab cd  "}, 0, 7);
  // Both trailing spaces go along with "cd", but the space before the word stays.
  b.delete_word_before();
  EXPECT_EQ(b.lines[0], "ab ");
  b = with({"ab"}, 0, 0);
  b.delete_word_before();
  EXPECT_EQ(b.lines[0], "ab");

  b = with({"caf\u00e9 \u00fcber"}, 0, 0);
  b.word_right();
  // "caf" takes 3 bytes, é 2 and the space 1, so the second word starts at column 6.
  EXPECT_EQ(b.cursor_col, 6u);
  b.word_right();
  EXPECT_EQ(b.cursor_col, b.line().size());
  b.word_left();
  EXPECT_EQ(b.cursor_col, 6u);
  b.move_left();
  b.move_left();
  EXPECT_EQ(b.cursor_col, 3u);  // before the two bytes of é
  b.backspace();
  EXPECT_EQ(b.lines[0], "ca\u00e9 \u00fcber");

  b = with({"abcd"}, 0, 2);
  // The argument is the indent of the new line, and the cursor lands after it.
  b.insert_newline(4);
  EXPECT_EQ(b.lines, (std::vector<std::string>{"ab", "    cd"}));
  EXPECT_EQ(b.cursor_row, 1u);
  EXPECT_EQ(b.cursor_col, 4u);
  b = with({"a", "b"}, 1, 0);
  b.move_left();
  EXPECT_EQ(b.cursor_row, 0u);
  EXPECT_EQ(b.cursor_col, 1u);

  b.load_text("x\ny\n");
  EXPECT_EQ(b.lines, (std::vector<std::string>{"x", "y", ""}));
  EXPECT_EQ(b.cursor_row, 2u);
  EXPECT_EQ(b.text(), "x\ny\n");
}

TEST(ReplHistory, AddBrowseAndSearch) {
  ReplHistory h;
  for (const char* text : {"  A  ", "A", "B", "A", "   ", "x\x1ey"}) h.add(text);
  // Entries are trimmed, blank ones dropped, and a repeat is dropped only directly after its
  // equal. The \x1e goes because it stands for a newline in the file.
  EXPECT_EQ(h.entries, (std::vector<std::string>{"A", "B", "A", "xy"}));
  for (int i = 0; i < 1001; ++i) h.add("e" + std::to_string(i));
  EXPECT_EQ(h.entries.size(), 1000u);
  // 4 + 1001 entries are 5 over the limit, so the first four and e0 fall out.
  EXPECT_EQ(h.entries.front(), "e1");

  ReplHistory small;
  small.entries = {"print(1)", "two\nlines"};
  InputBuffer b;
  // The unsent "z" is kept while browsing and comes back after stepping past the newest entry.
  b.insert_char(U'z');
  history_previous(small, b);
  EXPECT_EQ(b.lines, (std::vector<std::string>{"two", "lines"}));
  history_previous(small, b);
  EXPECT_EQ(b.text(), "print(1)");
  history_previous(small, b);
  EXPECT_EQ(b.text(), "print(1)");
  history_next(small, b);
  history_next(small, b);
  EXPECT_EQ(b.text(), "z");
  EXPECT_FALSE(b.history_index);

  ReplHistory s;
  s.entries = {"print(1)", "other", "PRINT(2)"};
  SearchState search;
  InputBuffer in;
  search.query = "PRI";
  search_again(s, search, in);
  // Matching ignores case and lists indices from oldest to newest, while the buffer shows the
  // newest match.
  EXPECT_EQ(search.matches, (std::vector<size_t>{0, 2}));
  EXPECT_EQ(in.text(), "PRINT(2)");
  search.query = "nothing";
  search_again(s, search, in);
  EXPECT_EQ(in.text(), "");
}

}  // namespace
}  // namespace velmor::repl
