// The full-form reader: one pass over the bytes with one byte of look-ahead, building the tree
// directly. Its error texts and positions are a contract, and the rules behind them are
// not those of any general JSON reader, hence the hand-written parser.
//
// How positions work. The reader keeps `i_`, the number of bytes consumed. A syntax error is
// placed either at i_ (error) or one byte further (peek_error: the byte examined but not yet
// consumed). Content errors ("invalid type", "missing field", ...) are created without a
// position and receive one when they leave the innermost scalar, array, map or record reader
// that was active (fix), i.e. wherever the reader stood when that value was finished or
// abandoned. A node's own wrapper object does not place errors, so the two errors raised for
// a node itself (a unit variant where a payload is needed, a bad Dict entry) keep no position
// at the outermost level.
#include "core/ir/ir_json_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "core/ir/float_text.h"
#include "core/ir/ir_debug_text.h"
#include "core/ir/ir_messages.h"
#include "core/ir/utf8.h"
#include "core/unicode_text.h"

namespace velmor::ir {
namespace ir_json_reader_detail {

// Parses JSON text into an IR tree by recursive descent and turns a failure into a message with
// line and column. ir_read_json creates one Reader per text, calls node() and then end(), and
// renders whichever error comes back. node() finds the variant name and hands over to payload(),
// whose scalar, container and record readers call node() again for children. They all share the
// cursor i_, the nesting budget and the scratch buffer for decoded strings, so a string view must
// be used or copied before another string is read.
constexpr std::size_t kNoPosition = std::numeric_limits<std::size_t>::max();
// Entering a container when this many are open fails: 127 may be open at once.
constexpr int kNestingBudget = 128;

// A content error starts with at equal to kNoPosition. If no reader fills it in, render() prints
// the message without line and column.
struct JsonError {
  std::string message;
  std::size_t at = kNoPosition;  // byte count the line and column are computed from
};

template <class T>
using Read = tl::expected<T, JsonError>;
using Done = Read<void>;
using Fail = tl::unexpected<JsonError>;

// Evaluates expr once, returns its error from the enclosing function or lambda, and otherwise
// moves the value into a new variable. It expands to several statements, so it cannot be the
// unbraced body of an if or a loop. A string_view obtained this way is still a view.
#define VELMOR_JSON_TRY(var, expr)                            \
  auto var##_result = (expr);                                 \
  if (!var##_result) return Fail(std::move(var##_result).error()); \
  auto var = std::move(*var##_result)

// For results whose value is not needed. The do-while makes it a single statement, and the inner
// scope lets it be used repeatedly in one block.
#define VELMOR_JSON_CHECK(expr)                                    \
  do {                                                             \
    auto check_result_ = (expr);                                   \
    if (!check_result_) return Fail(std::move(check_result_).error()); \
  } while (0)

// A content error; it gets its position from the reader that fixes it.
Fail custom(std::string message) { return Fail(JsonError{std::move(message), kNoPosition}); }

// Builds the list of accepted names that ends an unknown-variant message: each name in backquotes,
// separated by commas, after the kOneOf prefix.
std::string name_table(const std::string_view* names, std::size_t count) {
  std::string out(msg::kOneOf);
  for (std::size_t k = 0; k < count; ++k) {
    if (k > 0) out += ", ";
    out += '`';
    out += names[k];
    out += '`';
  }
  return out;
}

// Built on first use and kept, since only error messages need it. The cast requires the IRKind
// values to run from 0 to kIRKindCount - 1 without gaps.
const std::string& kind_table() {
  static const std::string table = [] {
    std::array<std::string_view, kIRKindCount> names;
    for (int k = 0; k < kIRKindCount; ++k) names[k] = ir_kind_name(static_cast<IRKind>(k));
    return name_table(names.data(), names.size());
  }();
  return table;
}

const std::string& opcode_table() {
  static const std::string table = [] {
    std::array<std::string_view, kIROpCodeCount> names;
    // Opcode values start at 1, hence k + 1; kinds and broadcast types start at 0.
    for (int k = 0; k < kIROpCodeCount; ++k) names[k] = ir_opcode_name(static_cast<IROpCode>(k + 1));
    return name_table(names.data(), names.size());
  }();
  return table;
}

const std::string& broadcast_table() {
  static const std::string table = [] {
    std::array<std::string_view, kBroadcastTypeCount> names;
    for (int k = 0; k < kBroadcastTypeCount; ++k) names[k] = broadcast_type_name(static_cast<BroadcastType>(k));
    return name_table(names.data(), names.size());
  }();
  return table;
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format(msg::kInvalidType, found, expected);
}

// A number as read: non-negative integers that fit are U64, negative ones that fit are I64,
// everything else (fractions, exponents, "-0", integers beyond 64 bits) is F64.
struct Number {
  // kind tells which one of u, i and f holds the value; the factories leave the other two at zero.
  enum class Kind { U64, I64, F64 } kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;

  static Number of_u64(std::uint64_t v) { return Number{Kind::U64, v, 0, 0.0}; }
  static Number of_i64(std::int64_t v) { return Number{Kind::I64, 0, v, 0.0}; }
  static Number of_f64(double v) { return Number{Kind::F64, 0, 0, v}; }

  // Describes the number for an error message. Floats use the JSON layout here, not the debug one.
  std::string found() const {
    switch (kind) {
      case Kind::U64: return fmt::format(msg::kFoundInteger, u);
      case Kind::I64: return fmt::format(msg::kFoundInteger, i);
      case Kind::F64: break;
    }
    std::string text;
    append_json_float(text, f);
    return fmt::format(msg::kFoundFloat, text);
  }
};

// Scalar visitors: what each target type accepts of a number.
Read<std::int64_t> visit_signed(const Number& n, std::string_view expected) {
  switch (n.kind) {
    case Number::Kind::I64: return n.i;
    case Number::Kind::U64:
      // Positive integers arrive as U64, so the upper half of that range must be refused:
      // 9223372036854775807 passes, 9223372036854775808 is an invalid value.
      if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(n.u);
      }
      return custom(fmt::format(msg::kInvalidValueOf, n.found(), expected));
    case Number::Kind::F64: break;
  }
  // A fraction or exponent is a wrong type even when the value is whole, so 1.0 and 1e2 are
  // refused. Integers beyond 64 bits also end here, because they were read as F64.
  return custom(invalid_type(n.found(), expected));
}

// max narrows the target type; with 0xFF, 255 is accepted and 256 is an invalid value. A negative
// integer is an invalid value too, while -0 was read as a float and gives an invalid type.
Read<std::uint64_t> visit_unsigned(const Number& n, std::string_view expected, std::uint64_t max) {
  switch (n.kind) {
    case Number::Kind::U64:
      if (n.u <= max) return n.u;
      return custom(fmt::format(msg::kInvalidValueOf, n.found(), expected));
    case Number::Kind::I64: return custom(fmt::format(msg::kInvalidValueOf, n.found(), expected));
    case Number::Kind::F64: break;
  }
  return custom(invalid_type(n.found(), expected));
}

// Accepts every number. Integers above 2^53 may be rounded to the nearest double.
Read<double> visit_double(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64: return static_cast<double>(n.u);
    case Number::Kind::I64: return static_cast<double>(n.i);
    case Number::Kind::F64: break;
  }
  return n.f;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// first is true until the first element has been announced, which is how next_element knows
// whether a comma is due.
struct SeqState {
  bool first = true;
};
struct MapState {
  bool first = true;
};

// The fields of one record, in declaration order. Optional fields may be absent in the object
// form (absent reads as null).
struct RecordShape {
  // The position of a name in names is the index k passed to the read_field callbacks, so
  // reordering an array means renumbering the matching switch. The masks have 32 bits, which
  // limits a record to 32 fields.
  std::string_view variant;
  const std::string_view* names;
  std::size_t count;
  std::uint32_t optional_mask;  // bit k set: field k is optional
};

// Op has tail at index 3 and Call has it at index 5. The order also fixes the array form, where
// fields have no names.
constexpr std::string_view kOpFields[] = {"opcode", "args", "kwargs", "tail", "start_byte", "end_byte"};
constexpr std::string_view kCallFields[] = {"func", "args", "kwargs", "start_byte", "end_byte", "tail"};
constexpr std::string_view kPatternStructFields[] = {"name", "variant", "fields"};
constexpr std::string_view kPatternEnumFields[] = {"enum_name", "variant_name"};
constexpr std::string_view kSliceFields[] = {"start", "stop", "step"};
constexpr std::string_view kBroadcastFields[] = {"target", "operator", "operand", "broadcast_type"};

constexpr RecordShape kOpShape{"Op", kOpFields, 6, 0};
constexpr RecordShape kCallShape{"Call", kCallFields, 6, 0};
// Bit 1 makes variant optional.
constexpr RecordShape kPatternStructShape{"PatternStruct", kPatternStructFields, 3, 1u << 1};
constexpr RecordShape kPatternEnumShape{"PatternEnum", kPatternEnumFields, 2, 0};
constexpr RecordShape kSliceShape{"Slice", kSliceFields, 3, 0};
// Bits 0 and 2 make target and operand optional.
constexpr RecordShape kBroadcastShape{"Broadcast", kBroadcastFields, 4, (1u << 0) | (1u << 2)};

class Reader {
 public:
  // The reader keeps a view, so the text must outlive it.
  explicit Reader(std::string_view text) : s_(text), n_(text.size()) {}

  Read<IR> node();

  // Only whitespace may follow the node.
  Done end() {
    if (parse_whitespace()) return peek_error(msg::kTrailingCharacters);
    return {};
  }

  std::string render(const JsonError& e) const {
    if (e.at == kNoPosition) return e.message;
    const std::size_t at = std::min(e.at, n_);
    const std::string_view before = s_.substr(0, at);
    const std::size_t last_newline = before.rfind('\n');
    const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    // The counted range ends just after the last newline before the error, so that newline is
    // included and 1 is added for the first line.
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(s_.begin(), s_.begin() + line_start, '\n'));
    return fmt::format(msg::kAtLineColumn, e.message, line, at - line_start);
  }

 private:
  // ---- positions and errors ----
  Fail error(std::string_view m) const { return Fail(JsonError{std::string(m), i_}); }
  // Clamped to the text length, because at the end of the input there is no further byte to point
  // at.
  Fail peek_error(std::string_view m) const { return Fail(JsonError{std::string(m), std::min(i_ + 1, n_)}); }
  // The innermost reader to call this wins; outer readers leave a position that is already set.
  // Calling it after the cursor has moved on therefore changes the reported place.
  JsonError fix(JsonError e) const {
    if (e.at == kNoPosition) e.at = i_;
    return e;
  }

  // ---- bytes ----
  // Skips whitespace; the next byte, or nothing at the end of the input.
  std::optional<char> parse_whitespace() {
    while (i_ < n_) {
      const char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++i_;
    }
    return std::nullopt;
  }
  // Requires that a byte has just been peeked; there is no bounds check.
  void eat() { ++i_; }

  // The caller has consumed the first letter. A mismatching byte is consumed before the error, so
  // the position includes it: "nulx" fails at 4. Whatever follows a complete word is left to the
  // caller, which finds the x in "nullx" when it looks for a comma or bracket.
  Done parse_ident(std::string_view rest) {
    for (char expected : rest) {
      if (i_ == n_) return error(msg::kEofValue);
      if (s_[i_++] != expected) return error(msg::kExpectedIdent);
    }
    return {};
  }

  // ---- strings ----
  Read<std::uint16_t> hex4();
  Done parse_escape();
  // After the opening quote: the decoded text, valid until the next string is read.
  Read<std::string_view> parse_str();

  // ---- numbers ----
  // After a leading '-' (already consumed) or at the first digit. `start` is where the number's
  // text begins, sign included. Without `need_value` only the syntax is checked.
  Read<Number> parse_integer(bool positive, std::size_t start, bool need_value = true);

  // The error for a value of the wrong JSON kind: the offending value is read (so that its text
  // can be shown and the position lands after it), except arrays and objects, which are reported
  // where they start.
  JsonError peek_invalid_type(std::string_view expected);

  // ---- typed readers (each places the content errors raised inside it) ----
  template <class Visit>
  auto number(Visit visit, std::string_view expected) -> decltype(visit(Number{}));
  Read<std::int64_t> signed_value(std::string_view expected) {
    return number([&](const Number& n) { return visit_signed(n, expected); }, expected);
  }
  Read<std::uint64_t> unsigned_value(std::string_view expected, std::uint64_t max) {
    return number([&](const Number& n) { return visit_unsigned(n, expected, max); }, expected);
  }
  Read<double> double_value() { return number(visit_double, msg::kExpectF64); }
  Read<std::string> string_value();
  Read<bool> bool_value();
  Done unit_value();
  Read<std::optional<std::string>> optional_string();
  Read<std::optional<IR>> optional_node();

  // ---- containers ----
  template <class Body>
  Done seq(std::string_view expected, Body body);
  template <class Body>
  Done map(std::string_view expected, Body body);
  template <class SeqBody, class MapBody>
  Done record(std::string_view expected, SeqBody seq_body, MapBody map_body);
  Read<bool> next_element(SeqState& st);
  Done end_seq();
  Read<std::optional<std::string_view>> next_key(MapState& st);
  Done end_map();
  Done parse_object_colon() {
    const auto p = parse_whitespace();
    if (!p) return peek_error(msg::kEofObject);
    if (*p != ':') return peek_error(msg::kExpectedColon);
    eat();
    return {};
  }
  Done skip_value();

  // ---- IR nodes and records ----
  template <class Code, class Lookup>
  Read<Code> variant_key(Lookup lookup, const std::string& table);
  template <class Code, class Lookup>
  Read<Code> unit_enum(Lookup lookup, const std::string& table);
  Read<IR> payload(IRKind kind);
  Read<NodeList> node_list();
  Read<KwargsMap> kwargs();
  Read<IR> dict();
  Read<IR> ref();
  template <class ReadField>
  Done record_fields(const RecordShape& shape, ReadField read_field);
  Read<IR> op();
  Read<IR> call();
  Read<IR> pattern_struct();
  Read<IR> pattern_enum();
  Read<IR> slice();
  Read<IR> broadcast();

  std::string_view s_;
  std::size_t n_;
  std::size_t i_ = 0;
  // Every container takes one unit on entry and gives it back after its contents. node() and
  // unit_enum() skip the return when they fail, which is harmless because no container is opened
  // after an error.
  int depth_budget_ = kNestingBudget;
  // Holds decoded text for strings with escapes; parse_str clears it at the start of each string.
  std::string scratch_;
};

// ===== strings =====

Read<std::uint16_t> Reader::hex4() {
  // Reads exactly four hex digits of either case, most significant first: 00e9 gives 0xE9. Each
  // byte is consumed before it is tested, so the error position lies after the bad digit.
  std::uint16_t value = 0;
  for (int k = 0; k < 4; ++k) {
    if (i_ == n_) return error(msg::kEofString);
    const char c = s_[i_++];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return error(msg::kUnexpectedEndOfHexEscape);
    }
    value = static_cast<std::uint16_t>((value << 4) | digit);
  }
  return value;
}

// Runs with the cursor just after the backslash and appends the decoded character to scratch_.
Done Reader::parse_escape() {
  if (i_ == n_) return error(msg::kEofString);
  const char c = s_[i_++];
  switch (c) {
    case '"': scratch_ += '"'; return {};
    case '\\': scratch_ += '\\'; return {};
    case '/': scratch_ += '/'; return {};
    case 'b': scratch_ += '\b'; return {};
    case 'f': scratch_ += '\f'; return {};
    case 'n': scratch_ += '\n'; return {};
    case 'r': scratch_ += '\r'; return {};
    case 't': scratch_ += '\t'; return {};
    case 'u': break;
    default: return error(msg::kInvalidEscape);
  }
  VELMOR_JSON_TRY(unit, hex4());
  std::uint32_t cp = unit;
  // A trailing surrogate with no leading one before it is not a character.
  if (unit >= 0xDC00 && unit <= 0xDFFF) return error(msg::kInvalidCodePoint);
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    // A leading surrogate must be followed by \u and a trailing surrogate.
    for (char expected : {'\\', 'u'}) {
      if (i_ == n_) return error(msg::kEofString);
      if (s_[i_++] != expected) return error(msg::kLoneLeadingSurrogate);
    }
    VELMOR_JSON_TRY(low, hex4());
    if (low < 0xDC00 || low > 0xDFFF) return error(msg::kLoneLeadingSurrogate);
    // Each surrogate carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    cp = 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) + (low - 0xDC00);
  }
  unicode::append_utf8(scratch_, cp);
  return {};
}

Read<std::string_view> Reader::parse_str() {
  // A string without escapes is returned as a slice of the input and is not copied. Once an escape
  // occurs, plain runs and decoded characters are collected in scratch_ instead; start marks the
  // beginning of the run not yet copied.
  scratch_.clear();
  bool escaped = false;
  std::size_t start = i_;
  while (true) {
    while (i_ < n_) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      // Bytes from 0x80 up pass through here unchecked and are validated together at the closing
      // quote.
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    if (i_ == n_) return error(msg::kEofString);
    const char c = s_[i_];
    if (c == '"') {
      std::string_view text;
      if (escaped) {
        scratch_.append(s_.data() + start, i_ - start);
        text = scratch_;
      } else {
        text = s_.substr(start, i_ - start);
      }
      // The quote is consumed before the UTF-8 check, so an encoding error is placed after the
      // whole string and not at the bad byte.
      ++i_;
      if (!is_valid_utf8(text)) return error(msg::kInvalidCodePoint);
      return text;
    }
    if (c == '\\') {
      // Saves the run before the escape, since parse_escape appends directly behind it. For ab\ncd
      // the buffer grows from ab to ab plus a newline, and cd is added at the closing quote.
      scratch_.append(s_.data() + start, i_ - start);
      escaped = true;
      ++i_;
      VELMOR_JSON_CHECK(parse_escape());
      start = i_;
      continue;
    }
    // Consuming the raw control character first makes the error position include it.
    ++i_;
    return error(msg::kControlCharacter);
  }
}

// ===== numbers =====

Read<Number> Reader::parse_integer(bool positive, std::size_t start, bool need_value) {
  // Checks the JSON number grammar by hand while noting where the digits lie, then converts the
  // noted range. The grammar check has to come first because from_chars also accepts forms that
  // JSON forbids, such as leading zeros.
  if (i_ == n_) return error(msg::kEofValue);
  const std::size_t int_start = i_;
  const char first = s_[i_++];
  if (first == '0') {
    // A zero must stand alone before the point or exponent, so 01 is refused at the 1.
    if (i_ < n_ && is_digit(s_[i_])) return peek_error(msg::kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    while (i_ < n_ && is_digit(s_[i_])) ++i_;
  } else {
    return error(msg::kInvalidNumber);
  }
  const std::size_t int_end = i_;
  bool is_float = false;
  // Stays true while every digit read so far is 0. Such a number is zero whatever its exponent
  // says, so 0e99999999999 is not out of range.
  bool zero_significand = first == '0';
  std::size_t fraction_zeros = 0;  // zeros right after the point, while the integer part is 0
  if (i_ < n_ && s_[i_] == '.') {
    is_float = true;
    ++i_;
    const std::size_t frac_start = i_;
    while (i_ < n_ && is_digit(s_[i_])) {
      if (s_[i_] != '0') {
        zero_significand = false;
      } else if (zero_significand) {
        ++fraction_zeros;
      }
      ++i_;
    }
    // At least one digit must follow the point. "1." at the end of the text reports the end of
    // input, "1.x" an invalid number.
    if (i_ == frac_start) return i_ < n_ ? peek_error(msg::kInvalidNumber) : peek_error(msg::kEofValue);
  }
  std::int64_t exponent = 0;
  if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
    is_float = true;
    ++i_;
    bool positive_exp = true;
    if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) {
      positive_exp = s_[i_] == '+';
      ++i_;
    }
    if (i_ == n_) return error(msg::kEofValue);
    const char e0 = s_[i_++];
    if (!is_digit(e0)) return error(msg::kInvalidNumber);
    std::int32_t exp = e0 - '0';
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    while (i_ < n_ && is_digit(s_[i_])) {
      const int digit = s_[i_] - '0';
      ++i_;
      // Tests before multiplying, so exp cannot overflow: at 214748364 a further digit up to 7
      // still fits and an 8 does not.
      if (exp > kMax / 10 || (exp == kMax / 10 && digit > kMax % 10)) {
        // An exponent beyond 32 bits: infinity is an error, anything else is zero.
        if (need_value && !zero_significand && positive_exp) return error(msg::kNumberOutOfRange);
        while (i_ < n_ && is_digit(s_[i_])) ++i_;
        // Reached for a zero significand, a negative exponent or a syntax-only read; the sign of
        // the zero is kept.
        return Number::of_f64(positive ? 0.0 : -0.0);
      }
      exp = exp * 10 + digit;
    }
    // Widened to 64 bits so that adding the digit position below cannot overflow.
    exponent = positive_exp ? exp : -static_cast<std::int64_t>(exp);
  }
  // Skipped numbers have passed the grammar check and get no range check, so 1e400 under an
  // unknown key is accepted.
  if (!need_value) return Number::of_f64(0.0);

  if (!is_float) {
    std::uint64_t magnitude = 0;
    // The range leaves out the sign. A failure here means the digits exceed 64 bits, and the
    // number falls through to the double conversion.
    const auto r = std::from_chars(s_.data() + int_start, s_.data() + int_end, magnitude);
    if (r.ec == std::errc()) {
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (positive) return Number::of_u64(magnitude);
      // An integer cannot hold a negative zero, so -0 becomes a float.
      if (magnitude == 0) return Number::of_f64(-0.0);
      // The limit is 2^63, one more than the largest positive value, so that -9223372036854775808
      // fits. The unsigned subtraction wraps and the cast yields the negative number: for 5 it is
      // 2^64 - 5, which becomes -5.
      if (magnitude <= kMinMagnitude) return Number::of_i64(static_cast<std::int64_t>(0 - magnitude));
    }
  }
  if (zero_significand) return Number::of_f64(positive ? 0.0 : -0.0);
  double value = 0.0;
  // Starts at start and not int_start, so the minus sign is converted too.
  const auto r = std::from_chars(s_.data() + start, s_.data() + i_, value);
  if (r.ec == std::errc::result_out_of_range) {
    // Decimal exponent of the first significant digit: beyond the range upwards is an error,
    // downwards the value rounds to zero.
    const std::int64_t lead = first != '0' ? static_cast<std::int64_t>(int_end - int_start) - 1
                                           : -static_cast<std::int64_t>(fraction_zeros) - 1;
    // from_chars reports overflow and underflow with the same code, so the decimal exponent tells
    // them apart. 1e400 gives 0 + 400 and is an error. 0.001e-400 has two fraction zeros, so lead
    // is -3 and the sum -403 gives zero.
    if (lead + exponent >= 0) return error(msg::kNumberOutOfRange);
    return Number::of_f64(positive ? 0.0 : -0.0);
  }
  return Number::of_f64(value);
}

JsonError Reader::peek_invalid_type(std::string_view expected) {
  std::string found;
  // The zero byte stands for the end of the input and ends in the default branch, which expects a
  // value.
  const char c = i_ < n_ ? s_[i_] : '\0';
  switch (c) {
    case 'n': {
      eat();
      // The literal is read to its end, so a misspelt word is reported as a syntax error and not
      // as a wrong type.
      if (auto r = parse_ident("ull"); !r) return r.error();
      found = msg::kFoundNull;
      break;
    }
    case 't': {
      eat();
      if (auto r = parse_ident("rue"); !r) return r.error();
      found = fmt::format(msg::kFoundBool, "true");
      break;
    }
    case 'f': {
      eat();
      if (auto r = parse_ident("alse"); !r) return r.error();
      found = fmt::format(msg::kFoundBool, "false");
      break;
    }
    case '-': {
      const std::size_t start = i_;
      eat();
      auto r = parse_integer(false, start);
      if (!r) return r.error();
      found = r->found();
      break;
    }
    case '"': {
      eat();
      auto r = parse_str();
      if (!r) return r.error();
      std::string quoted;
      append_debug_quoted(quoted, *r);
      found = fmt::format(msg::kFoundString, quoted);
      break;
    }
    // The bracket is not consumed, so the position is the number of bytes before it.
    case '[': found = msg::kFoundSequence; break;
    case '{': found = msg::kFoundMap; break;
    default:
      if (is_digit(c)) {
        auto r = parse_integer(true, i_);
        if (!r) return r.error();
        found = r->found();
        break;
      }
      // value() takes the JsonError out of its wrapper, because this function returns the error
      // itself.
      return peek_error(msg::kExpectedValue).value();
  }
  return fix(JsonError{invalid_type(found, expected), kNoPosition});
}

// ===== typed readers =====

template <class Visit>
auto Reader::number(Visit visit, std::string_view expected) -> decltype(visit(Number{})) {
  // Parses the number first and lets visit judge it afterwards, so a syntax error outranks a wrong
  // type or range. In {"Int": 1.5} the type error is placed at column 11, after the last digit.
  const auto p = parse_whitespace();
  if (!p) return peek_error(msg::kEofValue);
  decltype(visit(Number{})) value;
  if (*p == '-') {
    const std::size_t start = i_;
    // The sign is consumed here, but start keeps its place for the double conversion.
    eat();
    VELMOR_JSON_TRY(n, parse_integer(false, start));
    value = visit(n);
  } else if (is_digit(*p)) {
    VELMOR_JSON_TRY(n, parse_integer(true, i_));
    value = visit(n);
  } else {
    return Fail(peek_invalid_type(expected));
  }
  if (!value) return Fail(fix(std::move(value).error()));
  return value;
}

Read<std::string> Reader::string_value() {
  const auto p = parse_whitespace();
  if (!p) return peek_error(msg::kEofValue);
  if (*p != '"') return Fail(peek_invalid_type(msg::kExpectString));
  eat();
  VELMOR_JSON_TRY(text, parse_str());
  // Copied, because the view may point into scratch_.
  return std::string(text);
}

Read<bool> Reader::bool_value() {
  const auto p = parse_whitespace();
  if (!p) return peek_error(msg::kEofValue);
  if (*p == 't') {
    eat();
    VELMOR_JSON_CHECK(parse_ident("rue"));
    return true;
  }
  if (*p == 'f') {
    eat();
    VELMOR_JSON_CHECK(parse_ident("alse"));
    return false;
  }
  return Fail(peek_invalid_type(msg::kExpectBoolean));
}

// Accepts nothing but null.
Done Reader::unit_value() {
  const auto p = parse_whitespace();
  if (!p) return peek_error(msg::kEofValue);
  if (*p == 'n') {
    eat();
    return parse_ident("ull");
  }
  return Fail(peek_invalid_type(msg::kExpectUnit));
}

Read<std::optional<std::string>> Reader::optional_string() {
  // At the end of the input the comparison is false, and string_value then reports the missing
  // value.
  if (parse_whitespace() == 'n') {
    eat();
    VELMOR_JSON_CHECK(parse_ident("ull"));
    return std::optional<std::string>();
  }
  VELMOR_JSON_TRY(text, string_value());
  return std::optional<std::string>(std::move(text));
}

Read<std::optional<IR>> Reader::optional_node() {
  // A JSON null means absent. A None node is written as a variant, so it goes through node() and
  // comes back as a present value.
  if (parse_whitespace() == 'n') {
    eat();
    VELMOR_JSON_CHECK(parse_ident("ull"));
    return std::optional<IR>();
  }
  VELMOR_JSON_TRY(value, node());
  return std::optional<IR>(std::move(value));
}

// ===== containers =====

Read<bool> Reader::next_element(SeqState& st) {
  // Announces whether another element follows and leaves the cursor on its first byte. The closing
  // bracket is not consumed; end_seq does that, so a body must not eat it.
  auto p = parse_whitespace();
  if (!p) return peek_error(msg::kEofList);
  if (*p == ']') return false;
  if (*p == ',' && !st.first) {
    eat();
    p = parse_whitespace();
  } else if (st.first) {
    // The first element needs no comma. In "[,1]" the comma reaches the element's own reader,
    // which rejects it as a value.
    st.first = false;
  } else {
    return peek_error(msg::kExpectedListCommaOrEnd);
  }
  if (!p) return peek_error(msg::kEofValue);
  // A bracket after a comma is a trailing comma, as in [1,].
  if (*p == ']') return peek_error(msg::kTrailingComma);
  return true;
}

Done Reader::end_seq() {
  // Bodies with a fixed number of elements stop without looking for the bracket, so surplus
  // elements are found here. With a fourth element in a Ref, the comma is consumed and trailing
  // characters are reported at the value behind it.
  const auto p = parse_whitespace();
  if (!p) return peek_error(msg::kEofList);
  if (*p == ']') {
    eat();
    return {};
  }
  if (*p == ',') {
    eat();
    if (parse_whitespace() == ']') return peek_error(msg::kTrailingComma);
  }
  return peek_error(msg::kTrailingCharacters);
}

Read<std::optional<std::string_view>> Reader::next_key(MapState& st) {
  // Works like next_element and also reads the key, leaving the cursor before the colon. The
  // returned view may point into scratch_, so it ends with the next string, including one inside
  // the key's value.
  auto p = parse_whitespace();
  if (!p) return peek_error(msg::kEofObject);
  if (*p == '}') return std::optional<std::string_view>();
  if (*p == ',' && !st.first) {
    eat();
    p = parse_whitespace();
  } else if (st.first) {
    st.first = false;
  } else {
    return peek_error(msg::kExpectedObjectCommaOrEnd);
  }
  if (!p) return peek_error(msg::kEofValue);
  if (*p == '}') return peek_error(msg::kTrailingComma);
  if (*p != '"') return peek_error(msg::kKeyMustBeString);
  eat();
  VELMOR_JSON_TRY(key, parse_str());
  return std::optional<std::string_view>(key);
}

Done Reader::end_map() {
  // The map bodies succeed only after next_key has seen the closing brace, so this can fail only
  // when the body has already failed. Its own error is then dropped and just its effect on the
  // cursor counts.
  const auto p = parse_whitespace();
  if (!p) return peek_error(msg::kEofObject);
  if (*p == '}') {
    eat();
    return {};
  }
  if (*p == ',') return peek_error(msg::kTrailingComma);
  return peek_error(msg::kTrailingCharacters);
}

// The closing bracket is looked for even when the body failed: it moves the position at which
// the body's error is placed past the bracket (or a comma) when one follows directly.
template <class Body>
Done Reader::seq(std::string_view expected, Body body) {
  const auto p = parse_whitespace();
  if (!p) return peek_error(msg::kEofValue);
  if (*p != '[') return Fail(peek_invalid_type(expected));
  // Checked before the bracket is consumed, so the error points at the bracket that goes too deep.
  if (--depth_budget_ == 0) return peek_error(msg::kRecursionLimit);
  eat();
  SeqState st;
  Done ret = body(st);
  ++depth_budget_;
  // For a Ref given as ["x"], the body fails with a length of 1, this call consumes the bracket,
  // and the length error is then placed after it.
  Done closed = end_seq();
  // The body's error outranks the closing one, which is often a mere consequence of it.
  if (!ret) return Fail(fix(std::move(ret).error()));
  if (!closed) return Fail(fix(std::move(closed).error()));
  return {};
}

template <class Body>
Done Reader::map(std::string_view expected, Body body) {
  const auto p = parse_whitespace();
  if (!p) return peek_error(msg::kEofValue);
  if (*p != '{') return Fail(peek_invalid_type(expected));
  if (--depth_budget_ == 0) return peek_error(msg::kRecursionLimit);
  eat();
  MapState st;
  Done ret = body(st);
  ++depth_budget_;
  // Moves past a closing brace before the body's error is placed, so a missing field is reported
  // after the end of the object.
  Done closed = end_map();
  if (!ret) return Fail(fix(std::move(ret).error()));
  if (!closed) return Fail(fix(std::move(closed).error()));
  return {};
}

template <class SeqBody, class MapBody>
Done Reader::record(std::string_view expected, SeqBody seq_body, MapBody map_body) {
  const auto p = parse_whitespace();
  if (!p) return peek_error(msg::kEofValue);
  // The first byte selects the form, and both forms share one expected text for wrong types.
  if (*p == '[') return seq(expected, seq_body);
  if (*p == '{') return map(expected, map_body);
  return Fail(peek_invalid_type(expected));
}

Done Reader::skip_value() {
  // Values under unknown keys still have to be well-formed: strings are decoded and validated, and
  // nested containers count against the depth budget. Reading a string here overwrites scratch_,
  // so the caller's key view is no longer usable.
  const auto p = parse_whitespace();
  if (!p) return peek_error(msg::kEofValue);
  switch (*p) {
    case 'n': eat(); return parse_ident("ull");
    case 't': eat(); return parse_ident("rue");
    case 'f': eat(); return parse_ident("alse");
    case '-': {
      const std::size_t start = i_;
      eat();
      // Without need_value the number's range does not matter.
      VELMOR_JSON_CHECK(parse_integer(false, start, /*need_value=*/false));
      return {};
    }
    case '"': {
      eat();
      VELMOR_JSON_CHECK(parse_str());
      return {};
    }
    case '[':
      return seq(msg::kExpectSequence, [&](SeqState& st) -> Done {
        while (true) {
          VELMOR_JSON_TRY(more, next_element(st));
          if (!more) return {};
          VELMOR_JSON_CHECK(skip_value());
        }
      });
    case '{':
      return map(msg::kExpectMap, [&](MapState& st) -> Done {
        while (true) {
          VELMOR_JSON_TRY(key, next_key(st));
          if (!key) return {};
          VELMOR_JSON_CHECK(parse_object_colon());
          VELMOR_JSON_CHECK(skip_value());
        }
      });
    default:
      if (is_digit(*p)) {
        VELMOR_JSON_CHECK(parse_integer(true, i_, /*need_value=*/false));
        return {};
      }
      return peek_error(msg::kExpectedValue);
  }
}

// ===== IR =====

// The key of a {"Name": payload} object, up to and including the colon.
template <class Code, class Lookup>
Read<Code> Reader::variant_key(Lookup lookup, const std::string& table) {
  const auto p = parse_whitespace();
  if (!p) return peek_error(msg::kEofObject);
  if (*p == '}') return peek_error(msg::kExpectedValue);
  if (*p != '"') return peek_error(msg::kKeyMustBeString);
  eat();
  VELMOR_JSON_TRY(name, parse_str());
  const std::optional<Code> code = lookup(name);
  // Placed right after the name's closing quote, before the colon is looked for, so an unknown
  // name outranks a missing colon. The message copies the name while the view is still valid.
  if (!code) return Fail(fix(custom(fmt::format(msg::kUnknownVariant, name, table)).value()));
  VELMOR_JSON_CHECK(parse_object_colon());
  return *code;
}

// An enumeration without payloads (opcode, broadcast_type): "Name" or {"Name": null}.
template <class Code, class Lookup>
Read<Code> Reader::unit_enum(Lookup lookup, const std::string& table) {
  const auto p = parse_whitespace();
  if (!p) return peek_error(msg::kEofValue);
  if (*p == '"') {
    eat();
    VELMOR_JSON_TRY(name, parse_str());
    const std::optional<Code> code = lookup(name);
    if (!code) return Fail(fix(custom(fmt::format(msg::kUnknownVariant, name, table)).value()));
    return *code;
  }
  if (*p != '{') return peek_error(msg::kExpectedValue);
  // The object form counts as a nesting level like any other container.
  if (--depth_budget_ == 0) return peek_error(msg::kRecursionLimit);
  eat();
  VELMOR_JSON_TRY(code, (variant_key<Code>(lookup, table)));
  VELMOR_JSON_CHECK(unit_value());
  ++depth_budget_;
  const auto q = parse_whitespace();
  if (q == '}') {
    eat();
    return code;
  }
  // Uses error and not peek_error, so the position is in front of the unexpected byte.
  return error(q ? msg::kExpectedValue : msg::kEofObject);
}

Read<IR> Reader::node() {
  // A node is an object with exactly one member or, for variants without a payload, a bare string;
  // other JSON values are syntax errors.
  const auto p = parse_whitespace();
  if (!p) return peek_error(msg::kEofValue);
  if (*p == '{') {
    // The wrapper object costs a level besides the containers in its payload. A List inside a List
    // takes two levels per step, and an object-form Op nested through args takes three, so 42 such
    // steps use 126 of the 127.
    if (--depth_budget_ == 0) return peek_error(msg::kRecursionLimit);
    eat();
    VELMOR_JSON_TRY(kind, (variant_key<IRKind>(ir_kind_from_name, kind_table())));
    // The payload reader must consume exactly the member's value, since the closing brace is
    // expected next.
    VELMOR_JSON_TRY(value, payload(kind));
    ++depth_budget_;
    const auto q = parse_whitespace();
    if (q == '}') {
      eat();
      return value;
    }
    // A second member, or anything else after the payload.
    return error(q ? msg::kExpectedValue : msg::kEofObject);
  }
  if (*p == '"') {
    eat();
    VELMOR_JSON_TRY(name, parse_str());
    const std::optional<IRKind> kind = ir_kind_from_name(name);
    // Unlike the unit-variant errors below, this one gets its position here, after the name.
    if (!kind) return Fail(fix(custom(fmt::format(msg::kUnknownVariant, name, kind_table())).value()));
    switch (*kind) {
      case IRKind::None: return make_none();
      case IRKind::PatternWildcard: return make_pattern_wildcard();
      // These errors tell how the variant should have been written: Ref as a tuple, the records as
      // a struct, and the rest with a single value.
      case IRKind::Ref: return custom(invalid_type(msg::kFoundUnitVariant, msg::kExpectTupleVariant));
      case IRKind::Op:
      case IRKind::Call:
      case IRKind::PatternStruct:
      case IRKind::PatternEnum:
      case IRKind::Slice:
      case IRKind::Broadcast:
        return custom(invalid_type(msg::kFoundUnitVariant, msg::kExpectStructVariant));
      default: return custom(invalid_type(msg::kFoundUnitVariant, msg::kExpectNewtypeVariant));
    }
  }
  return peek_error(msg::kExpectedValue);
}

Read<IR> Reader::payload(IRKind kind) {
  switch (kind) {
    case IRKind::Int: {
      VELMOR_JSON_TRY(v, signed_value(msg::kExpectI64));
      return make_int(v);
    }
    case IRKind::Float: {
      VELMOR_JSON_TRY(v, double_value());
      return make_float(v);
    }
    case IRKind::Bool: {
      VELMOR_JSON_TRY(v, bool_value());
      return make_bool(v);
    }
    case IRKind::None:
    case IRKind::PatternWildcard: {
      // In the object form a unit variant still needs its value, and that value must be null.
      VELMOR_JSON_CHECK(unit_value());
      return kind == IRKind::None ? make_none() : make_pattern_wildcard();
    }
    case IRKind::String:
    case IRKind::BigInt:
    case IRKind::Decimal:
    case IRKind::Imaginary:
    case IRKind::Identifier:
    case IRKind::PatternVar: {
      VELMOR_JSON_TRY(text, string_value());
      // These kinds share one JSON form, a string, and differ only in the node built from it. The
      // decoded text is passed on without a check of its content.
      switch (kind) {
        case IRKind::String: return make_string(std::move(text));
        case IRKind::BigInt: return make_big_int(std::move(text));
        case IRKind::Decimal: return make_decimal(std::move(text));
        case IRKind::Imaginary: return make_imaginary(std::move(text));
        case IRKind::Identifier: return make_identifier(std::move(text));
        default: return make_pattern_var(std::move(text));
      }
    }
    case IRKind::Bytes: {
      ByteSeq bytes;
      VELMOR_JSON_CHECK(seq(msg::kExpectSequence, [&](SeqState& st) -> Done {
        while (true) {
          VELMOR_JSON_TRY(more, next_element(st));
          if (!more) return {};
          // Bytes are an array of integers, so 255 is accepted, 256 is an invalid value and 1.0 an
          // invalid type.
          VELMOR_JSON_TRY(b, unsigned_value(msg::kExpectU8, 0xFF));
          bytes.push_back(static_cast<std::uint8_t>(b));
        }
      }));
      return make_bytes(std::move(bytes));
    }
    case IRKind::List:
    case IRKind::Program:
    case IRKind::Tuple:
    case IRKind::Set:
    case IRKind::PatternOr:
    case IRKind::PatternTuple: {
      VELMOR_JSON_TRY(items, node_list());
      switch (kind) {
        case IRKind::List: return make_list(std::move(items));
        case IRKind::Program: return make_program(std::move(items));
        case IRKind::Tuple: return make_tuple(std::move(items));
        case IRKind::Set: return make_set(std::move(items));
        case IRKind::PatternOr: return make_pattern_or(std::move(items));
        default: return make_pattern_tuple(std::move(items));
      }
    }
    case IRKind::PatternLiteral: {
      // The payload is a node directly, with no array around it.
      VELMOR_JSON_TRY(inner, node());
      return make_pattern_literal(std::move(inner));
    }
    case IRKind::Dict: return dict();
    case IRKind::Ref: return ref();
    case IRKind::Op: return op();
    case IRKind::Call: return call();
    case IRKind::PatternStruct: return pattern_struct();
    case IRKind::PatternEnum: return pattern_enum();
    case IRKind::Slice: return slice();
    case IRKind::Broadcast: return broadcast();
  }
  return custom(std::string(msg::kExpectedValue));
}

Read<NodeList> Reader::node_list() {
  NodeList items;
  // A failing item abandons the whole list; the items read so far are dropped with the local
  // vector.
  VELMOR_JSON_CHECK(seq(msg::kExpectSequence, [&](SeqState& st) -> Done {
    while (true) {
      VELMOR_JSON_TRY(more, next_element(st));
      if (!more) return {};
      VELMOR_JSON_TRY(item, node());
      items.push_back(std::move(item));
    }
  }));
  return items;
}

Read<KwargsMap> Reader::kwargs() {
  KwargsMap result;
  VELMOR_JSON_CHECK(map(msg::kExpectMap, [&](MapState& st) -> Done {
    while (true) {
      VELMOR_JSON_TRY(key, next_key(st));
      if (!key) return {};
      std::string name(*key);  // the view dies with the next string read
      VELMOR_JSON_CHECK(parse_object_colon());
      VELMOR_JSON_TRY(value, node());
      // A repeated keyword is not an error here, unlike a repeated record field; set_kwarg
      // receives each pair in text order.
      set_kwarg(result, std::move(name), std::move(value));
    }
  }));
  return result;
}

Read<IR> Reader::dict() {
  // All entries are read before any is checked, so a malformed entry later in the text wins
  // over a wrong-length entry before it.
  std::vector<NodeList> raw;
  // A Dict is an array of arrays, not a JSON object, because its keys are nodes. Each entry is
  // read as a plain node list, which leaves its length open until the loop below.
  VELMOR_JSON_CHECK(seq(msg::kExpectSequence, [&](SeqState& st) -> Done {
    while (true) {
      VELMOR_JSON_TRY(more, next_element(st));
      if (!more) return {};
      VELMOR_JSON_TRY(entry, node_list());
      raw.push_back(std::move(entry));
    }
  }));
  DictEntries entries;
  entries.reserve(raw.size());
  for (NodeList& entry : raw) {
    // An entry must hold exactly a key and a value. By now the array reader has returned, so the
    // error has no position unless an enclosing container supplies one.
    if (entry.size() != 2) return custom(std::string(msg::kBadDictEntry));
    entries.push_back(DictEntry{std::move(entry[0]), std::move(entry[1])});
  }
  return make_dict(std::move(entries));
}

Read<IR> Reader::ref() {
  RefNode r;
  // Ref has no object form, just an array of name, start and end.
  VELMOR_JSON_CHECK(seq(msg::kExpectRef, [&](SeqState& st) -> Done {
    for (std::size_t k = 0; k < 3; ++k) {
      VELMOR_JSON_TRY(more, next_element(st));
      // k elements have been read when the list ends, so ["x", 3] reports a length of 2.
      if (!more) return custom(fmt::format(msg::kInvalidLength, k, msg::kExpectRefLength));
      if (k == 0) {
        VELMOR_JSON_TRY(name, string_value());
        r.name = std::move(name);
      } else {
        // Positions in a Ref are signed, so negative ones are accepted, unlike the byte offsets of
        // Op and Call.
        VELMOR_JSON_TRY(position, signed_value(msg::kExpectIsize));
        (k == 1 ? r.start : r.end) = position;
      }
    }
    return {};
  }));
  return IR::make<IRKind::Ref>(std::move(r));
}

// Reads a record in either form, calling read_field(k) with the reader at field k's value.
// Object form: any field order, unknown keys skipped, duplicates and missing required fields
// rejected. Array form: every field, in declaration order.
template <class ReadField>
Done Reader::record_fields(const RecordShape& shape, ReadField read_field) {
  const std::string expected = fmt::format(msg::kExpectRecord, shape.variant);
  auto seq_body = [&](SeqState& st) -> Done {
    // Null may stand for an optional field in the array form, but its place cannot be left out.
    for (std::size_t k = 0; k < shape.count; ++k) {
      VELMOR_JSON_TRY(more, next_element(st));
      if (!more) {
        return custom(fmt::format(msg::kInvalidLength, k,
                                  fmt::format(msg::kExpectRecordLength, shape.variant, shape.count)));
      }
      VELMOR_JSON_CHECK(read_field(k));
    }
    return {};
  };
  auto map_body = [&](MapState& st) -> Done {
    // One bit per field: seen detects duplicates during the loop and missing fields after it.
    std::uint32_t seen = 0;
    while (true) {
      VELMOR_JSON_TRY(key, next_key(st));
      if (!key) break;
      std::size_t k = 0;
      while (k < shape.count && shape.names[k] != *key) ++k;
      if (k == shape.count) {
        VELMOR_JSON_CHECK(parse_object_colon());
        // The key view may be overwritten by this call, and the loop does not use it afterwards.
        VELMOR_JSON_CHECK(skip_value());
        continue;
      }
      // Checked before the colon and the value, so the second occurrence is not read at all.
      if (seen & (1u << k)) return custom(fmt::format(msg::kDuplicateField, shape.names[k]));
      seen |= 1u << k;
      VELMOR_JSON_CHECK(parse_object_colon());
      VELMOR_JSON_CHECK(read_field(k));
    }
    // Reports the first missing field in declaration order, so an empty Op object names opcode. An
    // absent optional field is not passed to read_field and keeps the value its node was created
    // with.
    for (std::size_t k = 0; k < shape.count; ++k) {
      if (!(seen & (1u << k)) && !(shape.optional_mask & (1u << k))) {
        return custom(fmt::format(msg::kMissingField, shape.names[k]));
      }
    }
    return {};
  };
  return record(expected, seq_body, map_body);
}

Read<IR> Reader::op() {
  auto op = std::make_unique<OpNode>();
  // The case numbers follow kOpFields. On failure the half-filled node is freed with its
  // unique_ptr.
  VELMOR_JSON_CHECK(record_fields(kOpShape, [&](std::size_t k) -> Done {
    switch (k) {
      case 0: {
        VELMOR_JSON_TRY(code, (unit_enum<IROpCode>(ir_opcode_from_name, opcode_table())));
        op->opcode = code;
        return {};
      }
      case 1: {
        VELMOR_JSON_TRY(args, node_list());
        op->args = std::move(args);
        return {};
      }
      case 2: {
        VELMOR_JSON_TRY(kw, kwargs());
        op->kwargs = std::move(kw);
        return {};
      }
      case 3: {
        VELMOR_JSON_TRY(tail, bool_value());
        op->tail = tail;
        return {};
      }
      default: {
        // The limit is the full 64-bit range, so what remains refused is negative numbers,
        // fractions and larger integers. The branch serves fields 4 and 5.
        VELMOR_JSON_TRY(position, unsigned_value(msg::kExpectUsize, std::numeric_limits<std::uint64_t>::max()));
        (k == 4 ? op->start_byte : op->end_byte) = position;
        return {};
      }
    }
  }));
  return IR::make<IRKind::Op>(std::move(op));
}

Read<IR> Reader::call() {
  auto call = std::make_unique<CallNode>();
  // The numbering differs from op(): here tail is 5 and the offsets are 3 and 4.
  VELMOR_JSON_CHECK(record_fields(kCallShape, [&](std::size_t k) -> Done {
    switch (k) {
      case 0: {
        VELMOR_JSON_TRY(func, node());
        call->func = std::move(func);
        return {};
      }
      case 1: {
        VELMOR_JSON_TRY(args, node_list());
        call->args = std::move(args);
        return {};
      }
      case 2: {
        VELMOR_JSON_TRY(kw, kwargs());
        call->kwargs = std::move(kw);
        return {};
      }
      case 5: {
        VELMOR_JSON_TRY(tail, bool_value());
        call->tail = tail;
        return {};
      }
      default: {
        VELMOR_JSON_TRY(position, unsigned_value(msg::kExpectUsize, std::numeric_limits<std::uint64_t>::max()));
        (k == 3 ? call->start_byte : call->end_byte) = position;
        return {};
      }
    }
  }));
  return IR::make<IRKind::Call>(std::move(call));
}

Read<IR> Reader::pattern_struct() {
  PatternStructNode p;
  VELMOR_JSON_CHECK(record_fields(kPatternStructShape, [&](std::size_t k) -> Done {
    switch (k) {
      case 0: {
        VELMOR_JSON_TRY(name, string_value());
        p.name = std::move(name);
        return {};
      }
      case 1: {
        // A null and a missing field both leave variant empty.
        VELMOR_JSON_TRY(variant, optional_string());
        p.variant = std::move(variant);
        return {};
      }
      default: {
        std::vector<std::string> fields;
        VELMOR_JSON_CHECK(seq(msg::kExpectSequence, [&](SeqState& st) -> Done {
          while (true) {
            VELMOR_JSON_TRY(more, next_element(st));
            if (!more) return {};
            VELMOR_JSON_TRY(field, string_value());
            fields.push_back(std::move(field));
          }
        }));
        p.fields = std::move(fields);
        return {};
      }
    }
  }));
  return make_pattern_struct(std::move(p));
}

Read<IR> Reader::pattern_enum() {
  PatternEnumNode p;
  VELMOR_JSON_CHECK(record_fields(kPatternEnumShape, [&](std::size_t k) -> Done {
    VELMOR_JSON_TRY(text, string_value());
    (k == 0 ? p.enum_name : p.variant_name) = std::move(text);
    return {};
  }));
  return make_pattern_enum(std::move(p));
}

Read<IR> Reader::slice() {
  auto s = std::make_unique<SliceNode>();
  // The bounds are required nodes, and a JSON null is not a node, so an open bound must still be
  // written as one.
  VELMOR_JSON_CHECK(record_fields(kSliceShape, [&](std::size_t k) -> Done {
    VELMOR_JSON_TRY(part, node());
    (k == 0 ? s->start : k == 1 ? s->stop : s->step) = std::move(part);
    return {};
  }));
  return IR::make<IRKind::Slice>(std::move(s));
}

Read<IR> Reader::broadcast() {
  auto b = std::make_unique<BroadcastNode>();
  // target and operand may be null or missing; operator and broadcast_type are required.
  VELMOR_JSON_CHECK(record_fields(kBroadcastShape, [&](std::size_t k) -> Done {
    switch (k) {
      case 0:
      case 2: {
        VELMOR_JSON_TRY(value, optional_node());
        (k == 0 ? b->target : b->operand) = std::move(value);
        return {};
      }
      case 1: {
        VELMOR_JSON_TRY(value, node());
        b->operator_ = std::move(value);
        return {};
      }
      default: {
        VELMOR_JSON_TRY(type, (unit_enum<BroadcastType>(broadcast_type_from_name, broadcast_table())));
        b->broadcast_type = type;
        return {};
      }
    }
  }));
  return IR::make<IRKind::Broadcast>(std::move(b));
}

#undef VELMOR_JSON_TRY
#undef VELMOR_JSON_CHECK

}  // namespace ir_json_reader_detail

// The text is needed only during the call, because the tree holds copies of its strings. The nodes
// already built are destroyed when an error is returned.
tl::expected<IR, std::string> ir_read_json(std::string_view text) {
  ir_json_reader_detail::Reader reader(text);
  auto node = reader.node();
  if (!node) return tl::unexpected(reader.render(node.error()));
  // A complete node is still rejected if anything but whitespace follows it.
  if (auto end = reader.end(); !end) return tl::unexpected(reader.render(end.error()));
  return std::move(*node);
}

}  // namespace velmor::ir
