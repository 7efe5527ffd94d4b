// Texts of the JIT's core that users or logs see, each written once.
#pragma once

#include <string_view>

namespace velmor::jit::msg {

inline constexpr std::string_view kDecodeEnd = "unexpected end of input";
inline constexpr std::string_view kDecodeVarint = "malformed varint";
inline constexpr std::string_view kDecodeUtf8 = "invalid UTF-8 in string";
inline constexpr std::string_view kDecodeBadVariant = "invalid enum variant index {} for {}";
inline constexpr std::string_view kDecodeBadBool = "invalid bool byte {}";
inline constexpr std::string_view kDecodeBadOption = "invalid option marker {}";
inline constexpr std::string_view kFunctionKey = "fn_{:016x}";
inline constexpr std::string_view kLoopKey = "{}_offset_{}";

}  // namespace velmor::jit::msg
