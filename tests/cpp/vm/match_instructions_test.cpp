// The match instructions run from hand-built code: the match flag and the parked bindings, what
// BindMatch does with them (and without them), the order in which repeated slots are bound,
// names of struct and enum patterns found through the frame's scopes and the host, and the
// failures. The fixture checks that every value made on the way is released.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "runtime/code/vm_pattern.h"
#include "runtime/vm/match_instructions.h"
#include "runtime/vm/vm_error_records.h"
#include "vm_fixture.h"

namespace velmor::vm {
namespace {

using testing::CodeSpec;
using testing::VmTest;
using Op = OpCode;

VMPattern cap(uint64_t slot) { return VMPattern::capture(slot); }
VMPattern star(int64_t slot) { return VMPattern::star(slot); }
VMPattern seq(std::vector<VMPattern> elements) { return VMPattern::tuple_of(std::move(elements)); }
VMPattern lit(Value v) { return VMPattern::literal_of(OwnedConstant<ValueConstantTraits>::adopt(v)); }

CodeRef code_with_patterns(CodeSpec shape, std::vector<VMPattern> patterns) {
  CodeObject code;
  code.bytecode = std::move(shape.bytecode);
  for (Value v : shape.constants) code.constants.push_back(CodeObject::Constant::adopt(v));
  code.names = std::move(shape.names);
  code.nlocals = shape.nlocals;
  for (auto& [name, slot] : shape.slots) code.slotmap.emplace(name, slot);
  code.patterns = std::move(patterns);
  return make_arc<CodeObject>(std::move(code));
}

class MatchInstructionTest : public VmTest {
 protected:
  // The run's result as repr() text, or the error as the user sees it (a RuntimeError, which
  // shows its text alone, with its kind in front).
  std::string outcome(CodeRef code) {
    RunResult r = call(std::move(code));
    if (!r && r.error().kind() == VMErrorKind::RuntimeError) return "RuntimeError: " + r.error().text();
    if (!r) return fmt_vm_error(r.error());
    PyRef object = to_pyobject(*r);
    release(*r);
    PyRef text = PyRef::steal(PyObject_Repr(object.get()));
    return PyUnicode_AsUTF8(text.get());
  }

  // Binds a fake struct type object (the user-type layer's class, recognised by its name and
  // its shape_signature method) in the host's globals.
  void bind_struct_type(const char* name, uint64_t signature) {
    std::string source =
        fmt::format("type('VelmorStructType', (), {{'shape_signature': lambda self: {}}})()", signature);
    if (auto old = host_->globals->write().bind(name, py_value(source.c_str()))) release(*old);
  }
};

// subject; MatchPatternVM 0; JumpIfNone → miss; BindMatch; LoadLocal 0; Return; miss: the
// fallback constant.
CodeSpec match_then_load(Value subject, uint64_t nlocals = 2) {
  return {.bytecode = {{Op::LoadConst, 0},
                       {Op::MatchPatternVM, 0},
                       {Op::DupTop, 0},
                       {Op::JumpIfNone, 7},
                       {Op::BindMatch, 0},
                       {Op::LoadLocal, 0},
                       {Op::Return, 0},
                       {Op::LoadConst, 1},
                       {Op::Return, 0}},
          .constants = {subject, small_int(-1)},
          .nlocals = nlocals};
}

TEST_F(MatchInstructionTest, FlagBindingsAndTheirOrder) {
  struct Row {
    const char* subject;
    VMPattern pattern;
    const char* expected;
  };
  Row rows[] = {
      {"[1, 2]", seq({cap(0), cap(1)}), "1"},
      {"[1, 2]", seq({cap(0), cap(0)}), "2"},                     // a repeated variable keeps the later value
      {"[1, 2, 3]", seq({star(0), cap(0)}), "[1, 2]"},            // the star binds after the elements behind it
      {"[1, 2, 3]", seq({cap(0), star(0)}), "[2, 3]"},
      {"[1, 2, 3]", seq({cap(1), star(-1), cap(0)}), "3"},        // an unnamed star binds nothing
      {"[2**80, 2]", seq({cap(0), lit(small_int(3))}), "-1"},     // no match: nothing reaches the locals
      {"'ab'", seq({cap(0), cap(1)}), "'a'"},
      {"5", seq({cap(0)}), "-1"},
  };
  for (Row& row : rows) {
    std::vector<VMPattern> patterns;
    patterns.push_back(std::move(row.pattern));
    EXPECT_EQ(outcome(code_with_patterns(match_then_load(py_value(row.subject)), std::move(patterns))), row.expected)
        << row.subject;
  }
}

TEST_F(MatchInstructionTest, EmptyStackAndOutOfRangeIndexes) {
  // An empty operand stack matches nil; the flag is true.
  std::vector<VMPattern> nil_literal;
  nil_literal.push_back(lit(kNil));
  EXPECT_EQ(outcome(code_with_patterns({.bytecode = {{Op::MatchPatternVM, 0}, {Op::Return, 0}}}, std::move(nil_literal))),
            "True");
  // No pattern table entry: no match for matching, an error for assignment.
  EXPECT_EQ(outcome(code_with_patterns({.bytecode = {{Op::LoadConst, 0}, {Op::MatchPatternVM, 3}, {Op::Return, 0}},
                                        .constants = {py_value("[1]")}},
                                       {})),
            "None");
  EXPECT_EQ(outcome(code_with_patterns({.bytecode = {{Op::LoadConst, 0}, {Op::MatchAssignPatternVM, 0}},
                                        .constants = {py_value("[1]")}},
                                       {})),
            "RuntimeError: Invalid assignment pattern index");
}

TEST_F(MatchInstructionTest, BindMatchWithoutPendingBindingsLeavesEverythingAlone) {
  // A match, then a failed one: the second discards what the first parked, so the BindMatch
  // after it changes no local and pops nothing.
  std::vector<VMPattern> patterns;
  patterns.push_back(cap(0));
  patterns.push_back(lit(small_int(9)));
  CodeRef code = code_with_patterns({.bytecode = {{Op::LoadConst, 0},
                                                  {Op::StoreLocal, 0},
                                                  {Op::LoadConst, 1},
                                                  {Op::MatchPatternVM, 0},
                                                  {Op::PopTop, 0},
                                                  {Op::LoadConst, 2},  // the marker BindMatch must not pop
                                                  {Op::LoadConst, 1},
                                                  {Op::MatchPatternVM, 1},
                                                  {Op::PopTop, 0},
                                                  {Op::BindMatch, 0},
                                                  {Op::LoadLocal, 0},
                                                  {Op::BuildList, 2},
                                                  {Op::Return, 0}},
                                     .constants = {py_value("'before'"), py_value("[1]"), py_value("'marker'")},
                                     .nlocals = 1},
                                    std::move(patterns));
  EXPECT_EQ(outcome(std::move(code)), "['marker', 'before']");
}

TEST_F(MatchInstructionTest, BindingsParkedButNeverBoundAreReleased) {
  // The frame returns with bindings pending, and a guard-like second BindMatch binds again from
  // the same list; the fixture's live counts show both leave nothing behind.
  std::vector<VMPattern> patterns;
  patterns.push_back(seq({cap(0), star(1)}));
  EXPECT_EQ(outcome(code_with_patterns({.bytecode = {{Op::LoadConst, 0},
                                                     {Op::MatchPatternVM, 0},
                                                     {Op::DupTop, 0},
                                                     {Op::BindMatch, 0},
                                                     {Op::BindMatch, 0},
                                                     {Op::LoadLocal, 1},
                                                     {Op::Return, 0}},
                                        .constants = {py_value("[2**70, 2**71, 2**72]")},
                                        .nlocals = 2},
                                       std::move(patterns))),
            "[2361183241434822606848, 4722366482869645213696]");
  std::vector<VMPattern> parked;
  parked.push_back(seq({cap(0), star(1)}));
  EXPECT_EQ(outcome(code_with_patterns({.bytecode = {{Op::LoadConst, 0}, {Op::MatchPatternVM, 0}, {Op::Return, 0}},
                                        .constants = {py_value("[[1], [2], [3]]")},
                                        .nlocals = 2},
                                       std::move(parked))),
            "True");
}

TEST_F(MatchInstructionTest, StructAndEnumNamesReachTheHost) {
  const uint32_t point = machine().struct_registry->add_type({"Point", {"x", "y"}, 42});
  Value instance = machine().struct_registry->alloc_instance(point, {small_int(3), py_value("2**80")});
  bind_struct_type("Point", 42);
  bind_struct_type("Other", 7);
  if (auto old = host_->globals->write().bind("Num", small_int(1))) release(*old);
  if (auto old = host_->globals->write().bind("Color", small_int(0))) release(*old);

  auto run = [&](VMPattern pattern) {
    std::vector<VMPattern> patterns;
    patterns.push_back(std::move(pattern));
    return outcome(code_with_patterns(match_then_load(clone_value(instance)), std::move(patterns)));
  };
  EXPECT_EQ(run(VMPattern::struct_of("Point", {{"y", 0}}, std::nullopt)), "1208925819614629174706176");
  EXPECT_EQ(run(VMPattern::struct_of("Other", {{"y", 0}}, std::nullopt)), "-1");
  EXPECT_EQ(run(VMPattern::struct_of("Missing", {{"y", 0}}, std::nullopt)), "NameError: name 'Missing' is not defined");
  EXPECT_EQ(run(VMPattern::struct_of("Num", {{"y", 0}}, std::nullopt)),
            "TypeError: match pattern 'Num' is not a struct type");
  EXPECT_EQ(run(VMPattern::enum_of("Color", "Red")), "-1");
  EXPECT_EQ(run(VMPattern::enum_of("Shade", "Red")), "NameError: name 'Shade' is not defined");
  release(instance);
}

TEST_F(MatchInstructionTest, AssignmentPatternFailures) {
  struct Row {
    const char* value;
    VMPattern pattern;
    const char* expected;
  };
  Row rows[] = {
      {"[1, 2]", lit(small_int(1)), "RuntimeError: Cannot unpack assignment pattern"},
      {"[1, 2, 3]", seq({cap(0), cap(1)}), "RuntimeError: Cannot unpack 3 values into 2 variables"},
      {"[1]", seq({cap(0), star(1), cap(0)}), "RuntimeError: Not enough values to unpack: expected at least 2, got 1"},
      {"5", seq({cap(0), cap(1)}), "TypeError: Cannot unpack non-iterable int"},
      {"[1, 2, 3]", seq({cap(0), star(1)}), "[2, 3]"},
  };
  for (Row& row : rows) {
    std::vector<VMPattern> patterns;
    patterns.push_back(std::move(row.pattern));
    CodeRef code = code_with_patterns({.bytecode = {{Op::LoadConst, 0},
                                                    {Op::MatchAssignPatternVM, 0},
                                                    {Op::BindMatch, 0},
                                                    {Op::LoadLocal, 1},
                                                    {Op::Return, 0}},
                                       .constants = {py_value(row.value)},
                                       .nlocals = 2},
                                      std::move(patterns));
    EXPECT_EQ(outcome(std::move(code)), row.expected) << row.value;
  }
}

TEST_F(MatchInstructionTest, MatchFailAndTheLegacyInstruction) {
  auto fail_with = [&](Value constant, uint32_t index) {
    return outcome(code_with_patterns({.bytecode = {{Op::MatchFail, index}}, .constants = {constant}}, {}));
  };
  EXPECT_EQ(fail_with(py_value("'No matching pattern'"), 0), "RuntimeError: No matching pattern");
  EXPECT_EQ(fail_with(small_int(3), 0), "RuntimeError: ");
  EXPECT_EQ(fail_with(kNil, 0), "RuntimeError: ");
  EXPECT_EQ(fail_with(kNil, 5), "RuntimeError: MatchFail constant 5 beyond the 1 constants");
  EXPECT_EQ(outcome(code_with_patterns({.bytecode = {{Op::MatchPattern, 0}}}, {})),
            "RuntimeError: legacy MatchPattern is no longer emitted");
}

}  // namespace
}  // namespace velmor::vm
