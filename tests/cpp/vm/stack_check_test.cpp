// The operand-stack check (what it prints and when it stays silent), the stack-effect table it
// reads, and the thread context a VM leaves behind.
#include <gtest/gtest.h>

#include <string>

#include "runtime/value/vm_context.h"
#include "runtime/vm/bench_add_code.h"
#include "runtime/vm/fetch_hooks.h"
#include "vm_fixture.h"

namespace velmor::vm {
namespace {

using testing::make_code;
using testing::VmTest;
using Op = OpCode;

TEST(StackEffects, ArgumentDependentCountsAreNegative) {
  struct Case {
    Op op;
    StackEffect effect;
  } cases[] = {
      {Op::Add, {2, 1}},         {Op::DupTop, {1, 2}},      {Op::RotTwo, {2, 2}},
      {Op::SetItem, {3, 0}},     {Op::Halt, {0, 0}},        {Op::JumpIfBound, {1, 0}},
      {Op::BuildList, {-1, 1}},  {Op::ForIter, {-1, -1}},   {Op::UnpackSequence, {1, -1}},
      {Op::JumpIfFalseOrPop, {-1, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(opcode_stack_effect(c.op), c.effect) << opcode_name(c.op);
  EXPECT_TRUE(opcode_stack_effect(static_cast<Op>(0)).is_variable());
  EXPECT_TRUE(opcode_stack_effect(static_cast<Op>(117)).is_variable());
}

class StackCheckTest : public VmTest {
 protected:
  void SetUp() override {
    VmTest::SetUp();
    machine().hooks.stack_check_enabled = 1;
  }

  // Runs the code with the check on and returns what it wrote to standard error.
  std::string checked_run(CodeRef code) {
    ::testing::internal::CaptureStderr();
    RunResult r = call(std::move(code));
    std::string err = ::testing::internal::GetCapturedStderr();
    if (r) release(*r);
    return err;
  }
};

TEST_F(StackCheckTest, MatchingEffectsPrintNothing) {
  EXPECT_EQ(checked_run(make_bench_add_code(50)), "");
  // RotTwo on a short stack and a variable-effect instruction in between: still silent.
  EXPECT_EQ(checked_run(make_code({.bytecode = {{Op::LoadConst, 0},
                                                {Op::JumpIfTrueOrPop, 3},
                                                {Op::Nop, 0},
                                                {Op::RotTwo, 0},
                                                {Op::DupTop, 0},
                                                {Op::PopTop, 0}},
                                   .constants = {small_int(1)}})),
            "");
}

// PopTop on an empty stack pops nothing, where its effect says one value.
TEST_F(StackCheckTest, MismatchNamesThePreviousInstructionAndItsLine) {
  machine().source = "first\nsecond\nthird";
  machine().source_name = "f.vlm";
  CodeRef code = make_code({.bytecode = {{Op::Nop, 0}, {Op::PopTop, 0}, {Op::Nop, 0}}, .line_table = {0, 13, 14}});
  EXPECT_EQ(checked_run(code), "VMSTACK PopTop: table says (1,0) -> depth -1, real 0 (before 0) at f.vlm:3\n");

  machine().source.reset();
  EXPECT_EQ(checked_run(code), "VMSTACK PopTop: table says (1,0) -> depth -1, real 0 (before 0) at f.vlm:0\n");

  // A position past the end of the source counts the whole source.
  machine().source = "a\nb";
  CodeRef far = make_code({.bytecode = {{Op::PopTop, 0}, {Op::Nop, 0}}, .line_table = {90}});
  EXPECT_EQ(checked_run(far), "VMSTACK PopTop: table says (1,0) -> depth -1, real 0 (before 0) at f.vlm:2\n");
}

// Neither a return into the caller nor the start of the next run is compared with the
// instruction before it.
TEST_F(StackCheckTest, NoComparisonAcrossFramesOrRuns) {
  CodeRef caller = make_code({.bytecode = {{Op::Nop, 0}, {Op::Nop, 0}}});
  CodeRef callee = make_code({.bytecode = {{Op::LoadConst, 0}, {Op::LoadConst, 0}}, .constants = {small_int(4)}});
  Frame outer = new_frame(caller);
  outer.ip = 1;
  machine().frames.push_back(std::move(outer));
  machine().frames.push_back(new_frame(callee));
  ::testing::internal::CaptureStderr();
  RunResult r = run_frames(machine(), host());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(r);

  // The first run ends after a LoadConst; the next run starts on an empty stack.
  EXPECT_EQ(checked_run(make_code({.bytecode = {{Op::LoadConst, 0}}, .constants = {small_int(1)}})), "");
  EXPECT_EQ(checked_run(make_code({.bytecode = {{Op::Nop, 0}}})), "");
}

class VmThreadContextTest : public VmTest {};

// A run puts the thread's previous tables back, and a VM that goes away while its tables are
// installed leaves no pointer to them behind.
TEST_F(VmThreadContextTest, NoThreadPointerOutlivesARunOrItsVm) {
  structs::StructRegistry* before = current_struct_registry();
  FunctionTable* functions_before = current_function_table();
  ASSERT_TRUE(execute(make_code({.bytecode = {{Op::Nop, 0}}})));
  EXPECT_EQ(current_struct_registry(), before);
  EXPECT_EQ(current_function_table(), functions_before);

  auto doomed = std::make_unique<VM>();
  VmContext previous = enter_vm_context(doomed->run_context());
  ASSERT_EQ(current_struct_registry(), doomed->struct_registry.get());
  doomed.reset();
  EXPECT_EQ(current_struct_registry(), nullptr);
  EXPECT_EQ(current_function_table(), nullptr);
  EXPECT_EQ(current_enum_symbols(), nullptr);
  EXPECT_EQ(current_enum_registry(), nullptr);
  restore_vm_context(std::move(previous));
}

}  // namespace
}  // namespace velmor::vm
