// Writer of the IR JSON short-key form: a smaller, write-only view of a tree with short lower-case
// keys, bare literals, and no false tail flag, zero positions or absent optional children. Every
// object lists its keys in ascending byte order (kwargs included, so their insertion order is
// lost). It drops information on purpose and has no reader.
#pragma once

#include <string>

#include "core/ir/ir.h"
#include "core/ir/json_text.h"

namespace velmor::ir {

void ir_write_short_json(const IR& node, std::string& out, JsonStyle style);
std::string to_short_json(const IR& node, JsonStyle style);
// Pretty layout with a two-space step.
std::string ir_short_json_pretty(const IR& node);

}  // namespace velmor::ir
