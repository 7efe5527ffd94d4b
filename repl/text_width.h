// Display width of UTF-8 text as a terminal draws it (wide characters 2, combining marks 0) and
// the letter-or-digit test of word finding, both from utf8proc. Bytes that are not valid UTF-8
// count as U+FFFD. Nothing here allocates more than the text it is given.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmor::repl {

// The code point at byte i and its length (at least 1); U+FFFD for a byte that starts no valid
// sequence.
char32_t code_point_at(std::string_view text, size_t i, size_t* length);

// The start of the character that ends at byte i (i > 0).
size_t previous_boundary(std::string_view text, size_t i);

int char_width(char32_t cp);
size_t display_width(std::string_view text);

// Letters and digits in the Unicode sense, or "_".
bool is_word_char(char32_t cp);

// Appends the drawable form of `text` to `out`, cut where its width would pass `budget`, and
// takes the width used from `budget`. Control characters are left out (a tab becomes spaces
// to the next multiple of 4) and invalid bytes become U+FFFD, so that what is drawn is what the
// cursor counts. Stops reading the text once the budget is spent.
void append_cut(std::string& out, std::string_view text, size_t& budget);

// The text as valid UTF-8, each invalid byte replaced with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace velmor::repl
