// Fatal errors of the value machinery: broken invariants (a dead handle, a poisoned table lock,
// a counter at its limit) that no caller can repair. They unwind like an exception so that the
// locks they pass poison themselves, and reach Python as RuntimeError at the module boundary;
// nothing inside the runtime catches them.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace velmor::vm {

class FatalError : public std::runtime_error {
 public:
  explicit FatalError(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] inline void fatal_error(std::string_view message) {
  throw FatalError(std::string(message));
}

}  // namespace velmor::vm
