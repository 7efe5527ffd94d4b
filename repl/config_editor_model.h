// The configuration editor's model, shared by the REPL's /config panel and the standalone
// editor screen: the fixed table of the eighteen settings in six groups, the items built from a
// configuration report, the editor state and every operation a key triggers, the key map, the
// small display texts, and the value rule that turns a value text into what is written.
// Nothing here does input or output or touches Python: an operation hands back a change record
// and the front end applies it (config_value.h writes it). (The TOML file editor behind
// set_config_value is core/config/config_editor.h, a different thing.)
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "repl/key_decoder.h"

namespace velmor::repl {

enum class KeyKindTag : uint8_t { Bool, Int, Choice };

struct KeyKind {
  KeyKindTag tag = KeyKindTag::Bool;
  int64_t min = 0;  // IntKey, inclusive
  int64_t max = 0;
  std::span<const std::string_view> choices;  // ChoiceKey
};

struct KeySpec {
  KeyKind kind;
  std::string_view key;
  bool is_format = false;
  bool session_only = false;
  uint8_t group = 0;
};

std::span<const KeySpec> editor_key_table();
std::string_view group_name(uint8_t group);
std::string_view default_value_text(std::string_view key);

struct EditorItem {
  KeyKind kind;
  std::string key;
  std::string value;
  std::string default_text;
  std::string source;
  bool is_format = false;
  bool session_only = false;
  uint8_t group = 0;
};

struct ReportEntry {
  std::string key, value, source;
  bool operator==(const ReportEntry&) const = default;
};

struct SessionEntry {
  std::string key, value;
};

enum class MessageKind : uint8_t { Info, Failure };

struct EditorMessage {
  std::string text;
  MessageKind kind = MessageKind::Info;
};

struct SessionChange {
  std::string key, value;
  bool operator==(const SessionChange&) const = default;
};

struct ConfigChange {
  std::string key, value;
  bool is_format = false;
  bool operator==(const ConfigChange&) const = default;
};

using EditorChange = std::variant<SessionChange, ConfigChange>;

struct HeaderRow {
  uint8_t group = 0;
  bool operator==(const HeaderRow&) const = default;
};
struct ItemRow {
  size_t item = 0;
  bool operator==(const ItemRow&) const = default;
};
using DisplayRow = std::variant<HeaderRow, ItemRow>;

struct ConfigEditor {
  std::vector<EditorItem> items;
  std::string path;
  std::optional<std::string> edit_buffer;  // UTF-8
  size_t cursor = 0;                       // in characters
  std::optional<EditorMessage> message;
  size_t selected = 0;
  size_t scroll = 0;
  bool active = false;
  bool show_help = false;
};

std::vector<ReportEntry> parse_report_lines(const std::vector<std::string>& lines);
void load_items(ConfigEditor& editor, const std::vector<ReportEntry>& report, const std::vector<SessionEntry>& session);
std::vector<DisplayRow> display_rows(const std::vector<EditorItem>& items);
void ensure_visible(ConfigEditor& editor, size_t height);

void move_up(ConfigEditor& editor);
void move_down(ConfigEditor& editor);
void move_first(ConfigEditor& editor);
void move_last(ConfigEditor& editor);
void page_up(ConfigEditor& editor);
void page_down(ConfigEditor& editor);
void next_group(ConfigEditor& editor);
void prev_group(ConfigEditor& editor);
void toggle_help(ConfigEditor& editor);

std::optional<EditorChange> activate(ConfigEditor& editor);
std::optional<EditorChange> commit_edit(ConfigEditor& editor);
std::optional<EditorChange> reset_selected(ConfigEditor& editor);

void edit_insert(ConfigEditor& editor, char32_t ch);
void edit_backspace(ConfigEditor& editor);
void edit_left(ConfigEditor& editor);
void edit_right(ConfigEditor& editor);
void cancel_edit(ConfigEditor& editor);
void close_editor(ConfigEditor& editor);

std::string value_cell(const EditorItem& item);
std::string source_label_editor(std::string_view source);
std::string source_label_report(std::string_view source);
std::string_view modified_marker(const EditorItem& item);
std::string_view message_color(MessageKind kind);

// What one key does to the editor: the change record to apply, and whether the key asks to
// leave the editor (the panel closes, the standalone screen quits).
struct EditorKeyOutcome {
  std::optional<EditorChange> change;
  bool leave = false;
};
EditorKeyOutcome editor_key(ConfigEditor& editor, const KeyEvent& key);

// The value rule of every write: a boolean word, "unlimited" (None), a 64-bit decimal, or the
// text unchanged. parse_config_value (config_value.h) makes the Python object from it.
struct NoneValue {
  bool operator==(const NoneValue&) const = default;
};
using ConfigScalar = std::variant<bool, NoneValue, int64_t, std::string>;
ConfigScalar parse_config_text(std::string_view text);

}  // namespace velmor::repl
