// Operator instructions on struct instances: which user method runs (direct, reflected,
// mirrored), with which operands in which slots, before any arithmetic or Python; equality of
// instances without op_eq; and the errors when no method exists. The tables run the slow half
// of the instruction the way its arm does and then the frames it entered, so the method's
// value arrives on the caller's stack through the ordinary return; the last test runs whole
// code through the dispatch loop.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <variant>

#include "runtime/frames/vm_function.h"
#include "runtime/structs/struct_registry.h"
#include "runtime/value/vm_context.h"
#include "runtime/vm/calls/call_instructions.h"
#include "runtime/vm/instructions/arith_instructions.h"
#include "vm_fixture.h"

namespace velmor::vm {
namespace {

using testing::make_code;
using Op = OpCode;

// What a case expects: a word, one of the fixture's instances by name, or an error.
struct Failed {
  VMErrorKind kind;
  const char* text;  // empty: any text
};
using Expected = std::variant<Value, const char*, Failed>;

class OperatorMethodTest : public testing::VmTest {
 protected:
  static constexpr const char* kFailingEquality = "type('E', (), {'__eq__': lambda s, o: 1 / 0})()";

  void SetUp() override {
    VmTest::SetUp();
    // op_x(self, other) returns other; op_x(self) returns self; a one-slot binary method
    // returns self and drops the other operand.
    CodeObject other_code;
    other_code.name = "other_operand";
    other_code.bytecode = {{Op::LoadLocal, 1}};
    other_code.nlocals = 2;
    other_code.nargs = 2;
    CodeRef other = make_arc<CodeObject>(std::move(other_code));
    CodeRef self = make_code({.bytecode = {{Op::LoadLocal, 0}}, .nlocals = 1, .nargs = 1});
    structs::StructRegistry& registry = *machine().struct_registry;

    structs::StructType money{.name = "Money", .fields = {{.name = "cents"}}};
    for (const char* name : {"op_add", "op_sub", "op_div", "op_lt", "op_eq", "op_band", "op_bor", "op_lshift"})
      money.methods.emplace(name, new_vm_function(other, nullptr, PyRef()));
    for (const char* name : {"op_neg", "op_bnot", "op_pos", "op_mul"})
      money.methods.emplace(name, new_vm_function(self, nullptr, PyRef()));
    structs::StructType gauge{.name = "Gauge", .fields = {{.name = "level"}}};
    gauge.methods.emplace("op_gt", new_vm_function(other, nullptr, PyRef()));
    const uint32_t money_id = registry.add_type(std::move(money));
    const uint32_t gauge_id = registry.add_type(std::move(gauge));
    const uint32_t plain_id = registry.add_type(structs::StructType{.name = "Plain", .fields = {{.name = "v"}}});
    // The same declaration once more: a distinct type id, structurally equal.
    const uint32_t plain_again_id = registry.add_type(structs::StructType{.name = "Plain", .fields = {{.name = "v"}}});

    instances_ = {
        {"money", registry.alloc_instance(money_id, {small_int(250)})},
        {"gauge", registry.alloc_instance(gauge_id, {small_int(1)})},
        {"plain1", registry.alloc_instance(plain_id, {small_int(1)})},
        {"plain1b", registry.alloc_instance(plain_id, {small_int(1)})},
        {"plain2", registry.alloc_instance(plain_id, {small_int(2)})},
        {"plain1_again", registry.alloc_instance(plain_again_id, {small_int(1)})},
        {"failing1", registry.alloc_instance(plain_id, {py_value(kFailingEquality)})},
        {"failing2", registry.alloc_instance(plain_id, {py_value(kFailingEquality)})},
    };
  }
  void TearDown() override {
    for (auto& [name, v] : instances_) release(v);
    instances_.clear();
    VmTest::TearDown();
  }

  Value instance(std::string_view name) {
    for (auto& [n, v] : instances_)
      if (n == name) return v;
    ADD_FAILURE() << "no instance " << name;
    return kNil;
  }
  // An owned operand: the instruction consumes it.
  Value operand(Value v) {
    machine().struct_registry->incref_instance(v.index());
    return v;
  }

  CallResult slow_half(Op op, Frame& frame, Value left, Value right) {
    VM& vm = machine();
    switch (op) {
      case Op::Lt:
      case Op::Le:
      case Op::Gt:
      case Op::Ge:
        return ordered_compare_instruction(vm, frame, host(), op, left, right);
      case Op::Eq:
      case Op::Ne:
        return equality_instruction(vm, frame, op, left, right);
      case Op::BAnd:
      case Op::BOr:
      case Op::BXor:
        return bitwise_instruction(vm, frame, op, left, right);
      case Op::LShift:
      case Op::RShift:
        return shift_instruction(vm, frame, op, left, right);
      case Op::Neg:
        return negate_instruction(vm, frame, left);
      case Op::BNot:
        return invert_instruction(vm, frame, left);
      case Op::Pos:
        return pos_struct_instruction(vm, frame, left);
      default:
        return binary_arith_instruction(vm, frame, host(), op, left, right);
    }
  }

  // The instruction as the last one of a caller frame, then whatever frames it entered.
  RunResult run_operator(Op op, Value left, Value right) {
    VmContextScope context(machine().run_context());
    Frame frame = new_frame(make_code({.bytecode = {{op, 0}}}));
    frame.ip = 1;
    CallResult step = slow_half(op, frame, left, right);
    if (!step) {
      release_frame(machine().frame_pool, std::move(frame), machine().struct_registry.get());
      return tl::unexpected(std::move(step.error()));
    }
    machine().frames.push_back(std::move(frame));
    return run_frames(machine(), host());
  }

  std::vector<std::pair<std::string, Value>> instances_;
};

TEST_F(OperatorMethodTest, MethodsRunWithTheStructFirst) {
  struct Case {
    Op op;
    const char* left;  // an instance name, or null for `left_word`
    Value left_word;
    const char* right;
    Value right_word;
    Expected expected;
  };
  const Value nil = kNil;
  const Case cases[] = {
      // Direct and reflected calls keep the method name and put the struct first.
      {Op::Sub, "money", nil, nullptr, small_int(7), small_int(7)},
      {Op::Sub, nullptr, small_int(1), "money", nil, small_int(1)},
      // The method comes before Python's operator, and before arithmetic for division.
      {Op::Add, "money", nil, nullptr, small_int(5), small_int(5)},
      {Op::Div, "money", nil, nullptr, small_int(0), small_int(0)},
      {Op::Div, nullptr, small_int(3), "money", nil, small_int(3)},
      // Comparisons: the left struct's method, else the right one's mirrored method.
      {Op::Lt, "money", nil, nullptr, small_int(2), small_int(2)},
      {Op::Lt, "plain1", nil, "gauge", nil, "plain1"},
      // Equality: op_eq of the left, else op_eq of the right; without one, fields decide.
      {Op::Eq, "money", nil, nullptr, small_int(4), small_int(4)},
      {Op::Eq, "plain1", nil, "money", nil, "plain1"},
      {Op::Eq, "plain1", nil, "plain1b", nil, kTrue},
      {Op::Eq, "plain1", nil, "plain2", nil, kFalse},
      {Op::Ne, "plain1", nil, "plain1b", nil, kFalse},
      {Op::Ne, "plain1", nil, "plain2", nil, kTrue},
      {Op::Eq, "plain1", nil, "plain1_again", nil, kTrue},
      {Op::Eq, "plain1", nil, "gauge", nil, kFalse},
      {Op::Eq, "failing1", nil, "failing2", nil, Failed{VMErrorKind::ZeroDivisionError, "division by zero"}},
      // Bitwise and shifts: direct, then reflected.
      {Op::BAnd, "money", nil, nullptr, small_int(3), small_int(3)},
      {Op::BOr, nullptr, small_int(6), "money", nil, small_int(6)},
      {Op::LShift, nullptr, small_int(5), "money", nil, small_int(5)},
      {Op::LShift, "plain1", nil, nullptr, small_int(1),
       Failed{VMErrorKind::TypeError, "unsupported operand type(s) for <<"}},
      // Unary methods get the instance alone.
      {Op::Neg, "money", nil, nullptr, nil, "money"},
      {Op::BNot, "money", nil, nullptr, nil, "money"},
      {Op::Pos, "money", nil, nullptr, nil, "money"},
      {Op::Pos, "plain1", nil, nullptr, nil, Failed{VMErrorKind::TypeError, "bad operand type for unary +: struct"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(opcode_name(c.op)) + " " + (c.left ? c.left : "word") + " " +
                 (c.right ? c.right : "word"));
    Value left = c.left ? operand(instance(c.left)) : c.left_word;
    Value right = c.right ? operand(instance(c.right)) : c.right_word;
    RunResult r = run_operator(c.op, left, right);
    if (const Failed* f = std::get_if<Failed>(&c.expected)) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), f->kind);
      if (*f->text) {
        EXPECT_EQ(r.error().text(), f->text);
      }
      continue;
    }
    ASSERT_TRUE(r) << r.error().display();
    if (const char* const* name = std::get_if<const char*>(&c.expected)) EXPECT_EQ(*r, instance(*name));
    else EXPECT_EQ(*r, std::get<Value>(c.expected));
    release(*r);
    EXPECT_TRUE(machine().frames.empty());
  }
}

// The method's frame owns the operands it was handed: slots beyond its locals are released at
// once, and a refused call (call-depth limit) releases them all.
TEST_F(OperatorMethodTest, OperandsHandedToAMethodAreReleasedOnce) {
  RunResult r = run_operator(Op::Mul, operand(instance("money")), py_value("[1, 2]"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, instance("money"));
  release(*r);

  const uint64_t limit = call_depth_limit();
  set_call_depth_limit(0);
  RunResult refused = run_operator(Op::Sub, operand(instance("money")), py_value("[3]"));
  set_call_depth_limit(limit);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), VMErrorKind::RecursionError);
  EXPECT_EQ(machine().struct_registry->live_slot(instance("money").index())->refcount.load(), 1u);
}

// The method's frame has a call record of its own, named after its code, and the return cuts
// the call stack back to the caller's records.
TEST_F(OperatorMethodTest, TheMethodFrameHasACallRecordOfItsOwn) {
  VmContextScope context(machine().run_context());
  Frame frame = new_frame(make_code({.bytecode = {{Op::Sub, 0}}}));
  frame.ip = 1;
  CallResult step =
      binary_arith_instruction(machine(), frame, host(), Op::Sub, operand(instance("money")), small_int(7));
  ASSERT_TRUE(step);
  ASSERT_EQ(*step, CallStep::Switched);
  ASSERT_EQ(machine().call_stack.size(), 1u);
  EXPECT_EQ(machine().call_stack[0].name(), "other_operand");
  EXPECT_EQ(frame.call_depth, 1u);
  EXPECT_EQ(machine().frames.size(), 1u);
  machine().frames.push_back(std::move(frame));
  RunResult r = run_frames(machine(), host());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, small_int(7));
  EXPECT_TRUE(machine().call_stack.empty());
}

// Through the dispatch loop: the arm enters the method, the method's value lands on the
// caller's stack, and the caller goes on from the instruction after the operator.
TEST_F(OperatorMethodTest, ArmsEnterTheMethodAndTheCallerContinues) {
  auto run = [&](std::vector<Instruction> bytecode, Value a, Value b) {
    CodeRef code =
        make_code({.bytecode = std::move(bytecode), .constants = {small_int(100)}, .nlocals = 2, .nargs = 2});
    std::vector<Value> args{a, b};
    return call(code, args);
  };
  const Value money = instance("money");
  RunResult r = run({{Op::LoadLocal, 0}, {Op::LoadLocal, 1}, {Op::Sub, 0}, {Op::LoadConst, 0}, {Op::Add, 0}},
                    operand(money), small_int(7));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, small_int(107));

  r = run({{Op::LoadLocal, 0}, {Op::LoadLocal, 1}, {Op::Lt, 0}}, operand(instance("plain1")),
          operand(instance("gauge")));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, instance("plain1"));
  release(*r);

  r = run({{Op::LoadLocal, 0}, {Op::Neg, 0}}, operand(money), kNil);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, money);
  release(*r);

  r = run({{Op::LoadLocal, 0}, {Op::Pos, 0}}, operand(instance("plain1")), kNil);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "bad operand type for unary +: struct");
}

}  // namespace
}  // namespace velmor::vm
