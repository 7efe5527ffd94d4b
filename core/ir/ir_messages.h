// Every text the IR formats show to users, written once: the binary decoder's error kinds and
// the JSON reader's errors. Placeholders are filled with fmt. The JSON reader's texts are part of
// the format's contract and are compared literally by callers and tests.
#pragma once

#include <string_view>

namespace velmor::ir::msg {

// Binary decoding.
inline constexpr std::string_view kUnexpectedEnd = "unexpected end of input";
// This and the four kinds below have no placeholders and carry no offset or offending value.
inline constexpr std::string_view kMalformedVarint = "malformed varint";
inline constexpr std::string_view kInvalidBool = "invalid boolean";
inline constexpr std::string_view kInvalidUtf8 = "invalid UTF-8";
inline constexpr std::string_view kInvalidOptionalMarker = "invalid optional marker";
inline constexpr std::string_view kInvalidValue = "invalid value";

// JSON reader: syntax.
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
// The backticks are part of the text, here and below, and count in a literal comparison.
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
// The lone closing brace would be an error in an fmt format string, so this text has to be passed
// as an argument, for instance to kAtLineColumn, and not joined into a format.
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// JSON reader: where an error stood.
inline constexpr std::string_view kAtLineColumn = "{} at line {} column {}";

// JSON reader: content.
inline constexpr std::string_view kInvalidType = "invalid type: {}, expected {}";
// The first placeholder takes what was found, the second what was expected: kFoundInteger filled
// with 300 and kExpectU8 give "invalid value: integer `300`, expected u8".
inline constexpr std::string_view kInvalidValueOf = "invalid value: {}, expected {}";
// Unlike the two texts above, there is no colon before the first placeholder: "invalid length 2,
// expected tuple variant IR::Ref with 3 elements".
inline constexpr std::string_view kInvalidLength = "invalid length {}, expected {}";
// The second placeholder has no backticks, because a name list begun with kOneOf brings its own
// around each name.
inline constexpr std::string_view kUnknownVariant = "unknown variant `{}`, expected {}";
// The position isn't part of this text, since an error on the outermost node is reported without
// one; elsewhere kAtLineColumn wraps it.
inline constexpr std::string_view kMissingField = "missing field `{}`";
inline constexpr std::string_view kDuplicateField = "duplicate field `{}`";
// This matches the two-element arrays that dict_entries() writes for each entry.
inline constexpr std::string_view kBadDictEntry = "Dict entry must be [key, value]";

// What was found, in "invalid type" and "invalid value" texts.
inline constexpr std::string_view kFoundNull = "null";
inline constexpr std::string_view kFoundBool = "boolean `{}`";
inline constexpr std::string_view kFoundInteger = "integer `{}`";
inline constexpr std::string_view kFoundFloat = "floating point `{}`";
// No backticks or quotes surround the placeholder, unlike the scalars above, so any quoting must
// come with the value filled in.
inline constexpr std::string_view kFoundString = "string {}";
// Sequences and maps are named by shape alone, with no placeholder for their content.
inline constexpr std::string_view kFoundSequence = "sequence";
inline constexpr std::string_view kFoundMap = "map";
inline constexpr std::string_view kFoundUnitVariant = "unit variant";

// What was expected.
inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectMap = "a map";
inline constexpr std::string_view kExpectSequence = "a sequence";
inline constexpr std::string_view kExpectBoolean = "a boolean";
inline constexpr std::string_view kExpectUnit = "unit";
// The number type names are part of the compared text and stay as they are, whatever C++ types
// hold the values. u8 covers 0 to 255, so 256 is the first value too large.
inline constexpr std::string_view kExpectU8 = "u8";
inline constexpr std::string_view kExpectI64 = "i64";
inline constexpr std::string_view kExpectF64 = "f64";
inline constexpr std::string_view kExpectUsize = "usize";
inline constexpr std::string_view kExpectIsize = "isize";
inline constexpr std::string_view kExpectNewtypeVariant = "newtype variant";
inline constexpr std::string_view kExpectTupleVariant = "tuple variant";
inline constexpr std::string_view kExpectStructVariant = "struct variant";
// Fill this in before passing it to kInvalidType or a similar text: fmt doesn't expand
// placeholders inside an argument, so an unfilled one would show up as {}.
inline constexpr std::string_view kExpectRecord = "struct variant IR::{}";
// The name comes first, then the field count: Slice, with start, stop and step, gives "struct
// variant IR::Slice with 3 elements".
inline constexpr std::string_view kExpectRecordLength = "struct variant IR::{} with {} elements";
inline constexpr std::string_view kExpectRef = "tuple variant IR::Ref";
// The 3 is fixed because a Ref is written as name, start and end; it has to change if that array
// does.
inline constexpr std::string_view kExpectRefLength = "tuple variant IR::Ref with 3 elements";
// A name table: "one of `A`, `B`, `C`".
inline constexpr std::string_view kOneOf = "one of ";

}  // namespace velmor::ir::msg
