// Texts of a double. The system writes floats in several layouts that must not be mixed up:
// the JSON layout (IR JSON forms and the numbers quoted in JSON reader errors) and the IR debug
// layout (node debug text). All of them start from the same shortest round-trip digits.
#pragma once

#include <string>

namespace velmor::ir {

// The shortest digit string d1 d2 ... dn (no trailing zeros) that reads back to the same double,
// and the decimal exponent e of d1: |value| = d1.d2...dn * 10^e. Only for finite non-zero values.
struct ShortestDigits {
  char digits[24];
  int count = 0;
  int exponent = 0;
  bool negative = false;
};

ShortestDigits shortest_digits(double value);

// JSON layout: "null" for NaN and infinities, "0.0" / "-0.0", exponent form ("1e+16", "1.5e-7")
// when the exponent is below -5 or above 15, fixed form ("0.00001", "1000000000000000.0")
// otherwise.
void append_json_float(std::string& out, double value);

// IR debug layout: "NaN", "inf", "-inf", "0.0", fixed form with ".0" on whole numbers, exponent
// form without a "+" ("1e16", "1.5e-5") when the magnitude is at least 1e16 or below 1e-4.
void append_debug_float(std::string& out, double value);

}  // namespace velmor::ir
