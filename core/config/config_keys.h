// The configuration vocabulary: the twelve configuration keys and three format keys with their
// kinds, defaults and the section the file editor writes them into, the value and source types
// of a stored setting, and the -o completions. valid_config_keys() and valid_format_keys() of
// the Python module read these tables: they are the one list of keys.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velmor::config {

// A stored value: what the loaders can produce (the file may also give a float, and a value of
// another kind than its key's).
using ConfigScalar = std::variant<bool, int64_t, double, std::string>;

enum class ConfigSource : uint8_t { Default = 0, File = 1, Env = 2, Cli = 3 };

std::string_view source_text(ConfigSource source);        // "default", "file", "env", "cli"
std::string_view source_short_name(ConfigSource source);  // "Default", "File", "Env", "Cli"
std::string_view source_member_name(ConfigSource source); // "DEFAULT", "FILE", "ENV", "CLI"

struct ConfigEntry {
  ConfigScalar value;
  ConfigSource source = ConfigSource::Default;
  std::optional<std::string> detail;
};

struct KeyInfo {
  std::string_view name;
  std::string_view section;  // where the file editor writes it
};

// In valid_config_keys() order.
inline constexpr std::array<KeyInfo, 12> kConfigKeys = {{
    {"no_color", "repl"},
    {"jit", "optimize"},
    {"tco", "optimize"},
    {"optimize", "optimize"},
    {"executor", "optimize"},
    {"cache_max_size_mb", "cache"},
    {"cache_ttl_seconds", "cache"},
    {"theme", "repl"},
    {"memory_limit", "optimize"},
    {"enable_cache", "cache"},
    {"log_varez_errors", "diagnostics"},
    {"max_varez_logs", "diagnostics"},
}};

enum ConfigKey : size_t {
  kNoColor, kJit, kTco, kOptimize, kExecutor, kCacheMaxSizeMb, kCacheTtlSeconds, kTheme, kMemoryLimit,
  kEnableCache, kLogVarezErrors, kMaxVarezLogs,
};

inline constexpr std::array<std::string_view, 3> kFormatKeys = {"indent_size", "line_length", "align"};
enum FormatKey : size_t { kIndentSize, kLineLength, kAlign };
inline constexpr std::string_view kFormatSection = "format";

// The sections the loader reads configuration keys from, in the order it reads them.
inline constexpr std::array<std::string_view, 4> kConfigSections = {"repl", "optimize", "cache", "diagnostics"};

inline constexpr std::array<std::string_view, 11> kOptimizationCompletions = {
    "tco", "tco:on", "tco:off", "jit", "jit:on", "jit:off", "level:0", "level:1", "level:2", "level:3", "memory:"};

// The index of a configuration key (exact comparison), or nullopt.
std::optional<size_t> intern_config_key(std::string_view key);
std::optional<size_t> intern_format_key(std::string_view key);

ConfigScalar default_config_value(size_t key);
ConfigScalar default_format_value(size_t key);

}  // namespace velmor::config
