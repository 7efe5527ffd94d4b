// The depth check of code from outside the compiler: loops that add a value, a block or a
// handler on every pass refused, paths meeting at two depths followed with the deeper, short
// stacks tolerated as the VM tolerates them, declaration pops read through the caller.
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
    uint64_t blocks = 0;
    uint64_t handlers = 0;
  } cases[] = {
      {"straight line", {I(LoadConst), I(LoadConst), I(LoadConst), I(BuildList, 3), I(Halt)}, 3},
      {"a loop over an iterator",
       {I(LoadConst), I(GetIter), I(ForIter, 5), I(StoreLocal), I(Jump, 2), I(LoadConst), I(Halt)}, 2},
      {"an or-pop jump keeps its value", {I(LoadConst), I(JumpIfTrueOrPop, 3), I(LoadConst), I(Halt)}, 1},
      {"a block inside a while loop",
       {I(LoadConst), I(JumpIfFalse, 6), I(PushBlock), I(LoadConst), I(PopTop), I(PopBlock), I(Halt)}, 1, 1},
      {"a short stack stops at zero, as the VM's does", {I(PopTop), I(PopTop), I(LoadConst), I(Halt)}, 1},
      {"a handler is entered at the depth of its setup",
       {I(SetupExcept, 4), I(LoadConst), I(PopHandler), I(Jump, 5), I(LoadException), I(Halt)}, 1, 0, 1},
      // while c { try { if c { break } ; continue } except { break } }: the exits unwind the
      // handler before they jump, as the compiler emits them.
      {"break and continue out of a try inside a loop",
       {I(LoadConst), I(JumpIfFalse, 13), I(SetupExcept, 10), I(LoadConst), I(JumpIfFalse, 7), I(PopHandler),
        I(Jump, 13), I(PopHandler), I(Jump, 0), I(PopHandler), I(ClearException), I(Jump, 13), I(Jump, 0),
        I(LoadConst), I(Halt)},
       1, 0, 1},
      {"a block left open by a break, once",
       {I(LoadConst), I(JumpIfFalse, 6), I(PushBlock), I(Jump, 6), I(PopBlock), I(Jump, 0), I(Halt)}, 1, 1},
      {"an error cuts the blocks back to the handler's",
       {I(SetupExcept, 4), I(PushBlock), I(PushBlock), I(Raise), I(PopBlock), I(Jump, 0)}, 0, 2, 1},
      {"a short block stack stops at zero", {I(PopBlock), I(PopHandler), I(PushBlock), I(Halt)}, 0, 1},
      {"empty code", {}, 0},
      {"two branches of different depth meet at the end", {I(LoadConst), I(JumpIfFalse, 3), I(LoadConst), I(Halt)}, 1},
  };
  for (const Case& c : cases) {
    auto depths = compute_code_depths(c.code);
    ASSERT_TRUE(depths) << c.what << ": " << depths.error();
    ASSERT_TRUE(depths->has_value()) << c.what;
    EXPECT_EQ((*depths)->max_stack, c.stack) << c.what;
    EXPECT_EQ((*depths)->max_blocks, c.blocks) << c.what;
    EXPECT_EQ((*depths)->max_handlers, c.handlers) << c.what;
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
      {"a block opened on each pass", {I(PushBlock), I(Jump, 0)}, "bytecode[1]: the block stack can grow without bound here"},
      {"a continue out of a block", {I(LoadConst), I(JumpIfFalse, 5), I(PushBlock), I(Jump, 0), I(PopBlock)},
       "bytecode[3]: the block stack can grow without bound here"},
      {"a handler set up on each pass", {I(SetupExcept, 2), I(Jump, 0), I(Halt)},
       "bytecode[1]: the block stack can grow without bound here"},
      // A return through a finally handler keeps its value on top; jumping back repeats that.
      {"a finally handler that loops back", {I(SetupFinally, 2), I(Return), I(Jump, 0)},
       "bytecode[2]: the operand stack can grow without bound here"},
  };
  for (const Case& c : cases) {
    auto depths = compute_code_depths(c.code);
    ASSERT_FALSE(depths) << c.what;
    EXPECT_EQ(depths.error(), c.error) << c.what;
  }
  // A declaration's pops come from its constant: without a reader the code is left unchecked.
  const std::vector<Instruction> declaring{I(LoadConst), I(LoadConst), I(MakeStruct, 7), I(PopTop), I(Jump, 0)};
  auto unknown = compute_code_depths(declaring);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->has_value());
}

TEST(StackDepth, DeclarationsPopTheCountTheirConstantGives) {
  using enum OpCode;
  // Two defaults, the declaration, its type dropped, round again.
  const std::vector<Instruction> code{I(LoadConst), I(LoadConst), I(MakeStruct, 7), I(PopTop), I(Jump, 0)};
  auto pops_two = [](const Instruction& ins) -> std::optional<uint64_t> {
    EXPECT_EQ(ins.arg, 7u);
    return 2;
  };
  auto depths = compute_code_depths(code, pops_two);
  ASSERT_TRUE(depths) << depths.error();
  ASSERT_TRUE(depths->has_value());
  EXPECT_EQ((*depths)->max_stack, 2u);
  // A constant that gives no count pops nothing: the loop then keeps two values a pass.
  auto none = compute_code_depths(code, [](const Instruction&) { return std::optional<uint64_t>(); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "bytecode[2]: the operand stack can grow without bound here");
  auto trait = compute_code_depths(std::vector<Instruction>{I(LoadConst), I(MakeTrait), I(PopTop), I(Jump, 0)},
                                   [](const Instruction&) { return std::optional<uint64_t>(1); });
  ASSERT_TRUE(trait) << trait.error();
}

}  // namespace
}  // namespace velmor::vm
