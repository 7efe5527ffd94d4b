// The depth check of code from outside the compiler: loops that add a value on every pass refused, paths meeting at two depths followed with the deeper, short stacks tolerated as
// the VM tolerates them, unknown effects left unchecked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/vm/instruction_args.h"
#include "core/vm/stack_depth.h"

namespace velmor::vm {
namespace {

Instruction I(OpCode op, uint32_t arg = 0) { return Instruction{op, arg}; }

TEST(StackDepth, ConsistentCodeGivesItsMaximums) {
  using enum OpCode;
  struct Case {
    const char* what;
    std::vector<Instruction> code;
    uint64_t stack;
  } cases[] = {
      {"straight line", {I(LoadConst), I(LoadConst), I(LoadConst), I(BuildList, 3), I(Halt)}, 3},
      {"a loop over an iterator",
       {I(LoadConst), I(GetIter), I(ForIter, 5), I(StoreLocal), I(Jump, 2), I(LoadConst), I(Halt)}, 2},
      {"an or-pop jump keeps its value", {I(LoadConst), I(JumpIfTrueOrPop, 3), I(LoadConst), I(Halt)}, 1},
      {"a block inside a while loop",
       {I(LoadConst), I(JumpIfFalse, 6), I(PushBlock), I(LoadConst), I(PopTop), I(PopBlock), I(Halt)}, 1},
      {"a short stack stops at zero, as the VM's does", {I(PopTop), I(PopTop), I(LoadConst), I(Halt)}, 1},
      {"a handler is entered at the depth of its setup",
       {I(SetupExcept, 4), I(LoadConst), I(PopHandler), I(Jump, 5), I(LoadException), I(Halt)}, 1},
      {"empty code", {}, 0},
      {"two branches of different depth meet at the end", {I(LoadConst), I(JumpIfFalse, 3), I(LoadConst), I(Halt)}, 1},
  };
  for (const Case& c : cases) {
    auto depths = compute_code_depths(c.code);
    ASSERT_TRUE(depths) << c.what << ": " << depths.error();
    ASSERT_TRUE(depths->has_value()) << c.what;
    EXPECT_EQ((*depths)->max_stack, c.stack) << c.what;
  }
}

TEST(StackDepth, LoopsThatGrowAStackAreRefused) {
  using enum OpCode;
  // A Call turned into a ForRangeStep: the loop leaves its value on the stack at every pass.
  const uint32_t step = *args::for_range_step(0, 1, 0);
  struct Case {
    const char* what;
    std::vector<Instruction> code;
    std::string error;
  } cases[] = {
      {"a value left on each pass", {I(LoadConst), I(ForRangeStep, step)},
       "bytecode[1]: the operand stack can grow without bound here"},
      {"a back jump with one more value", {I(LoadConst), I(LoadConst), I(Jump, 1)},
       "bytecode[2]: the operand stack can grow without bound here"},
      {"a loop that grows on one of its branches",
       {I(LoadConst), I(JumpIfFalse, 4), I(LoadConst), I(LoadConst), I(Jump, 0)},
       "bytecode[4]: the operand stack can grow without bound here"},
  };
  for (const Case& c : cases) {
    auto depths = compute_code_depths(c.code);
    ASSERT_FALSE(depths) << c.what;
    EXPECT_EQ(depths.error(), c.error) << c.what;
  }
  // A declaration whose pops its constant decides: left unchecked.
  auto unknown = compute_code_depths(std::vector<Instruction>{I(MakeStruct), I(LoadConst), I(Jump, 1)});
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->has_value());
}

}  // namespace
}  // namespace velmor::vm
