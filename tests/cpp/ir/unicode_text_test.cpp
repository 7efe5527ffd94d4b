// The shared UTF-8 decoder and encoder: each form at its boundaries, every kind of malformed
// sequence, what has no UTF-8 form, and agreement of the two.
#include <gtest/gtest.h>

#include "core/unicode_text.h"
#include "utf8_cases.h"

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

TEST(UnicodeText, DecodesWellFormedSequencesOnly) {
  for (const test::Utf8Case& c : test::kUtf8Cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    char32_t cp = 0x1234;
    EXPECT_EQ(decode_utf8_strict(c.bytes, 0, cp), c.length);
    EXPECT_EQ(cp, c.length ? c.cp : char32_t{0x1234});
    EXPECT_EQ(is_well_formed_utf8(c.bytes), c.length == c.bytes.size());
    // The forgiving reading: a malformed byte is one character, U+FFFD.
    char32_t lax = 0;
    EXPECT_EQ(decode_utf8(c.bytes, 0, lax), c.length ? c.length : 1u);
    EXPECT_EQ(lax, c.length ? c.cp : char32_t{0xFFFD});
    // Neither an overlong space nor a stray 0xA0 byte is white space to trim.
    EXPECT_EQ(leading_space_length(c.bytes), 0u);
    EXPECT_EQ(trim_end_space(c.bytes), c.bytes);
  }
  // The end of the view ends a sequence, whatever bytes follow it in memory.
  char32_t cp = 0;
  EXPECT_EQ(decode_utf8_strict(std::string_view("\xe2\x82\xac", 2), 0, cp), 0u);
  EXPECT_EQ(decode_utf8_strict("a\xe2\x82\xac", 1, cp), 3u);
  EXPECT_EQ(cp, char32_t{0x20AC});
}

}  // namespace
}  // namespace velmor::unicode
