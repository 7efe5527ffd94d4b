// Texts of the enum registry, each written once.
#pragma once

#include <string_view>

namespace velmor::enums::msg {

// Filled in the order name, count given, limit: 70000 variants for Big read "enum 'Big' has 70000
// variants, max is 65535".
inline constexpr std::string_view kTooManyVariants = "enum '{}' has {} variants, max is {}";
// More than display text: define_enum interns the string built from this pattern, so changing it
// changes the key under which each variant's symbol is found.
inline constexpr std::string_view kQualifiedName = "{}.{}";

// Enum and union objects as Python sees them.
inline constexpr std::string_view kVariantNoAttribute = "'{}' has no attribute '{}'";
inline constexpr std::string_view kEnumRepr = "<enum '{}'>";
inline constexpr std::string_view kEnumNoVariant = "enum '{}' has no variant '{}'";
inline constexpr std::string_view kUnionRepr = "<union '{}'>";
// The parameters share one placeholder, so they must be joined beforehand: Result with "T, E"
// gives "<union 'Result[T, E]'>".
inline constexpr std::string_view kUnionReprWithParams = "<union '{}[{}]'>";
inline constexpr std::string_view kUnionNoVariant = "union '{}' has no variant '{}'";
inline constexpr std::string_view kUnionDuplicateVariant = "union '{}': duplicate variant '{}'";
// Variants and methods share one namespace on the union, so a name can serve only one of them.
inline constexpr std::string_view kUnionMethodCollides = "union '{}': method '{}' collides with a variant of the same name";
inline constexpr std::string_view kArgumentNotStr = "argument '{}': expected str, got '{}'";
inline constexpr const char* kEnumTypeDoc =
    "Python object representing an enum type. Used as a global binding\n"
    "so that `EnumName.variant` resolves via __getattr__.";
inline constexpr const char* kUnionTypeDoc =
    "Python-visible namespace object for a tagged union.\n\n"
    "Holds an ordered map of variant names so the linter and pattern\n"
    "exhaustiveness check can enumerate variants in declaration order.";
inline constexpr const char* kUnionVariantsDoc = "Return variant names in declaration order.";

}  // namespace velmor::enums::msg
