// The language's builtin exception classes as data: their codes, names and ancestry up to
// "Exception", the record of a raised exception, and the name test that matches a raised
// exception against an `except` class name. Also two small text helpers shared across the
// runtime: the boolean words of configuration values and the name inside a "name '{}' is not
// defined" message.
//
// Pure data and text; nothing here raises, allocates globally or touches Python.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::core {

enum class ExceptionKind : std::uint8_t {
  Exception = 0,
  TypeError = 1,
  ValueError = 2,
  NameError = 3,
  IndexError = 4,
  KeyError = 5,
  AttributeError = 6,
  ZeroDivisionError = 7,
  RuntimeError = 8,
  RecursionError = 9,
  MemoryError = 10,
  ArithmeticError = 11,
  LookupError = 12,
  // Any class name that is not one of the builtin kinds above.
  Other = 13,
};

struct ExceptionInfo {
  std::string type_name;
  std::string message;
  std::vector<std::string> mro;  // the class itself first, "Exception" last
};

// The kind's class name; empty for Other.
std::string_view exception_kind_name(ExceptionKind kind);
// Exact, case-sensitive match; Other for every other text (the empty text included).
ExceptionKind exception_kind_from_name(std::string_view name);
// The class name followed by its bases up to "Exception"; empty for Other, which has no
// ancestry of its own.
std::vector<std::string> exception_ancestry(ExceptionKind kind);
ExceptionInfo exception_info_for_kind(ExceptionKind kind, std::string message);
// A builtin name gets its ancestry; any other name gets [name, "Exception"].
ExceptionInfo exception_info_for_name(std::string_view name, std::string message);
// True when `name` is one of the record's mro entries (exact comparison).
bool contains_name(const ExceptionInfo& info, std::string_view name);

// "1", "on", "yes", "true" -> true; "0", "no", "off", "false" -> false; anything else (other
// letter cases, surrounding blanks) -> nullopt, which each caller treats its own way.
std::optional<bool> parse_bool_word(std::string_view text);

// The name in a text that starts with "name '" and contains "' is not defined" after it: the
// part up to the first occurrence of that suffix (possibly empty). nullopt otherwise.
std::optional<std::string_view> parse_name_error_message(std::string_view text);

}  // namespace velmor::core
