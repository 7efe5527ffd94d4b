// The UTF-8 sequences every reader of UTF-8 is tested on: each well-formed length at its
// boundaries, and the malformed kinds (a stray continuation byte, bytes that never start a
// sequence, overlong forms, surrogates, values past U+10FFFF, sequences cut short). None of the
// code points is white space or a cased letter, so a caller that keeps what it cannot read must
// give the bytes back unchanged.
#pragma once

#include <cstddef>
#include <string_view>

namespace velmor::test {

struct Utf8Case {
  std::string_view bytes;
  char32_t cp;        // the code point of a well-formed sequence
  std::size_t length;  // its length in bytes; 0 for a malformed one
};

inline constexpr Utf8Case kUtf8Cases[] = {
    {"\x7f", 0x7F, 1},
    {"\xc2\x80", 0x80, 2},
    {"\xdf\xbf", 0x7FF, 2},
    {"\xe0\xa0\x80", 0x800, 3},
    {"\xed\x9f\xbf", 0xD7FF, 3},
    {"\xee\x80\x80", 0xE000, 3},
    {"\xef\xbf\xbf", 0xFFFF, 3},
    {"\xf0\x90\x80\x80", 0x10000, 4},
    {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
    // A stray continuation byte and bytes that never start a sequence.
    {"\x80", 0, 0},
    {"\xbf", 0, 0},
    {"\xfe", 0, 0},
    {"\xff", 0, 0},
    // Overlong forms: of "A", of a space and of a no-break space (which must not read as white
    // space), and of the largest value of the length below.
    {"\xc1\x81", 0, 0},
    {"\xc0\xa0", 0, 0},
    {"\xe0\x80\xa0", 0, 0},
    {"\xe0\x82\xa0", 0, 0},
    {"\xe0\x9f\xbf", 0, 0},
    {"\xf0\x80\x81\x81", 0, 0},
    {"\xf0\x8f\xbf\xbf", 0, 0},
    // Surrogates.
    {"\xed\xa0\x80", 0, 0},
    {"\xed\xbf\xbf", 0, 0},
    // Past U+10FFFF.
    {"\xf4\x90\x80\x80", 0, 0},
    {"\xf5\x80\x80\x80", 0, 0},
    {"\xf7\xbf\xbf\xbf", 0, 0},
    // Cut short, at the end of the text or before a byte that does not continue it.
    {"\xc3", 0, 0},
    {"\xe2\x82", 0, 0},
    {"\xf0\x9f\x98", 0, 0},
    {"\xe2\x82" "9", 0, 0},
    {"\xf0\x9f" "\x7f", 0, 0},
};

}  // namespace velmor::test
