// The configuration editor's model: report parsing, items and rows, every operation of the
// key map, the display texts and the value rule.
#include <gtest/gtest.h>

#include <pybind11/pybind11.h>

#include <limits>

#include "repl/config_editor_model.h"
#include "repl/config_value.h"

namespace velmor::repl {
namespace {

// Items are built from report lines through the real parser, so tests state their input in the
// report's own text form. Without arguments every item keeps its default.
ConfigEditor loaded(const std::vector<std::string>& report = {}, const std::vector<SessionEntry>& session = {}) {
  ConfigEditor editor;
  load_items(editor, parse_report_lines(report), session);
  return editor;
}

// Looking items up by key keeps most tests independent of the table order. A missing key records a
// failure but does not stop the test, which then goes on with item 0.
size_t index_of(const ConfigEditor& editor, std::string_view key) {
  for (size_t i = 0; i < editor.items.size(); ++i) {
    if (editor.items[i].key == key) return i;
  }
  ADD_FAILURE() << "no item " << key;
  return 0;
}

// Characters take the full key path. They are inserted only while an edit buffer is open;
// otherwise the same letters act as commands, such as q for leaving.
void type_text(ConfigEditor& editor, std::u32string_view text) {
  for (char32_t ch : text) editor_key(editor, KeyEvent{KeyCode::Char, 0, ch});
}

KeyEvent key(KeyCode code, uint8_t modifiers = 0) { return KeyEvent{code, modifiers, 0}; }
KeyEvent chr(char32_t ch, uint8_t modifiers = 0) { return KeyEvent{KeyCode::Char, modifiers, ch}; }

// A line splits at its first ": ", so "k: : v" keeps ": v" as the value, and "key:value" without
// the blank is no entry. The source is the first word in the last bracket, so "a [b] c" stays
// whole. A line without a bracket counts as "default", while an opened but empty one gives an
// empty source. The prefix "format." is removed only with its dot, which leaves "formatted.k"
// alone.
TEST(ConfigEditorModel, ReportLines) {
  struct Case {
    std::string line;
    std::vector<ReportEntry> expected;
  };
  const std::vector<Case> cases = {
      {"format.indent_size: 2  [file (/home/u/velmor.toml)]", {{"indent_size", "2", "file"}}},
      {"executor: 'ast'  [env (VELMOR_EXECUTOR)]", {{"executor", "'ast'", "env"}}},
      {"theme: dark", {{"theme", "dark", "default"}}},
      {"optimize: 2  [default]", {{"optimize", "2", "default"}}},
      {"x: a [b] c  [cli]]]", {{"x", "a [b] c", "cli"}}},
      {"formatted.k: 1  [file]", {{"formatted.k", "1", "file"}}},
      {"k: : v", {{"k", ": v", "default"}}},
      {"k: v  [", {{"k", "v", ""}}},
      {"--- format config ---", {}},
      {"--- modules ---", {}},
      {"--", {}},
      {"no separator here", {}},
      {"key:value", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_report_lines({c.line}), c.expected) << c.line;
  // Two dashes make no section line.
  EXPECT_EQ(parse_report_lines({"--: 1"}), (std::vector<ReportEntry>{{"--", "1", "default"}}));
}

// Covers the precedence of inputs: max_history is 5 in the report and 2000 in the session, and the
// session wins, also as the source. The unknown key adds no item, so the count stays at 18.
TEST(ConfigEditorModel, ItemsFromReportAndSession) {
  ConfigEditor editor = loaded({"executor: 'ast'  [env (VELMOR_EXECUTOR)]", "format.line_length: 99  [file (/x)]",
                                "max_history: 5  [file]", "unknown_key: 1  [file]"},
                               {{"max_history", "2000"}, {"debug_mode", "true"}});
  ASSERT_EQ(editor.items.size(), 18u);
  EXPECT_TRUE(editor.active);
  const EditorItem& executor = editor.items[0];
  EXPECT_EQ(executor.value, "'ast'");
  EXPECT_EQ(executor.source, "env");
  // The stored value keeps its quotes, yet the cell must still recognise ast as the current
  // choice: bold for the chosen word, grey for the others.
  EXPECT_EQ(value_cell(executor), "\x1b[90mvm\x1b[0m\x1b[90m | \x1b[0m\x1b[1mast\x1b[0m");
  EXPECT_EQ(modified_marker(executor), "*");
  const EditorItem& line_length = editor.items[index_of(editor, "line_length")];
  EXPECT_EQ(line_length.value, "99");
  EXPECT_TRUE(line_length.is_format);
  EXPECT_EQ(editor.items[index_of(editor, "max_history")].value, "2000");
  EXPECT_EQ(editor.items[index_of(editor, "max_history")].source, "session");
  EXPECT_EQ(editor.items[index_of(editor, "debug_mode")].source, "session");
  EXPECT_EQ(editor.items[index_of(editor, "tco")].value, "True");
  EXPECT_EQ(editor.items[index_of(editor, "tco")].source, "default");
  // Activating the env value 'ast' selects "vm".
  auto change = activate(editor);
  EXPECT_EQ(change, EditorChange(ConfigChange{"executor", "vm", false}));
  // Activation also moves the source from env to file, so the row agrees with the change record
  // just returned.
  EXPECT_EQ(editor.items[0].source, "file");
}

// 18 items and 6 group headers make 24 rows. The first group has four items, so rows 1 to 4 are
// items 0 to 3 and row 5 is the second header. Row and item numbers therefore drift apart by one
// with each group.
TEST(ConfigEditorModel, EmptyReportGivesDefaultsAndTwentyFourRows) {
  ConfigEditor editor = loaded();
  for (const EditorItem& item : editor.items) {
    EXPECT_EQ(item.value, default_value_text(item.key));
    EXPECT_EQ(item.source, "default");
  }
  const std::vector<DisplayRow> rows = display_rows(editor.items);
  ASSERT_EQ(rows.size(), 24u);
  EXPECT_EQ(rows[0], DisplayRow(HeaderRow{0}));
  EXPECT_EQ(rows[1], DisplayRow(ItemRow{0}));
  EXPECT_EQ(rows[5], DisplayRow(HeaderRow{1}));
  EXPECT_EQ(rows[23], DisplayRow(ItemRow{17}));
  size_t headers = 0;
  // Adds 1 for a header row and 0 for an item row.
  for (const DisplayRow& row : rows) headers += std::holds_alternative<HeaderRow>(row);
  EXPECT_EQ(headers, 6u);
  // The quoted default of the report form still counts as modified: compared with quotes.
  ConfigEditor quoted = loaded({"executor: 'vm'  [default]"});
  EXPECT_EQ(modified_marker(quoted.items[0]), "*");
  EXPECT_EQ(modified_marker(editor.items[0]), " ");
}

// Choices step to the next word and wrap around: theme goes auto, dark, light, auto. Quotes are
// ignored, even doubled ones. A value that is no valid choice counts as the first, so 'fast' leads
// to ast for executor and dark for theme. For booleans only True and true count as on; "yes" is
// off and turns to "true".
TEST(ConfigEditorModel, ChoiceCyclingAndBoolActivation) {
  struct Case {
    std::string key, value, expected;
  };
  const std::vector<Case> cases = {
      {"executor", "vm", "ast"},       {"executor", "'ast'", "vm"},     {"executor", "'fast'", "ast"},
      {"theme", "'fast'", "dark"},     {"theme", "light", "auto"},      {"theme", "''dark''", "light"},
      {"tco", "False", "true"},        {"tco", "yes", "true"},          {"tco", "True", "false"},
      {"tco", "true", "false"},        {"no_color", "", "true"},
  };
  for (const Case& c : cases) {
    ConfigEditor editor = loaded({c.key + ": " + c.value + "  [file]"});
    editor.selected = index_of(editor, c.key);
    auto change = activate(editor);
    ASSERT_TRUE(change) << c.key << " " << c.value;
    EXPECT_EQ(std::get<ConfigChange>(*change).value, c.expected) << c.key << " " << c.value;
    EXPECT_EQ(editor.items[editor.selected].value, c.expected);
  }
  // A session key gives a SessionChange with the source "session".
  ConfigEditor editor = loaded();
  editor.selected = index_of(editor, "debug_mode");
  EXPECT_EQ(activate(editor), EditorChange(SessionChange{"debug_mode", "true"}));
  EXPECT_EQ(editor.items[editor.selected].source, "session");
  // A selection past the end must give no change instead of reading outside the items.
  editor.selected = 99;
  EXPECT_FALSE(activate(editor));
}

// Parsing comes before the range check, which decides the message: "-1" and "4" are numbers
// outside 0 to 3, while a leading blank, a fraction or an overflow is no number at all. The
// accepted "+03" is saved in its plain form "3".
TEST(ConfigEditorModel, NumberCommits) {
  struct Case {
    std::u32string typed;
    std::optional<std::string> saved;  // else the message
    std::string message;
  };
  const std::vector<Case> cases = {
      {U"abc", std::nullopt, "Invalid number"},
      {U"", std::nullopt, "Invalid number"},
      {U"+", std::nullopt, "Invalid number"},
      {U" 2", std::nullopt, "Invalid number"},
      {U"1.5", std::nullopt, "Invalid number"},
      {U"99999999999999999999", std::nullopt, "Invalid number"},
      {U"-1", std::nullopt, "Value must be between 0 and 3"},
      {U"4", std::nullopt, "Value must be between 0 and 3"},
      {U"+03", "3", ""},
      {U"0", "0", ""},
  };
  for (const Case& c : cases) {
    ConfigEditor editor = loaded();
    editor.selected = index_of(editor, "optimize");
    // The first Enter only opens the buffer, filled with the current value and with the cursor
    // behind it, so no change is reported yet.
    EXPECT_FALSE(editor_key(editor, key(KeyCode::Enter)).change);
    ASSERT_TRUE(editor.edit_buffer);
    EXPECT_EQ(*editor.edit_buffer, "2");
    EXPECT_EQ(editor.cursor, 1u);
    // Removes the prefilled "2", so that the typed text alone is committed.
    editor_key(editor, key(KeyCode::Backspace));
    type_text(editor, c.typed);
    EditorKeyOutcome outcome = editor_key(editor, key(KeyCode::Enter));
    if (c.saved) {
      EXPECT_EQ(outcome.change, EditorChange(ConfigChange{"optimize", *c.saved, false}));
      EXPECT_FALSE(editor.edit_buffer);
      EXPECT_FALSE(editor.message);
      // The item takes the normalised number, not the typed characters.
      EXPECT_EQ(editor.items[editor.selected].value, *c.saved);
      EXPECT_EQ(editor.items[editor.selected].source, "file");
    } else {
      EXPECT_FALSE(outcome.change);
      ASSERT_TRUE(editor.message);
      EXPECT_EQ(editor.message->text, c.message);
      EXPECT_EQ(editor.message->kind, MessageKind::Failure);
      ASSERT_TRUE(editor.edit_buffer);  // typing goes on with the same text
      // A refused commit must leave the item untouched; only the buffer holds the bad text.
      EXPECT_EQ(editor.items[editor.selected].value, "2");
      // A failure message stays through typing and goes with Esc.
      editor_key(editor, key(KeyCode::Esc));
      EXPECT_FALSE(editor.edit_buffer);
      EXPECT_FALSE(editor.message);
    }
  }
  // The format key's change record says so.
  ConfigEditor editor = loaded();
  editor.selected = index_of(editor, "indent_size");
  activate(editor);
  // The default is a single digit, so one Backspace empties the buffer.
  editor_key(editor, key(KeyCode::Backspace));
  type_text(editor, U"8");
  // The last field is true although no report line with the "format." prefix was loaded: it
  // belongs to the key, not to the input.
  EXPECT_EQ(commit_edit(editor), EditorChange(ConfigChange{"indent_size", "8", true}));
  // A commit on an item that is not a number drops the buffer.
  editor.selected = 0;
  // Set by hand, because activating a choice item cycles its value and opens no buffer.
  editor.edit_buffer = "1";
  EXPECT_FALSE(commit_edit(editor));
  EXPECT_FALSE(editor.edit_buffer);
}

TEST(ConfigEditorModel, Reset) {
  ConfigEditor editor = loaded({"tco: false  [file]", "optimize: 2  [file]"});
  editor.selected = index_of(editor, "optimize");
  // Reset compares texts, not sources. The value came from a file, but "2" is also the default, so
  // there is nothing to write.
  EXPECT_FALSE(reset_selected(editor));  // already the default text
  editor.selected = index_of(editor, "tco");
  // Goes through the key map to show that r does the same as calling reset_selected.
  auto change = editor_key(editor, chr(U'r')).change;
  EXPECT_EQ(change, EditorChange(ConfigChange{"tco", "True", false}));
  EXPECT_EQ(editor.items[editor.selected].value, "True");
  // "True" is no boolean word of the value rule: it is written as the text.
  EXPECT_EQ(parse_config_text("True"), ConfigScalar(std::string("True")));
  editor.selected = index_of(editor, "max_history");
  editor.items[editor.selected].value = "5000";
  // The kind of record follows the key: a session key gives a SessionChange here just as it does
  // on activation.
  EXPECT_EQ(reset_selected(editor), EditorChange(SessionChange{"max_history", "1000"}));
  // Quotes of a default text do not reach the change record.
  editor.items[0].default_text = "'vm'";
  editor.selected = 0;
  EXPECT_EQ(reset_selected(editor), EditorChange(ConfigChange{"executor", "vm", false}));
}

// Tab goes to the first item of the next group and wraps from the last group to item 0. BackTab
// goes to the start of the previous group, not of the current one: from 5, inside the group that
// starts at 4, it lands on 0. Pages move five items and stop at the ends, so 10 goes to 5 and 3
// goes to 0. Unexpected extra modifiers, such as Alt with G, make a key do nothing.
TEST(ConfigEditorModel, GroupAndPageMovesAtBothEnds) {
  ConfigEditor editor = loaded();
  const size_t last_group_first = index_of(editor, "show_parse_time");
  struct Case {
    size_t from;
    KeyEvent key;
    size_t to;
  };
  const std::vector<Case> cases = {
      {0, key(KeyCode::Tab), 4},
      {16, key(KeyCode::Tab), 0},
      {0, key(KeyCode::BackTab, kShift), last_group_first},
      {5, key(KeyCode::BackTab, kShift), 0},
      {4, key(KeyCode::BackTab, kShift), 0},
      {7, key(KeyCode::BackTab, kShift), 4},
      {7, key(KeyCode::BackTab, kShift | kCtrl), 7},
      {15, key(KeyCode::PageDown), 17},
      {3, key(KeyCode::PageUp), 0},
      {10, key(KeyCode::PageUp), 5},
      {0, key(KeyCode::Up), 0},
      {17, key(KeyCode::Down), 17},
      {17, chr(U'k', kCtrl), 16},
      {0, chr(U'j'), 1},
      {9, chr(U'g'), 0},
      {9, key(KeyCode::Home), 0},
      {0, chr(U'G', kShift), 17},
      {0, chr(U'G', kShift | kAlt), 0},
      {0, key(KeyCode::End), 17},
      {3, chr(U'x'), 3},
  };
  for (const Case& c : cases) {
    // The editor is shared by all rows, so the start position is set each time and no row depends
    // on the one before.
    editor.selected = c.from;
    editor_key(editor, c.key);
    EXPECT_EQ(editor.selected, c.to) << "from " << c.from;
  }
  // Navigation drops an info message and keeps a failure.
  editor.selected = 3;
  // An info message is outdated as soon as the user moves on, whereas a failure should stay
  // readable.
  editor.message = EditorMessage{"tco = true (saved)", MessageKind::Info};
  move_up(editor);
  EXPECT_FALSE(editor.message);
  editor.message = EditorMessage{"Error: x", MessageKind::Failure};
  move_down(editor);
  EXPECT_TRUE(editor.message);
  // Leaving, and no movement in an empty editor.
  EXPECT_TRUE(editor_key(editor, chr(U'q')).leave);
  EXPECT_TRUE(editor_key(editor, key(KeyCode::Esc)).leave);
  EXPECT_TRUE(editor_key(editor, chr(U'c', kCtrl)).leave);
  EXPECT_FALSE(editor_key(editor, chr(U'c')).leave);
  editor_key(editor, chr(U'?'));
  EXPECT_TRUE(editor.show_help);
  close_editor(editor);
  EXPECT_FALSE(editor.active);
  EXPECT_FALSE(editor.show_help);
  // Without items an end position computed as size minus one would wrap to a huge index. Each of
  // these keys must leave the selection at 0.
  for (KeyEvent k : {key(KeyCode::Tab), key(KeyCode::BackTab, kShift), key(KeyCode::PageDown), key(KeyCode::End),
                     key(KeyCode::Enter), chr(U'r')}) {
    editor_key(editor, k);
    EXPECT_EQ(editor.selected, 0u);
  }
}

// The scroll position counts display rows, headers included, and two lines of the height are not
// available for rows. The same editor is used throughout, so each step starts from the scroll
// position left by the step before.
TEST(ConfigEditorModel, EnsureVisible) {
  ConfigEditor editor = loaded();
  // Seven rows shown (height 9): the last item scrolls to the bottom row.
  editor.selected = 17;
  ensure_visible(editor, 9);
  // Item 17 is in row 23, the last of 24. With seven rows in view the first visible one is 17.
  EXPECT_EQ(editor.scroll, 24u - 7u);
  // Back up to the first item of a group brings its header in.
  editor.selected = index_of(editor, "enable_cache");  // row 9, its header row 8
  ensure_visible(editor, 9);
  // Row 9 lies above the window that began at 17. Scrolling stops one row earlier, at 8, to show
  // the header too.
  EXPECT_EQ(editor.scroll, 8u);
  // A tiny height still keeps one row.
  editor.selected = 0;
  ensure_visible(editor, 0);
  // Item 0 is in row 1 directly under header row 0, so the header pulls the position to 0.
  EXPECT_EQ(editor.scroll, 0u);
  editor.selected = 1;
  ensure_visible(editor, 0);
  // Item 1 is in row 2 and has no header directly above it, so the single visible row is the item
  // itself.
  EXPECT_EQ(editor.scroll, 2u);
}

// The cursor counts characters while the buffer is UTF-8. After the first typing it holds three
// characters in six bytes, and the cursor is 3, not 6. Each edit must turn the character position
// into a byte offset, or it would cut a sequence in half.
TEST(ConfigEditorModel, NonAsciiTyping) {
  ConfigEditor editor = loaded();
  editor.selected = index_of(editor, "optimize");
  activate(editor);
  type_text(editor, U"\u00e9\u4e2d");
  EXPECT_EQ(*editor.edit_buffer, "2\u00e9\u4e2d");
  EXPECT_EQ(editor.cursor, 3u);
  editor_key(editor, key(KeyCode::Left));
  editor_key(editor, key(KeyCode::Left));
  // Two steps left put the cursor at 1, right after the "2". Inserting there moves it to 2.
  type_text(editor, U"\U0001F600");
  EXPECT_EQ(*editor.edit_buffer, "2\U0001F600\u00e9\u4e2d");
  editor_key(editor, key(KeyCode::Right));
  // Right moves the cursor to 3, behind the accented letter, so Backspace removes that letter
  // whole and leaves the cursor at 2.
  editor_key(editor, key(KeyCode::Backspace));
  EXPECT_EQ(*editor.edit_buffer, "2\U0001F600\u4e2d");
  EXPECT_EQ(editor.cursor, 2u);
  // More steps than there are characters: the cursor stops at the end.
  for (int i = 0; i < 5; ++i) editor_key(editor, key(KeyCode::Right));
  EXPECT_EQ(editor.cursor, 3u);
  // Control characters and keys with other modifiers type nothing.
  editor_key(editor, chr(U'\x07'));
  editor_key(editor, chr(U'a', kCtrl));
  editor_key(editor, chr(U'A', kShift));
  // Of the three keys just sent only the shifted A is inserted, since Shift is part of ordinary
  // typing and Ctrl is not.
  EXPECT_EQ(*editor.edit_buffer, "2\U0001F600\u4e2dA");
  // Nine presses for four characters: the surplus ones must do nothing at an empty buffer.
  for (int i = 0; i < 9; ++i) editor_key(editor, key(KeyCode::Backspace));
  EXPECT_EQ(*editor.edit_buffer, "");
  EXPECT_EQ(editor.cursor, 0u);
  EXPECT_FALSE(editor_key(editor, key(KeyCode::Enter)).change);
  EXPECT_EQ(editor.message->text, "Invalid number");
}

// The cell depends on the kind and the value alone, so a bare item with these two fields is
// enough. "yes" shows as off, matching activation, which also treats it as not on.
TEST(ConfigEditorModel, DisplayTexts) {
  EditorItem item;
  item.kind = editor_key_table()[2].kind;  // tco
  item.value = "true";
  EXPECT_EQ(value_cell(item), "\x1b[32mon\x1b[0m");
  item.value = "yes";
  EXPECT_EQ(value_cell(item), "\x1b[90moff\x1b[0m");
  item.kind = editor_key_table()[1].kind;  // optimize
  item.value = "3";
  EXPECT_EQ(value_cell(item), "\x1b[1m3\x1b[0m");
  struct Case {
    std::string source, editor, report;
  };
  // The two views differ in one row: session is grey in the editor and magenta in the report. An
  // unknown source is shown in grey with its own text.
  const std::vector<Case> cases = {
      {"cli", "\x1b[96;1mcli\x1b[0m", "\x1b[96;1mcli\x1b[0m"},
      {"env", "\x1b[36menv\x1b[0m", "\x1b[36menv\x1b[0m"},
      {"file", "\x1b[0mfile\x1b[0m", "\x1b[0mfile\x1b[0m"},
      {"default", "\x1b[90mdefault\x1b[0m", "\x1b[90mdefault\x1b[0m"},
      {"session", "\x1b[90msession\x1b[0m", "\x1b[35msession\x1b[0m"},
      {"odd", "\x1b[90modd\x1b[0m", "\x1b[90modd\x1b[0m"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(source_label_editor(c.source), c.editor);
    EXPECT_EQ(source_label_report(c.source), c.report);
  }
}

// Only the exact lower-case words become booleans or none; "True" and "ON" stay text. Whole
// numbers become integers over the full signed 64-bit range, and one step beyond,
// 9223372036854775808, stays text instead of wrapping or failing. Fractions, a lone sign and the
// empty text are kept as they are.
TEST(ConfigEditorModel, ValueRule) {
  namespace py = pybind11;
  struct Case {
    std::string text;
    ConfigScalar expected;
  };
  const std::vector<Case> cases = {
      {"on", true},
      {"yes", true},
      {"true", true},
      {"off", false},
      {"no", false},
      {"false", false},
      {"unlimited", NoneValue{}},
      {"9223372036854775807", int64_t{9223372036854775807}},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"+5", int64_t{5}},
      {"9223372036854775808", std::string("9223372036854775808")},
      {"True", std::string("True")},
      {"ON", std::string("ON")},
      {"1.5", std::string("1.5")},
      {"", std::string("")},
      {"-", std::string("-")},
      {"dark mode", std::string("dark mode")},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_config_text(c.text), c.expected) << c.text;
  // The steal takes over the reference that the call returns; borrowing would add one more and
  // leak the object. These lines create Python objects, so an interpreter has to be running before
  // the test starts.
  py::object on = py::reinterpret_steal<py::object>(parse_config_value("on"));
  // Tests identity with Python's True, which the integer 1 would not pass although it compares
  // equal.
  EXPECT_TRUE(on.is(py::bool_(true)));
  EXPECT_TRUE(py::reinterpret_steal<py::object>(parse_config_value("unlimited")).is_none());
  py::object big = py::reinterpret_steal<py::object>(parse_config_value("9223372036854775807"));
  EXPECT_TRUE(py::isinstance<py::int_>(big));
  EXPECT_EQ(py::repr(big).cast<std::string>(), "9223372036854775807");
  py::object text = py::reinterpret_steal<py::object>(parse_config_value("9223372036854775808"));
  // The Python form keeps the same limit as the scalar form above: the number that no longer fits
  // arrives as a str with its digits unchanged.
  EXPECT_TRUE(py::isinstance<py::str>(text));
  EXPECT_EQ(text.cast<std::string>(), "9223372036854775808");
}

}  // namespace
}  // namespace velmor::repl
