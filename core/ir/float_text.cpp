// Float layouts. std::to_chars in scientific form yields the shortest round-trip digits and
// their exponent; each layout is then assembled by hand because none of them is a printf or
// to_chars format of its own.
#include "core/ir/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace velmor::ir {
namespace float_text_detail {

void append_exponent_form(std::string& out, const ShortestDigits& d, bool plus_sign) {
  if (d.negative) out += '-';
  out += d.digits[0];
  if (d.count > 1) {
    out += '.';
    out.append(d.digits + 1, d.count - 1);
  }
  out += 'e';
  if (d.exponent < 0) {
    out += '-';
  } else if (plus_sign) {
    out += '+';
  }
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, std::abs(d.exponent));
  out.append(buf, r.ptr);
}

void append_fixed_form(std::string& out, const ShortestDigits& d) {
  if (d.negative) out += '-';
  const int e = d.exponent;
  if (e < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out.append(d.digits, d.count);
  } else if (d.count > e + 1) {
    out.append(d.digits, e + 1);
    out += '.';
    out.append(d.digits + e + 1, d.count - (e + 1));
  } else {
    out.append(d.digits, d.count);
    out.append(static_cast<std::size_t>(e + 1 - d.count), '0');
    out += ".0";
  }
}

}  // namespace float_text_detail

ShortestDigits shortest_digits(double value) {
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  ShortestDigits d;
  const char* p = buf;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
  int exponent = 0;
  if (p < r.ptr) {
    ++p;  // 'e'
    if (*p == '+') ++p;
    std::from_chars(p, r.ptr, exponent);
  }
  d.exponent = exponent;
  return d;
}

void append_json_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0.0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  ShortestDigits d = shortest_digits(value);
  if (d.exponent < -5 || d.exponent > 15) {
    float_text_detail::append_exponent_form(out, d, /*plus_sign=*/true);
  } else {
    float_text_detail::append_fixed_form(out, d);
  }
}

void append_debug_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  if (value == 0.0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  ShortestDigits d = shortest_digits(value);
  // |v| >= 1e16 exactly when the first digit's exponent is 16 or more; |v| < 1e-4 when it is -5
  // or less.
  if (d.exponent >= 16 || d.exponent <= -5) {
    float_text_detail::append_exponent_form(out, d, /*plus_sign=*/false);
  } else {
    float_text_detail::append_fixed_form(out, d);
  }
}

}  // namespace velmor::ir
