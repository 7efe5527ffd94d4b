/*
 * Renders an error record as its variant name, followed in parentheses by what the variant
 * carries. The kind decides both: it indexes the name table, and it selects the switch case that
 * adds the quoted message, the exit code or, for a user exception, a nested record. Kinds that
 * carry nothing leave the switch and come out as the bare name.
 */
#include "runtime/value/text/vm_error_text_form.h"

#include <array>
#include <string_view>
#include <vector>

#include "core/enum_text_form.h"

namespace velmor::embedding {

namespace {

// Variant names in the order of VMErrorKind.
constexpr std::array<std::string_view, 19> kVmErrorVariants = {
    "StackUnderflow", "FrameOverflow",     "NameError",           "AttributeError", "TypeError",
    "RuntimeError",   "RecursionError",    "ValueError",          "IndexError",     "KeyError",
    "ZeroDivisionError", "MemoryLimitExceeded", "UserException", "BaseException",  "Interrupted",
    "Exit",           "Return",            "Break",               "Continue",
};

// The record of a user exception, as a nested value with named fields.
std::string exception_record_text_form(const vm::VMError& error) {
  // Class names keep the order in which the error lists them; each is quoted before the list is
  // built.
  std::vector<std::string> mro;
  for (const std::string& name : error.class_names()) mro.push_back(core::quoted_text_form(name));
  return core::struct_variant_text_form("ExceptionInfo", {{"type_name", core::quoted_text_form(error.type_name())},
                                                          {"message", core::quoted_text_form(error.text())},
                                                          {"mro", core::sequence_text_form(mro)}});
}

}  // namespace

std::string vm_error_text_form(const vm::VMError& error) {
  // The kind's number is the index, so inserting or reordering a kind without the same change to
  // the table would print wrong names.
  const std::string_view variant = kVmErrorVariants[static_cast<size_t>(error.kind())];
  // There is no default case, so a compiler that warns about unhandled enumerators can point out a
  // new kind.
  switch (error.kind()) {
    case vm::VMErrorKind::NameError:
    case vm::VMErrorKind::AttributeError:
    case vm::VMErrorKind::TypeError:
    case vm::VMErrorKind::RuntimeError:
    case vm::VMErrorKind::RecursionError:
    case vm::VMErrorKind::ValueError:
    case vm::VMErrorKind::IndexError:
    case vm::VMErrorKind::KeyError:
    case vm::VMErrorKind::ZeroDivisionError:
    case vm::VMErrorKind::MemoryLimitExceeded:
    case vm::VMErrorKind::BaseException:
      return core::tuple_variant_text_form(variant, {core::quoted_text_form(error.text())});
    case vm::VMErrorKind::UserException:
      return core::tuple_variant_text_form(variant, {exception_record_text_form(error)});
    case vm::VMErrorKind::Exit:
      return core::tuple_variant_text_form(variant, {core::int_text_form(error.exit_code())});
    // Return carries no value in this VM's error record: its signal travels alone.
    case vm::VMErrorKind::Return:
    case vm::VMErrorKind::StackUnderflow:
    case vm::VMErrorKind::FrameOverflow:
    case vm::VMErrorKind::Interrupted:
    case vm::VMErrorKind::Break:
    case vm::VMErrorKind::Continue:
      break;
  }
  return std::string(variant);
}

}  // namespace velmor::embedding
