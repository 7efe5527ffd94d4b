// Texts of traits and their composition, each written once.
#pragma once

#include <string_view>

namespace velmor::traits::msg {

// The placeholders are filled in order by fmt::format, so their number must match the arguments at
// each use.
inline constexpr std::string_view kTraitNotFound = "Trait '{}' not found";
inline constexpr std::string_view kTraitCycle = "Cycle detected in trait hierarchy involving '{}'";
// The arguments are the method, the trait that supplied it earlier and the trait being folded.
inline constexpr std::string_view kMethodConflict = "Method '{}' has conflicting definitions from traits '{}' and '{}'";
inline constexpr std::string_view kStaticMethodConflict =
    "Static method '{}' has conflicting definitions from traits '{}' and '{}'";

inline constexpr const char* kTraitRegistryDoc = "Registry for trait definitions.";
inline constexpr const char* kClearDoc = "Clear all trait definitions.";
inline constexpr const char* kLenDoc = "Get number of registered traits.";
// Raised when a write meets active readers; a call that meets a writer gets the next text.
inline constexpr const char* kAlreadyBorrowed = "Already borrowed";
inline constexpr const char* kAlreadyMutablyBorrowed = "Already mutably borrowed";

}  // namespace velmor::traits::msg
