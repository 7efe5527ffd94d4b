// Construction and display texts of VMError.
#include "runtime/value/vm_error.h"

#include <fmt/format.h>

#include <string_view>

namespace velmor::vm {
namespace {

// Display text of each kind, by number; "{}" is the kind's text (for 12: type name, message;
// for 15: the exit code).
constexpr std::string_view kDisplay[] = {
    "VarezError: VM stack underflow",       // 0
    "VarezError: VM frame stack overflow",  // 1
    "name '{}' is not defined",             // 2
    "AttributeError: {}",                   // 3
    "TypeError: {}",                        // 4
    "{}",                                   // 5
    "{}",                                   // 6
    "ValueError: {}",                       // 7
    "IndexError: {}",                       // 8
    "KeyError: {}",                         // 9
    "ZeroDivisionError: {}",                // 10
    "MemoryLimitExceeded: {}",              // 11
    "{}: {}",                               // 12
    "{}",                                   // 13
    "KeyboardInterrupt",                    // 14
    "exit({})",                             // 15
    "return signal",                        // 16
    "break signal",                         // 17
    "continue signal",                      // 18
};
static_assert(std::size(kDisplay) == 19);

const std::string kEmptyText;
const std::vector<std::string> kNoNames;

}  // namespace

VMError::VMError(VMErrorKind kind, std::string text)
    : kind_(kind), detail_(std::make_unique<Detail>(Detail{std::move(text), {}, {}})) {}

VMError VMError::user_exception(std::string type_name, std::string message,
                                std::vector<std::string> class_names) {
  VMError e(VMErrorKind::UserException, std::move(message));
  e.detail_->type_name = std::move(type_name);
  e.detail_->class_names = std::move(class_names);
  return e;
}

VMError VMError::exit(int32_t code) {
  VMError e(VMErrorKind::Exit);
  e.exit_code_ = code;
  return e;
}

VMError VMError::clone() const {
  VMError e(kind_);
  e.exit_code_ = exit_code_;
  if (detail_) e.detail_ = std::make_unique<Detail>(*detail_);
  return e;
}

const std::string& VMError::text() const { return detail_ ? detail_->text : kEmptyText; }
const std::string& VMError::type_name() const { return detail_ ? detail_->type_name : kEmptyText; }
const std::vector<std::string>& VMError::class_names() const {
  return detail_ ? detail_->class_names : kNoNames;
}

std::string VMError::display() const {
  auto format = fmt::runtime(kDisplay[static_cast<int>(kind_)]);
  switch (kind_) {
    case VMErrorKind::UserException:
      return fmt::format(format, type_name(), text());
    case VMErrorKind::Exit:
      return fmt::format(format, exit_code_);
    case VMErrorKind::StackUnderflow:
    case VMErrorKind::FrameOverflow:
    case VMErrorKind::Interrupted:
    case VMErrorKind::Return:
    case VMErrorKind::Break:
    case VMErrorKind::Continue:
      return std::string(kDisplay[static_cast<int>(kind_)]);
    default:
      return fmt::format(format, text());
  }
}

}  // namespace velmor::vm
