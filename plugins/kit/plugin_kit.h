// What both plugin libraries build in: the display text of a value (what print, a file's write
// and exit with an unusual code show), the per-thread slot that keeps formatted error messages
// alive until the host has copied them, result records, keyword gathering and the keyword-error
// results. Values are read through the PureValue encoding only; nothing here touches Python.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/plugin/plugin_abi.h"
#include "engine/pure_value.h"

namespace velmor::plugins {

using engine::PluginResult;
using engine::PureValue;

inline constexpr uint64_t DISPLAY_DEPTH_LIMIT = 200;
inline constexpr const char* kPluginVersion = "0.1.0";

// Display and repr texts.
std::string pure_value_display(PureValue v);
std::string pure_value_element_repr(PureValue v);
std::string pure_float_repr(double d);
std::string pure_complex_repr(double re, double im);
std::string pure_bytes_display(std::string_view bytes);
std::string bigint_decimal_text(PureValue big);

// Truthiness of a value, as the language has it.
bool pure_truthy(PureValue v);

// Copies `text` (NUL bytes become '?') into the calling thread's slot and returns it; valid
// until the next call on the same thread.
const char* plugin_error_message(std::string_view text);

// Result records.
PluginResult nil_result();
PluginResult scalar_result(PureValue v);
PluginResult built_result(uint64_t word);
PluginResult object_result(uint64_t handle);
PluginResult static_error(const char* message);
PluginResult formatted_error(std::string_view text);
PluginResult unexpected_keyword_result(std::string_view function, std::string_view name);
PluginResult multiple_values_result(std::string_view function, std::string_view name);

// Keyword arguments as (name, value) pairs in the order given; a name that is not UTF-8 becomes
// empty. Nothing is gathered unless both arrays are present and the count is not zero.
using Keywords = std::vector<std::pair<std::string, PureValue>>;
Keywords gather_keywords(const char* const* names, const uint64_t* values, uint64_t count);

// "{description} (os error {errno})".
std::string os_error_text(int error_number);

// Writes all of `text` to descriptor `fd` (interrupted writes retried); 0 or the errno.
int write_all(int fd, std::string_view text);

}  // namespace velmor::plugins
