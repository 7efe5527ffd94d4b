// The editor model: every operation is a few lines over the state, with no input or output.
// The typed number is UTF-8 with its cursor counted in characters; every move goes through
// the byte offset of a character boundary, so the buffer stays valid text.
#include "repl/config_editor_model.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/config/text_rules.h"
#include "core/unicode_text.h"
#include "repl/config_editor_texts.h"

namespace velmor::repl {

namespace {

// The order is the order in which activate cycles through the choices and value_cell prints them.
constexpr std::array<std::string_view, 2> kExecutorChoices = {"vm", "ast"};
constexpr std::array<std::string_view, 3> kThemeChoices = {"auto", "dark", "light"};
// KeySpec::group is an index into this array, so reordering it means renumbering the last column
// of kKeyTable.
constexpr std::array<std::string_view, 6> kGroupNames = {"execution", "display", "cache", "debug", "format", "repl"};

constexpr KeyKind kBool{KeyKindTag::Bool, 0, 0, {}};
// Both limits are inclusive; commit_edit rejects numbers outside them.
constexpr KeyKind int_kind(int64_t min, int64_t max) { return KeyKind{KeyKindTag::Int, min, max, {}}; }
// The span refers to the array without copying it, so the choices need static storage, as the
// constexpr arrays above have.
constexpr KeyKind choice_kind(std::span<const std::string_view> choices) {
  return KeyKind{KeyKindTag::Choice, 0, 0, choices};
}

// After the kind and the key come is_format, session_only and the group index. Rows of one group
// must stay together: display_rows starts a header wherever the group changes, and the group jumps
// rely on the same layout. A new key also needs a row in kDefaults.
constexpr std::array<KeySpec, 18> kKeyTable = {{
    {choice_kind(kExecutorChoices), "executor", false, false, 0},
    {int_kind(0, 3), "optimize", false, false, 0},
    {kBool, "tco", false, false, 0},
    {kBool, "jit", false, false, 0},
    {kBool, "no_color", false, false, 1},
    {choice_kind(kThemeChoices), "theme", false, false, 1},
    {kBool, "enable_cache", false, false, 2},
    {int_kind(0, 10000), "cache_max_size_mb", false, false, 2},
    {int_kind(0, 999999), "cache_ttl_seconds", false, false, 2},
    {kBool, "log_varez_errors", false, false, 3},
    {int_kind(0, 10000), "max_varez_logs", false, false, 3},
    {int_kind(0, 65536), "memory_limit", false, false, 3},
    {int_kind(1, 16), "indent_size", true, false, 4},
    {int_kind(40, 500), "line_length", true, false, 4},
    {kBool, "show_parse_time", false, true, 5},
    {kBool, "show_exec_time", false, true, 5},
    {kBool, "debug_mode", false, true, 5},
    {int_kind(100, 100000), "max_history", false, true, 5},
}};

struct DefaultText {
  std::string_view key, text;
};
// Kept as text because items hold, show and compare their values as text. The keys must match
// those in kKeyTable, since a key missing here gets an empty default.
constexpr std::array<DefaultText, 18> kDefaults = {{
    {"executor", "vm"},        {"optimize", "2"},
    {"tco", "True"},           {"jit", "False"},
    {"no_color", "False"},     {"theme", "auto"},
    {"enable_cache", "True"},  {"cache_max_size_mb", "100"},
    {"cache_ttl_seconds", "86400"}, {"log_varez_errors", "True"},
    {"max_varez_logs", "50"},  {"memory_limit", "2048"},
    {"indent_size", "4"},      {"line_length", "120"},
    {"show_parse_time", "false"}, {"show_exec_time", "false"},
    {"debug_mode", "false"},   {"max_history", "1000"},
}};

// Number of items, not of screen rows, that PageUp and PageDown move; headers are not counted.
constexpr size_t kPageStep = 5;

// ASCII white space at both ends: report lines come from the runtime, but any bytes must do.
std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const size_t first = text.find_first_not_of(kSpace);
  // Text that is all white space has to leave here, because the substr below would otherwise start
  // at npos and throw.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Quoted and bare spellings compare equal after this: 'dark' in quotes becomes dark. Each end is
// stripped on its own, so the quotes need not be paired. The result is a view into the argument.
std::string_view strip_single_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '\'') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\'') text.remove_suffix(1);
  return text;
}

// Moving the selection drops a confirmation but keeps a failure on screen, so the user does not
// lose it by pressing an arrow key.
void clear_info_message(ConfigEditor& editor) {
  if (editor.message && editor.message->kind == MessageKind::Info) editor.message.reset();
}

// Also false for an empty item list, since `selected` is then 0 and so is the size.
bool in_range(const ConfigEditor& editor) { return editor.selected < editor.items.size(); }

// The item's source after a change made here, and the record that carries the change.
EditorChange changed(EditorItem& item, std::string value) {
  // The label changes as soon as the record is made; the model itself writes nothing and leaves
  // that to whoever receives the record.
  item.source = item.session_only ? "session" : "file";
  if (item.session_only) return SessionChange{item.key, std::move(value)};
  return ConfigChange{item.key, std::move(value), item.is_format};
}

// The byte offset of character `chars` of valid UTF-8 text (its size past the end).
size_t byte_offset(std::string_view text, size_t chars) {
  size_t at = 0;
  while (chars > 0 && at < text.size()) {
    size_t length = 1;
    (void)config::decode_at(text, at, &length);
    at += length;
    --chars;
  }
  return at;
}

// The form is chosen at run time, so fmt cannot check it while compiling, and fmt::runtime states
// that. A form that asks for more than the one argument would throw when used.
std::string wrap(std::string_view form, std::string_view text) { return fmt::format(fmt::runtime(form), text); }

// The default form takes no argument, unlike the others. "session" gets its own form only when the
// flag is set; otherwise it falls through to the form for other sources.
std::string source_label(std::string_view source, bool session_magenta) {
  if (source == "cli") return wrap(msg::kSourceCli, source);
  if (source == "env") return wrap(msg::kSourceEnv, source);
  if (source == "file") return wrap(msg::kSourceFile, source);
  if (source == "default") return std::string(msg::kSourceDefault);
  if (session_magenta && source == "session") return wrap(msg::kSourceSession, source);
  return wrap(msg::kSourceOther, source);
}

// The modifiers must be exactly Ctrl, so Ctrl+Shift+C does not count.
bool is_ctrl_c(const KeyEvent& key) { return key.code == KeyCode::Char && key.ch == U'c' && key.modifiers == kCtrl; }

// Keys while a number is being typed. None of them asks to close the panel: Esc and Ctrl+C just
// drop the edit, and a further press then reaches browsing_key, which closes.
EditorKeyOutcome typing_key(ConfigEditor& editor, const KeyEvent& key) {
  switch (key.code) {
    case KeyCode::Backspace:
      edit_backspace(editor);
      return {};
    case KeyCode::Enter:
      return {commit_edit(editor), false};
    case KeyCode::Left:
      edit_left(editor);
      return {};
    case KeyCode::Right:
      edit_right(editor);
      return {};
    case KeyCode::Esc:
      cancel_edit(editor);
      return {};
    case KeyCode::Char:
      // Has to come before the modifier test, which would ignore this key because Ctrl is set.
      if (is_ctrl_c(key)) {
        cancel_edit(editor);
      } else if ((key.modifiers & ~kShift) == 0) {
        edit_insert(editor, key.ch);
      }
      return {};
    default:
      return {};
  }
}

// Keys while no number is being typed. Named keys are settled in the first switch; character keys
// break out of it to the Ctrl+C test and the letter shortcuts. The outcome carries either a change
// to apply or a true flag that asks to close.
EditorKeyOutcome browsing_key(ConfigEditor& editor, const KeyEvent& key) {
  switch (key.code) {
    case KeyCode::Up: move_up(editor); return {};
    case KeyCode::Down: move_down(editor); return {};
    case KeyCode::Home: move_first(editor); return {};
    case KeyCode::End: move_last(editor); return {};
    case KeyCode::PageUp: page_up(editor); return {};
    case KeyCode::PageDown: page_down(editor); return {};
    case KeyCode::Tab: next_group(editor); return {};
    case KeyCode::BackTab:
      if (key.modifiers == kShift) prev_group(editor);
      return {};
    case KeyCode::Enter: return {activate(editor), false};
    case KeyCode::Esc: return {std::nullopt, true};
    case KeyCode::Char: break;
    default: return {};
  }
  // Tested before the letters, so that Ctrl+C closes whatever a plain "c" may come to mean in the
  // switch below.
  if (is_ctrl_c(key)) return {std::nullopt, true};
  switch (key.ch) {
    case U'k': move_up(editor); return {};
    case U'j': move_down(editor); return {};
    case U'g': move_first(editor); return {};
    case U'G':
      if (key.modifiers == kShift) move_last(editor);
      return {};
    case U' ': return {activate(editor), false};
    case U'r': return {reset_selected(editor), false};
    case U'?': toggle_help(editor); return {};
    case U'q': return {std::nullopt, true};
    default: return {};
  }
}

}  // namespace

std::span<const KeySpec> editor_key_table() { return kKeyTable; }

// An index past the last group gives an empty name instead of reading outside the array.
std::string_view group_name(uint8_t group) { return group < kGroupNames.size() ? kGroupNames[group] : ""; }

std::string_view default_value_text(std::string_view key) {
  for (const DefaultText& entry : kDefaults) {
    if (entry.key == key) return entry.text;
  }
  return "";
}

// Turns lines of the form "key: value [source ...]" into entries. "theme: 'dark' [file x]" becomes
// key theme, value 'dark' with its quotes, and source file. Rules that begin with "---" and lines
// without ": " are skipped.
std::vector<ReportEntry> parse_report_lines(const std::vector<std::string>& lines) {
  std::vector<ReportEntry> entries;
  for (const std::string& line_text : lines) {
    const std::string_view line = line_text;
    if (line.size() >= 3 && line.starts_with("---")) continue;
    const size_t colon = line.find(": ");
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    const std::string_view rest = line.substr(colon + 2);
    // The prefix is 7 bytes long. The key table uses bare names, so format.indent_size has to
    // become indent_size to be found by load_items.
    if (key.starts_with("format.")) key.remove_prefix(7);
    ReportEntry entry{std::string(key), {}, {}};
    // Searching from the right lets the value contain brackets of its own: in "k: [1] [env]" the
    // value is [1] and the source env.
    const size_t bracket = rest.rfind('[');
    if (bracket == std::string_view::npos) {
      entry.value = rest;
      entry.source = "default";
    } else {
      entry.value = trim_ascii(rest.substr(0, bracket));
      std::string_view inner = rest.substr(bracket + 1);
      while (!inner.empty() && inner.back() == ']') inner.remove_suffix(1);
      // Keeps the first word only; without a space, find gives npos and substr takes the whole
      // text.
      entry.source = inner.substr(0, inner.find(' '));
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Rebuilds the whole panel state in table order. A session entry wins over a report entry, which
// wins over the default. Entries with keys outside the table are dropped, and of repeated keys the
// first one counts.
void load_items(ConfigEditor& editor, const std::vector<ReportEntry>& report, const std::vector<SessionEntry>& session) {
  editor.items.clear();
  editor.edit_buffer.reset();
  editor.cursor = 0;
  editor.message.reset();
  editor.show_help = false;
  editor.selected = 0;
  editor.scroll = 0;
  // The table lists its keys group by group already.
  for (const KeySpec& spec : kKeyTable) {
    EditorItem item{spec.kind, std::string(spec.key), {}, std::string(default_value_text(spec.key)), {},
                    spec.is_format, spec.session_only, spec.group};
    auto from_session = std::find_if(session.begin(), session.end(), [&](const SessionEntry& e) { return e.key == spec.key; });
    auto from_report = std::find_if(report.begin(), report.end(), [&](const ReportEntry& e) { return e.key == spec.key; });
    if (from_session != session.end()) {
      item.value = from_session->value;
      item.source = "session";
    } else if (from_report != report.end()) {
      item.value = from_report->value;
      item.source = from_report->source;
    } else {
      item.value = item.default_text;
      item.source = "default";
    }
    editor.items.push_back(std::move(item));
  }
  // Set last, once the items are in place.
  editor.active = true;
}

// Puts a header before the first item and wherever the group changes. The 18 table items in 6
// groups give 24 rows, so a row index and an item index are different things; ItemRow keeps the
// item index.
std::vector<DisplayRow> display_rows(const std::vector<EditorItem>& items) {
  std::vector<DisplayRow> rows;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i == 0 || items[i].group != items[i - 1].group) rows.emplace_back(HeaderRow{items[i].group});
    rows.emplace_back(ItemRow{i});
  }
  return rows;
}

// Scrolls as little as needed to show the selected item. With height 12, v is 10; item 8 sits at
// row 11 because three headers precede it, so from scroll 0 the view moves to 11 - 10 + 1 = 2.
void ensure_visible(ConfigEditor& editor, size_t height) {
  const std::vector<DisplayRow> rows = display_rows(editor.items);
  auto found = std::find(rows.begin(), rows.end(), DisplayRow{ItemRow{editor.selected}});
  if (found == rows.end()) return;
  const size_t d = static_cast<size_t>(found - rows.begin());
  // When the row above is the group's header, scrolling up aims at the header, so the group name
  // comes into view together with its first item.
  const size_t e = d > 0 && std::holds_alternative<HeaderRow>(rows[d - 1]) ? d - 1 : d;
  // Two rows of the height are not available for the list. Raising the height to at least 3 first
  // keeps the unsigned subtraction from wrapping and leaves one row.
  const size_t v = std::max<size_t>(height, 3) - 2;
  if (e < editor.scroll) {
    editor.scroll = e;
  } else if (d >= editor.scroll + v) {
    editor.scroll = d - v + 1;
  }
}

void move_up(ConfigEditor& editor) {
  if (editor.selected == 0) return;
  --editor.selected;
  clear_info_message(editor);
}

void move_down(ConfigEditor& editor) {
  // Written as an addition because size() - 1 would wrap to a huge number for an empty list.
  if (editor.selected + 1 >= editor.items.size()) return;
  ++editor.selected;
  clear_info_message(editor);
}

void move_first(ConfigEditor& editor) {
  editor.selected = 0;
  clear_info_message(editor);
}

void move_last(ConfigEditor& editor) {
  if (!editor.items.empty()) editor.selected = editor.items.size() - 1;
  clear_info_message(editor);
}

void page_up(ConfigEditor& editor) {
  // Compares before subtracting, as the index is unsigned: 7 goes to 2, while 5 and 3 both go to
  // 0.
  editor.selected = editor.selected > kPageStep ? editor.selected - kPageStep : 0;
  clear_info_message(editor);
}

void page_down(ConfigEditor& editor) {
  if (editor.items.empty()) return;
  editor.selected = std::min(editor.selected + kPageStep, editor.items.size() - 1);
  clear_info_message(editor);
}

// Goes to the first item of the following group. From the last group no later item differs, so the
// target stays 0 and the selection wraps to the top.
void next_group(ConfigEditor& editor) {
  if (editor.items.empty()) return;
  const size_t from = std::min(editor.selected, editor.items.size() - 1);
  const uint8_t group = editor.items[from].group;
  size_t target = 0;
  for (size_t i = from + 1; i < editor.items.size(); ++i) {
    if (editor.items[i].group != group) {
      target = i;
      break;
    }
  }
  editor.selected = target;
  clear_info_message(editor);
}

// Goes to the first item of the preceding group, even from the middle of a group. From item 7 in
// "cache", j stops at 6, item 5 names group 1, and that group's first item is 4. From the first
// group j reaches 0 and the last group is taken, at item 14.
void prev_group(ConfigEditor& editor) {
  if (editor.items.empty()) return;
  const size_t from = std::min(editor.selected, editor.items.size() - 1);
  size_t j = from;
  while (j > 0 && editor.items[j - 1].group == editor.items[from].group) --j;
  const uint8_t target_group = j == 0 ? editor.items.back().group : editor.items[j - 1].group;
  size_t target = 0;
  for (size_t i = 0; i < editor.items.size(); ++i) {
    if (editor.items[i].group == target_group) {
      target = i;
      break;
    }
  }
  editor.selected = target;
  clear_info_message(editor);
}

void toggle_help(ConfigEditor& editor) { editor.show_help = !editor.show_help; }

// Enter and the space bar end up here. Toggles and choices change the item at once and return the
// record; a number only opens the edit buffer and returns nothing, as its change comes later from
// commit_edit.
std::optional<EditorChange> activate(ConfigEditor& editor) {
  if (editor.edit_buffer) return commit_edit(editor);
  if (!in_range(editor)) return std::nullopt;
  EditorItem& item = editor.items[editor.selected];
  switch (item.kind.tag) {
    case KeyKindTag::Int: {
      // A value that is not text (only bytes from elsewhere could be) starts an empty buffer.
      const std::string_view trimmed = trim_ascii(item.value);
      const bool valid = config::is_valid_utf8(trimmed);
      editor.edit_buffer = valid ? std::string(trimmed) : std::string();
      // Starts the cursor behind the last character, counted in characters to match byte_offset.
      editor.cursor = valid ? config::code_point_count(trimmed) : 0;
      return std::nullopt;
    }
    case KeyKindTag::Choice: {
      const std::span<const std::string_view> choices = item.kind.choices;
      if (choices.empty()) return std::nullopt;
      const std::string_view current = strip_single_quotes(item.value);
      auto found = std::find(choices.begin(), choices.end(), current);
      // A value that is not among the choices is treated as if the first were current, so an
      // unknown theme moves on to "dark". The remainder wraps from the last choice to the first
      // and keeps a list of one in range.
      const size_t next = found == choices.end() ? 1 % choices.size()
                                                 : (static_cast<size_t>(found - choices.begin()) + 1) % choices.size();
      item.value = choices[next];
      return changed(item, item.value);
    }
    case KeyKindTag::Bool:
      // Accepts both spellings of true; anything else counts as off and turns into "true".
      item.value = item.value == "True" || item.value == "true" ? "false" : "true";
      return changed(item, item.value);
  }
  return std::nullopt;
}

// Parses the typed text and checks it against the item's limits. On failure it sets a message and
// puts the buffer back with the cursor untouched, so typing goes on: "7" for optimize, whose range
// is 0 to 3, stays there to be corrected.
std::optional<EditorChange> commit_edit(ConfigEditor& editor) {
  if (!editor.edit_buffer) return std::nullopt;
  std::string buffer = std::move(*editor.edit_buffer);
  // Moving the string out leaves the optional engaged, and editor_key would go on treating keys as
  // typing without this reset.
  editor.edit_buffer.reset();
  if (!in_range(editor) || editor.items[editor.selected].kind.tag != KeyKindTag::Int) return std::nullopt;
  EditorItem& item = editor.items[editor.selected];
  const std::optional<int64_t> number = config::parse_signed_decimal(buffer);
  if (!number) {
    editor.message = EditorMessage{std::string(msg::kInvalidNumber), MessageKind::Failure};
    editor.edit_buffer = std::move(buffer);
    return std::nullopt;
  }
  if (*number < item.kind.min || *number > item.kind.max) {
    editor.message = EditorMessage{fmt::format(msg::kValueRange, item.kind.min, item.kind.max), MessageKind::Failure};
    editor.edit_buffer = std::move(buffer);
    return std::nullopt;
  }
  // Stores the number printed afresh rather than the typed text, so the item holds one plain
  // spelling.
  item.value = fmt::format("{}", *number);
  editor.message.reset();
  editor.cursor = 0;
  return changed(item, item.value);
}

// An item that already holds its default text gives no record, so nothing is applied for it.
std::optional<EditorChange> reset_selected(ConfigEditor& editor) {
  if (!in_range(editor)) return std::nullopt;
  EditorItem& item = editor.items[editor.selected];
  if (item.value == item.default_text) return std::nullopt;
  item.value = item.default_text;
  return changed(item, std::string(strip_single_quotes(item.default_text)));
}

// Takes letters and signs as well as digits; whether the text is a number is decided in
// commit_edit. With the cursor at 1 in "12", typing 5 gives "152" and cursor 2.
void edit_insert(ConfigEditor& editor, char32_t ch) {
  if (!editor.edit_buffer) return;
  // Control characters, surrogates and values beyond Unicode never enter the text.
  if (ch < 0x20 || (ch >= 0x7F && ch < 0xA0) || (ch >= 0xD800 && ch <= 0xDFFF) || ch > 0x10FFFF) return;
  std::string& text = *editor.edit_buffer;
  const size_t at = byte_offset(text, editor.cursor);
  text.insert(at, unicode::encode_utf8(ch));
  // Advances by one whatever the encoded length, because the cursor counts characters.
  ++editor.cursor;
}

void edit_backspace(ConfigEditor& editor) {
  // The zero test also protects the subtraction below, which would wrap on an unsigned cursor.
  if (!editor.edit_buffer || editor.cursor == 0) return;
  std::string& text = *editor.edit_buffer;
  const size_t start = byte_offset(text, editor.cursor - 1);
  // The two offsets enclose exactly one character, so a character of several bytes is removed
  // whole and the text stays valid UTF-8.
  const size_t end = byte_offset(text, editor.cursor);
  text.erase(start, end - start);
  --editor.cursor;
}

void edit_left(ConfigEditor& editor) {
  if (editor.edit_buffer && editor.cursor > 0) --editor.cursor;
}

void edit_right(ConfigEditor& editor) {
  // Compares with the number of characters, not bytes; the cursor may stand just behind the last
  // one.
  if (editor.edit_buffer && editor.cursor < config::code_point_count(*editor.edit_buffer)) ++editor.cursor;
}

// The item's value was not touched during typing, so dropping the buffer is enough to undo the
// edit. A message about a rejected number goes with it.
void cancel_edit(ConfigEditor& editor) {
  editor.edit_buffer.reset();
  editor.cursor = 0;
  editor.message.reset();
}

// Unlike load_items this clears the path too, so opening again has to set it.
void close_editor(ConfigEditor& editor) {
  editor.active = false;
  editor.show_help = false;
  editor.items.clear();
  editor.edit_buffer.reset();
  editor.cursor = 0;
  editor.message.reset();
  editor.path.clear();
  editor.selected = 0;
  editor.scroll = 0;
}

// Choices are printed in full with the current one in bold; if the value matches none of them,
// none is bold.
std::string value_cell(const EditorItem& item) {
  switch (item.kind.tag) {
    case KeyKindTag::Bool:
      return std::string(item.value == "True" || item.value == "true" ? msg::kBoolOn : msg::kBoolOff);
    case KeyKindTag::Int:
      return wrap(msg::kBoldCell, item.value);
    case KeyKindTag::Choice: {
      const std::string_view current = strip_single_quotes(item.value);
      std::string cell;
      for (size_t i = 0; i < item.kind.choices.size(); ++i) {
        if (i > 0) cell += msg::kChoiceSeparator;
        const std::string_view choice = item.kind.choices[i];
        cell += wrap(choice == current ? msg::kBoldCell : msg::kGreyCell, choice);
      }
      return cell;
    }
  }
  return {};
}

// The two labels differ for the source "session" alone, which has its own form in the report.
std::string source_label_editor(std::string_view source) { return source_label(source, false); }
std::string source_label_report(std::string_view source) { return source_label(source, true); }

// The unmodified case is a space and not an empty text, so both results take one column.
std::string_view modified_marker(const EditorItem& item) { return item.value != item.default_text ? "*" : " "; }

std::string_view message_color(MessageKind kind) { return kind == MessageKind::Info ? "32" : "33"; }

// The presence of the edit buffer is the mode switch, which lets the same Enter key open a number
// in one mode and commit it in the other.
EditorKeyOutcome editor_key(ConfigEditor& editor, const KeyEvent& key) {
  return editor.edit_buffer ? typing_key(editor, key) : browsing_key(editor, key);
}

// Words are tried before numbers and must match exactly, in lower case. "on" becomes true,
// "unlimited" becomes NoneValue, "1" becomes the number 1 and not a flag, and whatever is left
// stays text, so this step cannot fail.
ConfigScalar parse_config_text(std::string_view text) {
  if (text == "true" || text == "yes" || text == "on") return true;
  if (text == "false" || text == "no" || text == "off") return false;
  if (text == "unlimited") return NoneValue{};
  if (std::optional<int64_t> number = config::parse_signed_decimal(text)) return *number;
  return std::string(text);
}

}  // namespace velmor::repl
