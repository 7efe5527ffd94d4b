// Loading velmor.toml into a ConfigState: the top level, the four configuration sections,
// [lint], [modules] with its policies and per-mode imports, [format], and [mode.<mode>]. What
// the loader does not know is skipped without a message; kinds and ranges are not checked.
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/config/config_file.h"
#include "core/config/config_messages.h"
#include "core/config/config_state.h"
#include "core/config/xdg_dirs.h"
#include "core/loader/policy_table.h"

namespace velmor::config {

namespace {

using Kind = ConfigError::Kind;

// The arguments fill the placeholders in order, so a call has to list them as the message text
// does.
template <class... Args>
tl::unexpected<ConfigError> load_error(Kind kind, fmt::format_string<Args...> format, Args&&... args) {
  return tl::unexpected(ConfigError{kind, fmt::format(format, std::forward<Args>(args)...)});
}

// The path of a load: the given one, or the default; nullopt when there is none.
std::optional<std::string> resolve_path(const std::optional<std::string>& path) {
  // A given path is returned without a look at the disk; whether it exists is the caller's next
  // question.
  if (path) return path;
  std::optional<std::filesystem::path> found = get_config_path();
  if (!found) return std::nullopt;
  return found->string();
}

bool path_exists(const std::string& path) {
  // c_str() would end at the NUL, and stat would then test a shorter path than the one given.
  if (path.find('\0') != std::string::npos) return false;
  struct stat info;
  // Any stat failure counts as absent, including a directory on the way that may not be searched.
  // A path that is itself a directory passes and is left to the reader.
  return ::stat(path.c_str(), &info) == 0;
}

// Stores one entry of the top level or of a mode table: a configuration key, else a format
// key, else nothing; a value that does not convert is skipped.
void set_file_value(ConfigState& state, std::string_view key, const toml::node& node, const std::string& detail) {
  auto store = [&](auto& entries, size_t index) {
    if (std::optional<ConfigScalar> value = toml_value_to_config(node)) {
      // The old entry is replaced whatever its source was, so a load that runs after the
      // environment or the command line wins over them.
      entries[index] = ConfigEntry{std::move(*value), ConfigSource::File, detail};
    }
  };
  if (std::optional<size_t> index = intern_config_key(key)) {
    store(state.values, *index);
  } else if (std::optional<size_t> format = intern_format_key(key)) {
    store(state.format_values, *format);
  }
}

void apply_mode_table(ConfigState& state, const toml::table& document, std::string_view mode, const std::string& path) {
  // get_as gives null both for a missing key and for one of another kind, so a plain `mode =
  // "cli"` is ignored here.
  const toml::table* modes = document.get_as<toml::table>("mode");
  if (!modes) return;
  const toml::table* table = modes->get_as<toml::table>(mode);
  if (!table) return;
  // For velmor.toml and mode cli the detail reads "velmor.toml [mode.cli]", which tells these
  // entries apart from those of the plain sections.
  const std::string detail = fmt::format(msg::kModeDetail, path, mode);
  for (const auto& [key, node] : *table) set_file_value(state, key.str(), node, detail);
}

}  // namespace

// Later steps overwrite earlier ones: top level, then sections, then the mode table. The state is
// untouched until reading and parsing have succeeded, but a policy error comes after the plain
// values were stored, and those stay.
ConfigResult ConfigState::load_file(const std::optional<std::string>& given, const std::optional<std::string>& mode) {
  const std::optional<std::string> path = resolve_path(given);
  if (!path) return {};
  if (!path_exists(*path)) {
    // Only a path the caller named must exist; without a file at the default place the state
    // simply keeps what it has.
    if (given) return load_error(Kind::FileNotFound, msg::kFileNotFound, *path);
    return {};
  }
  tl::expected<std::string, std::string> text = read_utf8_file(*path);
  if (!text) return load_error(Kind::OSError, msg::kCannotRead, *path, text.error());
  tl::expected<toml::table, std::string> parsed = parse_toml(*text, *path);
  if (!parsed) return load_error(Kind::ValueError, msg::kInvalidToml, *path, parsed.error());
  const toml::table& document = *parsed;
  const std::string& detail = *path;

  for (const auto& [key, node] : document) {
    // Tables are left to the steps below. "optimize" is both a key and a section, so `optimize =
    // 3` sets the level here while [optimize] is read as a section.
    if (!node.is_table()) set_file_value(*this, key.str(), node, detail);
  }
  for (std::string_view section : kConfigSections) {
    const toml::table* table = document.get_as<toml::table>(section);
    if (!table) continue;
    for (const auto& [key, node] : *table) {
      // Each section takes every configuration key, not just its own from kConfigKeys. With jit =
      // true in [repl] and jit = false in [diagnostics], false remains, because [diagnostics] is
      // read last.
      std::optional<size_t> index = intern_config_key(key.str());
      if (!index) continue;
      if (std::optional<ConfigScalar> value = toml_value_to_config(node)) {
        values[*index] = ConfigEntry{std::move(*value), ConfigSource::File, detail};
      }
    }
  }
  if (const toml::table* lint = document.get_as<toml::table>("lint")) {
    // The list is replaced, not extended, and an absent or non-array `disable` leaves the old one.
    if (const toml::array* disable = lint->get_as<toml::array>("disable")) lint_disable = array_strings(*disable);
  }
  if (const toml::table* modules = document.get_as<toml::table>("modules")) {
    // Without one of these three keys the policy stays as it was, so a [modules] table with
    // nothing but `auto` does not create one.
    if (modules->contains("policy") || modules->contains("allow") || modules->contains("deny")) {
      tl::expected<ModulePolicy, std::string> made = loader::policy_from_table(*modules);
      if (!made) return load_error(Kind::ValueError, msg::kInvalidModulePolicy, *path, made.error());
      policy = std::move(*made);
    }
    if (const toml::array* automatic = modules->get_as<toml::array>("auto")) auto_modules = array_strings(*automatic);
    for (const char* name : {"repl", "cli", "dsl"}) {
      const toml::table* mode_table = modules->get_as<toml::table>(name);
      if (!mode_table) continue;
      if (const toml::array* automatic = mode_table->get_as<toml::array>("auto")) {
        // This replaces the list the constructor set for repl and cli, so `auto = []` under
        // [modules.repl] empties it.
        auto_by_mode[name] = array_strings(*automatic);
      }
    }
    if (const toml::table* policies = modules->get_as<toml::table>("policies")) {
      for (const auto& [name, node] : *policies) {
        const toml::table* table = node.as_table();
        if (!table) continue;
        tl::expected<ModulePolicy, std::string> made = loader::policy_from_table(*table);
        // One bad policy ends the load; named policies stored before it remain.
        if (!made) return load_error(Kind::ValueError, msg::kInvalidNamedPolicy, name.str(), *path, made.error());
        named_policies.insert_or_assign(std::string(name.str()), std::move(*made));
      }
    }
  }
  if (const toml::table* format = document.get_as<toml::table>(kFormatSection)) {
    for (const auto& [key, node] : *format) {
      std::optional<size_t> index = intern_format_key(key.str());
      if (!index) continue;
      if (std::optional<ConfigScalar> value = toml_value_to_config(node)) {
        format_values[*index] = ConfigEntry{std::move(*value), ConfigSource::File, detail};
      }
    }
  }
  // The mode table goes last so that its keys win over the same keys elsewhere in the file.
  if (mode) apply_mode_table(*this, document, *mode, *path);
  return {};
}

// Applies just the [mode.<mode>] table, reading the file again. A missing, unreadable or malformed
// file changes nothing and is not reported, unlike in load_file.
void ConfigState::load_mode_overrides(std::string_view mode, const std::optional<std::string>& given) {
  const std::optional<std::string> path = resolve_path(given);
  if (!path || !path_exists(*path)) return;
  tl::expected<std::string, std::string> text = read_utf8_file(*path);
  if (!text) return;
  tl::expected<toml::table, std::string> parsed = parse_toml(*text, *path);
  if (!parsed) return;
  apply_mode_table(*this, *parsed, mode, *path);
}

}  // namespace velmor::config
