// The syntax-error report: turns the first error or missing node of a parsed tree into one
// positioned, readable message, with a hint for words of other languages and near misses of
// our keywords. Every component that parses source calls it on the root of its fresh tree and
// treats "no report" as "no syntax error"; the transforms rely on never seeing a tree it
// reports. Pure function of tree and text, safe on any thread, never fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tree_sitter/api.h>

namespace velmor::tools {

// `source` must be the exact text the tree was parsed from (node offsets index into it).
// Lines and columns in the message are 1-based; the column counts bytes.
std::optional<std::string> syntax_error_report(TSNode node, std::string_view source);

// Moves the cursor, depth first and in pre-order, to the first ERROR or MISSING node at or
// below where it stands; false (the cursor left anywhere) when there is none. Iterative.
bool goto_first_syntax_error(TSTreeCursor& cursor);

}  // namespace velmor::tools
