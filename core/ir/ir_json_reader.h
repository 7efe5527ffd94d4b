// Reader of the IR JSON full form (the form ir_json_writer.h writes). Strict JSON over UTF-8, at
// most 127 arrays and objects open at once, and error texts that callers and stored tooling
// compare literally: a syntax error reads e.g. "expected `,` or `]` at line 1 column 9", a
// content error e.g. "missing field `kwargs` at line 1 column 58" or, for the outermost node
// itself, a text without position.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/ir/ir.h"

namespace velmor::ir {

// Reads one node from a complete text; only whitespace may follow it. Nothing partial is
// returned on error.
tl::expected<IR, std::string> ir_read_json(std::string_view text);

inline tl::expected<IR, std::string> from_json(std::string_view text) { return ir_read_json(text); }

}  // namespace velmor::ir
