// Finding operator methods on struct instances: VM functions qualify, plain Python callables
// and non-instances do not, and reflected calls put the instance that has the method first.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "numeric/pattern_support.h"
#include "runtime/frames/vm_function.h"
#include "runtime/structs/struct_operators.h"
#include "runtime/structs/struct_registry.h"

namespace velmor::vm {
namespace {

using testing::PatternTest;

// Registers one struct type with a VM function as op_lt and a Python lambda as op_add, then checks
// which lookups yield a call. A successful lookup only describes the call, with its code, argument
// count and arguments; nothing is run. The names for a lookup come from operator_method_names,
// whose direct and reflected entries the last test checks by opcode.
class StructOperatorTest : public PatternTest {
 protected:
  void SetUp() override {
    PatternTest::SetUp();
    // Kept in the fixture so that a test can check that the call found carries this very code
    // object.
    code_ = CodeRef::make();
    structs::StructType money{"Money", {"cents"}, 5};
    money.methods.emplace("op_lt", new_vm_function(code_, nullptr, PyRef()));
    money.methods.emplace("op_add", eval("lambda a, b: 0"));  // a Python function
    type_ = registry_->add_type(std::move(money));
    instance_ = keep(registry_->alloc_instance(type_, {small_int(250)}));
  }
  void TearDown() override {
    // The fixture object outlives TearDown, so without this reset its code reference would still
    // be held after the base has torn down.
    code_ = CodeRef();
    PatternTest::TearDown();
  }

  uint32_t type_ = 0;
  CodeRef code_;
  Value instance_{};
};

TEST_F(StructOperatorTest, VmFunctionMethodsOnly) {
  auto lt = struct_binary_op(*registry_, instance_, small_int(3), "op_lt");
  ASSERT_TRUE(lt);
  EXPECT_EQ(lt->code.get(), code_.get());
  EXPECT_EQ(lt->argc, 2);
  EXPECT_EQ(lt->args[0], instance_);
  EXPECT_EQ(lt->args[1], small_int(3));

  // Three different refusals follow: op_add exists but is not a VM function, op_gt is not defined,
  // and in the third the instance stands on the right, where the direct lookup does not search.
  EXPECT_FALSE(struct_binary_op(*registry_, instance_, small_int(3), "op_add"));
  EXPECT_FALSE(struct_binary_op(*registry_, instance_, small_int(3), "op_gt"));
  EXPECT_FALSE(struct_binary_op(*registry_, small_int(3), instance_, "op_lt"));
  EXPECT_FALSE(struct_unary_op(*registry_, value("'text'"), "op_lt"));
}

TEST_F(StructOperatorTest, ReflectedComparisonUsesTheMirroredMethod) {
  // x > s with only op_lt on s: the loop finds no op_gt on x, then s's op_lt with (s, x).
  auto names = operator_method_names(OpCode::Gt);
  ASSERT_TRUE(names);
  EXPECT_FALSE(struct_binary_op(*registry_, small_int(9), instance_, names->direct));
  auto call = struct_reflected_op(*registry_, small_int(9), instance_, names->reflected);
  ASSERT_TRUE(call);
  // The operands are swapped: 9 > s is asked as s < 9, so the instance becomes the first argument.
  EXPECT_EQ(call->args[0], instance_);
  EXPECT_EQ(call->args[1], small_int(9));

  auto unary = struct_unary_op(*registry_, instance_, "op_lt");
  ASSERT_TRUE(unary);
  // The count follows from the unary lookup, not from the method's name: the same op_lt gave 2
  // arguments in the binary case.
  EXPECT_EQ(unary->argc, 1);
}

TEST(OperatorMethodNames, DirectAndReflectedNames) {
  struct Row {
    OpCode op;
    const char* direct;
    const char* reflected;
  };
  // Arithmetic keeps its name when reflected, while comparisons turn round, Lt with Gt and Le with
  // Ge. An empty reflected name means that the operator has no reflected form.
  const Row rows[] = {{OpCode::Add, "op_add", "op_add"}, {OpCode::Sub, "op_sub", "op_sub"},
                      {OpCode::Lt, "op_lt", "op_gt"},    {OpCode::Le, "op_le", "op_ge"},
                      {OpCode::Gt, "op_gt", "op_lt"},    {OpCode::Ge, "op_ge", "op_le"},
                      {OpCode::In, "op_in", ""},         {OpCode::NotIn, "op_not_in", ""},
                      {OpCode::BNot, "op_bnot", ""},     {OpCode::Pow, "op_pow", "op_pow"}};
  for (const Row& row : rows) {
    auto names = operator_method_names(row.op);
    ASSERT_TRUE(names);
    EXPECT_EQ(names->direct, row.direct);
    EXPECT_EQ(names->reflected, row.reflected);
  }
  EXPECT_FALSE(operator_method_names(OpCode::GetAttr));
}

}  // namespace
}  // namespace velmor::vm
