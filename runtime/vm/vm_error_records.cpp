/*
 * Turns a VMError into report text, an exception record, a pending unwind or an error description,
 * and turns a record back into an error. The class name table links the two directions: a builtin
 * kind looks up its name there, and a name finds its kind by a search over the same range. User
 * exceptions bypass the table and carry their own name and ancestry.
 */
#include "runtime/vm/vm_error_records.h"

#include <fmt/format.h>

#include "core/exception_kind.h"
#include "runtime/vm/vm_messages.h"

namespace velmor::vm {
namespace {

// Class names of kinds 2 to 11, by code.
constexpr std::string_view kVmErrorClassNames[] = {
    "NameError", "AttributeError", "TypeError",  "RuntimeError",      "RecursionError",
    "ValueError", "IndexError",    "KeyError",   "ZeroDivisionError", "MemoryError",
};

// These bounds must cover exactly the entries of kVmErrorClassNames, because vm_error_class_name
// indexes the table with no other check.
bool error_has_class_name(VMErrorKind kind) {
  return kind >= VMErrorKind::NameError && kind <= VMErrorKind::MemoryLimitExceeded;
}

ExceptionRecord builtin_exception_record(std::string_view class_name, std::string message) {
  core::ExceptionInfo info = core::exception_info_for_name(class_name, std::move(message));
  return ExceptionRecord{std::move(info.type_name), std::move(info.message), std::move(info.mro)};
}

}  // namespace

std::string fmt_vm_error(const VMError& error) {
  if (error.kind() != VMErrorKind::NameError) return error.display();
  const std::string& text = error.text();
  // Text that already opens like the sentence only gets the prefix; a bare name is put into the
  // sentence first.
  if (text.starts_with(msg::kNameNotDefinedStart)) return fmt::format("{}{}", msg::kNameErrorPrefix, text);
  return fmt::format("{}{}", msg::kNameErrorPrefix, fmt::format(msg::kNameNotDefined, text));
}

std::string_view vm_error_class_name(VMErrorKind kind) {
  if (!error_has_class_name(kind)) return {};
  // Code 2 gives index 0, "NameError", and code 9 gives index 7, "KeyError", so the table has to
  // follow the order of the enum.
  return kVmErrorClassNames[static_cast<int>(kind) - static_cast<int>(VMErrorKind::NameError)];
}

std::optional<ExceptionRecord> exception_record_of_error(const VMError& error) {
  if (error_has_class_name(error.kind()))
    return builtin_exception_record(vm_error_class_name(error.kind()), error.text());
  if (error.kind() == VMErrorKind::UserException)
    return ExceptionRecord{error.type_name(), error.text(), error.class_names()};
  return std::nullopt;
}

VMError error_from_type_name(std::string_view type_name, std::string message) {
  for (int code = static_cast<int>(VMErrorKind::NameError); code <= static_cast<int>(VMErrorKind::MemoryLimitExceeded);
       ++code) {
    auto kind = static_cast<VMErrorKind>(code);
    // RuntimeError is skipped because the fallback after the loop yields it anyway. The message is
    // moved only on the path that returns, so later rounds still have it.
    if (kind != VMErrorKind::RuntimeError && vm_error_class_name(kind) == type_name)
      return VMError(kind, std::move(message));
  }
  return VMError::runtime_error(std::move(message));
}

VMError error_from_exception_record(ExceptionRecord record) {
  // The message is copied here, since the record's own is still needed if the error turns out to
  // be a user exception.
  VMError e = error_from_type_name(record.type_name, record.message);
  // A RuntimeError result is ambiguous: the name was either "RuntimeError" itself or unknown.
  // Comparing the names tells them apart, so "MyError" becomes a user exception and "RuntimeError"
  // stays builtin.
  if (e.kind() == VMErrorKind::RuntimeError && record.type_name != vm_error_class_name(VMErrorKind::RuntimeError))
    return VMError::user_exception(std::move(record.type_name), std::move(record.message),
                                   std::move(record.type_names));
  return e;
}

PendingUnwind pending_unwind_of_error(const VMError& error) {
  switch (error.kind()) {
    case VMErrorKind::BaseException:
      return UnwindForeign{error.text()};
    case VMErrorKind::Interrupted:
      return UnwindForeign{std::string(msg::kKeyboardInterruptName)};
    case VMErrorKind::Return:
      return UnwindReturn{};
    case VMErrorKind::Break:
      return UnwindBreak{};
    case VMErrorKind::Continue:
      return UnwindContinue{};
    default:
      break;
  }
  if (std::optional<ExceptionRecord> record = exception_record_of_error(error))
    return UnwindException{std::move(*record)};
  // Reached by the kinds that have neither a case above nor a record of their own.
  return UnwindException{builtin_exception_record(vm_error_class_name(VMErrorKind::RuntimeError), fmt_vm_error(error))};
}

std::optional<ErrorDescription> describe_error(const VMError& error) {
  switch (error.kind()) {
    case VMErrorKind::StackUnderflow:
    case VMErrorKind::FrameOverflow:
      // These kinds have no entry in the class name table, so the default branch would report an
      // empty type for them.
      return ErrorDescription{std::string(vm_error_class_name(VMErrorKind::RuntimeError)), fmt_vm_error(error)};
    case VMErrorKind::UserException:
      return ErrorDescription{error.type_name(), error.text()};
    case VMErrorKind::BaseException: {
      const std::string& text = error.text();
      // The text holds type and message around the first separator; later separators stay in the
      // message. Without one, the whole text is the message under the general name.
      std::size_t at = text.find(msg::kTypeSeparator);
      if (at == std::string::npos) return ErrorDescription{std::string(msg::kBaseExceptionName), text};
      return ErrorDescription{text.substr(0, at), text.substr(at + msg::kTypeSeparator.size())};
    }
    case VMErrorKind::Interrupted:
      return ErrorDescription{std::string(msg::kKeyboardInterruptName), std::string(msg::kExecutionInterrupted)};
    case VMErrorKind::Exit:
    case VMErrorKind::Return:
    case VMErrorKind::Break:
    case VMErrorKind::Continue:
      return std::nullopt;
    default:
      return ErrorDescription{std::string(vm_error_class_name(error.kind())), error.text()};
  }
}

}  // namespace velmor::vm
