// The debug text of an IR node, used in compiler messages such as "unsupported match pattern:
// {}": the variant name, then the payload in parentheses (Int(5), Ref("x", 3, 4)) or as a record
// (PatternStruct { name: "Point", variant: None, fields: ["x", "y"] }); unit variants are bare.
#pragma once

#include <string>
#include <string_view>

#include "core/ir/ir.h"

namespace velmor::ir {

std::string ir_debug_text(const IR& node);
void append_ir_debug_text(std::string& out, const IR& node);

// A text in double quotes with debug escapes: \" \\ \n \r \t \0, and \u{hex} (lower-case) for
// other control, invisible and combining characters. Also quotes strings in JSON reader errors.
void append_debug_quoted(std::string& out, std::string_view text);

}  // namespace velmor::ir
