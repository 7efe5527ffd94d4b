// Compiled traces run: the slot array in and out, the side exits (overflow past the small
// integers, abs(-2^46), a zero modulus, failed guards) leaving with the slots of the start of
// the pass, float compares with NaN, recursion with memoisation and the depth limit, and the
// driver's names and tables. Needs libvelmor_jit.so (found through $VELMOR_NATIVE_DIR).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/jit/code_entry.h"
#include "core/jit/codegen_backend.h"
#include "core/jit/first_tier/first_tier.h"
#include "core/jit/function_paths.h"
#include "core/jit/jit_state.h"
#include "core/jit/runtime_symbols.h"
#include "core/jit/trace_analysis.h"
#include "core/jit/trace_recorder.h"
#include "engine/value_word.h"
#include "tests/cpp/jit/trace_fixtures.h"
#include "tests/cpp/temp_cache_home.h"

namespace velmor::jit {
namespace {

using K = TraceOpKind;
using test::op;
using test::trace_of;

using test::box;
uint64_t fbits(double d) { return std::bit_cast<uint64_t>(d); }

// Every loop trace these tests compile is compiled by the first tier too, where it takes it:
// run_loop runs both codes on the same slots and checks they agree in result, slots and passes,
// so each expectation below holds for the first tier's code as well as for the generator's.
std::unordered_map<CompiledFn, FirstTierCode>& first_tier_twins() {
  static std::unordered_map<CompiledFn, FirstTierCode> twins;
  return twins;
}
void add_first_tier_twin(const Trace& t, CompiledFn generated) {
  if (!generated || t.kind != TraceKind::Loop) return;
  auto analysis = analyse_trace(t, false);
  if (!analysis) return;
  if (auto code = compile_first_tier(t, *analysis, FirstTierOptions{})) first_tier_twins().emplace(generated, std::move(*code));
}
int64_t run_loop(CompiledFn fn, std::vector<uint64_t>& slots, uint64_t* passes = nullptr) {
  uint64_t done = 0;
  std::vector<uint64_t> before = slots;
  const int64_t result = test::run_loop(fn, slots, &done);
  if (auto twin = first_tier_twins().find(fn); twin != first_tier_twins().end()) {
    uint64_t twin_done = 0;
    EXPECT_EQ(test::run_loop(twin->second.entry, before, &twin_done), result) << "first tier";
    EXPECT_EQ(before, slots) << "first tier";
    EXPECT_EQ(twin_done, done) << "first tier";
  }
  if (passes) *passes = done;
  return result;
}

class NativeCodeTest : public ::testing::Test {
 protected:
  // The code cache of these tests lives in a directory of their own.
  static void SetUpTestSuite() {
    cache_home.emplace("/tmp/velmor_jit_test_XXXXXX");
    // The narrow form: without the runtime's big-integer conversions, integers stay small
    // (the wide form runs in the JIT differential suite, on the runtime's own values).
    set_wide_int_conversions(nullptr, nullptr);
  }
  static void TearDownTestSuite() { cache_home.reset(); }
  static inline std::optional<velmor::testing::TempCacheHome> cache_home;
  static JitState& state() {
    static JitState s(100);
    return s;
  }
  CompiledFn compile(const Trace& t) {
    auto code = state().compile_function(t, 1234);
    EXPECT_TRUE(code) << (code ? "" : code.error());
    if (code) add_first_tier_twin(t, *code);
    return code ? *code : nullptr;
  }
};

// slot 2 += slot 0 while slot 0 < slot 1, slot 0 += 1 (binop picks the operation).
Trace counting_loop(K binop) {
  return trace_of({op(K::GuardInt, 0), op(K::GuardInt, 1), op(K::GuardInt, 2), op(K::LoadLocal, 0),
                   op(K::LoadLocal, 1), op(K::LtInt), op(K::GuardTrue), op(K::PopTop), op(K::LoadLocal, 2),
                   op(K::LoadLocal, 0), op(binop), op(K::StoreLocal, 2), op(K::LoadLocal, 0),
                   TraceOp::const_int(1), op(K::AddInt), op(K::StoreLocal, 0), op(K::LoopBack)},
                  {0, 1, 2});
}

// The counting loop with `terms` additions of the counter per pass (s = s + terms * k): a trace
// long enough for quick code first and the full code after.
Trace long_counting_loop(int terms) {
  std::vector<TraceOp> ops = {op(K::GuardInt, 0), op(K::GuardInt, 1), op(K::GuardInt, 2), op(K::LoadLocal, 0),
                              op(K::LoadLocal, 1), op(K::LtInt), op(K::GuardTrue), op(K::PopTop)};
  for (int i = 0; i < terms; ++i)
    for (const TraceOp& o : {op(K::LoadLocal, 2), op(K::LoadLocal, 0), op(K::AddInt), op(K::StoreLocal, 2)})
      ops.push_back(o);
  for (const TraceOp& o : {op(K::LoadLocal, 0), TraceOp::const_int(1), op(K::AddInt), op(K::StoreLocal, 0),
                           op(K::LoopBack)})
    ops.push_back(o);
  return trace_of(ops, {0, 1, 2});
}

TEST_F(NativeCodeTest, LoopsRunToTheirGuardAndLeaveWithThePassStart) {
  CompiledFn sum = compile(counting_loop(K::AddInt));
  ASSERT_NE(sum, nullptr);
  std::vector<uint64_t> slots = {box(0), box(10), box(0)};
  EXPECT_EQ(run_loop(sum, slots), -1);
  EXPECT_EQ(slots, (std::vector<uint64_t>{box(10), box(10), box(45)}));

  // Overflow past the small integers: the side exit writes back the slots as they were when
  // the failing pass began, so the interpreter redoes that pass and nothing of it twice.
  CompiledFn product = compile(counting_loop(K::MulInt));
  slots = {box(1), box(100), box(1)};
  EXPECT_EQ(run_loop(product, slots), -1);
  int64_t p = 1, i = 1;
  while (word::fits_small_int(p * i)) p *= i++;
  EXPECT_EQ(slots, (std::vector<uint64_t>{box(i), box(100), box(p)}));
  // 2^32 * 2^32 wraps to 0 in 64 bits: still an overflow.
  slots = {box(int64_t{1} << 32), box((int64_t{1} << 32) + 1), box(int64_t{1} << 32)};
  EXPECT_EQ(run_loop(product, slots), -1);
  EXPECT_EQ(slots[2], box(int64_t{1} << 32));
}

// One pass of `for i in range(n) { if i % 3 == 0 { t = t + i } else { t = t - 1 } }` over
// slots i, n, t, down the then-part (`then`) or the else-part, from the head (pc 0) to the
// step that closes it (pc 16).
Trace if_else_pass(bool then) {
  std::vector<std::pair<uint64_t, TraceOp>> ops = {
      {0, op(K::GuardInt, 0)}, {0, op(K::GuardInt, 1)}, {0, op(K::LoadLocal, 0)}, {0, op(K::LoadLocal, 1)},
      {0, op(K::LtInt)}, {0, op(K::GuardTrue)}, {0, op(K::PopTop)}, {1, op(K::LoadLocal, 0)},
      {2, TraceOp::const_int(3)}, {3, op(K::ModInt)}, {4, TraceOp::const_int(0)}, {5, op(K::EqInt)},
      {6, op(then ? K::GuardTrue : K::GuardFalse)}, {6, op(K::PopTop)}};
  if (then) {
    ops.insert(ops.end(), {{7, op(K::GuardInt, 2)}, {7, op(K::LoadLocal, 2)}, {8, op(K::LoadLocal, 0)},
                           {9, op(K::AddInt)}, {10, op(K::StoreLocal, 2)}, {11, op(K::Jump, 16)}});
  } else {
    ops.insert(ops.end(), {{12, op(K::GuardInt, 2)}, {12, op(K::LoadLocal, 2)}, {13, TraceOp::const_int(1)},
                           {14, op(K::SubInt)}, {15, op(K::StoreLocal, 2)}});
  }
  ops.insert(ops.end(), {{16, op(K::LoadLocal, 0)}, {16, TraceOp::const_int(1)}, {16, op(K::AddInt)},
                         {16, op(K::StoreLocal, 0)}, {16, op(K::LoopBack)}});
  Trace t = trace_of({}, {0, 1, 2});
  for (auto& [pc, o] : ops) {
    t.pcs.push_back(pc);
    t.ops.push_back(o);
  }
  return t;
}

TEST_F(NativeCodeTest, PassesDownBothSidesOfABranchRunAsOneLoop) {
  const int64_t n = 10;
  int64_t expected = 0;
  for (int64_t i = 0; i < n; ++i) expected += i % 3 == 0 ? i : -1;
  for (const auto& passes : {std::vector<Trace>{if_else_pass(true), if_else_pass(false)},
                             std::vector<Trace>{if_else_pass(false), if_else_pass(true)}}) {
    auto merged = merge_loop_passes(passes);
    ASSERT_TRUE(merged) << merged.error();
    CompiledFn fn = compile(*merged);
    ASSERT_NE(fn, nullptr);
    // Every pass runs in the code: it leaves only where the loop ends (its head's guard).
    std::vector<uint64_t> slots = {box(0), box(n), box(0)};
    EXPECT_EQ(run_loop(fn, slots), -1);
    EXPECT_EQ(slots, (std::vector<uint64_t>{box(n), box(n), box(expected)}));
  }
  // One side alone keeps a guard there: the first pass down the other side leaves, with the
  // slots of its start.
  auto one = merge_loop_passes({if_else_pass(true)});
  ASSERT_TRUE(one) << one.error();
  CompiledFn fn = compile(*one);
  ASSERT_NE(fn, nullptr);
  std::vector<uint64_t> slots = {box(0), box(n), box(0)};
  EXPECT_EQ(run_loop(fn, slots), -1);
  EXPECT_EQ(slots, (std::vector<uint64_t>{box(1), box(n), box(0)}));
}

TEST_F(NativeCodeTest, AnOuterLoopRunsItsInnerLoopInItsOwnCode) {
  TraceRecorder r;
  const Trace pass = test::nested_loop_pass(r, 3);
  auto merged = merge_loop_passes({pass});
  ASSERT_TRUE(merged) << merged.error();
  CompiledFn fn = compile(*merged);
  ASSERT_NE(fn, nullptr);
  // Every pass, the inner loop's rounds included, runs in the code: it leaves only where the
  // outer loop ends, with the slots of that pass's start.
  // The entry reports its passes, the inner rounds among them: 10 outer passes, 45 rounds.
  std::vector<uint64_t> slots = {box(0), box(10), box(0), box(0)};
  uint64_t passes = 0;
  EXPECT_EQ(run_loop(fn, slots, &passes), -1);
  EXPECT_EQ(slots, (std::vector<uint64_t>{box(10), box(10), box(0), box(45)}));
  EXPECT_EQ(passes, 55u);
  // The inner loop's rounds count towards the poll exit: a long one leaves for the poll with
  // the slots of the start of the outer pass it was in.
  slots = {box(0), box(100000), box(0), box(0)};
  EXPECT_EQ(run_loop(fn, slots, &passes), kPollExit);
  EXPECT_EQ(passes, kPassesBetweenPolls - 1);
  const int64_t i = word::decode_small_int(slots[0]);
  EXPECT_GT(i, 0);
  EXPECT_LT(i, 1000);
  EXPECT_EQ(slots[3], box(i * (i - 1) / 2));
  // A pass that went round the inner loop and one that did not join.
  TraceRecorder other;
  auto both = merge_loop_passes({test::nested_loop_pass(other, 0), pass});
  ASSERT_TRUE(both) << both.error();
  EXPECT_TRUE(has_inner_loop(pass));
  EXPECT_FALSE(has_inner_loop(test::nested_loop_pass(other, 0)));
}

TEST(LoopPassesTest, PassesThatDoNotJoinAreRefused) {
  Trace other_loop = if_else_pass(false);
  other_loop.header_pc = 3;
  Trace unclosed = if_else_pass(true);
  unclosed.ops.pop_back();
  unclosed.pcs.pop_back();
  Trace other_type = if_else_pass(false);
  other_type.ops[14] = op(K::GuardFloat, 2);
  for (const Trace& bad : {other_loop, unclosed, other_type})
    EXPECT_FALSE(merge_loop_passes({if_else_pass(true), bad}));
}

TEST_F(NativeCodeTest, IntegerOperationsMatchTheInterpreter) {
  // slot 1 = slot 0 <op> constant, then leave through a failing guard (the pass is kept because
  // the exit comes after a completed pass: a LoopBack first, then the guard on slot 2).
  auto result = [&](std::vector<TraceOp> body, int64_t x) -> std::optional<int64_t> {
    // Slot 0 is written back unchanged, so it must hold an integer (never a bool) on entry.
    std::vector<TraceOp> ops = {op(K::GuardInt, 0), op(K::GuardInt, 1), op(K::GuardInt, 2), op(K::LoadLocal, 2),
                                op(K::GuardTrue), op(K::PopTop), op(K::LoadLocal, 0), op(K::StoreLocal, 0),
                                op(K::LoadLocal, 0)};
    ops.insert(ops.end(), body.begin(), body.end());
    ops.push_back(op(K::StoreLocal, 1));
    ops.push_back(TraceOp::const_int(0));
    ops.push_back(op(K::StoreLocal, 2));
    ops.push_back(op(K::LoopBack));
    CompiledFn fn = compile(trace_of(ops, {0, 1, 2}));
    if (!fn) return std::numeric_limits<int64_t>::min();
    std::vector<uint64_t> slots = {box(x), box(0), box(1)};
    run_loop(fn, slots);
    if (slots[2] != box(0)) return std::nullopt;  // the first pass left by a side exit
    return word::decode_small_int(slots[1]);
  };
  const int64_t big = int64_t{1} << 46;
  EXPECT_EQ(result({TraceOp::const_int(3), op(K::ModInt)}, -7), 2);
  EXPECT_EQ(result({TraceOp::const_int(-3), op(K::ModInt)}, 7), -2);
  EXPECT_EQ(result({TraceOp::const_int(-3), op(K::ModInt)}, -7), -1);
  EXPECT_EQ(result({TraceOp::const_int(0), op(K::ModInt)}, 7), std::nullopt);
  // Floor division rounds toward minus infinity; a zero divisor or -2^46 // -1 leaves.
  EXPECT_EQ(result({TraceOp::const_int(2), op(K::FloorDivInt)}, 7), 3);
  EXPECT_EQ(result({TraceOp::const_int(2), op(K::FloorDivInt)}, -7), -4);
  EXPECT_EQ(result({TraceOp::const_int(-2), op(K::FloorDivInt)}, 7), -4);
  EXPECT_EQ(result({TraceOp::const_int(-2), op(K::FloorDivInt)}, -7), 3);
  EXPECT_EQ(result({TraceOp::const_int(3), op(K::FloorDivInt)}, -6), -2);
  EXPECT_EQ(result({TraceOp::const_int(0), op(K::FloorDivInt)}, 7), std::nullopt);
  EXPECT_EQ(result({TraceOp::const_int(-1), op(K::FloorDivInt)}, -(int64_t{1} << 46)), std::nullopt);
  // Positive constant divisors take their own road (powers of two a mask or a shift): floored
  // like the others, at both ends of the small integers too.
  for (int64_t d : {1, 2, 3, 7, 8, 1024}) {
    for (int64_t x : {int64_t{0}, int64_t{1}, int64_t{-1}, d - 1, -d + 1, d, -d, 2 * d + 1, -2 * d - 1, big - 1, -big}) {
      int64_t q = x / d, r = x % d;
      if (r < 0) {
        r += d;
        --q;
      }
      EXPECT_EQ(result({TraceOp::const_int(d), op(K::ModInt)}, x), r) << x << " % " << d;
      EXPECT_EQ(result({TraceOp::const_int(d), op(K::FloorDivInt)}, x), q) << x << " // " << d;
    }
  }
  // Bitwise operators; a negative count, or a left shift past the small integers, leaves.
  EXPECT_EQ(result({TraceOp::const_int(12), op(K::AndInt)}, -7), -7 & 12);
  EXPECT_EQ(result({TraceOp::const_int(12), op(K::OrInt)}, -7), -7 | 12);
  EXPECT_EQ(result({TraceOp::const_int(12), op(K::XorInt)}, -7), -7 ^ 12);
  EXPECT_EQ(result({op(K::NotInt)}, -big), big - 1);
  EXPECT_EQ(result({TraceOp::const_int(3), op(K::ShlInt)}, -5), -40);
  EXPECT_EQ(result({TraceOp::const_int(1), op(K::ShlInt)}, big / 2 - 1), big - 2);
  EXPECT_EQ(result({TraceOp::const_int(1), op(K::ShlInt)}, big / 2), std::nullopt);
  EXPECT_EQ(result({TraceOp::const_int(64), op(K::ShlInt)}, 1), std::nullopt);
  EXPECT_EQ(result({TraceOp::const_int(-1), op(K::ShlInt)}, 1), std::nullopt);
  EXPECT_EQ(result({TraceOp::const_int(2), op(K::ShrInt)}, -7), -2);
  EXPECT_EQ(result({TraceOp::const_int(100), op(K::ShrInt)}, -7), -1);
  EXPECT_EQ(result({TraceOp::const_int(100), op(K::ShrInt)}, 7), 0);
  EXPECT_EQ(result({TraceOp::const_int(-1), op(K::ShrInt)}, 7), std::nullopt);
  EXPECT_EQ(result({op(K::AbsInt)}, -5), 5);
  EXPECT_EQ(result({op(K::AbsInt)}, -big), std::nullopt);  // 2^46 is no small integer
  EXPECT_EQ(result({op(K::AbsInt)}, -big + 1), big - 1);
  EXPECT_EQ(result({TraceOp::const_int(-2), op(K::MinInt)}, 3), -2);
  EXPECT_EQ(result({TraceOp::const_int(1), op(K::AddInt)}, big - 2), big - 1);
  EXPECT_EQ(result({TraceOp::const_int(1), op(K::AddInt)}, big - 1), std::nullopt);
  EXPECT_EQ(result({TraceOp::const_int(1), op(K::MulInt)}, -big), -big);
  EXPECT_EQ(result({TraceOp::const_int(-1), op(K::MulInt)}, -big), std::nullopt);
  // Integer powers: small constant exponents inline, others through the runtime; a result past
  // the small integers or a negative exponent (a float there) leaves.
  EXPECT_EQ(result({TraceOp::const_int(3), op(K::PowInt)}, -5), -125);
  EXPECT_EQ(result({TraceOp::const_int(0), op(K::PowInt)}, 0), 1);
  EXPECT_EQ(result({TraceOp::const_int(45), op(K::PowInt)}, 2), int64_t{1} << 45);
  EXPECT_EQ(result({TraceOp::const_int(46), op(K::PowInt)}, 2), std::nullopt);
  EXPECT_EQ(result({TraceOp::const_int(46), op(K::PowInt)}, -2), std::nullopt);  // (-2)^46 = 2^46
  EXPECT_EQ(result({TraceOp::const_int(4), op(K::PowInt)}, 4096), std::nullopt);
  EXPECT_EQ(result({TraceOp::const_int(1001), op(K::PowInt)}, -1), -1);
  EXPECT_EQ(result({TraceOp::const_int(-1), op(K::PowInt)}, 2), std::nullopt);
  EXPECT_FALSE(first_tier_twins().empty());  // the first tier's code ran beside the generator's
}

TEST_F(NativeCodeTest, DivisionAndFloatPowersMatchTheInterpreter) {
  // slot 2 = slot 0 <op> slot 1 in a pass that runs once (slot 3 is the flag); none when the
  // pass left through its side exit.
  auto run = [&](K k, K type0, uint64_t x, K type1, uint64_t y) -> std::optional<uint64_t> {
    CompiledFn fn = compile(trace_of({op(type0, 0), op(type1, 1), op(K::GuardFloat, 2), op(K::GuardInt, 3),
                                      op(K::LoadLocal, 3), op(K::GuardTrue), op(K::PopTop), op(K::LoadLocal, 0),
                                      op(K::LoadLocal, 1), op(k), op(K::StoreLocal, 2), TraceOp::const_int(0),
                                      op(K::StoreLocal, 3), op(K::LoopBack)},
                                     {0, 1, 2, 3}));
    if (!fn) return 0;
    std::vector<uint64_t> slots = {x, y, fbits(-1.0), box(1)};
    run_loop(fn, slots);
    if (slots[3] != box(0)) return std::nullopt;
    return slots[2];
  };
  const K I = K::GuardInt, F = K::GuardFloat;
  EXPECT_EQ(run(K::DivInt, I, box(7), I, box(2)), fbits(3.5));
  EXPECT_EQ(run(K::DivInt, I, box(-1), I, box(3)), fbits(-1.0 / 3.0));
  EXPECT_EQ(run(K::DivInt, I, box(1), I, box(0)), std::nullopt);
  EXPECT_EQ(run(K::DivFloat, F, fbits(1.0), F, fbits(-0.0)), std::nullopt);
  EXPECT_EQ(run(K::DivFloat, I, box(1), F, fbits(4.0)), fbits(0.25));
  EXPECT_EQ(run(K::DivFloat, F, fbits(0.1), F, fbits(0.3)), fbits(0.1 / 0.3));
  EXPECT_EQ(run(K::PowFloat, F, fbits(2.0), F, fbits(0.5)), fbits(std::pow(2.0, 0.5)));
  EXPECT_EQ(run(K::PowFloat, F, fbits(1.7), I, box(3)), fbits(std::pow(1.7, 3.0)));
  EXPECT_EQ(run(K::PowFloat, F, fbits(-0.0), F, fbits(0.5)), fbits(0.0));
  EXPECT_EQ(run(K::PowFloat, F, fbits(-8.0), F, fbits(2.0)), fbits(64.0));
  EXPECT_EQ(run(K::PowFloat, F, fbits(-8.0), F, fbits(1.0 / 3.0)), std::nullopt);  // complex there
  EXPECT_EQ(run(K::PowFloat, I, box(2), I, box(-2)), fbits(0.25));
  EXPECT_EQ(run(K::PowFloat, I, box(2), I, box(3)), std::nullopt);  // an integer there
  EXPECT_EQ(run(K::PowFloat, I, box(0), I, box(-1)), fbits(std::numeric_limits<double>::infinity()));
}

TEST_F(NativeCodeTest, FloatBuiltinsAndFloorOperationsMatchTheInterpreter) {
  // slot 2 = <op> of slot 0 (and slot 1) in a pass that runs once (slot 3 is the flag), slot 2
  // typed by `result`; none when the pass left through its side exit.
  auto run = [&](std::vector<TraceOp> body, K result, uint64_t x, K type1, uint64_t y) -> std::optional<uint64_t> {
    std::vector<TraceOp> ops = {op(K::GuardFloat, 0), op(type1, 1), op(result, 2), op(K::GuardInt, 3),
                                op(K::LoadLocal, 3), op(K::GuardTrue), op(K::PopTop), op(K::LoadLocal, 0)};
    ops.insert(ops.end(), body.begin(), body.end());
    for (TraceOp o : {op(K::StoreLocal, 2), TraceOp::const_int(0), op(K::StoreLocal, 3), op(K::LoopBack)}) ops.push_back(o);
    CompiledFn fn = compile(trace_of(ops, {0, 1, 2, 3}));
    if (!fn) return 0;
    std::vector<uint64_t> slots = {x, y, result == K::GuardFloat ? fbits(-1.0) : box(-1), box(1)};
    run_loop(fn, slots);
    if (slots[3] != box(0)) return std::nullopt;
    return slots[2];
  };
  const K I = K::GuardInt, F = K::GuardFloat;
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const double big = 0x1p46;
  auto unary = [&](K k, K result, double x) { return run({op(k)}, result, fbits(x), I, box(0)); };
  auto binary = [&](K k, double x, double y) { return run({op(K::LoadLocal, 1), op(k)}, F, fbits(x), F, fbits(y)); };
  struct Row {
    K kind;
    K result;
    double x;
    std::optional<uint64_t> want;
  };
  const Row unary_rows[] = {
      {K::AbsFloat, F, -2.5, fbits(2.5)}, {K::AbsFloat, F, -0.0, fbits(0.0)}, {K::AbsFloat, F, -inf, fbits(inf)},
      // Towards zero; half to even; NaN, infinities and results past the small integers leave.
      {K::IntCastFloat, I, -7.9, box(-7)}, {K::IntCastFloat, I, -0.5, box(0)}, {K::IntCastFloat, I, big - 0.5, box((int64_t{1} << 46) - 1)},
      {K::IntCastFloat, I, big, std::nullopt}, {K::IntCastFloat, I, -big, box(-(int64_t{1} << 46))},
      {K::IntCastFloat, I, nan, std::nullopt}, {K::IntCastFloat, I, -inf, std::nullopt},
      {K::RoundFloat, I, 2.5, box(2)}, {K::RoundFloat, I, 3.5, box(4)}, {K::RoundFloat, I, -2.5, box(-2)},
      {K::RoundFloat, I, -0.4, box(0)}, {K::RoundFloat, I, 2.5000000000000004, box(3)},
      {K::RoundFloat, I, 0.49999999999999994, box(0)}, {K::RoundFloat, I, big - 0.5, std::nullopt},
      {K::RoundFloat, I, inf, std::nullopt}, {K::RoundFloat, I, nan, std::nullopt},
  };
  for (const Row& row : unary_rows)
    EXPECT_EQ(unary(row.kind, row.result, row.x), row.want) << trace_op_kind_name(row.kind) << "(" << row.x << ")";
  struct BinaryRow {
    K kind;
    double x, y;
    std::optional<double> want;
  };
  const BinaryRow binary_rows[] = {
      // The floor of the quotient, and x - y * that floor, whatever the signs.
      {K::FloorDivFloat, 7.5, 2.0, 3.0}, {K::FloorDivFloat, -7.5, 2.0, -4.0}, {K::FloorDivFloat, 7.5, -2.0, -4.0},
      {K::ModFloat, -7.5, 2.0, 0.5}, {K::ModFloat, 7.5, -2.0, -0.5}, {K::ModFloat, -7.5, -2.0, -1.5},
      {K::FloorDivFloat, -0.0, 3.0, -0.0}, {K::ModFloat, -0.0, 3.0, 0.0}, {K::ModFloat, 5.0, inf, nan}, {K::FloorDivFloat, 5.0, inf, 0.0},
      {K::FloorDivFloat, 5.0, -0.0, std::nullopt}, {K::ModFloat, 5.0, 0.0, std::nullopt},
      {K::MinFloat, 1.0, -2.0, -2.0}, {K::MinFloat, 0.0, -0.0, 0.0}, {K::MinFloat, -0.0, 0.0, -0.0},
      {K::MinFloat, 1.0, nan, 1.0}, {K::MaxFloat, -1.0, 2.0, 2.0}, {K::MaxFloat, 1.0, nan, 1.0}, {K::MaxFloat, nan, 1.0, nan},
  };
  for (const BinaryRow& row : binary_rows) {
    std::optional<uint64_t> want;
    if (row.want) want = std::isnan(*row.want) ? word::kCanonicalNaN : fbits(*row.want);
    EXPECT_EQ(binary(row.kind, row.x, row.y), want) << trace_op_kind_name(row.kind) << "(" << row.x << ", " << row.y << ")";
  }
  // An integer beside a float counts as its float.
  EXPECT_EQ(run({op(K::LoadLocal, 1), op(K::FloorDivFloat)}, F, fbits(7.5), I, box(-2)), fbits(-4.0));
  EXPECT_EQ(run({op(K::LoadLocal, 1), op(K::ModFloat)}, F, fbits(-7.5), I, box(4)), fbits(0.5));
  // round(x, digits): the nearest float to the decimal rounding of x's exact value, ties to even.
  auto digits = [&](double x, int64_t n) { return run({op(K::LoadLocal, 1), op(K::RoundFloatDigits)}, F, fbits(x), I, box(n)); };
  EXPECT_EQ(digits(2.675, 2), fbits(2.67));  // 2.67499999...
  EXPECT_EQ(digits(0.125, 2), fbits(0.12));
  EXPECT_EQ(digits(0.375, 2), fbits(0.38));
  EXPECT_EQ(digits(-0.001, 1), fbits(-0.0));
  EXPECT_EQ(digits(1e300, 3), fbits(1e300));
  EXPECT_EQ(digits(0.1 + 0.2, 400), fbits(0.1 + 0.2));
  EXPECT_EQ(digits(inf, 2), fbits(inf));
  EXPECT_EQ(digits(1234.5, -1), std::nullopt);  // rounding to tens: the interpreter's
}

TEST_F(NativeCodeTest, FloatsCompareAsIeeeAndNaNsComeBackCanonical) {
  // slot 1 = (slot 0 <cmp> slot 0) + 0 in a pass that runs once (slot 2 is the flag).
  auto compare = [&](K cmp, double x) {
    CompiledFn fn = compile(trace_of({op(K::GuardFloat, 0), op(K::GuardInt, 1), op(K::GuardInt, 2), op(K::LoadLocal, 2),
                                      op(K::GuardTrue), op(K::PopTop), op(K::LoadLocal, 0), op(K::LoadLocal, 0), op(cmp),
                                      TraceOp::const_int(0), op(K::AddInt), op(K::StoreLocal, 1),
                                      TraceOp::const_int(0), op(K::StoreLocal, 2), op(K::LoopBack)},
                                     {0, 1, 2}));
    if (!fn) return int64_t{-1};
    std::vector<uint64_t> slots = {fbits(x), box(7), box(1)};
    run_loop(fn, slots);
    return word::decode_small_int(slots[1]);
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(compare(K::LtFloat, nan), 0);
  EXPECT_EQ(compare(K::EqFloat, nan), 0);
  EXPECT_EQ(compare(K::NeFloat, nan), 1);
  EXPECT_EQ(compare(K::LeFloat, 1.5), 1);
  // A NaN result is written back as the canonical NaN word, never as a tagged word.
  CompiledFn fn = compile(trace_of({op(K::GuardFloat, 0), op(K::GuardFloat, 1), op(K::GuardInt, 2), op(K::LoadLocal, 2),
                                    op(K::GuardTrue), op(K::PopTop), op(K::LoadLocal, 0), TraceOp::const_float(0.0),
                                    op(K::MulFloat), op(K::StoreLocal, 1), TraceOp::const_int(0), op(K::StoreLocal, 2),
                                    op(K::LoopBack)},
                                   {0, 1, 2}));
  std::vector<uint64_t> slots = {fbits(std::numeric_limits<double>::infinity()), fbits(1.0), box(1)};
  run_loop(fn, slots);
  EXPECT_EQ(slots[1], word::kCanonicalNaN);
  EXPECT_EQ(slots[2], box(0));
}

TEST_F(NativeCodeTest, RecursiveFunctionsMemoiseAndStopAtTheDepthLimit) {
  // fib(n) = n < 2 ? n : fib(n - 1) + fib(n - 2)
  Trace t = trace_of({op(K::GuardInt, 0), op(K::LoadLocal, 0), TraceOp::const_int(2), op(K::LtInt),
                      op(K::JumpIfFalse, 7), op(K::LoadLocal, 0), op(K::Exit), op(K::LoadLocal, 0),
                      TraceOp::const_int(1), op(K::SubInt), op(K::CallSelf, 1), op(K::LoadLocal, 0),
                      TraceOp::const_int(2), op(K::SubInt), op(K::CallSelf, 1), op(K::AddInt), op(K::Exit)},
                     {0}, TraceKind::Function);
  CompiledFn fib = compile(t);
  ASSERT_NE(fib, nullptr);
  uint64_t slot = 40;
  EXPECT_EQ(fib(&slot, 0), static_cast<int64_t>(box(102334155)));
  slot = 5;
  EXPECT_EQ(fib(&slot, kMaxCompiledDepth + 1), -1);
  EXPECT_EQ(fib(&slot, kMaxCompiledDepth), static_cast<int64_t>(box(5)));
  // A self-call chain deeper than the limit fails all the way up.
  Trace down = trace_of({op(K::GuardInt, 0), op(K::LoadLocal, 0), TraceOp::const_int(0), op(K::EqInt),
                         op(K::JumpIfFalse, 7), op(K::LoadLocal, 0), op(K::Exit), op(K::LoadLocal, 0),
                         TraceOp::const_int(1), op(K::SubInt), op(K::CallSelf, 1), op(K::Exit)},
                        {0}, TraceKind::Function);
  down.func_id = "fn_00000000000000cd";
  CompiledFn count_down = compile(down);
  slot = 20000;
  EXPECT_EQ(count_down(&slot, 0), -1);
  slot = 500;
  EXPECT_EQ(count_down(&slot, 0), static_cast<int64_t>(box(0)));
}

TEST_F(NativeCodeTest, TheDriverNamesAndRegistersItsCode) {
  JitState s(100);
  s.trace_cache.enabled = false;
  s.set_current_code_id(77);
  Trace loop = counting_loop(K::AddInt);
  loop.header_pc = 5;
  ASSERT_EQ(s.finish_trace(loop), CompileOutcome::Compiled) << s.last_compile_error;
  ASSERT_EQ(s.finish_trace(loop), CompileOutcome::Compiled);
  EXPECT_EQ(s.compiled_loop_count(), 1u);  // compiled twice, replaced
  EXPECT_EQ(s.compile_ms.size(), 2u);
  EXPECT_TRUE(s.counter.is_compiled("77_offset_5"));
  const CompiledLoop* entry = s.find_loop(77, 5);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->max_slot, 2u);
  Trace none = loop;
  none.iterations = 0;
  EXPECT_EQ(s.finish_trace(none), CompileOutcome::NotCompilable);
  EXPECT_EQ(s.compile_loop_trace(none).error(), "Trace is not compilable");
  Trace fn = trace_of({op(K::LoadLocal, 0), op(K::Exit)}, {0}, TraceKind::Function);
  fn.func_id.reset();
  EXPECT_EQ(s.finish_trace(fn), CompileOutcome::Failed);
  EXPECT_EQ(s.last_compile_error, "Function trace missing func_id");
  // A store into a promoted scope slot without a name to write it back by: refused.
  Trace scope = trace_of({TraceOp::const_int(4), op(K::StoreLocal, 9), op(K::LoopBack)}, {9});
  EXPECT_EQ(s.finish_trace(scope), CompileOutcome::Failed);
  EXPECT_EQ(s.last_compile_error, "trace stores the scope name of slot 9 -- trace not compiled");
  // With its name the loop carries it; names only read are checked by value (an integer, or a
  // float slot's bits).
  scope = trace_of({op(K::GuardFloat, 10), op(K::LoadLocal, 10), op(K::StoreLocal, 11), op(K::LoadLocal, 12),
                    op(K::StoreLocal, 9), op(K::LoopBack)},
                   {9, 10, 11, 12});
  scope.header_pc = 6;
  scope.ops.insert(scope.ops.begin(), op(K::GuardFloat, 11));
  scope.pcs.insert(scope.pcs.begin(), 0);
  scope.scope_inputs = {{"total", 0, 9}, {"w", 0x3FE0000000000000LL, 10}, {"y", 0, 11}, {"n", 5, 12}};
  ASSERT_EQ(s.finish_trace(scope), CompileOutcome::Compiled) << s.last_compile_error;
  const CompiledLoop* carried = s.find_loop(77, 6);
  ASSERT_NE(carried, nullptr);
  EXPECT_EQ(carried->carried, (std::vector<CarriedName>{{"total", 9, false}, {"y", 11, true}}));
  EXPECT_EQ(carried->float_inputs, (std::vector<ScopeInput>{{"w", 0x3FE0000000000000LL, 10}}));
  EXPECT_EQ(carried->scope_inputs, (std::vector<ScopeInput>{{"n", 5, 12}}));
  // A compiled call cannot store a scope name back: refused.
  Trace stores = trace_of({TraceOp::const_int(4), op(K::StoreLocal, 9), op(K::LoadLocal, 0), op(K::Exit)}, {0, 9},
                          TraceKind::Function);
  stores.scope_inputs = {{"total", 0, 9}};
  EXPECT_EQ(s.finish_trace(stores), CompileOutcome::Failed);
  EXPECT_EQ(s.last_compile_error, "trace stores the scope name of slot 9 -- trace not compiled");
}

// The words of the function values the VM checks on entry differ from process to process; the
// machine code does not depend on them, so a later process finds it in the code cache.
TEST_F(NativeCodeTest, CheckedFunctionWordsStayOutOfTheCodeCacheKey) {
  Trace t = counting_loop(K::MulInt);
  t.header_pc = 41;
  t.name_guards = {{"g", 0x1111}};
  t.callable_slots = {{1, 0x4444}};
  JitState first(100);
  first.trace_cache.enabled = false;
  first.set_current_code_id(99);
  ASSERT_EQ(first.finish_trace(t), CompileOutcome::Compiled) << first.last_compile_error;
  EXPECT_EQ(first.code_cache_hits(), 0u);
  t.name_guards = {{"g", 0x2222}};
  t.callable_slots = {{1, 0x3333}};
  JitState second(100);
  second.trace_cache.enabled = false;
  second.set_current_code_id(99);
  ASSERT_EQ(second.finish_trace(t), CompileOutcome::Compiled) << second.last_compile_error;
  EXPECT_EQ(second.code_cache_hits(), 1u);
  // A process that compiled another loop first gives the trace another counter: still a hit.
  JitState third(100);
  third.trace_cache.enabled = false;
  third.set_current_code_id(99);
  Trace other = counting_loop(K::AddInt);
  other.header_pc = 43;
  ASSERT_EQ(third.finish_trace(other), CompileOutcome::Compiled) << third.last_compile_error;
  const uint64_t hits = third.code_cache_hits();
  ASSERT_EQ(third.finish_trace(t), CompileOutcome::Compiled) << third.last_compile_error;
  EXPECT_EQ(third.code_cache_hits(), hits + 1);
}

// In the background a trace is queued: the loop has no code until the state collects the
// finished job, then the same code as a compilation at once; a refusal of the analysis is
// still answered at once, and a state dropped with jobs queued leaves nothing behind.
TEST_F(NativeCodeTest, BackgroundCompilesAreInstalledWhenCollected) {
  // A code identity of its own on every run, so the code cache never holds the code yet.
  static uint64_t runs = 0;
  const uint64_t id = 5500 + 10 * runs++;
  JitState s(100);
  s.trace_cache.enabled = false;
  s.first_tier = false;  // the generator's road alone (the first tier's is tested below)
  s.set_current_code_id(id);
  Trace loop = counting_loop(K::AddInt);
  loop.header_pc = 8;
  ASSERT_EQ(s.finish_trace(loop, true), CompileOutcome::Queued) << s.last_compile_error;
  EXPECT_TRUE(s.compile_queued(id, 8));
  EXPECT_EQ(s.compiled_loop_count(), 1u);  // waits for the job and installs it
  EXPECT_FALSE(s.compile_queued(id, 8));
  EXPECT_FALSE(s.has_finished_compiles());
  const CompiledLoop* entry = s.find_loop(id, 8);
  ASSERT_NE(entry, nullptr);
  ASSERT_NE(entry->code, nullptr);
  EXPECT_TRUE(s.counter.is_compiled(loop_key(id, 8)));
  std::vector<uint64_t> slots = {box(0), box(10), box(0)};
  EXPECT_EQ(run_loop(entry->code, slots), -1);
  EXPECT_EQ(slots[2], box(45));
  Trace fn = trace_of({op(K::LoadLocal, 0), op(K::Exit)}, {0}, TraceKind::Function);
  fn.func_id.reset();
  EXPECT_EQ(s.finish_trace(fn, true), CompileOutcome::Failed);
  for (uint64_t i = 1; i <= 3; ++i) {
    JitState dropped(100);
    dropped.trace_cache.enabled = false;
    dropped.first_tier = false;
    dropped.set_current_code_id(id + i);
    EXPECT_EQ(dropped.finish_trace(loop, true), CompileOutcome::Queued);
  }
}

// A loop compiled in the background runs the first tier's code at once; the generator's full
// code replaces it when collected, and the two compute the same. The first tier's code is
// mapped read and execute only, leaves for its replacement after the entry's first pass once
// the ready byte is set, and the first tier leaves what it does not take to the generator.
TEST_F(NativeCodeTest, TheFirstTierRunsALoopUntilTheGeneratorsCodeReplacesIt) {
  static uint64_t runs = 0;
  const uint64_t id = 9100 + 10 * runs++;
  JitState s(100);
  s.trace_cache.enabled = false;
  s.first_tier = true;
  s.set_current_code_id(id);
  Trace loop = counting_loop(K::AddInt);
  loop.header_pc = 8;
  ASSERT_EQ(s.finish_trace(loop, true), CompileOutcome::Compiled) << s.last_compile_error;
  const CompiledLoop* entry = s.find_loop(id, 8);
  ASSERT_NE(entry, nullptr);
  const CompiledFn first = entry->code;
  std::vector<uint64_t> slots = {box(0), box(10), box(0)};
  EXPECT_EQ(test::run_loop(first, slots), -1);
  EXPECT_EQ(slots, (std::vector<uint64_t>{box(10), box(10), box(45)}));
  std::ifstream maps("/proc/self/maps");
  const auto at = reinterpret_cast<uintptr_t>(first);
  std::string line, permissions;
  while (std::getline(maps, line)) {
    uintptr_t low = 0, high = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &low, &high, perms) == 3 && low <= at && at < high) permissions = perms;
  }
  EXPECT_EQ(permissions, "r-xp");
  // A loop that stops soon keeps the first tier's code: nothing was asked of the generator.
  s.collect_compiled(true);
  EXPECT_EQ(s.find_loop(id, 8)->code, first);
  EXPECT_FALSE(s.has_finished_compiles());
  // One that keeps running (through its poll exits) gets the generator's code.
  const uint64_t passes = uint64_t{1} << 22;
  slots = {box(0), box(static_cast<int64_t>(passes)), box(0)};
  while (test::run_loop(first, slots) == kPollExit) {
  }
  EXPECT_EQ(slots[2], box(static_cast<int64_t>(passes * (passes - 1) / 2)));
  EXPECT_TRUE(s.has_finished_compiles());
  s.collect_compiled(true);
  ASSERT_NE(s.find_loop(id, 8), nullptr);
  EXPECT_NE(s.find_loop(id, 8)->code, first);
  slots = {box(0), box(10), box(0)};
  EXPECT_EQ(test::run_loop(s.find_loop(id, 8)->code, slots), -1);
  EXPECT_EQ(slots[2], box(45));

  auto analysis = analyse_trace(loop, false);
  ASSERT_TRUE(analysis) << analysis.error();
  std::atomic<uint8_t> ready{0};
  auto polled = compile_first_tier(loop, *analysis, FirstTierOptions{false, &ready});
  ASSERT_TRUE(polled) << polled.error();
  ready.store(1);
  for (int pass = 0; pass < 2; ++pass) {
    slots = {box(3), box(10), box(0)};
    EXPECT_EQ(test::run_loop(polled->entry, slots), kPollExit);
    EXPECT_EQ(slots, (std::vector<uint64_t>{box(4), box(10), box(3)}));
  }
  // Outside its operations (a shift, an integer power, item reads) and for function traces the
  // generator compiles the trace.
  for (K other : {K::ShlInt, K::PowInt}) {
    Trace t = counting_loop(other);
    auto a = analyse_trace(t, false);
    ASSERT_TRUE(a) << a.error();
    EXPECT_FALSE(compile_first_tier(t, *a, FirstTierOptions{})) << trace_op_kind_name(other);
  }
  Trace fn = trace_of({op(K::GuardInt, 0), op(K::LoadLocal, 0), op(K::Exit)}, {0}, TraceKind::Function);
  auto a = analyse_trace(fn, true);
  ASSERT_TRUE(a) << a.error();
  EXPECT_FALSE(compile_first_tier(fn, *a, FirstTierOptions{}));
}

// A background compilation makes quick code first (a few cheap passes, the lowest code
// generation level) and then the full code of the same trace under the same name, small traces
// (integers with both sides of a branch, a float series, recursion) and long ones alike; the two
// compute the same slots, and only the full code goes to the code cache, so a later process
// never maps quick code.
TEST_F(NativeCodeTest, QuickAndFullCodeAgreeAndOnlyTheFullCodeIsCached) {
  auto backend = state().backend();
  ASSERT_TRUE(backend) << backend.error();
  struct Tiers {
    CompiledFn quick = nullptr, full = nullptr;
  };
  auto compile_both = [&](const Trace& t, uint64_t id) {
    Tiers tiers;
    auto p = state().prepare_compile(t, id);
    if (!p) {
      ADD_FAILURE() << p.error();
      return tiers;
    }
    (*p)->request.quick = true;
    auto quick = (*backend)->compile((*p)->request);
    (*p)->request.quick = false;
    auto full = (*backend)->compile((*p)->request);
    EXPECT_TRUE(quick && full) << (quick ? full.error() : quick.error());
    if (!quick || !full) return tiers;
    EXPECT_NE(*quick, *full);
    return Tiers{*quick, *full};
  };
  const Trace long_loop = long_counting_loop(50);  // 213 ops
  ASSERT_GE(long_loop.ops.size(), kSmallTraceOps);
  // sign = 1.0 - 2.0 * (k % 2); s = s + sign / (2.0 * k + 1.0); k = k + 1 while k < n: slots
  // k, n, s.
  Trace series = trace_of({op(K::GuardInt, 0), op(K::GuardInt, 1), op(K::GuardFloat, 2), op(K::LoadLocal, 0),
                           op(K::LoadLocal, 1), op(K::LtInt), op(K::GuardTrue), op(K::PopTop),
                           TraceOp::const_float(1.0), TraceOp::const_float(2.0), op(K::LoadLocal, 0),
                           TraceOp::const_int(2), op(K::ModInt), op(K::MulFloat), op(K::SubFloat),
                           TraceOp::const_float(2.0), op(K::LoadLocal, 0), op(K::MulFloat), TraceOp::const_float(1.0),
                           op(K::AddFloat), op(K::DivFloat), op(K::LoadLocal, 2), op(K::AddFloat),
                           op(K::StoreLocal, 2), op(K::LoadLocal, 0), TraceOp::const_int(1), op(K::AddInt),
                           op(K::StoreLocal, 0), op(K::LoopBack)},
                          {0, 1, 2});
  auto branches = merge_loop_passes({if_else_pass(true), if_else_pass(false)});
  ASSERT_TRUE(branches) << branches.error();
  struct LoopCase {
    const char* what;
    Trace trace;
    std::vector<uint64_t> slots;
  };
  const LoopCase loops[] = {
      {"both sides of a branch", *branches, {box(0), box(1000), box(0)}},
      {"a branch taken one way, the other a side exit", if_else_pass(true), {box(0), box(1000), box(0)}},
      {"a float series", series, {box(0), box(1000), fbits(0.0)}},
      {"a sum past the small integers", counting_loop(K::MulInt), {box(1), box(100), box(1)}},
      {"a long trace", long_loop, {box(0), box(1000), box(0)}},
  };
  uint64_t id = 7100;
  for (const LoopCase& c : loops) {
    SCOPED_TRACE(c.what);
    const Tiers tiers = compile_both(c.trace, id++);
    if (!tiers.quick) continue;
    std::vector<uint64_t> quick_slots = c.slots, full_slots = c.slots;
    EXPECT_EQ(run_loop(tiers.quick, quick_slots), run_loop(tiers.full, full_slots));
    EXPECT_EQ(quick_slots, full_slots);
    EXPECT_NE(full_slots, c.slots);  // the loop ran
  }
  Trace fib = trace_of({op(K::GuardInt, 0), op(K::LoadLocal, 0), TraceOp::const_int(2), op(K::LtInt),
                        op(K::JumpIfFalse, 7), op(K::LoadLocal, 0), op(K::Exit), op(K::LoadLocal, 0),
                        TraceOp::const_int(1), op(K::SubInt), op(K::CallSelf, 1), op(K::LoadLocal, 0),
                        TraceOp::const_int(2), op(K::SubInt), op(K::CallSelf, 1), op(K::AddInt), op(K::Exit)},
                       {0}, TraceKind::Function);
  fib.func_id = "fn_0000000000007177";
  const Tiers fns = compile_both(fib, id++);
  ASSERT_NE(fns.quick, nullptr);
  for (uint64_t n : {0, 1, 2, 20}) {
    uint64_t quick_slot = n, full_slot = n;
    EXPECT_EQ(fns.quick(&quick_slot, 0), fns.full(&full_slot, 0)) << n;
  }
  uint64_t slot = 20;
  EXPECT_EQ(fns.quick(&slot, 0), static_cast<int64_t>(box(6765)));

  // Quick loop code reads its byte at every pass: once it is set the code leaves as for the
  // poll, after one pass of the entry (never with none, which would count as a fruitless one).
  std::atomic<uint8_t> ready{0};
  auto p = state().prepare_compile(long_loop, id++);
  ASSERT_TRUE(p) << p.error();
  (*p)->request.quick = true;
  (*p)->request.ready = &ready;
  auto polled = (*backend)->compile((*p)->request);
  ASSERT_TRUE(polled) << polled.error();
  const uint64_t terms = 50;
  std::vector<uint64_t> slots = {box(0), box(10), box(0)};
  EXPECT_EQ(run_loop(*polled, slots), -1);
  EXPECT_EQ(slots, (std::vector<uint64_t>{box(10), box(10), box(45 * terms)}));
  ready.store(1);
  for (int entry = 0; entry < 2; ++entry) {
    slots = {box(3), box(10), box(0)};
    EXPECT_EQ(run_loop(*polled, slots), kPollExit);
    EXPECT_EQ(slots, (std::vector<uint64_t>{box(4), box(10), box(3 * terms)}));
  }

  // Quick code alone leaves the code cache empty and the full code fills it, for a long trace
  // and a small one alike.
  auto cached = [&](Trace t, bool full_too) {
    t.header_pc = 71;
    {
      JitState first(100);
      first.trace_cache.enabled = false;
      first.set_current_code_id(id);
      auto made = first.backend();
      EXPECT_TRUE(made) << made.error();
      auto p = first.prepare_compile(t, id);
      EXPECT_TRUE(p) << p.error();
      if (!made || !p) return uint64_t{0};
      (*p)->request.quick = true;
      EXPECT_TRUE((*made)->compile((*p)->request));
      (*p)->request.quick = false;
      if (full_too) {
        EXPECT_TRUE((*made)->compile((*p)->request));
      }
    }
    JitState second(100);
    second.trace_cache.enabled = false;
    second.set_current_code_id(id);
    EXPECT_EQ(second.finish_trace(t), CompileOutcome::Compiled) << second.last_compile_error;
    ++id;
    return second.code_cache_hits();
  };
  EXPECT_EQ(cached(long_loop, false), 0u);
  EXPECT_EQ(cached(long_loop, true), 1u);
  EXPECT_EQ(cached(counting_loop(K::AddInt), false), 0u);
  EXPECT_EQ(cached(counting_loop(K::AddInt), true), 1u);
}

// The code cache's objects are linked without the code generator: a later state maps the one
// the generator wrote and runs it; a damaged object is refused (never half linked), and
// another function name finds nothing.
TEST_F(NativeCodeTest, CachedObjectsAreLinkedDirectlyAndDamagedOnesRefused) {
  Trace t = counting_loop(K::AddInt);
  t.header_pc = 61;
  {
    JitState first(100);
    first.trace_cache.enabled = false;
    first.set_current_code_id(61);
    ASSERT_EQ(first.finish_trace(t), CompileOutcome::Compiled) << first.last_compile_error;
  }
  JitState second(100);
  second.trace_cache.enabled = false;
  second.set_current_code_id(61);
  ASSERT_EQ(second.finish_trace(t), CompileOutcome::Compiled) << second.last_compile_error;
  EXPECT_EQ(second.code_cache_hits(), 1u);
  const CompiledLoop* loop = second.find_loop(61, 61);
  ASSERT_NE(loop, nullptr);
  std::vector<uint64_t> slots = {box(0), box(10), box(0)};
  EXPECT_EQ(run_loop(loop->code, slots), -1);
  EXPECT_EQ(slots[2], box(45));

  // The object itself, as the code cache holds it.
  const std::string version = llvm_generator_version(kExpectedLlvmVersion, false);
  CodeCache cache("llvm", version);
  const std::string name = "trace_61_61_v1";
  const std::string& cpu = host_code_target();
  const CodeKey key = code_key(t, name, false, version, cpu);
  std::optional<std::vector<uint8_t>> entry = cache.get(key);
  ASSERT_TRUE(entry);
  // A process on a processor described otherwise (here: one lacking a feature, as under an
  // emulator) looks the trace up under another key, misses and compiles for itself.
  for (const std::string& other : {cpu + " xcr0:00000000000002e7", std::string("x86 GenuineIntel 1:000806f8"), std::string()}) {
    const CodeKey elsewhere = code_key(t, name, false, version, other);
    EXPECT_NE(elsewhere, key) << other;
    EXPECT_FALSE(cache.get(elsewhere)) << other;
  }
  const std::span<const uint8_t> object = code_entry_object(*entry, key);
  ASSERT_FALSE(object.empty());
  EXPECT_TRUE(code_entry_object(*entry, code_key(t, name, true, version, cpu)).empty());  // another key
  const std::vector<uint8_t> good(object.begin(), object.end());
  auto resolve = [](std::string_view) -> void* { return reinterpret_cast<void*>(&velmor_unbox_int); };
  ASSERT_TRUE(map_code_object(good, name, resolve));
  EXPECT_FALSE(map_code_object(good, "trace_other", resolve));
  // A process that compiled two traces before names it v3: same key, same function.
  EXPECT_EQ(code_key(t, "trace_61_61_v3", false, version, cpu), key);
  EXPECT_NE(code_key(t, "trace_61_62_v1", false, version, cpu), key);
  EXPECT_TRUE(map_code_object(good, "trace_61_61_v3", resolve));
  EXPECT_FALSE(map_code_object(good, "trace_61_6_v1", resolve));
  for (std::size_t cut : {std::size_t{0}, std::size_t{16}, std::size_t{63}, good.size() / 2, good.size() - 1}) {
    std::vector<uint8_t> bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_FALSE(map_code_object(bytes, name, resolve)) << "cut at " << cut;
  }
  // Every byte of the ELF header and of the section table turned over in turn: refused or
  // linked, never a crash.
  uint64_t section_table = 0;
  std::memcpy(&section_table, good.data() + 0x28, 8);
  for (std::size_t i = 0; i < good.size(); ++i) {
    if (i >= 64 && (i < section_table || i >= section_table + 64 * 8)) continue;
    std::vector<uint8_t> bytes = good;
    bytes[i] ^= 0xA5;
    (void)map_code_object(bytes, name, resolve);
  }
}

}  // namespace
}  // namespace velmor::jit
