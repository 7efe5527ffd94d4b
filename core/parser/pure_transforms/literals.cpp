// Literal rules: numbers in every radix and suffix form, strings, byte strings and booleans.
// Also the two escape decoders (the f-string transform shares the string one) and the radix
// conversion that turns over-long radix literals into big-integer digit text.
//
// String escapes are decoded only for quotes, backslash, n, r and t; every other escape stays
// in the text as written. Byte strings decode \0 and \xHH as well.
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <cstdint>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/parser/messages.h"
#include "core/parser/pure_transforms/rule_handlers.h"
#include "core/parser/transform_helpers.h"

namespace velmor::parser {
namespace {

// Length in bytes of the UTF-8 sequence led by this byte, clamped to what is left.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  unsigned char lead = static_cast<unsigned char>(text[at]);
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return std::min(length, text.size() - at);
}

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// Integer parse with the conventional one leading sign allowed ('+' or, for signed, '-').
template <class Int>
std::optional<Int> parse_integer(std::string_view text, int radix) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  Int value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, radix);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_float(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    // Beyond the double range: the nearest double is infinity or zero, as the C reader gives.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    std::string copy(text);
    return strtod_l(copy.c_str(), nullptr, c_locale);
  }
  if (error != std::errc()) return std::nullopt;
  return value;
}

bool is_ascii_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

unsigned radix_of_prefix(std::string_view text) {
  if (text.size() <= 2 || text[0] != '0') return 0;
  switch (text[1]) {
    case 'x': case 'X': return 16;
    case 'b': case 'B': return 2;
    case 'o': case 'O': return 8;
    default: return 0;
  }
}

bool starts_with_triple_quote(std::string_view text) {
  return text.substr(0, 3) == "\"\"\"" || text.substr(0, 3) == "'''";
}

void append_utf8(ir::ByteSeq& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace

std::optional<std::string> digits_to_decimal(std::string_view digits, unsigned radix) {
  std::vector<std::uint8_t> decimal{0};  // little-endian decimal digits
  for (char ch : digits) {
    std::uint32_t c = static_cast<unsigned char>(ch);
    std::uint32_t value =
        (c < ':' || radix <= 10) ? c - '0' : ((c - static_cast<std::uint32_t>('A')) & ~0x20u) + 10;
    if (value >= radix) return std::nullopt;
    std::uint32_t carry = value;
    for (std::uint8_t& d : decimal) {
      std::uint32_t product = d * radix + carry;
      d = static_cast<std::uint8_t>(product % 10);
      carry = product / 10;
    }
    while (carry > 0) {
      decimal.push_back(static_cast<std::uint8_t>(carry % 10));
      carry /= 10;
    }
  }
  while (decimal.size() > 1 && decimal.back() == 0) decimal.pop_back();
  std::string out;
  out.reserve(decimal.size());
  for (auto it = decimal.rbegin(); it != decimal.rend(); ++it) out.push_back(static_cast<char>('0' + *it));
  return out;
}

std::string unescape_string(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c != '\\' || i + 1 == body.size()) {
      out.push_back(c);
      continue;
    }
    char next = body[++i];
    switch (next) {
      case '"': out.push_back('"'); break;
      case '\'': out.push_back('\''); break;
      case '\\': out.push_back('\\'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      default:
        // Unknown escapes stay as written; the rest of a multi-byte character follows as is.
        out.push_back('\\');
        out.push_back(next);
        break;
    }
  }
  return out;
}

ir::ByteSeq unescape_bytes(std::string_view body) {
  ir::ByteSeq out;
  out.reserve(body.size());
  std::size_t i = 0;
  while (i < body.size()) {
    if (body[i] != '\\') {
      std::size_t n = utf8_sequence_length(body, i);
      append_utf8(out, body.substr(i, n));
      i += n;
      continue;
    }
    if (i + 1 == body.size()) {
      out.push_back('\\');
      break;
    }
    char next = body[i + 1];
    switch (next) {
      case 'n': out.push_back(0x0A); i += 2; continue;
      case 'r': out.push_back(0x0D); i += 2; continue;
      case 't': out.push_back(0x09); i += 2; continue;
      case '0': out.push_back(0x00); i += 2; continue;
      case '"': out.push_back(0x22); i += 2; continue;
      case '\'': out.push_back(0x27); i += 2; continue;
      case '\\': out.push_back(0x5C); i += 2; continue;
      default: break;
    }
    if (next == 'x') {
      std::size_t first = i + 2;
      if (first >= body.size()) {
        append_utf8(out, body.substr(i));
        break;
      }
      std::size_t second = first + utf8_sequence_length(body, first);
      if (second >= body.size()) {  // fewer than two characters after the x
        append_utf8(out, body.substr(i));
        break;
      }
      std::size_t after = second + utf8_sequence_length(body, second);
      std::string_view pair = body.substr(first, after - first);
      if (auto byte = parse_integer<std::uint8_t>(pair, 16)) {
        out.push_back(*byte);
      } else {
        append_utf8(out, body.substr(i, after - i));
      }
      i = after;
      continue;
    }
    std::size_t n = utf8_sequence_length(body, i + 1);
    out.push_back('\\');
    append_utf8(out, body.substr(i + 1, n));
    i += 1 + n;
  }
  return out;
}

TransformResult transform_number(const TSNode& node, std::string_view source) {
  std::string_view t = node_text(node, source);
  if (unsigned radix = radix_of_prefix(t); radix != 0) {
    std::string_view digits = t.substr(2);
    if (auto value = parse_integer<std::int64_t>(digits, static_cast<int>(radix))) {
      return node_result<ir::IRKind::Int>(*value);
    }
    if (auto decimal = digits_to_decimal(digits, radix)) return ir::make_big_int(std::move(*decimal));
    return fail_at(node, fmt::format(msg::kInvalidRadixNumber, radix, t));
  }
  if (!t.empty() && (t.back() == 'd' || t.back() == 'D')) {
    return ir::make_decimal(std::string(t.substr(0, t.size() - 1)));
  }
  if (!t.empty() && (t.back() == 'j' || t.back() == 'J')) {
    return ir::make_imaginary(std::string(t.substr(0, t.size() - 1)));
  }
  // Most numbers are a few decimal digits, read here in one pass; up to 18 digits fit an int64
  // (the unsigned sum of a longer text wraps, and is not used). A text whose first character
  // past its leading digits is not the last cannot be an integer (a sign stands only in front),
  // so it goes straight to the float reader.
  std::size_t digits = 0;
  std::uint64_t small = 0;
  while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') {
    small = small * 10 + static_cast<std::uint64_t>(t[digits] - '0');
    ++digits;
  }
  if (digits != 0 && digits == t.size() && digits <= 18)
    return node_result<ir::IRKind::Int>(static_cast<std::int64_t>(small));
  if (digits == 0 || digits == t.size()) {
    if (auto value = parse_integer<std::int64_t>(t, 10)) return node_result<ir::IRKind::Int>(*value);
    if (is_ascii_digits(t)) return ir::make_big_int(std::string(t));
  }
  if (auto value = parse_float(t)) return node_result<ir::IRKind::Float>(*value);
  return fail_at(node, fmt::format(msg::kInvalidNumber, t));
}

TransformResult transform_string(const TSNode& node, std::string_view source) {
  std::string_view t = node_text(node, source);
  std::size_t characters = utf8_length(t);
  if (characters >= 3 && starts_with_triple_quote(t)) {
    if (characters < 6) return fail_at(node, msg::kTripleStringTooShort);
    return node_result<ir::IRKind::String>(unescape_string(t.substr(3, t.size() - 6)));
  }
  if (characters < 2) return fail_at(node, msg::kStringTooShort);
  return node_result<ir::IRKind::String>(unescape_string(t.substr(1, t.size() - 2)));
}

TransformResult transform_bstring(const TSNode& node, std::string_view source) {
  std::string_view t = node_text(node, source);
  std::size_t characters = utf8_length(t);
  if (characters >= 4 && starts_with_triple_quote(t.substr(1))) {
    if (characters < 8) return fail_at(node, msg::kTripleBytesTooShort);
    return ir::make_bytes(unescape_bytes(t.substr(4, t.size() - 7)));
  }
  if (characters < 3) return fail_at(node, msg::kBytesTooShort);
  return ir::make_bytes(unescape_bytes(t.substr(2, t.size() - 3)));
}

TransformResult transform_bool(const TSNode& node, std::string_view source) {
  std::string_view t = node_text(node, source);
  if (t == "True") return ir::make_bool(true);
  if (t == "False") return ir::make_bool(false);
  return fail_at(node, fmt::format(msg::kInvalidBool, t));
}

}  // namespace velmor::parser
