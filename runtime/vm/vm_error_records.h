// What a VMError means beyond itself: its report text, whether handlers may catch it, the
// exception record that `except` clauses and finally blocks keep for it, the way back from a
// record to an error, and the two fields of the error context a failed run leaves behind.
// Python-free: the conversions to and from Python exceptions live in py_error_mapping.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/frames/frame.h"
#include "runtime/value/vm_error.h"

namespace velmor::vm {

// Kinds 2 to 12 reach `except` handlers and walk up through the caller frames; the others
// reach only the finally blocks of the frame where they arose.
constexpr bool is_catchable(VMErrorKind kind) {
  return kind >= VMErrorKind::NameError && kind <= VMErrorKind::UserException;
}

// The report text of an error. Differs from VMError::display only for NameError, which is
// prefixed with its class name and takes a bare name into the "is not defined" sentence.
std::string fmt_vm_error(const VMError& error);

// The Python class name of kinds 2 to 11 ("MemoryError" for MemoryLimitExceeded); empty for
// every other kind.
std::string_view vm_error_class_name(VMErrorKind kind);

// Kinds 2 to 11: the class name, the message and the builtin ancestry; a user exception: a
// copy of its record; other kinds: none.
std::optional<ExceptionRecord> exception_record_of_error(const VMError& error);

// The builtin kind of that class name carrying the message; RuntimeError for any other name.
VMError error_from_type_name(std::string_view type_name, std::string message);
// error_from_type_name, except that a name other than "RuntimeError" that has no kind of its
// own stays a user exception with its whole ancestry.
VMError error_from_exception_record(ExceptionRecord record);

// The pending unwind a finally block keeps while it runs. A Return keeps its value on the
// frame's operand stack; stack underflow, frame overflow and Exit become a RuntimeError record
// carrying their text, so they turn catchable once they have passed a finally block.
PendingUnwind pending_unwind_of_error(const VMError& error);

// error_type and message of the error context for kinds 0 to 14; none for Exit and the control
// signals, which leave the last context as it was.
struct ErrorDescription {
  std::string error_type;
  std::string message;
};
std::optional<ErrorDescription> describe_error(const VMError& error);

}  // namespace velmor::vm
