// Texts of the configuration editor (the /config panel and command, the standalone screen).
#pragma once

#include <string_view>

namespace velmor::repl::msg {

// Holds the wording and colours of the configuration editor as constants: messages, cells, rows,
// footers, help and the lines of the /config command. Patterns with {} are filled by fmt in order
// of position, so a placeholder moved here must be moved in the caller's arguments too. Colours
// are terminal escape sequences inside the text, and the coloured cells close with a reset so that
// their style does not run into what follows. Finished rows pass through cut_row, which copies
// those sequences without counting them as columns.
inline constexpr std::string_view kInvalidNumber = "Invalid number";
inline constexpr std::string_view kValueRange = "Value must be between {} and {}";
inline constexpr std::string_view kSaved = "{} = {} (saved)";
inline constexpr std::string_view kSessionSet = "{} = {}";
inline constexpr std::string_view kUnknownReplKey = "Unknown REPL key: {}";
inline constexpr std::string_view kEditorError = "Error: {}";
inline constexpr std::string_view kPythonError = "{}: {}";
inline constexpr std::string_view kExceptionType = "Exception";
inline constexpr std::string_view kFormatKey = "format.{}";
inline constexpr std::string_view kDefaultConfigName = "velmor.toml";

inline constexpr std::string_view kBoolOn = "\x1b[32mon\x1b[0m";
inline constexpr std::string_view kBoolOff = "\x1b[90moff\x1b[0m";
inline constexpr std::string_view kBoldCell = "\x1b[1m{}\x1b[0m";
inline constexpr std::string_view kGreyCell = "\x1b[90m{}\x1b[0m";
inline constexpr std::string_view kChoiceSeparator = "\x1b[90m | \x1b[0m";
inline constexpr std::string_view kSourceCli = "\x1b[96;1m{}\x1b[0m";
inline constexpr std::string_view kSourceEnv = "\x1b[36m{}\x1b[0m";
inline constexpr std::string_view kSourceFile = "\x1b[0m{}\x1b[0m";
// Unlike its neighbours this has no placeholder: the word itself is fixed and no source text goes
// in.
inline constexpr std::string_view kSourceDefault = "\x1b[90mdefault\x1b[0m";
inline constexpr std::string_view kSourceOther = "\x1b[90m{}\x1b[0m";
inline constexpr std::string_view kSourceSession = "\x1b[35m{}\x1b[0m";

// Drawing, shared by the panel and the screen.
inline constexpr std::string_view kSelectedBackground = "\x1b[48;2;60;60;80m";
inline constexpr std::string_view kHeader = "  \x1b[1m{}\x1b[0m{}";
inline constexpr std::string_view kArrowUp = " \x1b[90m\u25b2\x1b[0m";
inline constexpr std::string_view kArrowDown = " \x1b[90m\u25bc\x1b[0m";
// The key is padded to 18 columns so that the values line up; a longer key is not cut and pushes
// the rest of its row to the right.
inline constexpr std::string_view kItemRow = "{}  {:<18} {}  {}";
// The range hint follows the value with no space between them because kRangeHint brings its own
// two leading spaces; a row without a range then gets no extra gap.
inline constexpr std::string_view kSelectedRow = "\x1b[48;2;60;60;80m{}> {:<18} {}{}  {}\x1b[0m";
inline constexpr std::string_view kEditCell = "\x1b[1m{}\x1b[0m\x1b[90m\u2502\x1b[0m";
inline constexpr std::string_view kRangeHint = "  \x1b[90m{}..{}\x1b[0m";
// The first placeholder sits between the escape's "[" and its "m", so it takes bare colour
// parameters from message_color, not a whole escape sequence.
inline constexpr std::string_view kMessageRow = "  \x1b[{}m{}\x1b[0m";
inline constexpr std::string_view kGreyRow = "  \x1b[90m{}\x1b[0m";
inline constexpr std::string_view kEditFooter = "Enter save  Esc cancel";
inline constexpr std::string_view kPanelFooter = "Enter toggle  \u2191\u2193 nav  Tab group  r reset  ? help  Esc close";
inline constexpr std::string_view kScreenFooter = "Enter toggle  \u2191\u2193 nav  Tab group  r reset  ? help  q quit";
inline constexpr std::string_view kPanelTitle = "  \x1b[90m{}\x1b[0m";
inline constexpr std::string_view kScreenTitle = "\x1b[1m {}\x1b[0m\x1b[90m  (? help  q quit)\x1b[0m";
// The rows both front ends share; editor_help_rows appends the last one, which differs between
// them. The array size is written out, so it has to change along with the rows: too large a size
// would draw an empty row.
inline constexpr std::string_view kHelpRows[4] = {
    "\u2191\u2193/jk  navigate       Enter/Space  toggle/edit",
    "Tab   next group     Shift+Tab    prev group",
    "g     first          G            last",
    "r     reset default  ?            toggle help",
};
inline constexpr std::string_view kPanelHelpLast = "Esc/q close";
inline constexpr std::string_view kScreenHelpLast = "q/Esc quit";

// The /config command.
inline constexpr std::string_view kNoConfigPath = "(no config file: no home directory)";
inline constexpr std::string_view kShowHead = "# {}\n";
inline constexpr std::string_view kGetLine = "{}: {}";
inline constexpr std::string_view kSetLine = "{} = {}{}";
// Brings its own leading space, since kSetLine has none before its last placeholder.
inline constexpr std::string_view kSavedSuffix = " (saved)";
inline constexpr std::string_view kGetUsage = "Usage: /config get KEY";
inline constexpr std::string_view kSetUsage = "Usage: /config set KEY VALUE";
inline constexpr std::string_view kConfigUsage = "Usage: /config [show|get KEY|set KEY VALUE|path]";
inline constexpr std::string_view kUnknownRepr = "?";
inline constexpr std::string_view kReportNotList = "debug_report() must return a list of str";

// The standalone screen (C strings for the C API).
inline constexpr const char* kRunConfigEditorDocText =
    "run_config_editor(config_path=None)\n--\n\nLaunch the standalone config editor TUI.";
inline constexpr std::string_view kConfigPathType = "'{}' object cannot be converted to 'str' (argument 'config_path')";

}  // namespace velmor::repl::msg
