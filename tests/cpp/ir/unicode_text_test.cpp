// The shared UTF-8 encoder: each form at its boundaries, what has no UTF-8 form, and agreement
// with the decoder beside it.
#include <gtest/gtest.h>

#include "core/unicode_text.h"

namespace velmor::unicode {
namespace {

TEST(UnicodeText, EncodesEachFormAtItsBoundaries) {
  const std::pair<char32_t, std::string_view> cases[] = {
      {0x00, std::string_view("\0", 1)},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xD7FF, "\xed\x9f\xbf"},
      {0xE000, "\xee\x80\x80"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& [cp, bytes] : cases) {
    EXPECT_EQ(encode_utf8(cp), bytes) << std::hex << static_cast<uint32_t>(cp);
    char32_t back = 0;
    EXPECT_EQ(decode_utf8(bytes, 0, back), bytes.size());
    EXPECT_EQ(back, cp);
  }
}

TEST(UnicodeText, WritesTheReplacementCharacterForWhatHasNoUtf8Form) {
  for (char32_t cp : {char32_t{0xD800}, char32_t{0xDBFF}, char32_t{0xDC00}, char32_t{0xDFFF}, char32_t{0x110000},
                      char32_t{0x1FFFFF}, char32_t{0xFFFFFFFF}})
    EXPECT_EQ(encode_utf8(cp), "\xef\xbf\xbd") << std::hex << static_cast<uint32_t>(cp);
  std::string out = "a";
  append_utf8(out, 0xDFFF);
  append_utf8(out, 0xE9);
  EXPECT_EQ(out, "a\xef\xbf\xbd\xc3\xa9");
}

}  // namespace
}  // namespace velmor::unicode
