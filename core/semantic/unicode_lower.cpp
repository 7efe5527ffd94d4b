// The per-code-point mapping comes from the C library's wide-character tables under a UTF-8
// locale object (never the process locale, which embedders own). Without such a locale only
// ASCII is mapped.
#include "core/semantic/unicode_lower.h"

#include <clocale>
#include <cstdint>
#include <cwctype>
#include <locale.h>
#include <optional>

#include "core/unicode_text.h"

namespace velmor::semantic {

namespace {

locale_t utf8_case_locale() {
  static const locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      if (locale_t l = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) return l;
    }
    return static_cast<locale_t>(nullptr);
  }();
  return loc;
}

struct DecodedPoint {
  char32_t cp;
  std::size_t length;
};

// One code point at `at`, or nothing for a malformed sequence (an overlong form, a surrogate or
// a value past U+10FFFF among them: its bytes are copied as they are).
std::optional<DecodedPoint> decode_utf8_at(std::string_view s, std::size_t at) {
  char32_t cp;
  const std::size_t length = unicode::decode_utf8_strict(s, at, cp);
  if (length == 0) return std::nullopt;
  return DecodedPoint{cp, length};
}

bool is_cased_letter(char32_t cp, locale_t loc) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return loc != nullptr && (iswupper_l(static_cast<wint_t>(cp), loc) || iswlower_l(static_cast<wint_t>(cp), loc));
}

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kFinalSigma = 0x03C2;
constexpr char32_t kCapitalIWithDot = 0x0130;
constexpr char32_t kCombiningDotAbove = 0x0307;

}  // namespace

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  locale_t loc = nullptr;
  bool previous_cased = false;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
      previous_cased = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
      ++i;
      continue;
    }
    auto point = decode_utf8_at(text, i);
    if (!point) {
      out += static_cast<char>(b);
      previous_cased = false;
      ++i;
      continue;
    }
    if (loc == nullptr) loc = utf8_case_locale();
    char32_t cp = point->cp;
    i += point->length;
    if (cp == kCapitalIWithDot) {
      out += 'i';
      unicode::append_utf8(out, kCombiningDotAbove);
    } else if (cp == kCapitalSigma) {
      auto next = i < text.size() ? decode_utf8_at(text, i) : std::nullopt;
      bool next_cased = next && is_cased_letter(next->cp, loc);
      unicode::append_utf8(out, previous_cased && !next_cased ? kFinalSigma : cp + 0x20);
    } else if (loc != nullptr) {
      unicode::append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)));
    } else {
      unicode::append_utf8(out, cp);
    }
    previous_cased = is_cased_letter(cp, loc);
  }
  return out;
}

}  // namespace velmor::semantic
