// Display texts of PureVmError; the texts themselves live in pure_messages.h.
#include "engine/pure_vm_error.h"

#include <fmt/format.h>

#include "engine/pure_messages.h"

namespace velmor::engine {

// The kind alone picks the text, and fields that kind does not use are ignored: exit(3) formats
// only exit_code, and a message set on StackUnderflow never shows.
std::string fmt_pure_vm_error(const PureVmError& e) {
  using K = PureVmErrorKind;
  // fmt::format_string is checked at compile time, so each text passed here must be a constant
  // whose placeholders fit one string.
  auto with = [&](fmt::format_string<const std::string&> text) { return fmt::format(text, e.message); };
  switch (e.kind) {
    case K::StackUnderflow: return std::string(msg::kStackUnderflow);
    case K::FrameStackOverflow: return std::string(msg::kFrameStackOverflow);
    case K::NameError: return with(msg::kNameNotDefined);
    case K::AttributeError: return with(msg::kAttributeError);
    case K::TypeError: return with(msg::kTypeError);
    case K::SyntaxError: return with(msg::kSyntaxError);
    case K::ValueError: return with(msg::kValueError);
    case K::IndexError: return with(msg::kIndexError);
    case K::KeyError: return with(msg::kKeyError);
    case K::RuntimeError:
    case K::Message7:
    case K::Message8:
    case K::Message12: return e.message;
    case K::Typed: return fmt::format(msg::kTypedError, e.type_name, e.message);
    case K::KeyboardInterrupt: return std::string(msg::kKeyboardInterrupt);
    case K::Exit: return fmt::format(msg::kExit, e.exit_code);
    case K::ReturnSignal: return std::string(msg::kReturnSignal);
    case K::BreakSignal: return std::string(msg::kBreakSignal);
    case K::ContinueSignal: return std::string(msg::kContinueSignal);
    case K::HofSignal: return std::string(msg::kHofSignal);
  }
  // The switch has no default, so a compiler can warn when a new kind lacks a case. Only a kind
  // value outside the enumerators gets here.
  return e.message;
}

}  // namespace velmor::engine
