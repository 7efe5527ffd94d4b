#include "core/config/config_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/config/config_messages.h"
#include "core/config/text_rules.h"

namespace velmor::config {

tl::expected<std::string, std::string> read_utf8_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(std::string(std::strerror(errno)));
  std::string text;
  char buffer[16384];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return tl::unexpected(std::string(std::strerror(error)));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  if (!is_valid_utf8(text)) return tl::unexpected(std::string(msg::kNotUtf8));
  return text;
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
    if (const auto* text = element.as_string()) out.push_back(text->get());
  }
  return out;
}

}  // namespace velmor::config
