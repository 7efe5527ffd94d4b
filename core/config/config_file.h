// Reading velmor.toml for the configuration: the whole file as UTF-8 text, parsed by toml++.
// The loader and the file editor share these steps and their error texts' parts.
#pragma once

#include <optional>
#include <string>

#include <tl/expected.hpp>
#include "core/toml.h"

#include "core/config/config_keys.h"

namespace velmor::config {

// The bytes of a file; the error is the system's description (or the UTF-8 complaint).
tl::expected<std::string, std::string> read_utf8_file(const std::string& path);

// The parsed document; the error is the reader's description with its position.
tl::expected<toml::table, std::string> parse_toml(const std::string& text, const std::string& path);

// A configuration value of the file: "True"/"False" strings become bools, integers, floats and
// booleans are kept, other strings stay strings; dates, times, arrays and tables give nullopt.
std::optional<ConfigScalar> toml_value_to_config(const toml::node& node);

// The string elements of an array, in order.
std::vector<std::string> array_strings(const toml::array& array);

}  // namespace velmor::config
