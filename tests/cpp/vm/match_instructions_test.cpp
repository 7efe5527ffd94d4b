// The match instructions run from hand-built code: the match flag and the parked bindings, what
// BindMatch does with them (and without them), the order in which repeated slots are bound,
// names of struct and enum patterns found through the frame's scopes and the host, and the
// failures. The fixture checks that every value made on the way is released.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "core/vm/match_marks.h"
#include "runtime/code/vm_pattern.h"
#include "runtime/enums/enum_variants.h"
#include "runtime/structs/struct_registry.h"
#include "runtime/structs/struct_type_object.h"
#include "runtime/value/vm_context.h"
#include "runtime/vm/instructions/match_instructions.h"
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
  code.line_table = std::move(shape.line_table);
  return make_arc<CodeObject>(std::move(code));
}

// An arm as the compiler lays it out: its pattern, and its guard (none, `local 3 > 5`, a
// constant whose truth decides, or the given instructions; constant 0 is 5, constant 3 is 2.5).
struct Arm {
  VMPattern pattern;
  enum class Guard { None, Gt, Constant, Code } guard = Guard::None;
  const char* constant = nullptr;
  std::vector<Instruction> code = {};
};

class MatchInstructionTest : public VmTest {
 protected:
  static CodeRef match_code(std::vector<Arm> arms, Value subject, std::vector<Value> locals);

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

  // The run's instruction count and its result (as repr() text) or error with its position,
  // with the profile on (`observed`) or off: the one-step arms must agree with the profiled run.
  std::string counted_outcome(CodeRef code, bool observed) {
    machine().hooks.profile_enabled = observed ? 1 : 0;
    const uint64_t before = machine().instruction_count;
    RunResult r = call(std::move(code));
    machine().hooks.profile_enabled = 0;
    std::string text = fmt::format("{} instructions: ", machine().instruction_count - before);
    if (!r)
      return text + fmt_vm_error(r.error()) + " at " +
             (machine().last_error ? std::to_string(machine().last_error->start_byte) : "?");
    PyRef object = to_pyobject(*r);
    release(*r);
    PyRef repr = PyRef::steal(PyObject_Repr(object.get()));
    return text + PyUnicode_AsUTF8(repr.get());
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

// `match local0 { arms }` as the compiler lays it out, each arm's body its own number, then the
// number and locals 1 to 3 in a list; every instruction on its own line (ten per index).
CodeRef MatchInstructionTest::match_code(std::vector<Arm> arms, Value subject, std::vector<Value> locals) {
  std::vector<Instruction> code;
  std::vector<Value> constants = {small_int(5), py_value("'No matching pattern'")};
  std::vector<VMPattern> patterns;
  auto emit = [&](Op op, uint32_t arg = 0) {
    code.push_back({op, arg});
    return code.size() - 1;
  };
  auto constant = [&](Value v) {
    constants.push_back(v);
    return static_cast<uint32_t>(constants.size() - 1);
  };
  constants.push_back(subject);
  constants.push_back(value_from_float(2.5));
  emit(Op::LoadConst, 2);
  emit(Op::StoreLocal, 0);
  for (std::size_t i = 0; i < locals.size(); ++i) {
    emit(Op::LoadConst, constant(locals[i]));
    emit(Op::StoreLocal, static_cast<uint32_t>(i + 1));
  }
  emit(Op::LoadLocal, 0);
  std::vector<std::size_t> to_end;
  for (std::size_t i = 0; i < arms.size(); ++i) {
    Arm& arm = arms[i];
    emit(Op::DupTop);
    patterns.push_back(std::move(arm.pattern));
    emit(Op::MatchPatternVM, static_cast<uint32_t>(patterns.size() - 1));
    emit(Op::DupTop);
    const std::size_t no_match = emit(Op::JumpIfNone);
    std::size_t guard_fail = 0;
    if (arm.guard != Arm::Guard::None) {
      emit(Op::DupTop);
      emit(Op::PushBlock, 0);
      emit(Op::BindMatch);
      if (arm.guard == Arm::Guard::Gt) {
        emit(Op::LoadLocal, 3);
        emit(Op::LoadConst, 0);
        emit(Op::Gt);
      } else if (arm.guard == Arm::Guard::Code) {
        code.insert(code.end(), arm.code.begin(), arm.code.end());
      } else {
        emit(Op::LoadConst, constant(py_value(arm.constant)));
      }
      emit(Op::PopBlock, 0);
      guard_fail = emit(Op::JumpIfFalse);
    }
    emit(Op::BindMatch);
    emit(Op::PopTop);
    emit(Op::LoadConst, constant(small_int(static_cast<int64_t>(i))));
    to_end.push_back(emit(Op::Jump));
    if (arm.guard == Arm::Guard::None) {
      code[no_match].arg = static_cast<uint32_t>(code.size());
      emit(Op::PopTop);
    } else {
      code[guard_fail].arg = static_cast<uint32_t>(code.size());
      emit(Op::PopTop);
      const std::size_t to_next = emit(Op::Jump);
      code[no_match].arg = static_cast<uint32_t>(code.size());
      emit(Op::PopTop);
      code[to_next].arg = static_cast<uint32_t>(code.size());
    }
  }
  emit(Op::PopTop);
  emit(Op::MatchFail, 1);
  for (std::size_t j : to_end) code[j].arg = static_cast<uint32_t>(code.size());
  for (uint32_t slot : {1, 2, 3}) emit(Op::LoadLocal, slot);
  emit(Op::BuildList, 4);
  emit(Op::Return);
  std::vector<uint32_t> lines;
  for (std::size_t k = 0; k < code.size(); ++k) lines.push_back(static_cast<uint32_t>(10 * k));
  return code_with_patterns({.bytecode = std::move(code), .constants = std::move(constants), .nlocals = 4,
                             .line_table = std::move(lines)},
                            std::move(patterns));
}

// The VM takes the head of an arm and the end of its guard in one step where the subject and
// the guard's result allow it; that cannot be told from the instructions run one by one, as
// they run while the profile is on: the same arm, the same locals after the match (a guard
// that fails leaves them as they were), the same errors at the same positions, the same
// instruction count, and every value released.
TEST_F(MatchInstructionTest, ArmsInOneStepAgreeWithTheInstructionsOneByOne) {
  using G = Arm::Guard;
  // Pattern sets, each a function making fresh arms.
  auto word_arms = [] {  // the usual arms: literals, an or-pattern, a pair, a guarded name, a wildcard
    std::vector<Arm> a;
    a.push_back({lit(small_int(0))});
    a.push_back({VMPattern::or_of([] {
      std::vector<VMPattern> alternatives;
      alternatives.push_back(lit(small_int(1)));
      alternatives.push_back(lit(small_int(2)));
      return alternatives;
    }())});
    a.push_back({seq({cap(1), cap(2)})});
    a.push_back({cap(3), G::Gt});
    a.push_back({VMPattern::wildcard()});
    return a;
  };
  auto guard_arms = [] {  // guards of every truth: ints, None, a str; names bound for each
    std::vector<Arm> a;
    a.push_back({seq({cap(1), lit(py_value("'x'"))})});  // a str literal: the full matcher
    a.push_back({seq({cap(2), cap(3)}), G::Constant, "0"});
    a.push_back({cap(3), G::Constant, "None"});
    a.push_back({seq({cap(1), VMPattern::wildcard(), cap(2)}), G::Constant, "7"});
    a.push_back({cap(2), G::Constant, "'yes'"});
    return a;
  };
  auto failing_arms = [] {  // nothing fits but a name whose guard may raise
    std::vector<Arm> a;
    a.push_back({lit(small_int(0))});
    a.push_back({seq({cap(1), star(2)})});
    a.push_back({cap(3), G::Gt});
    return a;
  };
  auto compare_arms = [] {  // guards comparing locals and constants: bound, outer, not numbers
    std::vector<Arm> a;
    a.push_back({seq({cap(1), cap(2)}), G::Code, nullptr, {{Op::LoadLocal, 1}, {Op::LoadLocal, 2}, {Op::Lt, 0}}});
    a.push_back({seq({cap(1), VMPattern::wildcard()}), G::Code, nullptr,
                 {{Op::LoadConst, 0}, {Op::LoadLocal, 1}, {Op::Le, 0}}});
    a.push_back({cap(1), G::Code, nullptr, {{Op::LoadLocal, 2}, {Op::LoadConst, 0}, {Op::Ne, 0}}});
    a.push_back({cap(3), G::Code, nullptr, {{Op::LoadLocal, 3}, {Op::LoadConst, 3}, {Op::Ge, 0}}});
    a.push_back({cap(3), G::Code, nullptr, {{Op::LoadLocal, 3}, {Op::LoadLocal, 3}, {Op::Eq, 0}}});
    a.push_back({VMPattern::wildcard()});
    return a;
  };
  auto nested_arms = [] {  // small-int literals and pairs inside pairs, one with a guard
    std::vector<Arm> a;
    a.push_back({seq({cap(1), lit(small_int(0))})});
    a.push_back({seq({seq({cap(1), cap(2)}), cap(3)}), G::Gt});
    a.push_back({seq({seq({cap(1), VMPattern::wildcard()}), lit(small_int(2))})});
    a.push_back({VMPattern::wildcard()});
    return a;
  };
  const std::vector<std::vector<Arm> (*)()> sets = {+word_arms, +guard_arms, +failing_arms, +compare_arms,
                                                    +nested_arms};
  const char* subjects[] = {"0",        "1",     "2",          "9",     "5",      "[3, 4]", "[1, 1]",
                            "(7, 'x')", "'ab'",  "2.0",        "True",  "None",   "2**70",  "[1, [2]]",
                            "[1, 2, 3]", "{'k': 1}", "('s', 'x')", "[2**70, 'x']", "-1.5",
                            "[2, 1]", "[7, 0]", "[9.5, 1]", "2.5", "float('nan')",
                            "[[1, 2], 9]", "[[1, 2], 3]", "[(1, 'x'), 2]", "[[1], 2]", "[['s', 2], 2]"};
  auto outcome = [&](std::size_t set, const char* subject, bool observed) {
    return counted_outcome(
        match_code(sets[set](), py_value(subject), {py_value("'one'"), py_value("2**65"), py_value("[0]")}), observed);
  };
  for (std::size_t set = 0; set < sets.size(); ++set)
    for (const char* subject : subjects)
      ASSERT_EQ(outcome(set, subject, false), outcome(set, subject, true)) << "set " << set << ": " << subject;
  // The usual arms are marked in the VM's copy: each head, and the end of the guard.
  CodeRef code = match_code(word_arms(), small_int(9), {});
  RunResult r = call(code);
  ASSERT_TRUE(r);
  release(*r);
  const Instruction* run = code->run_bytecode.get();
  ASSERT_NE(run, nullptr);
  std::vector<std::size_t> heads, guard_ends;
  for (std::size_t k = 0; k < code->bytecode.size(); ++k) {
    if (run[k].op == kMatchHeadOp) heads.push_back(k);
    if (run[k].op == kMatchGuardEndOp) guard_ends.push_back(k);
  }
  EXPECT_EQ(heads.size(), 5u);
  ASSERT_EQ(guard_ends.size(), 1u);
  EXPECT_EQ(code->bytecode[guard_ends[0]].op, Op::PopBlock);
  for (std::size_t k : heads) EXPECT_EQ(code->bytecode[k].op, Op::DupTop);
}

// A step never reaches the interrupt poll: one that would runs instruction by instruction, so
// the poll falls on the instruction it falls on while the profile is on.
TEST_F(MatchInstructionTest, ArmsInOneStepNeverStepOverThePoll) {
  auto arms = [] {
    std::vector<Arm> a;
    a.push_back({lit(small_int(0))});
    a.push_back({seq({cap(1), cap(2)})});
    a.push_back({cap(3), Arm::Guard::Gt});
    a.push_back({cap(1)});
    return a;
  };
  auto stop = [&](const char* subject, uint64_t at, bool observed) {
    CodeRef code = match_code(arms(), py_value(subject), {small_int(1), small_int(2), small_int(3)});
    machine().instruction_count = 65536 - at - 1;
    machine().interrupt->store(true);
    machine().hooks.profile_enabled = observed ? 1 : 0;
    RunResult r = call(code);
    machine().hooks.profile_enabled = 0;
    machine().interrupt->store(false);
    if (r) {
      release(*r);
      return std::string("ran to the end");
    }
    return fmt::format("{} at {}, count {}", fmt_vm_error(r.error()),
                       machine().last_error ? machine().last_error->start_byte : 0u, machine().instruction_count);
  };
  for (const char* subject : {"0", "[3, 4]", "9", "4"})
    for (uint64_t at = 0; at < 40; ++at)
      ASSERT_EQ(stop(subject, at, false), stop(subject, at, true)) << subject << " " << at;
}

// Struct patterns against registry instances and plain words, the type names bound as the
// runtime's own type objects in the VM's globals (or to something else, or nowhere), and enum
// patterns of interned variants and others: decided in the step, they agree with the
// instructions run one by one while the profile is on.
TEST_F(MatchInstructionTest, StructAndEnumArmsInOneStepAgreeWithTheInstructionsOneByOne) {
  using G = Arm::Guard;
  auto type_object = [](const char* name, std::vector<std::string> fields) {
    structs::StructTypeData data;
    data.name = name;
    data.field_names = std::move(fields);
    return structs::new_struct_type_object(std::move(data));
  };
  PyRef point_type = type_object("Point", {"x", "y"});
  PyRef size_type = type_object("Size", {"w", "h"});
  structs::StructRegistry& registry = *machine().struct_registry;
  const uint32_t point =
      registry.add_type({"Point", {"x", "y"}, structs::as_struct_type_object(point_type.get())->signature});
  const uint32_t size = registry.add_type({"Size", {"w", "h"}, structs::as_struct_type_object(size_type.get())->signature});
  const uint32_t stranger = registry.add_type({"Point", {"x", "y"}, 1});  // same name, another shape
  auto bind = [&](const char* name, Value v) {
    auto [it, added] = machine().globals.insert({name, v});
    if (!added) {
      release(it.value());
      it.value() = v;
    }
  };
  bind("Point", *from_pyobject(point_type.get()));
  bind("Size", *from_pyobject(size_type.get()));
  bind("Num", small_int(1));
  bind("Color", small_int(0));  // bound: what to, the pattern does not look at
  std::optional<uint32_t> red_id, blue_id;
  {
    const VmContextScope in_the_vm(machine().run_context());  // the variants are the VM's own
    red_id = intern_enum_variant("Color", "Red");
    blue_id = intern_enum_variant("Color", "Blue");
  }
  ASSERT_TRUE(red_id && blue_id);
  const Value red = enum_value(*red_id), blue = enum_value(*blue_id);
  const Value subjects[] = {
      red, blue, py_value("'Color.Red'"), py_value("'Color.Never'"),
      registry.alloc_instance(point, {small_int(2), small_int(2)}),
      registry.alloc_instance(point, {small_int(1), small_int(3)}),
      registry.alloc_instance(point, {py_value("2**80"), py_value("'a'")}),
      registry.alloc_instance(size, {small_int(4), small_int(5)}),
      registry.alloc_instance(stranger, {small_int(6), small_int(6)}),
      small_int(7), value_from_float(2.5), kNil, py_value("'Point'"), py_value("[1, 2]"),
  };
  auto point_xy = [] { return VMPattern::struct_of("Point", {{"x", 1}, {"y", 2}}, std::nullopt); };
  auto shapes = [&] {  // a guarded struct arm comparing its fields, a plain one, another type
    std::vector<Arm> a;
    a.push_back({point_xy(), G::Code, nullptr, {{Op::LoadLocal, 1}, {Op::LoadLocal, 2}, {Op::Eq, 0}}});
    a.push_back({point_xy()});
    a.push_back({VMPattern::struct_of("Size", {{"h", 3}, {"w", 1}}, std::nullopt)});
    a.push_back({cap(3), G::Gt});
    a.push_back({VMPattern::wildcard()});
    return a;
  };
  auto missing_field = [&] {  // a field the type lacks, then a name bound to no type
    std::vector<Arm> a;
    a.push_back({VMPattern::struct_of("Point", {{"z", 1}}, std::nullopt)});
    a.push_back({VMPattern::struct_of("Point", {{"y", 3}}, std::nullopt)});
    a.push_back({VMPattern::struct_of("Num", {{"x", 1}}, std::nullopt)});
    return a;
  };
  auto unbound = [&] {  // a name bound nowhere, after a name and a wildcard pattern that fit
    std::vector<Arm> a;
    a.push_back({lit(small_int(0))});
    a.push_back({VMPattern::struct_of("Missing", {{"x", 1}}, std::nullopt)});
    a.push_back({cap(2)});
    return a;
  };
  auto enums = [&] {  // interned variants, one never interned, then a name bound nowhere
    std::vector<Arm> a;
    a.push_back({VMPattern::enum_of("Color", "Red")});
    a.push_back({VMPattern::enum_of("Color", "Never")});
    a.push_back({VMPattern::enum_of("Color", "Blue")});
    a.push_back({VMPattern::enum_of("Shade", "Dark")});
    return a;
  };
  auto enum_alternatives = [&] {  // or-patterns of variants, the second reaching a name bound nowhere
    auto either = [](const char* first, const char* first_variant, const char* second, const char* second_variant) {
      std::vector<VMPattern> alternatives;
      alternatives.push_back(VMPattern::enum_of(first, first_variant));
      alternatives.push_back(VMPattern::enum_of(second, second_variant));
      return VMPattern::or_of(std::move(alternatives));
    };
    std::vector<Arm> a;
    a.push_back({either("Color", "Blue", "Color", "Never")});
    a.push_back({either("Color", "Red", "Shade", "Dark")});
    a.push_back({VMPattern::wildcard()});
    return a;
  };
  const std::vector<std::function<std::vector<Arm>()>> sets = {shapes, missing_field, unbound, enums,
                                                               enum_alternatives};
  auto outcome = [&](std::size_t set, Value subject, bool observed) {
    return counted_outcome(
        match_code(sets[set](), clone_value(subject), {py_value("'one'"), small_int(0), py_value("[0]")}), observed);
  };
  for (std::size_t set = 0; set < sets.size(); ++set)
    for (std::size_t k = 0; k < std::size(subjects); ++k)
      ASSERT_EQ(outcome(set, subjects[k], false), outcome(set, subjects[k], true)) << "set " << set << ": " << k;
  // The fixture's names resolve: each shape takes its own arm.
  auto result = [&](std::size_t set, std::size_t k) {
    const std::string text = outcome(set, subjects[k], false);
    return text.substr(text.find(": ") + 2);
  };
  EXPECT_EQ(result(0, 4), "[0, 2, 2, [0]]");
  EXPECT_EQ(result(0, 5), "[1, 1, 3, [0]]");
  EXPECT_EQ(result(0, 7), "[2, 4, 0, 5]");
  EXPECT_EQ(result(0, 9), "[3, 'one', 0, 7]");
  EXPECT_EQ(result(3, 0), "[0, 'one', 0, [0]]");
  EXPECT_EQ(result(3, 1), "[2, 'one', 0, [0]]");
  EXPECT_EQ(result(3, 3), "[1, 'one', 0, [0]]");  // the qualified name of a variant never interned
  EXPECT_EQ(result(3, 2).substr(0, 9), "NameError");
  EXPECT_EQ(result(4, 0), "[1, 'one', 0, [0]]");
  EXPECT_EQ(result(4, 1), "[0, 'one', 0, [0]]");
  EXPECT_EQ(result(4, 3), "[0, 'one', 0, [0]]");
  EXPECT_EQ(result(4, 2).substr(0, 9), "NameError");
  for (Value v : subjects) release(v);
  for (const char* name : {"Point", "Size", "Num", "Color"}) {
    release(machine().globals.at(name));
    machine().globals.erase(name);
  }
}

}  // namespace
}  // namespace velmor::vm
