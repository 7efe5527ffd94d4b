/*
 * Renders values and enum variants as one-line text from small building blocks. Callers render the
 * payload first with the scalar, sequence and pair functions, then pass the finished strings to a
 * variant function, which only adds names, separators and brackets. Those strings are inserted
 * unchanged, so quoting and escaping must already have happened in quoted_text_form.
 */
#include "core/enum_text_form.h"

#include <fmt/format.h>

#include <cmath>

namespace velmor::core {

namespace {

template <class Items>
std::string joined_items(const Items& items) {
  std::string out;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    out += item;
    first = false;
  }
  return out;
}

// Both public overloads end here, so initializer lists and vectors give identical text; with no
// items the result is the name followed by "()".
std::string tuple_variant(std::string_view variant, const std::string& joined) {
  return fmt::format("{}({})", variant, joined);
}

}  // namespace

std::string quoted_text_form(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string int_text_form(int64_t n) { return fmt::format("{}", n); }
std::string unsigned_text_form(uint64_t n) { return fmt::format("{}", n); }
std::string bool_text_form(bool b) { return b ? "true" : "false"; }

std::string float_text_form(double x) {
  // NaN and the infinities are handled before formatting, otherwise the check for a missing point
  // would turn "inf" into "inf.0".
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  // fmt's default form is the shortest text that reads back as the same double.
  std::string out = fmt::format("{}", x);
  // Keeps a whole number recognizable as a float: 3.0 formats as "3" and becomes "3.0", while
  // "0.5" and "1e+20" already contain a point or exponent and stay as they are.
  if (out.find_first_of(".eE") == std::string::npos) out += ".0";
  return out;
}

std::string sequence_text_form(const std::vector<std::string>& items) {
  return fmt::format("[{}]", joined_items(items));
}

std::string pair_text_form(std::string_view first, std::string_view second) {
  return fmt::format("({}, {})", first, second);
}

std::string tuple_variant_text_form(std::string_view variant, std::initializer_list<std::string> items) {
  return tuple_variant(variant, joined_items(items));
}

std::string tuple_variant_text_form(std::string_view variant, const std::vector<std::string>& items) {
  return tuple_variant(variant, joined_items(items));
}

std::string struct_variant_text_form(std::string_view variant,
                                     std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  std::string out(variant);
  out += " { ";
  bool first = true;
  for (const auto& [name, value] : fields) {
    if (!first) out += ", ";
    out += fmt::format("{}: {}", name, value);
    first = false;
  }
  out += " }";
  return out;
}

}  // namespace velmor::core
