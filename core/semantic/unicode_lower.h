// Unicode lower-casing of UTF-8 text, as pragma directives and ND mode names are compared: case
// mapping per code point, the dotted capital I expanding to "i" plus a combining dot, and a
// capital sigma at the end of a word becoming the final form. Never fails; bytes that are not
// valid UTF-8 are copied unchanged.
#pragma once

#include <string>
#include <string_view>

namespace velmor::semantic {

std::string unicode_lower(std::string_view text);

}  // namespace velmor::semantic
