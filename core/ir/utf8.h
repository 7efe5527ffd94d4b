// UTF-8 validity as the decoders need it: well-formed sequences only, no overlong forms, no
// surrogates, nothing above U+10FFFF.
#pragma once

#include <string>
#include <string_view>

namespace velmor::ir {

bool is_valid_utf8(std::string_view bytes);

// The text with every invalid sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);

}  // namespace velmor::ir
