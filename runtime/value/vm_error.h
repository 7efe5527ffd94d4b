// VMError: the error and control-signal result of the virtual machine, numbered 0 to 18 in the
// order below (the numbers are the kinds' identity, in conversions and in tests). Kept to two
// words so that results carrying it stay cheap to return on hot paths: the texts of the kinds
// that have them live in one heap detail, and the signals allocate nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmor::vm {

enum class VMErrorKind : uint8_t {
  StackUnderflow = 0,
  FrameOverflow = 1,
  NameError = 2,
  AttributeError = 3,
  TypeError = 4,
  RuntimeError = 5,
  RecursionError = 6,
  ValueError = 7,
  IndexError = 8,
  KeyError = 9,
  ZeroDivisionError = 10,
  MemoryLimitExceeded = 11,
  UserException = 12,  // type name, message, class names (own type first, up to Exception)
  BaseException = 13,  // one text: "Type: message"
  Interrupted = 14,
  Exit = 15,           // signed 32-bit code
  Return = 16,
  Break = 17,
  Continue = 18,
};

class VMError {
 public:
  // Kinds without a payload: StackUnderflow, FrameOverflow, Interrupted, Return, Break, Continue.
  explicit VMError(VMErrorKind kind) : kind_(kind) {}
  // Kinds that carry one text (2 to 11 and 13).
  VMError(VMErrorKind kind, std::string text);

  static VMError name_error(std::string text) { return {VMErrorKind::NameError, std::move(text)}; }
  static VMError attribute_error(std::string text) { return {VMErrorKind::AttributeError, std::move(text)}; }
  static VMError type_error(std::string text) { return {VMErrorKind::TypeError, std::move(text)}; }
  static VMError runtime_error(std::string text) { return {VMErrorKind::RuntimeError, std::move(text)}; }
  static VMError recursion_error(std::string text) { return {VMErrorKind::RecursionError, std::move(text)}; }
  static VMError value_error(std::string text) { return {VMErrorKind::ValueError, std::move(text)}; }
  static VMError index_error(std::string text) { return {VMErrorKind::IndexError, std::move(text)}; }
  static VMError key_error(std::string text) { return {VMErrorKind::KeyError, std::move(text)}; }
  static VMError zero_division_error(std::string text) { return {VMErrorKind::ZeroDivisionError, std::move(text)}; }
  static VMError memory_limit_exceeded(std::string text) {
    return {VMErrorKind::MemoryLimitExceeded, std::move(text)};
  }
  static VMError user_exception(std::string type_name, std::string message, std::vector<std::string> class_names);
  static VMError base_exception(std::string text) { return {VMErrorKind::BaseException, std::move(text)}; }
  static VMError exit(int32_t code);

  VMError(VMError&&) noexcept = default;
  VMError& operator=(VMError&&) noexcept = default;
  VMError clone() const;

  VMErrorKind kind() const { return kind_; }
  int code() const { return static_cast<int>(kind_); }
  // The text of a text kind, the message of a user exception; empty otherwise.
  const std::string& text() const;
  // User exceptions only (empty otherwise).
  const std::string& type_name() const;
  const std::vector<std::string>& class_names() const;
  int32_t exit_code() const { return exit_code_; }

  // The display text of the kind ("TypeError: {}", "exit({})", "break signal", ...).
  std::string display() const;

 private:
  struct Detail {
    std::string text;
    std::string type_name;
    std::vector<std::string> class_names;
  };
  VMErrorKind kind_;
  int32_t exit_code_ = 0;
  std::unique_ptr<Detail> detail_;
};

}  // namespace velmor::vm
