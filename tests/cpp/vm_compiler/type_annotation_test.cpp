// Annotation texts: parse → format → equality, the splitting helpers, and the exact hash byte
// stream of each variant (struct shape signatures and the worker wire format depend on it).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/vm/type_annotation.h"

namespace velmor::vm {

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TypeAnnotation and outside the unnamed one below. The kind is printed too because the text alone
// can be ambiguous: Named "Pair" and a Generic "Pair" without arguments both print as Pair.
void PrintTo(const TypeAnnotation& a, std::ostream* os) {
  *os << "kind " << int(a.kind) << ": " << format_type_annotation(a);
}

namespace {

using TA = TypeAnnotation;
TA b(BuiltinType t) { return TA::builtin(static_cast<uint8_t>(t)); }
const TA kInt = b(BuiltinType::Int);
const TA kStr = b(BuiltinType::Str);

// formatted is the canonical spelling, which may differ from text: "int | int" prints as "int".
struct AnnotationCase {
  std::string text;
  TA parsed;
  std::string formatted;
};

// Union members are deduplicated in order of first appearance, a single survivor stands alone, and
// one unreadable member makes the whole union unknown. A missing closing bracket drops the
// arguments but keeps the list, while a space before the opening bracket makes the text unknown.
// In a callable, a trailing comma adds no parameter and a comma inside brackets does not count:
// "(list[int, str]) -> int" takes 1.
std::vector<AnnotationCase> cases() {
  // TA::composite takes the raw kind number, so these must stay equal to the numbers the parser
  // assigns to the same containers.
  const uint8_t list = 5, dict = 6, tuple = 8;
  return {
      {"", TA::unknown(), "?"},
      {"  int\t", kInt, "int"},
      {"\u00A0int\u3000", kInt, "int"},
      {"None", b(BuiltinType::None), "None"},
      {"Int", TA::named("Int"), "Int"},
      {"_T9", TA::named("_T9"), "_T9"},
      {"my.Type", TA::unknown(), "?"},
      {"\u00ECnt", TA::unknown(), "?"},
      {"int | int", kInt, "int"},
      {"int | str | int", TA::union_of({kInt, kStr}), "int | str"},
      {"str | int", TA::union_of({kStr, kInt}), "str | int"},
      {"int | ???", TA::unknown(), "?"},
      {"int |", TA::unknown(), "?"},
      {"list", TA::composite(list, {}), "list"},
      {"list[int]", TA::composite(list, {kInt}), "list[int]"},
      {"dict[str, int | None]",
       TA::composite(dict, {kStr, TA::union_of({kInt, b(BuiltinType::None)})}),
       "dict[str, int | None]"},
      {"list[int", TA::composite(list, {}), "list"},
      {"list[int] extra", TA::composite(list, {kInt}), "list[int]"},
      {"list [int]", TA::unknown(), "?"},
      {"tuple[int, ...]", TA::composite(tuple, {kInt, TA::unknown()}), "tuple[int, ?]"},
      {"Pair[int]", TA::generic("Pair", {kInt}), "Pair[int]"},
      {"Pair[]", TA::generic("Pair", {}), "Pair"},
      {"Map[str, list[Pair[int]]]",
       TA::generic("Map", {kStr, TA::composite(list, {TA::generic("Pair", {kInt})})}),
       "Map[str, list[Pair[int]]]"},
      {"int[str]", TA::unknown(), "?"},
      {"() -> None", TA::callable(0), "a callable taking 0 argument(s)"},
      {"(int, str) -> bool", TA::callable(2), "a callable taking 2 argument(s)"},
      {"(int,) -> x", TA::callable(1), "a callable taking 1 argument(s)"},
      {"(int) ->", TA::unknown(), "?"},
      {"(int) => int", TA::unknown(), "?"},
      {"(int) -> int | str", TA::callable(1), "a callable taking 1 argument(s)"},
      {"int | (str) -> int", TA::union_of({kInt, TA::callable(1)}),
       "int | a callable taking 1 argument(s)"},
      {"(list[int, str]) -> int", TA::callable(1), "a callable taking 1 argument(s)"},
  };
}

TEST(TypeAnnotation, ParseFormatAndRoundTrip) {
  for (const auto& c : cases()) {
    TA a = parse_type_annotation(c.text);
    EXPECT_TRUE(type_annotation_eq(a, c.parsed)) << c.text << " parsed as " << format_type_annotation(a);
    EXPECT_EQ(format_type_annotation(a), c.formatted) << c.text;
    // Callables lose their parameter and result texts, and a Generic without arguments prints as
    // its bare name, which reads back as Named; everything else prints back to itself.
    if (c.formatted.find("callable") == std::string::npos && c.text != "Pair[]") {
      // Parses the formatted text, not the input, so a case with odd spacing or duplicates is
      // checked in its canonical form.
      EXPECT_EQ(parse_type_annotation(format_type_annotation(a)), a) << c.text;
    }
  }
}

TEST(TypeAnnotation, EqualityLooksAtVariantAndPayload) {
  EXPECT_NE(parse_type_annotation("list"), b(BuiltinType::List));  // Composite, not Builtin 5
  // Members are compared in order, so the same set written the other way round is a different
  // annotation.
  EXPECT_NE(TA::union_of({kInt, kStr}), TA::union_of({kStr, kInt}));
  EXPECT_NE(TA::named("Pair"), TA::generic("Pair", {}));
  EXPECT_NE(TA::callable(1), TA::callable(2));
  EXPECT_NE(TA::composite(5, {kInt}), TA::composite(7, {kInt}));
  EXPECT_EQ(TA::unknown(), TA::unknown());
  // The right side is parsed from a text without the space after the comma, so this also shows
  // that spacing does not reach the parsed value.
  EXPECT_EQ(clone_type_annotation(parse_type_annotation("dict[str, list[int]]")),
            parse_type_annotation("dict[str,list[int]]"));
}

TEST(TypeAnnotation, Splitters) {
  using V = std::vector<std::string_view>;
  // Empty input gives no parts rather than one empty part, which is what makes "() -> None" a
  // callable of 0 arguments.
  EXPECT_EQ(split_top_level_commas(""), V{});
  EXPECT_EQ(split_top_level_commas("a,"), V{"a"});
  // Only an empty part at the end is dropped; one in the middle is kept.
  EXPECT_EQ(split_top_level_commas("a,,b"), (V{"a", "", "b"}));
  EXPECT_EQ(split_top_level_commas(" a , [b, c] , (d,e) "), (V{"a", "[b, c]", "(d,e)"}));
  // Unlike the comma splitter, this one keeps an empty last part, in line with "int |" being
  // unknown in the table above.
  EXPECT_EQ(split_union_annotation("int | "), (V{"int", ""}));
  // Once an arrow has been passed, a bar belongs to the result type and no longer splits.
  EXPECT_EQ(split_union_annotation("(a) -> b | c"), (V{"(a) -> b | c"}));
  EXPECT_EQ(split_union_annotation("a | (b) -> c | d"), (V{"a", "(b) -> c | d"}));
  EXPECT_EQ(generic_type_args("X[]"), V{});
  // Brackets in the wrong order give no arguments instead of a range that ends before it begins.
  EXPECT_EQ(generic_type_args("X]["), V{});
  EXPECT_EQ(generic_base_name("dict[str]"), "dict");
  EXPECT_FALSE(generic_base_name("dict [str]"));
  auto callable = split_callable_annotation("( [a, b], c )  ->  d | e");
  ASSERT_TRUE(callable);
  EXPECT_EQ(callable->first, (V{"[a, b]", "c"}));
  EXPECT_EQ(callable->second, "d | e");
  // Neither an unclosed parameter list nor an empty result counts as a callable.
  EXPECT_FALSE(split_callable_annotation("(a -> b"));
  EXPECT_FALSE(split_callable_annotation("(a) -> "));
  EXPECT_EQ(format_union_members({}), "");
}

// Collects the byte stream as lowercase hex.
struct HexSink {
  std::string hex;
  // Appends across calls, so the goldens fix the sequence of bytes but not how the hash divides it
  // into writes. The high half of a byte comes first: 0x50 becomes "50".
  void write(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
      hex += digits[p[i] >> 4];
      hex += digits[p[i] & 15];
    }
  }
};

std::string stream_of(const TA& a) {
  HexSink sink;
  hash_type_annotation(a, sink);
  return sink.hex;
}

// A stream opens with the variant number in eight bytes, lowest byte first, followed by the
// payload. Names end in ff, and lists of members start with an eight-byte count. A callable's
// parameter count takes four bytes: 258 is 0x0102, hence 02010000.
TEST(TypeAnnotation, HashByteStreamPerVariant) {
  struct Golden {
    TA annotation;
    std::string hex;
  };
  const std::string int_stream = "010000000000000000";  // Builtin, kind 0
  const std::string str_stream = "010000000000000002";
  const Golden goldens[] = {
      {TA::unknown(), "0000000000000000"},
      {kStr, str_stream},
      {TA::named("Pt"), "0200000000000000" "5074" "ff"},
      {TA::union_of({kInt, kStr}), "0300000000000000" "0200000000000000" + int_stream + str_stream},
      {TA::composite(5, {kInt}), "0400000000000000" "05" "0100000000000000" + int_stream},
      {TA::generic("Pair", {kInt}), "0500000000000000" "50616972" "ff" "0100000000000000" + int_stream},
      {TA::callable(258), "0600000000000000" "02010000"},
  };
  for (const auto& g : goldens) EXPECT_EQ(stream_of(g.annotation), g.hex) << format_type_annotation(g.annotation);
  // Equal annotations feed equal streams; the name terminator keeps Named "ab" apart from "a" + "b".
  EXPECT_EQ(stream_of(parse_type_annotation("dict[str, int]")), stream_of(parse_type_annotation("dict[ str,int ]")));
  // After the variant number the streams read 61 62 ff and 61 ff, so they part at the second byte
  // of the name.
  EXPECT_NE(stream_of(TA::generic("ab", {})), stream_of(TA::generic("a", {})));
}

}  // namespace
}  // namespace velmor::vm
