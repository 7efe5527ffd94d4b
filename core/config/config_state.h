// The state of a configuration manager without Python: every setting with the place it came
// from, the module settings of the file, and the loaders that fill it. Every store replaces the
// whole entry (value, source, detail), so the order of the calls is the precedence: defaults
// (construction), load_file, load_mode_overrides, load_env, then the command-line appliers.
// A failing loader keeps what it stored before the failure.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/config/config_keys.h"
#include "core/loader/module_policy.h"

namespace velmor::config {

using ModulePolicy = loader::ModulePolicyData;

struct ConfigError {
  enum class Kind { FileNotFound, OSError, ValueError, KeyError, TypeError, RuntimeError };
  Kind kind;
  std::string message;
};

using ConfigResult = tl::expected<void, ConfigError>;

// Reads one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

// Lower-cases text; the Python layer installs the full Unicode mapping.
using LowerFn = std::string (*)(std::string_view text);

class ConfigState {
 public:
  ConfigState();

  // --- loading ---
  // `path` absent: get_config_path(), and a missing file there is no error.
  ConfigResult load_file(const std::optional<std::string>& path, const std::optional<std::string>& mode);
  // Silently does nothing when there is no file or it cannot be read or parsed.
  void load_mode_overrides(std::string_view mode, const std::optional<std::string>& path);
  ConfigResult load_env(const EnvLookup& env = process_env);

  // One -o item or one piece of VELMOR_OPTIMIZE.
  ConfigResult apply_optimization_item(std::string_view item, ConfigSource source, const std::string& detail);

  void apply_cli_executor(std::string_view executor);
  void apply_cli_theme(std::string_view theme);
  void apply_cli_no_color();
  void apply_cli_no_cache();
  ConfigResult apply_cli_optimizations(const std::vector<std::string>& optimizations);
  void apply_cli_format_indent_size(int64_t size);
  void apply_cli_format_line_length(int64_t length);
  void apply_cli_format_align(bool value);

  // --- queries ---
  // The report's lines; `repr(is_format, index)` gives the text of one value (the Python layer
  // passes the value's repr()).
  std::vector<std::string> debug_report(const std::function<std::string(bool, size_t)>& repr) const;
  // [modules.<mode>].auto when the mode has an entry, else [modules].auto.
  const std::vector<std::string>& auto_modules_for(const std::optional<std::string>& mode) const;

  std::array<ConfigEntry, kConfigKeys.size()> values;
  std::array<ConfigEntry, kFormatKeys.size()> format_values;
  std::vector<std::string> auto_modules;
  std::vector<std::string> lint_disable;
  std::optional<ModulePolicy> policy;
  std::map<std::string, ModulePolicy> named_policies;
  std::map<std::string, std::vector<std::string>> auto_by_mode;
  LowerFn lower;

 private:
  void store(size_t key, ConfigScalar value, ConfigSource source, std::optional<std::string> detail);
  void store_format(size_t key, ConfigScalar value, ConfigSource source, std::optional<std::string> detail);
};

}  // namespace velmor::config
