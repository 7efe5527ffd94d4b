// The text form of a Value word as error texts and diagnostics print it. It reads only the
// word (and, for a big integer, its cell): no interpreter lock, no object table, no struct
// registry, so a handle or a slot prints as its number whether or not it is still live.
#pragma once

#include <string>

#include "runtime/value/value.h"

namespace velmor::vm {

void append_value_text_form(std::string& out, Value v);
std::string value_text_form(Value v);

// A double as its shortest round-trip digits in plain positional notation, never with an
// exponent and without a trailing ".0": "2", "0.5", "-0", "inf", "NaN".
void append_plain_float(std::string& out, double d);

}  // namespace velmor::vm
