// Writers of the IR JSON full form: every node names its variant ({"Variant": payload}, or the
// bare name for None and PatternWildcard), records name their fields in declaration order, and
// opcodes and broadcast types are written by name. This is the one JSON form that is read back
// (ir_json_reader.h). Writing cannot fail: non-finite floats become null.
#pragma once

#include <string>
#include <string_view>

#include "core/ir/ir.h"
#include "core/ir/json_text.h"

namespace velmor::ir {

// Appends the compact text (no whitespace) of a node to out.
void ir_write_json(const IR& node, std::string& out);
// Appends the pretty text: one member per line, `indent` per nesting level, no final newline.
void ir_write_json_pretty(const IR& node, std::string& out, std::string_view indent = "  ");

std::string to_json(const IR& node, JsonStyle style);

}  // namespace velmor::ir
