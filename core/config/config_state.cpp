/*
 * Fills the setting tables from defaults, environment and command line, and reports the outcome.
 * Every store overwrites the entry together with its source and detail, with no ranking of
 * sources, so precedence is simply the order of calls: the last writer wins. The -o items and
 * VELMOR_OPTIMIZE go through the same item parser. An error ends the call at once, and what was
 * stored before it stays.
 */
#include "core/config/config_state.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>

#include "core/config/config_messages.h"
#include "core/config/text_rules.h"
#include "core/exception_kind.h"

namespace velmor::config {

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  // The text is copied because a later change of the environment may invalidate getenv's pointer.
  // A variable set to nothing gives an empty string, not nullopt.
  return std::string(value);
}

// Every slot gets a default here, so readers find a value for each key even if nothing is loaded.
// The `lower` function set here folds the case of executor, theme and option words.
ConfigState::ConfigState() : lower(ascii_lower) {
  for (size_t i = 0; i < values.size(); ++i) values[i] = ConfigEntry{default_config_value(i), ConfigSource::Default, {}};
  for (size_t i = 0; i < format_values.size(); ++i) {
    format_values[i] = ConfigEntry{default_format_value(i), ConfigSource::Default, {}};
  }
  // These two modes start with lists of their own, so auto_modules_for does not fall back to the
  // general list for them; "dsl" has none and does.
  auto_by_mode["repl"] = {"io:!"};
  auto_by_mode["cli"] = {"io:!"};
}

// `key` must be an index from ConfigKey. The value's kind is not compared with the key's, so the
// caller picks the right one.
void ConfigState::store(size_t key, ConfigScalar value, ConfigSource source, std::optional<std::string> detail) {
  values[key] = ConfigEntry{std::move(value), source, std::move(detail)};
}

void ConfigState::store_format(size_t key, ConfigScalar value, ConfigSource source, std::optional<std::string> detail) {
  format_values[key] = ConfigEntry{std::move(value), source, std::move(detail)};
}

void ConfigState::apply_cli_executor(std::string_view executor) {
  // The name is lower-cased but not compared with a list of executors.
  store(kExecutor, lower(executor), ConfigSource::Cli, "-x");
}
void ConfigState::apply_cli_theme(std::string_view theme) { store(kTheme, lower(theme), ConfigSource::Cli, "--theme"); }
void ConfigState::apply_cli_no_color() { store(kNoColor, true, ConfigSource::Cli, "--no-color"); }
void ConfigState::apply_cli_no_cache() { store(kEnableCache, false, ConfigSource::Cli, "--no-cache"); }
void ConfigState::apply_cli_format_indent_size(int64_t size) {
  store_format(kIndentSize, size, ConfigSource::Cli, "--indent-size");
}
void ConfigState::apply_cli_format_line_length(int64_t length) {
  store_format(kLineLength, length, ConfigSource::Cli, "--line-length");
}
void ConfigState::apply_cli_format_align(bool value) { store_format(kAlign, value, ConfigSource::Cli, "--align"); }

namespace {

ConfigError value_error(std::string message) { return ConfigError{ConfigError::Kind::ValueError, std::move(message)}; }

template <class... Args>
tl::unexpected<ConfigError> fail(fmt::format_string<Args...> format, Args&&... args) {
  return tl::unexpected(value_error(fmt::format(format, std::forward<Args>(args)...)));
}

// Splits at every ",", trims the pieces and drops the empty ones.
std::vector<std::string_view> optimization_pieces(std::string_view text) {
  // The pieces are views into `text`, which must outlive them. "tco, ,jit:off" gives "tco" and
  // "jit:off".
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    // With no comma left the count is npos, so the last piece runs to the end of the text.
    std::string_view piece = trim_white_space(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!piece.empty()) pieces.push_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return pieces;
}

}  // namespace

// Stores at most one setting, and only after its value has been accepted; on an error the entry
// keeps its old value.
ConfigResult ConfigState::apply_optimization_item(std::string_view item, ConfigSource source, const std::string& detail) {
  const std::string lowered = lower(item);
  const size_t length = code_point_count(lowered);
  enum { Unknown, Tco, Jit, Memory, Level } kind = Unknown;
  if (length < 3) kind = Unknown;
  else if (lowered.starts_with("tco")) kind = Tco;
  else if (lowered.starts_with("jit")) kind = Jit;
  else if (length >= 6 && lowered.starts_with("memory")) kind = Memory;
  else if (length >= 5 && lowered.starts_with("level")) kind = Level;
  if (kind == Unknown) return fail(msg::kUnknownOptimization, item);

  // The colon is sought in the item as written, not in the lowered copy, so errors quote the value
  // in the user's own spelling. Only the first colon splits: "memory:1:2" has the value "1:2".
  const size_t colon = item.find(':');
  const bool has_value = colon != std::string_view::npos;
  const std::string_view value = has_value ? item.substr(colon + 1) : std::string_view();
  switch (kind) {
    case Tco:
    case Jit: {
      // A bare "tco" or "jit" switches the option on.
      bool on = true;
      if (has_value) {
        std::optional<bool> word = core::parse_bool_word(lower(value));
        if (!word) return fail(msg::kBadSwitchValue, value, kind == Tco ? "tco" : "jit");
        on = *word;
      }
      store(kind == Tco ? kTco : kJit, on, source, detail);
      return {};
    }
    case Memory: {
      if (!has_value) return fail(msg::kMemoryNeedsValue);
      std::optional<int64_t> megabytes = parse_signed_decimal(value);
      if (!megabytes) return fail(msg::kBadMemoryValue, value);
      // Whatever number the parser accepts is stored; unlike the level, it has no range check
      // here.
      store(kMemoryLimit, *megabytes, source, detail);
      return {};
    }
    case Level: {
      if (!has_value) return fail(msg::kLevelNeedsValue);
      const std::string word = lower(value);
      std::optional<int64_t> level;
      // Words are tried before digits, and "off" works as well as "none". "level:HIGH" is lowered
      // and becomes 3, while "level:2" reaches the number parser.
      if (word == "off" || word == "none") level = 0;
      else if (word == "low") level = 1;
      else if (word == "medium") level = 2;
      else if (word == "high") level = 3;
      else level = parse_signed_decimal(value);
      if (!level) return fail(msg::kBadLevel, value);
      // Comes after the empty check because it reads *level. 0 and 3 are both allowed.
      if (*level < 0 || *level > 3) return fail(msg::kLevelRange, *level);
      store(kOptimize, *level, source, detail);
      return {};
    }
    case Unknown:
      break;
  }
  return {};
}

// Pieces apply from left to right, so "jit,jit:off" ends with jit off. The first bad piece stops
// the run, and the pieces before it stay applied.
ConfigResult ConfigState::apply_cli_optimizations(const std::vector<std::string>& optimizations) {
  for (const std::string& element : optimizations) {
    for (std::string_view piece : optimization_pieces(element)) {
      ConfigResult done =
          apply_optimization_item(piece, ConfigSource::Cli, fmt::format(msg::kCliOptimizationDetail, piece));
      if (!done) return done;
    }
  }
  return {};
}

ConfigResult ConfigState::load_env(const EnvLookup& env) {
  // A variable counts only when it is set, valid UTF-8 and not blank.
  auto given = [&](const char* name) -> std::optional<std::string> {
    // Blank counts as unset, so VELMOR_CACHE="" keeps the current setting instead of failing as a
    // bad word.
    std::optional<std::string> value = env(name);
    if (!value || !is_valid_utf8(*value) || is_blank(*value)) return std::nullopt;
    return value;
  };
  // Only presence matters: NO_COLOR=0 turns colour off just as NO_COLOR=1 does.
  if (given("NO_COLOR")) store(kNoColor, true, ConfigSource::Env, "NO_COLOR");
  if (std::optional<std::string> theme = given("VELMOR_THEME")) {
    std::string word = lower(*theme);
    // A theme other than these three is skipped without an error, while a bad VELMOR_CACHE or
    // VELMOR_OPTIMIZE fails the load.
    if (word == "auto" || word == "dark" || word == "light") store(kTheme, std::move(word), ConfigSource::Env, "VELMOR_THEME");
  }
  if (std::optional<std::string> executor = given("VELMOR_EXECUTOR")) {
    store(kExecutor, lower(*executor), ConfigSource::Env, "VELMOR_EXECUTOR");
  }
  if (std::optional<std::string> cache = given("VELMOR_CACHE")) {
    std::optional<bool> on = core::parse_bool_word(lower(*cache));
    if (!on) return fail(msg::kBadCacheVariable, *cache);
    store(kEnableCache, *on, ConfigSource::Env, "VELMOR_CACHE");
  }
  if (std::optional<std::string> optimize = given("VELMOR_OPTIMIZE")) {
    for (std::string_view piece : optimization_pieces(*optimize)) {
      // The detail is the variable's name for each piece, not the piece itself as with -o.
      ConfigResult done = apply_optimization_item(piece, ConfigSource::Env, "VELMOR_OPTIMIZE");
      if (!done) return done;
    }
  }
  // Pairs each variable with its slot in format_values; the name is also used for the error text
  // and the stored detail.
  for (const auto& [name, key] : {std::pair{"VELMOR_FORMAT_INDENT_SIZE", kIndentSize},
                                   std::pair{"VELMOR_FORMAT_LINE_LENGTH", kLineLength}}) {
    if (std::optional<std::string> text = given(name)) {
      std::optional<int64_t> number = parse_signed_decimal(*text);
      if (!number) return fail(msg::kBadFormatVariable, *text, name);
      store_format(key, *number, ConfigSource::Env, std::string(name));
    }
  }
  return {};
}

const std::vector<std::string>& ConfigState::auto_modules_for(const std::optional<std::string>& mode) const {
  if (mode) {
    auto found = auto_by_mode.find(*mode);
    // A mode's own list is returned even when empty, so `auto = []` for a mode hides the general
    // list. The reference points into this state and holds only while that list is left unchanged.
    if (found != auto_by_mode.end()) return found->second;
  }
  return auto_modules;
}

// Builds the report line by line. `repr` renders a value from its index; its first argument is
// true for format keys and false for configuration keys, since both index ranges start at 0.
std::vector<std::string> ConfigState::debug_report(const std::function<std::string(bool, size_t)>& repr) const {
  auto detail_text = [](const ConfigEntry& entry) {
    return entry.detail ? fmt::format(msg::kReportDetail, *entry.detail) : std::string();
  };
  // Sorts indexes instead of names, because each index is still needed to find the entry and to
  // call `repr`.
  auto sorted_indices = [](auto names) {
    std::vector<size_t> order(names.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return names[a] < names[b]; });
    return order;
  };
  std::array<std::string_view, kConfigKeys.size()> config_names;
  for (size_t i = 0; i < kConfigKeys.size(); ++i) config_names[i] = kConfigKeys[i].name;

  std::vector<std::string> lines;
  for (size_t i : sorted_indices(config_names)) {
    const ConfigEntry& entry = values[i];
    lines.push_back(fmt::format(msg::kReportLine, config_names[i], repr(false, i), source_text(entry.source),
                                detail_text(entry)));
  }
  lines.emplace_back(msg::kReportFormatHeader);
  for (size_t i : sorted_indices(kFormatKeys)) {
    const ConfigEntry& entry = format_values[i];
    lines.push_back(fmt::format(msg::kReportFormatLine, kFormatKeys[i], repr(true, i),
                                source_text(entry.source), detail_text(entry)));
  }
  // The per-mode lists are left out of this test: repl and cli have one from the start, so
  // counting them would print the modules part even for plain defaults. They appear only when
  // something else opens it.
  if (!auto_modules.empty() || policy || !named_policies.empty()) {
    auto join = [](const std::vector<std::string>& items) { return fmt::format("{}", fmt::join(items, ", ")); };
    lines.emplace_back(msg::kReportModulesHeader);
    if (!auto_modules.empty()) lines.push_back(fmt::format(msg::kReportAuto, join(auto_modules)));
    for (const auto& [mode, names] : auto_by_mode) {
      // A mode whose list was emptied gets no line at all.
      if (!names.empty()) lines.push_back(fmt::format(msg::kReportModeAuto, mode, join(names)));
    }
    if (policy) lines.push_back(fmt::format(msg::kReportPolicy, policy_summary(*policy)));
    for (const auto& [name, named] : named_policies) {
      lines.push_back(fmt::format(msg::kReportNamedPolicy, name, policy_summary(named)));
    }
  }
  return lines;
}

}  // namespace velmor::config
