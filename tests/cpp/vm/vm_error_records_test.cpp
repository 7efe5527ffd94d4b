/*
 * Checks the forms a VMError takes once it leaves the code that raised it: report text, a type and
 * message pair, the machine's last_error, an exception record, and a pending unwind. The errors
 * are made by hand and no bytecode runs; the one VM has its call stack and byte position filled in
 * directly. Signals such as Exit, Return and Break run through the cases as the contrast, since
 * several conversions yield nothing for them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/vm/vm.h"
#include "runtime/vm/vm_error_records.h"

namespace velmor::vm {
namespace {

TEST(VmErrorRecords, ReportTexts) {
  // A bare name is wrapped in the full sentence, while a text that already reads as one is kept
  // unchanged.
  EXPECT_EQ(fmt_vm_error(VMError::name_error("x")), "NameError: name 'x' is not defined");
  EXPECT_EQ(fmt_vm_error(VMError::name_error("name 'y' is not defined here")),
            "NameError: name 'y' is not defined here");
  EXPECT_EQ(fmt_vm_error(VMError::key_error("'k'")), "KeyError: 'k'");
  EXPECT_EQ(fmt_vm_error(VMError(VMErrorKind::Interrupted)), "KeyboardInterrupt");
  EXPECT_EQ(fmt_vm_error(VMError::exit(2)), "exit(2)");
}

TEST(VmErrorRecords, CatchableKinds) {
  // The numeric codes are fixed here: 2 to 12 are catchable, 0, 1 and 13 to 18 are not, so
  // renumbering the enum breaks this loop.
  for (int code = 0; code <= 18; ++code)
    EXPECT_EQ(is_catchable(static_cast<VMErrorKind>(code)), code >= 2 && code <= 12) << code;
}

TEST(VmErrorRecords, ErrorContextDescriptions) {
  struct Case {
    VMError error;
    std::string type;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({VMError(VMErrorKind::StackUnderflow), "RuntimeError", "VarezError: VM stack underflow"});
  // The description keeps the raw text: "x" stays "x" here, although the report text for the same
  // error is a sentence.
  cases.push_back({VMError::name_error("x"), "NameError", "x"});
  cases.push_back({VMError::memory_limit_exceeded("m"), "MemoryError", "m"});
  cases.push_back({VMError::user_exception("Oops", "bad", {"Oops", "Exception"}), "Oops", "bad"});
  // The split is at the first ": ", so the message keeps the second one; without a separator the
  // type falls back to BaseException.
  cases.push_back({VMError::base_exception("SystemError: a: b"), "SystemError", "a: b"});
  cases.push_back({VMError::base_exception("no separator"), "BaseException", "no separator"});
  cases.push_back({VMError(VMErrorKind::Interrupted), "KeyboardInterrupt", "execution interrupted"});
  for (const Case& c : cases) {
    std::optional<ErrorDescription> d = describe_error(c.error);
    ASSERT_TRUE(d) << c.type;
    EXPECT_EQ(d->error_type, c.type);
    EXPECT_EQ(d->message, c.message);
  }
  for (VMErrorKind k : {VMErrorKind::Exit, VMErrorKind::Return, VMErrorKind::Break, VMErrorKind::Continue})
    EXPECT_FALSE(describe_error(VMError(k)));
}

TEST(VmErrorRecords, RecordVmErrorKeepsTheContextOnSignals) {
  VM machine;
  machine.call_stack.push_back({"f", 3});
  machine.current_start_byte = 17;
  record_vm_error(machine, VMError::type_error("t"));
  ASSERT_TRUE(machine.last_error);
  EXPECT_EQ(machine.last_error->error_type, "TypeError");
  EXPECT_EQ(machine.last_error->start_byte, 17u);
  ASSERT_EQ(machine.last_error->call_stack.size(), 1u);
  EXPECT_EQ(machine.last_error->call_stack[0].name, "f");
  // Neither signal overwrites or clears the TypeError recorded above, so its message is still "t".
  record_vm_error(machine, VMError::exit(1));
  record_vm_error(machine, VMError(VMErrorKind::Break));
  EXPECT_EQ(machine.last_error->message, "t");
}

TEST(VmErrorRecords, RecordsAndBack) {
  std::optional<ExceptionRecord> index = exception_record_of_error(VMError::index_error("i"));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->type_names, (std::vector<std::string>{"IndexError", "LookupError", "Exception"}));
  EXPECT_FALSE(exception_record_of_error(VMError::exit(0)));

  EXPECT_EQ(error_from_exception_record({"KeyError", "k", {"KeyError", "LookupError", "Exception"}}).kind(),
            VMErrorKind::KeyError);
  // LookupError comes back as a UserException that carries its class names, unlike KeyError, which
  // regains its own kind.
  VMError lookup = error_from_exception_record({"LookupError", "l", {"LookupError", "Exception"}});
  EXPECT_EQ(lookup.kind(), VMErrorKind::UserException);
  EXPECT_EQ(lookup.type_name(), "LookupError");
  EXPECT_EQ(lookup.class_names(), (std::vector<std::string>{"LookupError", "Exception"}));
  EXPECT_EQ(error_from_exception_record({"RuntimeError", "r", {"RuntimeError", "Exception"}}).kind(),
            VMErrorKind::RuntimeError);
}

TEST(VmErrorRecords, PendingUnwinds) {
  PendingUnwind exit = pending_unwind_of_error(VMError::exit(3));
  ASSERT_TRUE(std::holds_alternative<UnwindException>(exit));
  EXPECT_EQ(std::get<UnwindException>(exit).exception.type_name, "RuntimeError");
  EXPECT_EQ(std::get<UnwindException>(exit).exception.message, "exit(3)");
  // The trip is one-way: exit(3) comes back as RuntimeError, not as Exit.
  EXPECT_EQ(error_from_exception_record(std::get<UnwindException>(exit).exception).kind(), VMErrorKind::RuntimeError);

  PendingUnwind interrupted = pending_unwind_of_error(VMError(VMErrorKind::Interrupted));
  ASSERT_TRUE(std::holds_alternative<UnwindForeign>(interrupted));
  EXPECT_EQ(std::get<UnwindForeign>(interrupted).text, "KeyboardInterrupt");
  EXPECT_TRUE(std::holds_alternative<UnwindReturn>(pending_unwind_of_error(VMError(VMErrorKind::Return))));
  EXPECT_TRUE(std::holds_alternative<UnwindException>(pending_unwind_of_error(VMError::value_error("v"))));
}

}  // namespace
}  // namespace velmor::vm
