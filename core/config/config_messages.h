// Texts of the configuration layer (loading, the -o items, the environment, queries and the
// file editor), each written once.
#pragma once

#include <string_view>

namespace velmor::config::msg {

// Loading the file.
inline constexpr std::string_view kFileNotFound = "Config file not found: {}";
// The second slot takes the text from read_utf8_file, for example "Cannot read config file
// velmor.toml: stream did not contain valid UTF-8".
inline constexpr std::string_view kCannotRead = "Cannot read config file {}: {}";
inline constexpr std::string_view kInvalidToml = "Invalid TOML in config file {}: {}";
inline constexpr std::string_view kInvalidModulePolicy = "Invalid module policy in {}: {}";
// The policy's name comes first here, then the path, then the reason.
inline constexpr std::string_view kInvalidNamedPolicy = "Invalid named policy '{}' in {}: {}";
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
// The finished text becomes the second part of kInvalidToml, so it names the position but not the
// file.
inline constexpr std::string_view kTomlError = "{} at line {}, column {}";
// Not an error text: it is stored as the detail of entries that come from a mode table.
inline constexpr std::string_view kModeDetail = "{} [mode.{}]";

// The environment.
inline constexpr std::string_view kBadCacheVariable =
    "Invalid value '{}' for VELMOR_CACHE: expected on/true/1/yes or off/false/0/no";
// Takes the rejected value first and the variable's name second.
inline constexpr std::string_view kBadFormatVariable = "Invalid value '{}' for {}: expected an integer";

// The -o items (also the pieces of VELMOR_OPTIMIZE).
inline constexpr std::string_view kUnknownOptimization =
    "Unknown optimization option '{}'. Valid options: tco, jit, level, memory";
// The second slot is the switch: "jit:maybe" gives "Invalid value 'maybe' for 'jit'".
inline constexpr std::string_view kBadSwitchValue = "Invalid value '{}' for '{}': expected on/off/true/false/1/0/yes/no";
// For an item without any colon; kBadMemoryValue covers a value that does not parse.
inline constexpr std::string_view kMemoryNeedsValue = "Option 'memory' requires a value: memory:<MB>";
inline constexpr std::string_view kBadMemoryValue = "Invalid memory value '{}': expected integer (MB)";
inline constexpr std::string_view kLevelNeedsValue = "Option 'level' requires a value: level:<0-3|none|low|medium|high>";
// For a value that is neither a level word nor a number, such as "level:fast". A number outside
// the range, such as "level:7", gets kLevelRange.
inline constexpr std::string_view kBadLevel = "Invalid optimization level '{}': expected 0-3 or none/low/medium/high";
inline constexpr std::string_view kLevelRange = "Optimization level must be 0-3, got {}";
// Filled with the single piece, so "tco,jit:off" yields the details "-o tco" and "-o jit:off".
inline constexpr std::string_view kCliOptimizationDetail = "-o {}";

// Queries.
inline constexpr std::string_view kUnknownKey = "Unknown config key: {}";
// The last two slots are the source and its optional detail, as in "[cli (-o jit)]".
inline constexpr std::string_view kReportLine = "{}: {}  [{}{}]";
inline constexpr std::string_view kReportFormatLine = "format.{}: {}  [{}{}]";
// The leading space belongs to this text, so an entry without a detail prints "[default]" with no
// gap.
inline constexpr std::string_view kReportDetail = " ({})";
inline constexpr std::string_view kReportFormatHeader = "--- format config ---";
inline constexpr std::string_view kReportModulesHeader = "--- modules ---";
inline constexpr std::string_view kReportAuto = "auto: [{}]";
// The first slot is the mode, as in "repl.auto: [io:!]".
inline constexpr std::string_view kReportModeAuto = "{}.auto: [{}]";
inline constexpr std::string_view kReportPolicy = "policy: {}";
inline constexpr std::string_view kReportNamedPolicy = "policies.{}: {}";

// Module policies.
inline constexpr std::string_view kInvalidDefaultAction = "invalid default_action: '{}'";

// The file editor.
inline constexpr std::string_view kUnknownFormatKey = "Unknown format config key: {}";
inline constexpr std::string_view kNoConfigFile = "no config file: no home directory could be determined";
inline constexpr std::string_view kEditorInvalidToml = "Invalid TOML: {}";
inline constexpr std::string_view kUnsupportedValue = "Unsupported value type for config key '{}'";
inline constexpr std::string_view kWriteFailed = "{}: {}";
inline constexpr std::string_view kCannotEditSection =
    "Cannot edit config key '{}': [{}] in {} is not written as a table header of its own";

}  // namespace velmor::config::msg
