// InputBuffer: the text being typed into the REPL, one string per line, with a cursor (a row
// and a byte column on a character boundary) and the history-browsing position. It knows
// nothing of keys, the screen or execution.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::repl {

struct InputBuffer {
  std::optional<size_t> history_index;
  std::vector<std::string> lines{std::string()};
  std::vector<std::string> saved_input;
  size_t cursor_row = 0;
  size_t cursor_col = 0;

  std::string& line() { return lines[cursor_row]; }
  const std::string& line() const { return lines[cursor_row]; }

  void insert_char(char32_t ch);
  void insert_text(std::string_view text);  // valid UTF-8 without line feeds
  void insert_newline(size_t indent);
  void backspace();
  void delete_char();  // the `delete` operation
  void move_left();
  void move_right();
  void word_left();
  void word_right();
  void home() { cursor_col = 0; }
  void end() { cursor_col = line().size(); }
  void clear_line();
  void delete_word_before();
  void clear();
  void load_text(std::string_view text);
  bool at_line_end() const { return cursor_col >= line().size(); }
  bool is_single_empty_line() const { return lines.size() == 1 && lines[0].empty(); }
  std::string text() const;

 private:
  size_t word_start_before() const;
};

}  // namespace velmor::repl
