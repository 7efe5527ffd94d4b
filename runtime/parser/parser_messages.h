// Texts of the Python parser binding: exception messages, docstrings and text signatures.
#pragma once

namespace velmor::parser::msg {

inline constexpr const char* kFailedToSetLanguage = "Failed to set language: {}";
// The runtime only answers yes or no, so the mismatch is described here.
inline constexpr const char* kIncompatibleLanguage =
    "Incompatible language version {}. Expected minimum {}, maximum {}";
inline constexpr const char* kAlreadyBorrowed = "Already borrowed";
inline constexpr const char* kParseFailed = "Parse failed";
inline constexpr const char* kArgumentType = "parse() argument '{}' must be {}, not {}";
inline constexpr const char* kIntAboveMaximum = "signed integer is greater than maximum";
inline constexpr const char* kIntBelowMinimum = "signed integer is less than minimum";

inline constexpr const char* kTreeNodeRepr = "<TreeNode {} {}..{}>";
inline constexpr const char* kTreeNodeDoc = "A Python-accessible representation of a tree-sitter Node";
inline constexpr const char* kTreeSitterParserDoc = "TreeSitterParser()\n--\n\n";
inline constexpr const char* kParseDoc = "parse($self, source, level=3)\n--\n\n";
inline constexpr const char* kPrettyDoc = "pretty($self)\n--\n\n";

}  // namespace velmor::parser::msg
