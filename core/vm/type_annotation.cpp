// Parsing and printing of type annotations. Scanning is by character; the brackets, bars,
// commas and arrows that steer it are ASCII, so a byte walk sees them exactly where a UTF-8
// character walk would (no continuation byte is ASCII). Only the trimming decodes UTF-8.
#include "core/vm/type_annotation.h"

#include <fmt/format.h>

#include "core/vm/messages.h"

namespace velmor::vm {

namespace annotation_detail {

// This is Unicode's White_Space set, so zero-width characters such as U+200B and U+FEFF are not
// trimmed.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the character starting at s[i]; a malformed sequence counts as one non-space byte.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  // Requires `i < s.size()`; both trimming loops check this before they call.
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's top bits give the length. A stray continuation byte, or a byte from 0xF8 up,
  // gives 0.
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // A sequence cut off by the end of the text is malformed too. The 0xFFFD returned is not in the
  // space set, so trimming stops there and keeps the byte.
  if (n == 0 || i + n > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  // The lead byte keeps its payload bits and each continuation byte adds six more: E3 80 80 starts
  // as 3, becomes 0xC0, then 0x3000, the ideographic space.
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) {
      len = 1;
      return 0xFFFD;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  len = n;
  return c;
}

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    if (!is_unicode_space(decode_at(s, i, len))) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    size_t start = end - 1;
    // Walks back over at most three continuation bytes to a possible lead byte, as a UTF-8
    // character has at most four bytes.
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    size_t len;
    char32_t c = decode_at(s, start, len);
    // The decoded character must end exactly at `end`. For a space followed by a stray 0x80, the
    // walk back lands on the space with length 1; without the length test the stray byte would be
    // cut off with it.
    if (start + len != end || !is_unicode_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// `number` is a full 32-bit field, so a value past the table gets the unknown text instead of an
// out-of-range read.
std::string_view kind_name(uint32_t kind) {
  return kind < std::size(kBuiltinTypeNames) ? kBuiltinTypeNames[kind] : msg::kUnknownAnnotation;
}

void join_formatted(std::string& out, std::span<const TypeAnnotation> items, std::string_view sep) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += format_type_annotation(items[i]);
  }
}

// Compares position by position, recursing through operator==, so `int | str` and `str | int` are
// different unions.
bool args_equal(const std::vector<TypeAnnotation>& a, const std::vector<TypeAnnotation>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

}  // namespace annotation_detail


std::string_view trim_unicode(std::string_view s) { return annotation_detail::trim_end(annotation_detail::trim_start(s)); }

bool operator==(const TypeAnnotation& a, const TypeAnnotation& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case AnnotationKind::Unknown:
      return true;
    case AnnotationKind::Builtin:
    case AnnotationKind::Callable:
    case AnnotationKind::TypeParam:
      return a.number == b.number;
    case AnnotationKind::Named:
      return a.name == b.name;
    case AnnotationKind::Union:
      return annotation_detail::args_equal(a.args, b.args);
    case AnnotationKind::Composite:
      return a.number == b.number && annotation_detail::args_equal(a.args, b.args);
    case AnnotationKind::Generic:
      return a.name == b.name && annotation_detail::args_equal(a.args, b.args);
  }
  return false;
}

// The parts are views into `text`, which must outlive them. There is at least one part: empty text
// gives one empty part.
std::vector<std::string_view> split_union_annotation(std::string_view text) {
  std::vector<std::string_view> parts;
  int64_t depth = 0;
  bool arrow = false;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '(' || c == '[') {
      ++depth;
    } else if (c == ')' || c == ']') {
      --depth;
    } else if (c == '>' && depth == 0 && i > 0 && text[i - 1] == '-') {
      // From a top-level arrow on, bars belong to the callable's result. `int | (int) -> str |
      // None` splits into `int` and `(int) -> str | None`.
      arrow = true;
    } else if (c == '|' && depth == 0 && !arrow) {
      parts.push_back(trim_unicode(text.substr(start, i - start)));
      start = i + 1;
      arrow = false;
    }
  }
  parts.push_back(trim_unicode(text.substr(start)));
  return parts;
}

// Empty items between commas are kept, but an empty last one is dropped. So `int, dict[str, int],`
// gives two items and empty text gives none, which makes the arity of `()` 0.
std::vector<std::string_view> split_top_level_commas(std::string_view text) {
  std::vector<std::string_view> items;
  int64_t depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '(' || c == '[') {
      ++depth;
    } else if (c == ')' || c == ']') {
      --depth;
    } else if (c == ',' && depth == 0) {
      items.push_back(trim_unicode(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  std::string_view last = trim_unicode(text.substr(start));
  if (!last.empty()) items.push_back(last);
  return items;
}

std::optional<std::pair<std::vector<std::string_view>, std::string_view>> split_callable_annotation(
    std::string_view text) {
  std::string_view s = trim_unicode(text);
  if (s.empty() || s[0] != '(') return std::nullopt;
  int64_t depth = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '(' || c == '[') {
      ++depth;
    } else if (c == ']') {
      --depth;
    } else if (c == ')') {
      // The opening parenthesis sets depth to 1, so a `)` met at depth 1 closes the parameter
      // list. In `(list[int], (int) -> str) -> bool` the inner `)` is met at depth 2 and skipped;
      // the last one leaves two parameters and the result `bool`.
      if (depth != 1) {
        --depth;
        continue;
      }
      std::string_view rest = annotation_detail::trim_start(s.substr(i + 1));
      if (rest.substr(0, 2) != "->") return std::nullopt;
      std::string_view result = trim_unicode(rest.substr(2));
      if (result.empty()) return std::nullopt;
      return std::make_pair(split_top_level_commas(s.substr(1, i - 1)), result);
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> generic_base_name(std::string_view text) {
  // Without a bracket, find returns npos and the whole text is the base, so a bare `list` matches
  // as well.
  std::string_view base = text.substr(0, text.find('['));
  for (auto name : {"list", "dict", "set", "tuple"})
    if (base == name) return base;
  return std::nullopt;
}

std::vector<std::string_view> generic_type_args(std::string_view text) {
  size_t open = text.find('[');
  size_t close = text.rfind(']');
  // Covers a missing bracket, a `]` before the `[`, and empty brackets.
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open + 1)
    return {};
  return split_top_level_commas(text.substr(open + 1, close - open - 1));
}

// Each argument goes through the full parser, so it may itself be a union. An Unknown argument
// keeps its place and does not make the container Unknown.
std::vector<TypeAnnotation> parse_type_args(std::span<const std::string_view> texts) {
  std::vector<TypeAnnotation> out;
  out.reserve(texts.size());
  for (auto t : texts) out.push_back(parse_type_annotation(t));
  return out;
}

// The index returned is the BuiltinType number, so the name table and that enum must keep the same
// order.
std::optional<uint8_t> builtin_type_kind(std::string_view text) {
  for (size_t i = 0; i < std::size(kBuiltinTypeNames); ++i)
    if (text == kBuiltinTypeNames[i]) return static_cast<uint8_t>(i);
  return std::nullopt;
}

bool is_annotation_identifier(std::string_view text) {
  if (text.empty() || !(annotation_detail::is_ascii_letter(text[0]) || text[0] == '_')) return false;
  for (char c : text.substr(1))
    if (!(annotation_detail::is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

TypeAnnotation parse_annotation_part(std::string_view part) {
  std::string_view s = trim_unicode(part);
  if (auto callable = split_callable_annotation(s))
    return TypeAnnotation::callable(static_cast<uint32_t>(callable->first.size()));
  // Must come before the builtin lookup, which also knows the container names: a bare `list`
  // becomes a Composite without arguments, not a Builtin.
  if (auto container = generic_base_name(s)) {
    auto args = generic_type_args(s);
    // The dereference holds because all four container names are in the builtin table.
    return TypeAnnotation::composite(*builtin_type_kind(*container), parse_type_args(args));
  }
  if (!s.empty() && s.back() == ']') {
    std::string_view base = trim_unicode(s.substr(0, s.find('[')));
    // A builtin name cannot take arguments here: `int[str]` falls through to Unknown.
    if (!builtin_type_kind(base) && is_annotation_identifier(base)) {
      auto args = generic_type_args(s);
      return TypeAnnotation::generic(std::string(base), parse_type_args(args));
    }
  }
  if (auto kind = builtin_type_kind(s)) return TypeAnnotation::builtin(*kind);
  if (is_annotation_identifier(s)) return TypeAnnotation::named(std::string(s));
  return TypeAnnotation::unknown();
}

TypeAnnotation parse_type_annotation(std::string_view text) {
  auto parts = split_union_annotation(text);
  if (parts.size() == 1) return parse_annotation_part(parts[0]);
  std::vector<TypeAnnotation> members;
  for (auto p : parts) {
    TypeAnnotation a = parse_annotation_part(p);
    // One unaccepted member makes the whole union Unknown, including the empty part in `int |`.
    if (a.kind == AnnotationKind::Unknown) return TypeAnnotation::unknown();
    bool seen = false;
    // Duplicates are dropped and first appearances keep their order: `int | str | int` becomes
    // `int | str`.
    for (const auto& m : members) seen = seen || m == a;
    if (!seen) members.push_back(std::move(a));
  }
  // `int | int` collapses to plain `int`, so a parsed Union has at least two members.
  if (members.size() == 1) return std::move(members[0]);
  return TypeAnnotation::union_of(std::move(members));
}

std::string format_union_members(std::span<const TypeAnnotation> members) {
  std::string out;
  annotation_detail::join_formatted(out, members, " | ");
  return out;
}

std::string format_type_annotation(const TypeAnnotation& a) {
  switch (a.kind) {
    case AnnotationKind::Unknown:
      return std::string(msg::kUnknownAnnotation);
    case AnnotationKind::Builtin:
      return std::string(annotation_detail::kind_name(a.number));
    case AnnotationKind::Named:
      return a.name;
    case AnnotationKind::Union:
      return format_union_members(a.args);
    case AnnotationKind::Composite:
    case AnnotationKind::Generic: {
      std::string out(a.kind == AnnotationKind::Composite ? annotation_detail::kind_name(a.number) : a.name);
      // Without arguments the brackets are left out, so a bare `list` prints as `list`.
      if (a.args.empty()) return out;
      out += '[';
      annotation_detail::join_formatted(out, a.args, ", ");
      out += ']';
      return out;
    }
    case AnnotationKind::Callable:
      return fmt::format(msg::kCallableAnnotation, a.number);
    // A type parameter holds only a position and no name to print, so it shares the unknown text.
    case AnnotationKind::TypeParam:
      break;
  }
  return std::string(msg::kUnknownAnnotation);
}

}  // namespace velmor::vm
