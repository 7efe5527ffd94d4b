// Editing operations of the REPL's input. Word operations count the ASCII white space (space,
// tab, line feed, form feed, carriage return) as separators and every other byte as part of a
// word, so they always stop on character boundaries.
#include "repl/input_buffer.h"

#include "core/unicode_text.h"
#include "repl/text_width.h"

namespace velmor::repl {

namespace {

// Edits a list of lines around one cursor, whose column counts bytes and not characters.
// Single-character steps get their length from the UTF-8 helpers, and word steps split only at
// ASCII white space, so the cursor stays on a character boundary. Operations at the edge of a line
// join it with its neighbour or move there, and do nothing at the edge of the whole text. The list
// always keeps at least one line, which line() relies on.
bool is_word_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

}  // namespace

void InputBuffer::insert_char(char32_t ch) {
  insert_text(unicode::encode_utf8(ch));
}

void InputBuffer::insert_text(std::string_view text) {
  line().insert(cursor_col, text);
  cursor_col += text.size();
}

// Splits the line at the cursor: ab|cd with an indent of 4 becomes ab and four spaces followed by
// cd, with the cursor just before the c.
void InputBuffer::insert_newline(size_t indent) {
  std::string rest = line().substr(cursor_col);
  line().resize(cursor_col);
  std::string next(indent, ' ');
  next += rest;
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(cursor_row) + 1, std::move(next));
  ++cursor_row;
  cursor_col = indent;
}

void InputBuffer::backspace() {
  if (cursor_col > 0) {
    const size_t start = previous_boundary(line(), cursor_col);
    line().erase(start, cursor_col - start);
    cursor_col = start;
  } else if (cursor_row > 0) {
    std::string current = std::move(lines[cursor_row]);
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(cursor_row));
    --cursor_row;
    // The column is taken before the text is appended, so the cursor lands on the seam between the
    // two joined lines.
    cursor_col = line().size();
    line() += current;
  }
}

void InputBuffer::delete_char() {
  if (cursor_col < line().size()) {
    size_t length = 0;
    code_point_at(line(), cursor_col, &length);
    line().erase(cursor_col, length);
  } else if (cursor_row + 1 < lines.size()) {
    std::string next = std::move(lines[cursor_row + 1]);
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(cursor_row) + 1);
    line() += next;
  }
}

void InputBuffer::move_left() {
  if (cursor_col > 0) {
    cursor_col = previous_boundary(line(), cursor_col);
  } else if (cursor_row > 0) {
    --cursor_row;
    cursor_col = line().size();
  }
}

void InputBuffer::move_right() {
  if (cursor_col < line().size()) {
    size_t length = 0;
    code_point_at(line(), cursor_col, &length);
    cursor_col += length;
  } else if (cursor_row + 1 < lines.size()) {
    ++cursor_row;
    cursor_col = 0;
  }
}

// Skips the white space before the cursor, then the word before that: at the end of "foo bar  "
// the result is 4. It returns 0 when only white space precedes.
size_t InputBuffer::word_start_before() const {
  const std::string& l = line();
  size_t i = cursor_col;
  while (i > 0 && is_word_space(l[i - 1])) --i;
  while (i > 0 && !is_word_space(l[i - 1])) --i;
  return i;
}

void InputBuffer::word_left() {
  if (cursor_col > 0) {
    cursor_col = word_start_before();
  } else if (cursor_row > 0) {
    --cursor_row;
    cursor_col = line().size();
  }
}

// Moves to the start of the next word, not the end of this one: from 0 in "foo  bar" the cursor
// goes to 5.
void InputBuffer::word_right() {
  const std::string& l = line();
  if (cursor_col < l.size()) {
    size_t i = cursor_col;
    while (i < l.size() && !is_word_space(l[i])) ++i;
    while (i < l.size() && is_word_space(l[i])) ++i;
    cursor_col = i;
  } else if (cursor_row + 1 < lines.size()) {
    ++cursor_row;
    cursor_col = 0;
  }
}

void InputBuffer::clear_line() {
  line().clear();
  cursor_col = 0;
}

// Unlike backspace, this never joins lines: at column 0 it does nothing.
void InputBuffer::delete_word_before() {
  if (cursor_col == 0) return;
  const size_t start = word_start_before();
  line().erase(start, cursor_col - start);
  cursor_col = start;
}

// Also resets the history position and the saved input, which load_text leaves alone.
void InputBuffer::clear() {
  *this = InputBuffer();
}

// Empty text still gives one empty line, and a trailing line feed gives an empty last line, where
// the cursor is then placed.
void InputBuffer::load_text(std::string_view text) {
  lines.clear();
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  cursor_row = lines.size() - 1;
  cursor_col = lines.back().size();
}

std::string InputBuffer::text() const {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace velmor::repl
