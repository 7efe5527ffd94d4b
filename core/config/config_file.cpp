/*
 * Takes a settings file through three steps: its bytes become checked UTF-8 text, the text a
 * toml++ document, and single nodes the configuration's own value types. Read and parse failures
 * come back as plain strings, and the loader adds the path and error kind around them.
 */
#include "core/config/config_file.h"

#include <fmt/format.h>

#include "core/config/config_messages.h"
#include "core/config/text_rules.h"
#include "core/loader/paths.h"

namespace velmor::config {

tl::expected<std::string, std::string> read_utf8_file(const std::string& path) {
  auto text = loader::read_regular_file(path, loader::kMaxSettingsFileBytes);
  if (!text) return tl::unexpected(loader::file_read_error_text(text.error(), false));
  // The check runs before any parsing, so parse_toml gets only valid UTF-8 from this function.
  if (!is_valid_utf8(*text)) return tl::unexpected(std::string(msg::kNotUtf8));
  return std::move(*text);
}

tl::expected<toml::table, std::string> parse_toml(const std::string& text, const std::string& path) {
  try {
    return toml::parse(text, path);
  } catch (const toml::parse_error& error) {
    return tl::unexpected(fmt::format(msg::kTomlError, error.description(), error.source().begin.line,
                                      error.source().begin.column));
  }
}

std::optional<ConfigScalar> toml_value_to_config(const toml::node& node) {
  if (const auto* text = node.as_string()) {
    const std::string& value = text->get();
    // Only these two exact spellings turn into bools: "False" gives false, while "false" in quotes
    // stays a string.
    if (value == "True") return ConfigScalar(true);
    if (value == "False") return ConfigScalar(false);
    return ConfigScalar(value);
  }
  if (const auto* number = node.as_integer()) return ConfigScalar(static_cast<int64_t>(number->get()));
  if (const auto* number = node.as_floating_point()) return ConfigScalar(number->get());
  if (const auto* flag = node.as_boolean()) return ConfigScalar(flag->get());
  return std::nullopt;
}

std::vector<std::string> array_strings(const toml::array& array) {
  std::vector<std::string> out;
  for (const toml::node& element : array) {
    // Elements of another kind are dropped without an error: ["io", 3, "math"] gives two strings.
    if (const auto* text = element.as_string()) out.push_back(text->get());
  }
  return out;
}

}  // namespace velmor::config
