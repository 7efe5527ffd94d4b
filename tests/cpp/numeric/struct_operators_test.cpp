// Finding operator methods on struct instances: VM functions qualify, plain Python callables
// and non-instances do not, and reflected calls put the instance that has the method first.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "numeric/pattern_support.h"
#include "runtime/vm/struct_operators.h"
#include "runtime/vm/vm_function.h"

namespace velmor::vm {
namespace {

using testing::PatternTest;

// The method tables of the test's struct types: (type id, name) -> callable.
std::map<std::pair<uint32_t, std::string>, PyRef, std::less<>>& method_tables() {
  static auto* tables = new std::map<std::pair<uint32_t, std::string>, PyRef, std::less<>>();
  return *tables;
}

PyRef find_method(structs::StructRegistry&, uint32_t type_id, std::string_view name) {
  auto it = method_tables().find(std::pair<uint32_t, std::string>(type_id, std::string(name)));
  return it == method_tables().end() ? PyRef() : it->second.clone();
}

class StructOperatorTest : public PatternTest {
 protected:
  void SetUp() override {
    PatternTest::SetUp();
    type_ = registry_->add_type({"Money", {"cents"}, 5});
    code_ = CodeRef::make();
    method_tables()[{type_, "op_lt"}] = new_vm_function(code_, nullptr, PyRef());
    method_tables()[{type_, "op_add"}] = eval("lambda a, b: 0");  // a Python function
    instance_ = keep(registry_->alloc_instance(type_, {small_int(250)}));
  }
  void TearDown() override {
    method_tables().clear();
    code_ = CodeRef();
    PatternTest::TearDown();
  }

  uint32_t type_ = 0;
  CodeRef code_;
  Value instance_{};
};

TEST_F(StructOperatorTest, VmFunctionMethodsOnly) {
  auto lt = struct_binary_op(*registry_, instance_, small_int(3), "op_lt", find_method);
  ASSERT_TRUE(lt);
  EXPECT_EQ(lt->code.get(), code_.get());
  EXPECT_EQ(lt->argc, 2);
  EXPECT_EQ(lt->args[0], instance_);
  EXPECT_EQ(lt->args[1], small_int(3));

  EXPECT_FALSE(struct_binary_op(*registry_, instance_, small_int(3), "op_add", find_method));
  EXPECT_FALSE(struct_binary_op(*registry_, instance_, small_int(3), "op_gt", find_method));
  EXPECT_FALSE(struct_binary_op(*registry_, small_int(3), instance_, "op_lt", find_method));
  EXPECT_FALSE(struct_unary_op(*registry_, value("'text'"), "op_lt", find_method));
}

TEST_F(StructOperatorTest, ReflectedComparisonUsesTheMirroredMethod) {
  // x > s with only op_lt on s: the loop finds no op_gt on x, then s's op_lt with (s, x).
  auto names = operator_method_names(OpCode::Gt);
  ASSERT_TRUE(names);
  EXPECT_FALSE(struct_binary_op(*registry_, small_int(9), instance_, names->direct, find_method));
  auto call = struct_reflected_op(*registry_, small_int(9), instance_, names->reflected, find_method);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->args[0], instance_);
  EXPECT_EQ(call->args[1], small_int(9));

  auto unary = struct_unary_op(*registry_, instance_, "op_lt", find_method);
  ASSERT_TRUE(unary);
  EXPECT_EQ(unary->argc, 1);
}

TEST(OperatorMethodNames, DirectAndReflectedNames) {
  struct Row {
    OpCode op;
    const char* direct;
    const char* reflected;
  };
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
