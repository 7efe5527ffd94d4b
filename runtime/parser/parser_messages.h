// Texts of the Python parser binding: exception messages, docstrings and text signatures.
#pragma once

#include <string_view>

namespace velmor::parser::msg {

inline constexpr std::string_view kFailedToSetLanguage = "Failed to set language: {}";
// The runtime only answers yes or no, so the mismatch is described here.
inline constexpr std::string_view kIncompatibleLanguage =
    "Incompatible language version {}. Expected minimum {}, maximum {}";
inline constexpr std::string_view kAlreadyBorrowed = "Already borrowed";
inline constexpr std::string_view kParseFailed = "Parse failed";
inline constexpr std::string_view kArgumentType = "parse() argument '{}' must be {}, not {}";
inline constexpr std::string_view kIntAboveMaximum = "signed integer is greater than maximum";
inline constexpr std::string_view kIntBelowMinimum = "signed integer is less than minimum";

inline constexpr std::string_view kTreeNodeRepr = "<TreeNode {} {}..{}>";
inline constexpr const char* kTreeNodeDoc = "A Python-accessible representation of a tree-sitter Node";
inline constexpr const char* kTreeSitterParserDoc = "TreeSitterParser()\n--\n\n";
inline constexpr const char* kParseDoc = "parse($self, source, level=3)\n--\n\n";
inline constexpr const char* kPrettyDoc = "pretty($self)\n--\n\n";

}  // namespace velmor::parser::msg
