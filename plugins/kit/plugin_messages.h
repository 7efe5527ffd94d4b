// Texts the plugin libraries hand back to the host.
#pragma once

#include <string_view>

namespace velmor::plugins::msg {

inline constexpr std::string_view kUnexpectedKeyword = "TypeError: {}() got an unexpected keyword argument '{}'";
inline constexpr std::string_view kMultipleValues = "TypeError: {}() got multiple values for argument '{}'";
inline constexpr std::string_view kOsError = "{} (os error {})";
inline constexpr const char* kUnknownFunction = "unknown function";

// Display.
inline constexpr std::string_view kDepthMarker = "[...]";
inline constexpr std::string_view kFunctionIndex = "<function #{}>";
inline constexpr std::string_view kTypeRef = "<type #{}>";
inline constexpr std::string_view kModule = "<module '{}'>";
inline constexpr std::string_view kPluginObject = "<plugin object {:#x}>";
// The escaped "?" keeps "??(" from reading as a trigraph.
inline constexpr std::string_view kOtherWord = "??\?({:#x})";
inline constexpr std::string_view kUnion = "<union '{}'>";
inline constexpr std::string_view kUnionParams = "<union '{}[{}]'>";

}  // namespace velmor::plugins::msg
