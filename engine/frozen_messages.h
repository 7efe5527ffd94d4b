// Texts of the frozen-value encoding's errors, written once.
#pragma once

#include <string_view>

namespace velmor::engine::msg {

inline constexpr std::string_view kFrozenUnexpectedEnd = "Hit the end of buffer, expected more data";
inline constexpr std::string_view kFrozenBadVarint = "Could not terminate a varint within its maximum length";
inline constexpr std::string_view kFrozenBadBool = "Found a bool that wasn't 0 or 1";
inline constexpr std::string_view kFrozenBadUtf8 = "Tried to parse invalid utf-8";
// Also the text frozen_error_text falls back to for a value outside the enumeration.
inline constexpr std::string_view kFrozenUnknownVariant = "Deserialization failed: unknown value kind";
// The 1000 is written out by hand, so it has to change together with kMaxFrozenDepth.
inline constexpr std::string_view kFrozenTooDeep = "Value nested deeper than 1000 levels";

}  // namespace velmor::engine::msg
