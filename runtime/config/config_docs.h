// Docstrings and Python-side texts of the configuration classes and functions, each written
// once. Every docstring of a method or function starts with its signature line.
#pragma once

#include <string_view>

namespace velmor::config::doc {

// A class docstring with plain text and no signature line: the shown code gives ConfigSource no
// constructor, its instances being class attributes.
inline constexpr const char* kConfigSource = "Source of a configuration value.";
// The text up to `--` and the blank line follows CPython's convention for docstrings of native
// code, from which it splits off `__text_signature__`. The name before the parenthesis has to stay
// the class or function name, or the split does not happen.
inline constexpr const char* kConfigValue =
    "ConfigValue(value, source, source_detail)\n--\n\nConfiguration value with source tracking.";
// The four numbered steps correspond to the four ConfigSource members Default, File, Env and Cli.
// PyConfigManager itself checks no order of calls: it passes each loader and applier on to the
// state as it comes.
inline constexpr const char* kConfigManager =
    "ConfigManager()\n--\n\n"
    "Configuration manager with source tracking and precedence.\n\n"
    "Precedence (lowest to highest):\n"
    "1. DEFAULT_CONFIG (hardcoded)\n"
    "2. velmor.toml file\n"
    "3. Environment variables (VELMOR_CACHE, VELMOR_OPTIMIZE, VELMOR_EXECUTOR, NO_COLOR)\n"
    "4. CLI options (-o, -x, --no-color)";

// `$self` marks the bound first parameter in a text signature, so that tools leave it out for a
// bound method. A key that is not in the key table raises instead of returning None.
inline constexpr const char* kGet = "get($self, key)\n--\n\nGet configuration value.";
inline constexpr const char* kGetWithSource = "get_with_source($self, key)\n--\n\nGet configuration value with source info.";
// Covers the keys of kConfigKeys only; the format settings are kept apart and come through
// get_format_config.
inline constexpr const char* kItems = "items($self)\n--\n\nGet all configuration values (without source info).";
// With `path=None` the state gets no file name, which is how it tells the tolerated default path
// from a requested one.
inline constexpr const char* kLoadFile =
    "load_file($self, path=None, mode=None)\n--\n\n"
    "Load velmor.toml, overriding defaults.\n\n"
    "A missing default config path is tolerated (returns `Ok`). An explicitly\n"
    "requested path that is missing, or any existing file that cannot be read\n"
    "or parsed, raises: the caller asked for a specific config and must not\n"
    "silently fall back to defaults.";
// Here `mode` is required, while load_file takes it as an option. `{mode}` is literal text in this
// docstring, not a placeholder to be filled.
inline constexpr const char* kLoadModeOverrides =
    "load_mode_overrides($self, mode, path=None)\n--\n\nLoad mode-specific overrides from [mode.{mode}] section.";
inline constexpr const char* kLoadEnv = "load_env($self)\n--\n\nLoad environment variables, overriding file config.";
inline constexpr const char* kApplyCliExecutor = "apply_cli_executor($self, executor)\n--\n\nApply -x/--executor CLI option.";
inline constexpr const char* kApplyCliTheme = "apply_cli_theme($self, theme)\n--\n\nApply --theme CLI option.";
inline constexpr const char* kApplyCliNoColor = "apply_cli_no_color($self)\n--\n\nApply --no-color CLI flag.";
inline constexpr const char* kApplyCliNoCache = "apply_cli_no_cache($self)\n--\n\nApply --no-cache CLI flag.";
// PyConfigManager does not split the entries itself: `["jit,level:3"]` reaches the state as one
// string and `["jit", "level:3"]` as two.
inline constexpr const char* kApplyCliOptimizations =
    "apply_cli_optimizations($self, optimizations)\n--\n\n"
    "Apply -o CLI options.\n\n"
    "Each occurrence may itself carry a comma-separated list, so `-o jit,level:3`\n"
    "and `-o jit -o level:3` mean the same thing -- and both mean the same as\n"
    "`VELMOR_OPTIMIZE=jit,level:3`, which has always split on commas. Without\n"
    "this, `-o jit,level:3` reached the parser whole and failed on a value it\n"
    "could not read.";
// The method names carry `format_` although the options do not, and the signature must follow the
// method name.
inline constexpr const char* kApplyCliIndentSize =
    "apply_cli_format_indent_size($self, size)\n--\n\nApply --indent-size CLI option.";
inline constexpr const char* kApplyCliLineLength =
    "apply_cli_format_line_length($self, length)\n--\n\nApply --line-length CLI option.";
inline constexpr const char* kApplyCliAlign = "apply_cli_format_align($self, value)\n--\n\nApply --align CLI flag.";
// Each call builds a new FormatConfig from the current settings, so a later change to the manager
// does not show in one already handed out.
inline constexpr const char* kGetFormatConfig =
    "get_format_config($self)\n--\n\nGet format configuration as FormatConfig instance.";
// An unknown name gives None, as does a missing default policy; a named lookup does not fall back
// to the default one.
inline constexpr const char* kGetModulePolicy =
    "get_module_policy($self, name=None)\n--\n\n"
    "Get module policy (if configured).\n"
    "If name is given, returns the named policy from [modules.policies.<name>].\n"
    "Otherwise returns the default policy from [modules].";
inline constexpr const char* kListPolicyProfiles =
    "list_policy_profiles($self)\n--\n\nList named policy profiles from [modules.policies.*].";
// The mode is passed to the state as given, or as no value for None; the fallback between the two
// tables is resolved there.
inline constexpr const char* kGetAutoModules =
    "get_auto_modules($self, mode=None)\n--\n\n"
    "Get auto-import module list.\n"
    "If mode is given (repl/cli/dsl), returns [modules.<mode>].auto if defined,\n"
    "otherwise falls back to [modules].auto.";
inline constexpr const char* kGetLintDisable =
    "get_lint_disable($self)\n--\n\nGet globally disabled lint codes from [lint].disable.";
// The report is a list of str, one per line, not one joined text.
inline constexpr const char* kDebugReport = "debug_report($self)\n--\n\nGenerate debug report showing sources.";

inline constexpr const char* kGetConfigDir =
    "get_config_dir()\n--\n\nReturn the Velmor config directory following XDG conventions.";
inline constexpr const char* kGetDataDir = "get_data_dir()\n--\n\nReturn the Velmor data directory following XDG conventions.";
inline constexpr const char* kGetCacheDir =
    "get_cache_dir()\n--\n\nReturn the Velmor cache directory following XDG conventions.";
inline constexpr const char* kGetStateDir =
    "get_state_dir()\n--\n\nReturn the Velmor state directory following XDG conventions.";
inline constexpr const char* kGetConfigPath =
    "get_config_path()\n--\n\nReturn the path to the config file.\n\n"
    "Precedence: `VELMOR_CONFIG` env var > `~/.config/velmor/velmor.toml`";
// The inner quotes are escaped for C++ only; Python users see `"jit"` and `"format.indent_size"`.
inline constexpr const char* kSetConfigValue =
    "set_config_value(key, value, path=None)\n--\n\n"
    "Set a single config value in the TOML file, preserving comments and formatting.\n\n"
    "The key may be flat (\"jit\") or prefixed (\"format.indent_size\"); the value is a\n"
    "Python object (bool, int, str, or None for \"unlimited\").";
inline constexpr const char* kValidConfigKeys =
    "valid_config_keys()\n--\n\nReturn the configuration keys.\n\n"
    "This list is the native implementation's single source of truth for the keys.";
inline constexpr const char* kValidFormatKeys =
    "valid_format_keys()\n--\n\nReturn the format configuration keys.\n\n"
    "This list is the native implementation's single source of truth for the format keys.";
inline constexpr const char* kOptimizationCompletions =
    "optimization_completions()\n--\n\nReturn valid -o/--optimize completions for shell completion scripts.";

// The `...` defaults show that the three arguments are optional without stating their values here,
// so a changed default needs no edit of this text.
inline constexpr const char* kFormatConfig =
    "FormatConfig(indent_size=..., line_length=..., align=...)\n--\n\nFormatter settings.";
inline constexpr const char* kFromTomlSection =
    "from_toml_section(text)\n--\n\nRead the [format] section of TOML text into a new FormatConfig.";

inline constexpr const char* kPolicyCheck = "check($self, module_name)\n--\n\nCheck if a module is allowed by this policy.";
// No signature line, unlike the method docstrings around it.
inline constexpr const char* kPolicyHash = "Stable hash for cache invalidation.";
// Only a signature: nothing follows the separator, so no description is left once the signature is
// split off.
inline constexpr const char* kPolicySummary = "summary($self)\n--\n\n";
// The example holds two profiles, `sandbox` and `admin`; those table names are what the `profile`
// argument selects.
inline constexpr const char* kPolicyFromFile =
    "from_file(path, profile)\n--\n\n"
    "Load a named policy profile from a dedicated policy TOML file.\n\n"
    "Each top-level table is a profile name:\n\n"
    "```toml\n[sandbox]\npolicy = \"deny\"\nallow = [\"math\", \"json\"]\n\n"
    "[admin]\npolicy = \"allow\"\ndeny = [\"subprocess\"]\n```";
inline constexpr const char* kPolicyListProfiles =
    "list_profiles(path)\n--\n\nList available profile names in a policy file (top-level tables).";

}  // namespace velmor::config::doc

namespace velmor::config::msg {

// Filled in the order function, parameter, expected type, actual type. Passing 1 for the align
// flag gives "apply_cli_format_align() argument 'value' must be bool, not int". The arguments are
// positional, so a reworded text must keep this order or every caller changes with it.
inline constexpr std::string_view kArgumentType = "{}() argument '{}' must be {}, not {}";
inline constexpr std::string_view kPolicyFileError = "{}: {}";
inline constexpr std::string_view kPolicyInvalidToml = "invalid TOML in {}: {}";
// Three placeholders in order: the profile asked for, the file, and the list of names that do
// exist.
inline constexpr std::string_view kProfileNotFound = "profile '{}' not found in {} (available: {})";
// The fields stand in the same order as in the constructor signature of kFormatConfig, which
// get_format_config also relies on when it passes them by position.
inline constexpr std::string_view kFormatConfigRepr = "FormatConfig(indent_size={}, line_length={}, align={})";
inline constexpr std::string_view kInvalidAlignValue = "Invalid align value: {}. Expected 'true' or 'false'";
inline constexpr std::string_view kInvalidIndentSize = "Invalid indent_size value: {}";
inline constexpr std::string_view kInvalidLineLength = "Invalid line_length value: {}";
// Has no placeholders, so it is a plain C string and not a format text like its neighbours.
inline constexpr const char* kCannotDeleteAttribute = "can't delete attribute";

}  // namespace velmor::config::msg
