// Construction and display texts of VMError.
#include "runtime/value/vm_error.h"

#include <fmt/format.h>

#include <string_view>

namespace velmor::vm {
namespace {

// Display text of the kinds with one text; "{}" is the kind's text.
constexpr fmt::format_string<const std::string&> kTextDisplay[] = {
    "",                          // 0 (no text)
    "",                          // 1 (no text)
    "name '{}' is not defined",  // 2
    "AttributeError: {}",        // 3
    "TypeError: {}",             // 4
    "{}",                        // 5
    "{}",                        // 6
    "ValueError: {}",            // 7
    "IndexError: {}",            // 8
    "KeyError: {}",              // 9
    "ZeroDivisionError: {}",     // 10
    "MemoryLimitExceeded: {}",   // 11
    "",                          // 12 (type name and message)
    "{}",                        // 13
};
// The table is indexed by the kind's number, so a kind added up to BaseException needs its row at
// the same position. The assert checks only the row count, not the order.
static_assert(std::size(kTextDisplay) == static_cast<int>(VMErrorKind::BaseException) + 1);

// Matches how row 2 of the table begins, so the two must change together.
constexpr std::string_view kNameSentenceStart = "name '";

// The accessors return references, so their empty fallbacks must outlive the call.
const std::string kEmptyText;
const std::vector<std::string> kNoNames;

}  // namespace

// Allocates the detail even for an empty text, which lets user_exception write through detail_
// unchecked.
VMError::VMError(VMErrorKind kind, std::string text)
    : kind_(kind), detail_(std::make_unique<Detail>(Detail{std::move(text), {}, {}})) {}

VMError VMError::user_exception(std::string type_name, std::string message,
                                std::vector<std::string> class_names) {
  VMError e(VMErrorKind::UserException, std::move(message));
  e.detail_->type_name = std::move(type_name);
  e.detail_->class_names = std::move(class_names);
  return e;
}

// The code is stored in the object itself, so no detail is allocated.
VMError VMError::exit(int32_t code) {
  VMError e(VMErrorKind::Exit);
  e.exit_code_ = code;
  return e;
}

// The unique_ptr makes VMError move-only; this deep copy shares nothing with the source, and a
// null detail stays null.
VMError VMError::clone() const {
  VMError e(kind_);
  e.exit_code_ = exit_code_;
  if (detail_) e.detail_ = std::make_unique<Detail>(*detail_);
  return e;
}

// detail_ is null for kinds built without a text and after a move.
const std::string& VMError::text() const { return detail_ ? detail_->text : kEmptyText; }
const std::string& VMError::type_name() const { return detail_ ? detail_->type_name : kEmptyText; }
const std::vector<std::string>& VMError::class_names() const {
  return detail_ ? detail_->class_names : kNoNames;
}

// Kinds 14 to 18 need their own cases because the table ends at 13; 0, 1 and 12 have only empty
// rows there.
std::string VMError::display() const {
  switch (kind_) {
    case VMErrorKind::StackUnderflow:
      return "VarezError: VM stack underflow";
    case VMErrorKind::FrameOverflow:
      return "VarezError: VM frame stack overflow";
    case VMErrorKind::UserException:
      // An empty message still leaves the colon and space: "MyError: ".
      return fmt::format("{}: {}", type_name(), text());
    case VMErrorKind::Interrupted:
      return "KeyboardInterrupt";
    case VMErrorKind::Exit:
      return fmt::format("exit({})", exit_code_);
    case VMErrorKind::Return:
      return "return signal";
    case VMErrorKind::Break:
      return "break signal";
    case VMErrorKind::Continue:
      return "continue signal";
    case VMErrorKind::NameError:
      // The text is a bare name, or a whole sentence (one that offers a close name, say).
      if (text().starts_with(kNameSentenceStart)) return text();
      // A text of foo gives "name 'foo' is not defined".
      return fmt::format(kTextDisplay[static_cast<int>(kind_)], text());
    default:
      // For example, KeyError with text x picks row 9 and gives "KeyError: x".
      return fmt::format(kTextDisplay[static_cast<int>(kind_)], text());
  }
}

}  // namespace velmor::vm
