// `PureVmError`: the errors and control signals of the Python-free engine, numbered 0 to 19,
// and their display texts. Inside the engine failures travel as results carrying one of these;
// only the Python boundary turns them into exceptions.
#pragma once

#include <cstdint>
#include <string>

#include <tl/expected.hpp>

namespace velmor::engine {

enum class PureVmErrorKind : uint8_t {
  StackUnderflow = 0,
  FrameStackOverflow = 1,
  NameError = 2,       // payload: the name
  AttributeError = 3,
  TypeError = 4,
  RuntimeError = 5,    // plugin errors; displays the message alone
  SyntaxError = 6,
  Message7 = 7,        // 7, 8 and 12 display their message alone
  Message8 = 8,
  ValueError = 9,
  IndexError = 10,
  KeyError = 11,
  Message12 = 12,
  Typed = 13,          // payload: type name and message
  KeyboardInterrupt = 14,
  Exit = 15,           // payload: exit code
  ReturnSignal = 16,
  BreakSignal = 17,
  ContinueSignal = 18,
  HofSignal = 19,
};

struct PureVmError {
  PureVmErrorKind kind = PureVmErrorKind::RuntimeError;
  std::string message;    // the name for NameError
  std::string type_name;  // Typed only
  int32_t exit_code = 0;  // Exit only

  static PureVmError make(PureVmErrorKind kind, std::string message = {}) {
    return PureVmError{kind, std::move(message), {}, 0};
  }
  static PureVmError typed(std::string type_name, std::string message) {
    return PureVmError{PureVmErrorKind::Typed, std::move(message), std::move(type_name), 0};
  }
  static PureVmError exit(int32_t code) { return PureVmError{PureVmErrorKind::Exit, {}, {}, code}; }
};

template <class T>
using PureResult = tl::expected<T, PureVmError>;

std::string fmt_pure_vm_error(const PureVmError& e);

}  // namespace velmor::engine
