// Printing of compile errors.
#include "engine/compiler/compile_error.h"

#include "engine/compiler/compiler_messages.h"

namespace velmor::engine {

std::string_view CompileError::prefix() const {
  // The enumerator's value is the table index, so both lists must keep the same order: IndexError
  // is 3 and picks the fourth prefix.
  auto i = static_cast<size_t>(kind);
  return i < std::size(msg::kKindPrefixes) ? msg::kKindPrefixes[i] : std::string_view{};
}

std::string CompileError::to_string() const {
  std::string out(prefix());
  out += message;
  return out;
}

}  // namespace velmor::engine
