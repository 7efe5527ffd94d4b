// The pure-function registry and the trace inliner: what a CallPure becomes, the limits, the
// refusals, and that constants are found at their own index whatever precedes them.
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "core/jit/inliner.h"
#include "runtime/code/code_object.h"
#include "runtime/value/value.h"
#include "tests/cpp/jit/trace_fixtures.h"

namespace velmor::jit {
namespace {

using vm::Instruction;
using vm::OpCode;
using K = TraceOpKind;

PureFunction pure(std::vector<Instruction> bytecode, std::vector<PureConstant> constants = {},
                  uint64_t num_params = 1, std::vector<std::string> names = {}) {
  PureFunction f;
  // The size is read before the move on the next line, which would leave nothing to count.
  f.size = bytecode.size();
  f.bytecode = std::move(bytecode);
  f.constants = std::move(constants);
  f.names = std::move(names);
  f.num_params = num_params;
  // The registry drops functions without this flag, so a callee lacking it would be left as an
  // unknown call.
  f.is_pure = true;
  return f;
}

// The value is kept as its 64-bit pattern, so -7 is stored as 0xFFFFFFFFFFFFFFF9 and compares
// equal to the same constant read from a code object.
PureConstant int_const(int64_t v) { return {PureConstantKind::Int, static_cast<uint64_t>(v)}; }

// LoadLocal 0, LoadConst 0 (= 2), Mul, Return: doubles its argument.
PureFunction doubler() {
  return pure({{OpCode::LoadLocal, 0}, {OpCode::LoadConst, 0}, {OpCode::Mul, 0}, {OpCode::Return, 0}}, {int_const(2)});
}

// With the default of five locals, slots 0 to 4 are taken and the first fresh slot is 5, unless
// the trace's locals or scope inputs reach higher.
Trace loop_trace(std::vector<TraceOp> ops, uint64_t num_locals = 5) {
  Trace t;
  t.num_locals = num_locals;
  t.ops = std::move(ops);
  // Pcs start at 10 so that they cannot be mistaken for op indices in the expected values.
  for (std::size_t i = 0; i < t.ops.size(); ++i) t.pcs.push_back(10 + i);
  return t;
}

using test::op;

TEST(InlinerTest, InlinesADoublingCalleeIntoFreshSlots) {
  PureFunctionRegistry registry;
  register_pure_function(registry, "fn_d", doubler());
  Trace t = loop_trace({op(K::LoadLocal, 0), TraceOp::call_pure("fn_d", 1), op(K::StoreLocal, 1)});
  t.locals = {0, 1};
  ASSERT_TRUE(inline_pure_calls(registry, t));
  // The argument on the stack is stored in fresh slot 5, which stands for the callee's local 0.
  // Return adds no op: the product is left on the stack, where the caller's StoreLocal(1) finds
  // it.
  const std::vector<TraceOp> want = {op(K::LoadLocal, 0), op(K::StoreLocal, 5), op(K::LoadLocal, 5),
                                     TraceOp::const_int(2), op(K::MulInt), op(K::StoreLocal, 1)};
  EXPECT_EQ(t.ops, want);
  // The inlined ops carry the call's pc, so pcs stays lined up with ops.
  EXPECT_EQ(t.pcs, (std::vector<uint64_t>{10, 11, 11, 11, 11, 12}));
  // The fresh slot joins the trace's locals after those already there.
  EXPECT_EQ(t.locals, (std::vector<uint64_t>{0, 1, 5}));
}

TEST(InlinerTest, ArgumentsLeaveTheStackLastFirstAndSlotsFollowEverythingInUse) {
  PureFunctionRegistry registry;
  // (a, b) => a - b, with a scratch local 3.
  register_pure_function(registry, "fn_s",
                         pure({{OpCode::LoadLocal, 0}, {OpCode::LoadLocal, 1}, {OpCode::Sub, 0}, {OpCode::StoreLocal, 3},
                               {OpCode::LoadLocal, 3}, {OpCode::Return, 0}},
                              {}, 2));
  Trace t = loop_trace({TraceOp::call_pure("fn_s", 2), TraceOp::call_pure("fn_s", 2)}, 2);
  // Slot 6 lies beyond num_locals, and the scope input below uses slot 8, so the count of locals
  // alone (2) would give a slot that is in use.
  t.locals = {0, 6};
  t.scope_inputs = {{"n", 3, 8}};
  ASSERT_TRUE(inline_pure_calls(registry, t));
  // next free slot is 9 (scope slot 8); the callee needs 4 slots; the second call gets 13.
  ASSERT_GE(t.ops.size(), 14u);
  // The last argument, b, is on top of the stack, so it is stored first, in 9 + 1 = 10; a follows
  // in 9. Swapping the two stores would compute b - a.
  EXPECT_EQ(t.ops[0], op(K::StoreLocal, 10));
  EXPECT_EQ(t.ops[1], op(K::StoreLocal, 9));
  EXPECT_EQ(t.ops[2], op(K::LoadLocal, 9));
  // Each call becomes seven ops: two stores, two loads, SubInt, and the store and load of the
  // scratch local. The second call therefore starts at index 7, with its slots moved up by four.
  EXPECT_EQ(t.ops[7], op(K::StoreLocal, 14));
  EXPECT_EQ(t.ops[8], op(K::StoreLocal, 13));
  // Four slots are added per call, counted up to the callee's highest local, 3. Local 2 is never
  // used but still takes a slot.
  EXPECT_EQ(t.locals.size(), 2u + 8u);
}

TEST(InlinerTest, BuiltinNamesBecomeTheirOpsWithoutTheRegistry) {
  PureFunctionRegistry registry;
  Trace t = loop_trace({TraceOp::call_pure("abs", 1), TraceOp::call_pure("min", 2), TraceOp::call_pure("max", 2),
                        TraceOp::call_pure("bool", 1), TraceOp::call_pure("int", 1), TraceOp::call_pure("round", 1)});
  ASSERT_TRUE(inline_pure_calls(registry, t));
  // Each name maps to one integer op in place, with no argument stores or fresh slots.
  EXPECT_EQ(t.ops, (std::vector<TraceOp>{op(K::AbsInt), op(K::MinInt), op(K::MaxInt), op(K::BoolInt), op(K::IntCastInt),
                                         op(K::RoundInt)}));
  // With another arity "abs" is looked up as a function: registered, it is inlined.
  register_pure_function(registry, "abs", pure({{OpCode::LoadLocal, 1}, {OpCode::Return, 0}}, {}, 2));
  Trace two = loop_trace({TraceOp::call_pure("abs", 2)});
  ASSERT_TRUE(inline_pure_calls(registry, two));
  // Both arguments are stored although the callee reads only the second, because both must leave
  // the stack. Local 1 is slot 5 + 1 = 6.
  EXPECT_EQ(two.ops, (std::vector<TraceOp>{op(K::StoreLocal, 6), op(K::StoreLocal, 5), op(K::LoadLocal, 6)}));
}

TEST(InlinerTest, CallsOutsideTheLimitsStayAsTheyAre) {
  PureFunctionRegistry registry;
  // Nineteen block ops and a Return make twenty instructions, the largest size still inlined; the
  // PopBlock added below makes twenty-one.
  std::vector<Instruction> twenty(19, Instruction{OpCode::PushBlock, 0});
  twenty.push_back({OpCode::Return, 0});
  std::vector<Instruction> twenty_one = twenty;
  twenty_one.insert(twenty_one.begin(), Instruction{OpCode::PopBlock, 0});
  register_pure_function(registry, "fn_20", pure(twenty, {}, 0));
  register_pure_function(registry, "fn_21", pure(twenty_one, {}, 0));
  register_pure_function(registry, "fn_d", doubler());
  const TraceOp big = TraceOp::call_pure("fn_21", 0);
  // The doubler takes one parameter, so a call with two arguments does not match it.
  const TraceOp arity = TraceOp::call_pure("fn_d", 2);
  const TraceOp unknown = TraceOp::call_pure("fn_none", 1);
  Trace t = loop_trace({TraceOp::call_pure("fn_20", 0), big, arity, unknown});
  // Calls left alone are not an error: the inliner succeeds and the other calls are still handled.
  ASSERT_TRUE(inline_pure_calls(registry, t));
  // PushBlock and Return add no ops, so the call to fn_20 disappears entirely, and its pc 10 with
  // it.
  EXPECT_EQ(t.ops, (std::vector<TraceOp>{big, arity, unknown}));
  EXPECT_EQ(t.pcs, (std::vector<uint64_t>{11, 12, 13}));
}

TEST(InlinerTest, RefusalsLeaveTheTraceUnchangedAndSayWhy) {
  struct Case {
    PureFunction callee;
    std::string error;
  };
  // Only straight-line integer bodies can be inlined. The cases cover constants that are not ints,
  // indices past the constant or name table, a branch, an early Return, type checks, and a
  // captured name the trace has no slot for.
  const std::vector<Case> cases = {
      {pure({{OpCode::LoadConst, 0}, {OpCode::Return, 0}}, {{PureConstantKind::Float, std::bit_cast<uint64_t>(1.5)}}, 0),
       "callee not int-only-inlinable: float constant"},
      {pure({{OpCode::LoadConst, 0}, {OpCode::Return, 0}}, {{PureConstantKind::Other, 0}}, 0),
       "callee not int-only-inlinable: non-numeric constant"},
      {pure({{OpCode::LoadConst, 3}, {OpCode::Return, 0}}, {int_const(1)}, 0), "LoadConst: constant index out of bounds"},
      {pure({{OpCode::LoadLocal, 0}, {OpCode::JumpIfFalse, 3}, {OpCode::Return, 0}}),
       "Unsupported opcode for inlining: JumpIfFalse"},
      {pure({{OpCode::LoadLocal, 0}, {OpCode::Return, 0}, {OpCode::Return, 0}}), "callee not inlinable: non-terminal Return"},
      {pure({{OpCode::LoadLocal, 0}, {OpCode::CheckType, 1}, {OpCode::Return, 0}}),
       "callee not int-only-inlinable: CheckType(float)"},
      {pure({{OpCode::LoadLocal, 0}, {OpCode::CheckType, 42}, {OpCode::Return, 0}}),
       "callee not int-only-inlinable: CheckType(?)"},
      {pure({{OpCode::LoadScope, 0}, {OpCode::Return, 0}}, {}, 1, {"k"}), "LoadScope: captured var 'k' not in trace scope"},
      {pure({{OpCode::LoadScope, 4}, {OpCode::Return, 0}}, {}, 1, {"k"}), "LoadScope: name index out of bounds"},
  };
  for (const Case& c : cases) {
    PureFunctionRegistry registry;
    register_pure_function(registry, "fn_x", c.callee);
    // The call passes exactly the callee's number of parameters. With another count it would stay
    // as it is and the inliner would succeed, never reaching the body that should be refused.
    Trace t = loop_trace({op(K::LoadLocal, 0), TraceOp::call_pure("fn_x", c.callee.num_params)});
    const Trace before = t;
    auto done = inline_pure_calls(registry, t);
    ASSERT_FALSE(done) << c.error;
    EXPECT_EQ(done.error(), c.error);
    // A refusal partway through a body must leave no argument stores, pcs or locals behind, so
    // whole traces are compared.
    EXPECT_EQ(t, before);
  }
}

TEST(InlinerTest, ScopeNamesOfTheCalleeReadTheTracesScopeSlots) {
  PureFunctionRegistry registry;
  // (x) => x + k, k captured.
  register_pure_function(registry, "fn_k",
                         pure({{OpCode::LoadLocal, 0}, {OpCode::LoadScope, 0}, {OpCode::Add, 0}, {OpCode::Return, 0}}, {}, 1,
                              {"k"}));
  Trace t = loop_trace({TraceOp::call_pure("fn_k", 1)}, 1);
  t.scope_inputs = {{"k", 4, 3}};
  ASSERT_TRUE(inline_pure_calls(registry, t));
  // The argument goes to slot 4, the first after k's slot 3. LoadScope finds k by name among the
  // scope inputs and becomes a plain load of slot 3, without a copy.
  EXPECT_EQ(t.ops, (std::vector<TraceOp>{op(K::StoreLocal, 4), op(K::LoadLocal, 4), op(K::LoadLocal, 3), op(K::AddInt)}));
}

// The constant table keeps one entry per constant, so an index reaches its own constant even
// when strings or nil come before the numbers.
TEST(InlinerTest, ConstantsAreFoundAtTheirOwnIndex) {
  using Owned = vm::OwnedConstant<vm::ValueConstantTraits>;
  vm::CodeObject code;
  code.name = "f";
  code.nargs = 0;
  code.is_pure = true;
  // The nil at index 0 is what makes the test tell: if it were skipped, LoadConst 1 would find -7
  // instead of 5.
  code.constants.push_back(Owned::adopt(vm::kNil));
  code.constants.push_back(Owned::adopt(vm::small_int(5)));
  code.constants.push_back(Owned::adopt(vm::small_int(-7)));
  code.constants.push_back(Owned::adopt(vm::value_from_float(0.5)));
  code.constants.push_back(Owned::adopt(vm::kTrue));
  code.bytecode = {{OpCode::LoadConst, 1}, {OpCode::LoadConst, 2}, {OpCode::Add, 0}, {OpCode::Return, 0}};
  const PureFunction f = make_pure_function(code);
  // Constants that are not numbers keep their places as Other with a zero payload. True is among
  // them and does not become the integer 1.
  EXPECT_EQ(f.constants, (std::vector<PureConstant>{{PureConstantKind::Other, 0},
                                                   int_const(5),
                                                   int_const(-7),
                                                   {PureConstantKind::Float, std::bit_cast<uint64_t>(0.5)},
                                                   {PureConstantKind::Other, 0}}));
  PureFunctionRegistry registry;
  // Registering the code object itself takes the same conversion. Its nargs of 0 must match the
  // call's argument count below.
  register_pure_function(registry, "fn_f", code);
  Trace t = loop_trace({TraceOp::call_pure("fn_f", 0)});
  ASSERT_TRUE(inline_pure_calls(registry, t));
  // The float and the two Other entries do not prevent inlining, since the body loads only indices
  // 1 and 2.
  EXPECT_EQ(t.ops, (std::vector<TraceOp>{TraceOp::const_int(5), TraceOp::const_int(-7), op(K::AddInt)}));

  // The NaN float object counts as a float constant.
  EXPECT_EQ(classify_constant_word(vm::handle_value(3, true).bits),
            (PureConstant{PureConstantKind::Float, 0x7FF8000000000000ULL}));
  // The same handle number without the flag is no float, so it is classed as Other.
  EXPECT_EQ(classify_constant_word(vm::handle_value(3).bits).kind, PureConstantKind::Other);
}

TEST(InlinerTest, RegistryKeepsPureFunctionsOnlyAndFindsBySize) {
  PureFunctionRegistry registry;
  PureFunction impure = doubler();
  impure.is_pure = false;
  register_pure_function(registry, "fn_i", impure);
  // An impure function is dropped without an error, so callers see it as unknown.
  EXPECT_FALSE(registry.contains("fn_i"));
  register_pure_function(registry, "fn_d", doubler());
  // The size limit is inclusive: the doubler's four instructions pass a limit of 4 and fail a
  // limit of 3.
  EXPECT_TRUE(find_pure_function(registry, "fn_d", 4));
  EXPECT_FALSE(find_pure_function(registry, "fn_d", 3));
  EXPECT_FALSE(find_pure_function(registry, "fn_other", 100));
}

}  // namespace
}  // namespace velmor::jit
