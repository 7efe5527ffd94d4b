// Builtin exception kinds, their ancestry and name matching, and the two text helpers.
#include <gtest/gtest.h>

#include "core/exception_kind.h"

namespace velmor::core {
namespace {

using Names = std::vector<std::string>;

// These tests pin the mapping between exception names, numeric kinds and ancestor lists, then the
// two parsers that read words and messages. Unknown names fall to Other, and matching is exact, so
// a difference in case is enough to miss. An info record for a name or kind carries its ancestor
// list, which is what the name matching is checked against.
TEST(ExceptionKinds, CodesNamesAndAncestry) {
  EXPECT_EQ(exception_kind_from_name("KeyError"), ExceptionKind::KeyError);
  EXPECT_EQ(static_cast<int>(exception_kind_from_name("KeyError")), 5);
  EXPECT_EQ(exception_kind_from_name("keyerror"), ExceptionKind::Other);
  EXPECT_EQ(exception_kind_from_name("BaseException"), ExceptionKind::Other);
  EXPECT_EQ(exception_kind_from_name(""), ExceptionKind::Other);
  EXPECT_EQ(static_cast<int>(ExceptionKind::Other), 13);

  // Each list starts with the kind's own name and ends at Exception, so KeyError passes through
  // LookupError. Other has no name of its own to list and gives an empty one.
  const std::pair<ExceptionKind, Names> ancestry[] = {
      {ExceptionKind::Exception, {"Exception"}},
      {ExceptionKind::TypeError, {"TypeError", "Exception"}},
      {ExceptionKind::IndexError, {"IndexError", "LookupError", "Exception"}},
      {ExceptionKind::KeyError, {"KeyError", "LookupError", "Exception"}},
      {ExceptionKind::ZeroDivisionError, {"ZeroDivisionError", "ArithmeticError", "Exception"}},
      {ExceptionKind::RecursionError, {"RecursionError", "RuntimeError", "Exception"}},
      {ExceptionKind::LookupError, {"LookupError", "Exception"}},
      {ExceptionKind::MemoryError, {"MemoryError", "Exception"}},
      {ExceptionKind::Other, {}},
  };
  for (const auto& [kind, names] : ancestry) EXPECT_EQ(exception_ancestry(kind), names) << static_cast<int>(kind);
  // Each builtin name maps back to its own code.
  for (int k = 0; k <= 12; ++k) {
    // Codes 0 to 12 are the named kinds; 13 is Other, which is left out of the round trip.
    const auto kind = static_cast<ExceptionKind>(k);
    EXPECT_EQ(exception_kind_from_name(exception_kind_name(kind)), kind);
  }
}

TEST(ExceptionKinds, InfoAndMatching) {
  const ExceptionInfo custom = exception_info_for_name("MyError", "boom");
  EXPECT_EQ(custom.type_name, "MyError");
  EXPECT_EQ(custom.message, "boom");
  // An unknown name still gets itself and Exception, unlike the empty ancestry of Other, so a
  // handler for Exception can match it.
  EXPECT_EQ(custom.mro, (Names{"MyError", "Exception"}));
  EXPECT_EQ(exception_info_for_name("IndexError", "").mro, (Names{"IndexError", "LookupError", "Exception"}));

  const ExceptionInfo zde = exception_info_for_kind(ExceptionKind::ZeroDivisionError, "division by zero");
  EXPECT_EQ(zde.type_name, "ZeroDivisionError");
  EXPECT_TRUE(contains_name(zde, "ArithmeticError"));
  EXPECT_TRUE(contains_name(zde, "Exception"));
  EXPECT_FALSE(contains_name(zde, "ValueError"));
  EXPECT_FALSE(contains_name(zde, "arithmeticerror"));
}

TEST(ExceptionKinds, BoolWords) {
  for (const char* word : {"1", "on", "yes", "true"}) EXPECT_EQ(parse_bool_word(word), true) << word;
  // The result is optional, so comparing with false also proves that the word was recognised: an
  // empty result would not be equal.
  for (const char* word : {"0", "no", "off", "false"}) EXPECT_EQ(parse_bool_word(word), false) << word;
  for (const char* word : {"Yes", "ON", "True", "", " 1", "1 ", "2", "y"}) {
    EXPECT_FALSE(parse_bool_word(word).has_value()) << "'" << word << "'";
  }
}

TEST(ExceptionKinds, NameErrorMessages) {
  EXPECT_EQ(parse_name_error_message("name 'x' is not defined"), "x");
  // An empty name between the quotes is a match with an empty value, not a failed parse.
  EXPECT_EQ(parse_name_error_message("name '' is not defined"), "");
  EXPECT_EQ(parse_name_error_message("name 'x' is not defined here"), "x");
  // The name ends at the first closing phrase, giving "a" rather than the longer text up to the
  // second.
  EXPECT_EQ(parse_name_error_message("name 'a' is not defined' is not defined"), "a");
  EXPECT_FALSE(parse_name_error_message("Name 'x' is not defined").has_value());
  EXPECT_FALSE(parse_name_error_message("name 'x'").has_value());
  EXPECT_FALSE(parse_name_error_message("").has_value());
}

}  // namespace
}  // namespace velmor::core
