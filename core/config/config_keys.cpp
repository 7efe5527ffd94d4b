/*
 * Answers lookups on the key tables: a name to its index, an index to its default, a source to its
 * text. An index is both a position in kConfigKeys or kFormatKeys and the value of the matching
 * enum, so table and enum must keep the same order.
 */
#include "core/config/config_keys.h"

namespace velmor::config {

std::string_view source_text(ConfigSource source) {
  switch (source) {
    case ConfigSource::Default: return "default";
    case ConfigSource::File: return "file";
    case ConfigSource::Env: return "env";
    case ConfigSource::Cli: return "cli";
  }
  // Reached only by a value outside the four enumerators, such as one made by a cast.
  return "default";
}

std::string_view source_short_name(ConfigSource source) {
  switch (source) {
    case ConfigSource::Default: return "Default";
    case ConfigSource::File: return "File";
    case ConfigSource::Env: return "Env";
    case ConfigSource::Cli: return "Cli";
  }
  return "Default";
}

std::string_view source_member_name(ConfigSource source) {
  switch (source) {
    case ConfigSource::Default: return "DEFAULT";
    case ConfigSource::File: return "FILE";
    case ConfigSource::Env: return "ENV";
    case ConfigSource::Cli: return "CLI";
  }
  return "DEFAULT";
}

std::optional<size_t> intern_config_key(std::string_view key) {
  for (size_t i = 0; i < kConfigKeys.size(); ++i) {
    // The position returned here also selects the slot in ConfigState::values, so "tco" gives 2,
    // which is kTco.
    if (kConfigKeys[i].name == key) return i;
  }
  return std::nullopt;
}

std::optional<size_t> intern_format_key(std::string_view key) {
  for (size_t i = 0; i < kFormatKeys.size(); ++i) {
    if (kFormatKeys[i] == key) return i;
  }
  return std::nullopt;
}

ConfigScalar default_config_value(size_t key) {
  switch (static_cast<ConfigKey>(key)) {
    case kNoColor: return false;
    case kJit: return false;
    case kTco: return true;
    // The explicit int64_t and std::string name the alternative the variant holds instead of
    // leaving it to conversion.
    case kOptimize: return int64_t{2};
    case kExecutor: return std::string("vm");
    case kCacheMaxSizeMb: return int64_t{100};
    case kCacheTtlSeconds: return int64_t{86400};
    case kTheme: return std::string("auto");
    case kMemoryLimit: return int64_t{2048};
    case kEnableCache: return true;
    case kLogVarezErrors: return true;
    case kMaxVarezLogs: return int64_t{50};
  }
  return false;
}

ConfigScalar default_format_value(size_t key) {
  switch (static_cast<FormatKey>(key)) {
    case kIndentSize: return int64_t{4};
    case kLineLength: return int64_t{120};
    case kAlign: return true;
  }
  return false;
}

}  // namespace velmor::config
