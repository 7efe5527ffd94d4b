// The pure compiler's error: a kind and a message, printed as the kind's prefix and the message.
// The first error ends a compilation and reaches the caller unchanged; compile_ir turns the kind
// into a Python exception (or into a retry with the other compiler for UnsupportedLiteral).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace velmor::engine {

enum class CompileErrorKind : uint8_t {
  SyntaxError = 0,
  TypeError = 1,
  ValueError = 2,
  IndexError = 3,  // no construct reports it
  UnsupportedLiteral = 4,
  NotImplemented = 5,
  // IR nested deeper than the compiler recurses (IR from JSON, binary or Python has no cap of
  // its own); compile_ir raises RecursionError for it.
  RecursionError = 6,
};

struct CompileError {
  CompileErrorKind kind;
  std::string message;

  std::string_view prefix() const;
  // "<Kind>: message".
  std::string to_string() const;
};

template <class T = void>
using CompileResult = tl::expected<T, CompileError>;
using CompileStatus = CompileResult<void>;

template <class... Args>
tl::unexpected<CompileError> compile_error(CompileErrorKind kind, fmt::format_string<Args...> text,
                                           Args&&... args) {
  return tl::unexpected(CompileError{kind, fmt::format(text, std::forward<Args>(args)...)});
}

}  // namespace velmor::engine
