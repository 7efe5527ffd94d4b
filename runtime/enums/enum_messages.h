// Texts of the enum registry, each written once.
#pragma once

#include <string_view>

namespace velmor::enums::msg {

inline constexpr std::string_view kTooManyVariants = "enum '{}' has {} variants, max is {}";
inline constexpr std::string_view kQualifiedName = "{}.{}";

}  // namespace velmor::enums::msg
