/*
 * Runs hand-assembled bytecode and hand-linked closures on the fixture's VM to check what is left
 * after calls end: frames, call records and function slots. The first two tests go through call(),
 * one unwinding an error across three callees and the other looping by tail calls under a low
 * depth limit. The last runs no bytecode; it ties closures into cycles through their scopes and
 * calls the sweep directly. The fixture's closing count check also applies, so a table slot or
 * cell left behind fails a test even when its own expectations hold.
 */
#include <gtest/gtest.h>

#include "../vm/vm_fixture.h"
#include "engine/cells/live_counters.h"
#include "runtime/frames/func_slot.h"
#include "runtime/frames/native_scope.h"
#include "runtime/vm/calls/call_instructions.h"
#include "runtime/vm/calls/closure_sweep.h"
#include "runtime/vm/calls/function_creation.h"

namespace velmor::testing {
namespace {

using vm::Instruction;
using vm::OpCode;

class VmCallsTest : public VmTest {};

TEST_F(VmCallsTest, ErrorThreeFramesDeepResumesTheOutermostHandlerAndPoolsTheInnerFrames) {
  vm::VM& m = machine();
  // Functions are added innermost first, because each caller's constants need the callee's index.
  const uint32_t inner = m.functions.add({make_code({.bytecode = {{OpCode::LoadConst, 0}, {OpCode::Raise, 0}},
                                                     .constants = {py_value("ValueError('deep')")}}),
                                          nullptr, {}});
  const uint32_t middle = m.functions.add(
      {make_code({.bytecode = {{OpCode::LoadConst, 0}, {OpCode::Call, 0}, {OpCode::Return, 0}},
                  .constants = {vm::function_value(inner)}}),
       nullptr, {}});
  // 99 is pushed before the call and never used, so this frame still has a value on its stack when
  // the error passes through.
  const uint32_t outer = m.functions.add(
      {make_code({.bytecode = {{OpCode::LoadConst, 1}, {OpCode::LoadConst, 0}, {OpCode::Call, 0}, {OpCode::Return, 0}},
                  .constants = {vm::function_value(middle), vm::small_int(99)}}),
       nullptr, {}});
  // The handler sees the stack as it was at SetupExcept: "below" only.
  vm::RunResult r = call(make_code({.bytecode = {{OpCode::LoadConst, 1},
                                                 {OpCode::SetupExcept, 5},
                                                 {OpCode::LoadConst, 0},
                                                 {OpCode::Call, 0},
                                                 {OpCode::Halt, 0},
                                                 {OpCode::Halt, 0}},
                                    .constants = {vm::function_value(outer), vm::small_int(7)}}));
  // The second Halt, instruction 5, is the handler. It ends the run with the 7 pushed by
  // instruction 0, before the handler was set up.
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, vm::small_int(7));
  EXPECT_TRUE(m.frames.empty());
  EXPECT_TRUE(m.call_stack.empty());
  EXPECT_EQ(m.frame_pool.frames.size(), 3u);  // the three callees
  // The module frame is the VM's own first frame, emptied where it stands.
  EXPECT_FALSE(m.first_frame_busy);
  EXPECT_FALSE(m.first_frame.code);
  EXPECT_TRUE(m.first_frame.locals.empty());
  EXPECT_TRUE(m.first_frame.stack.empty());
}

TEST_F(VmCallsTest, TailCallsKeepTheFrameDepth) {
  vm::VM& m = machine();
  const uint64_t saved = vm::call_depth_limit();
  vm::set_call_depth_limit(3);
  // loop(n): n < 1 -> n, else tail call loop(n + -1); with a depth limit of 3 frames.
  const uint32_t loop = m.functions.add({{}, nullptr, {}});
  m.functions.find(loop)->code = make_code({.bytecode = {{OpCode::LoadLocal, 0},
                                                         {OpCode::LoadConst, 0},
                                                         {OpCode::Lt, 0},
                                                         {OpCode::JumpIfFalse, 6},
                                                         {OpCode::LoadLocal, 0},
                                                         {OpCode::Return, 0},
                                                         {OpCode::LoadConst, 2},
                                                         {OpCode::LoadLocal, 0},
                                                         {OpCode::LoadConst, 1},
                                                         {OpCode::Add, 0},
                                                         {OpCode::TailCall, 1}},
                                            .constants = {vm::small_int(1), vm::small_int(-1), vm::function_value(loop)},
                                            .nlocals = 1,
                                            .nargs = 1});
  // n falls from 10000 to 0, so the body runs 10001 times; if each round kept its frame, the limit
  // of 3 would soon stop it.
  vm::RunResult r = call(make_code({.bytecode = {{OpCode::LoadConst, 0}, {OpCode::LoadConst, 1}, {OpCode::Call, 1}},
                                    .constants = {vm::function_value(loop), vm::small_int(10000)}}));
  // Restored before the assertion, which would otherwise return early and leave the limit at 3 for
  // later tests.
  vm::set_call_depth_limit(saved);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, vm::small_int(0));
}

vm::Value closure_with_scope() {
  return vm::make_closure(make_code({}), vm::PyRef(), vm::new_native_scope(vm::new_scope_bindings(), vm::ScopeParent::none()),
                          vm::PyRef());
}

TEST_F(VmCallsTest, SweepFreesMutuallyPatchedClosuresAndKeepsLiveOnes) {
  vm::VM& m = machine();
  const uint64_t before = live_func_slot_count.load();
  vm::Value a = closure_with_scope();
  vm::Value b = closure_with_scope();
  vm::Value held = closure_with_scope();
  vm::Value held_peer = closure_with_scope();
  // The scope gets its own cloned reference, so the caller's must still be dropped; the escape
  // list gets a weak one.
  auto bind = [&](vm::Value into, const char* name, vm::Value v) {
    vm::scope_set(*vm::closure_of(into)->scope, name, vm::clone_value(v));
    vm::note_escaped_closure(m, vm::downgrade_closure(into));
  };
  bind(a, "b", b);
  bind(b, "a", a);
  bind(held, "peer", held_peer);
  bind(held_peer, "peer", held);
  vm::drop_value(a);
  vm::drop_value(b);
  vm::drop_value(held_peer);
  // All four are still alive: a and b through each other's scopes, held through its local, and
  // held_peer through the scope of held.
  EXPECT_EQ(live_func_slot_count.load(), before + 4);

  vm::sweep_escaped_closures(m);
  // The pair nothing else holds is freed; the pair `held` still reaches stays, with its entries.
  EXPECT_EQ(live_func_slot_count.load(), before + 2);
  EXPECT_EQ(m.escaped_closures.closures.size(), 2u);
  EXPECT_EQ(m.closure_sweep_threshold, vm::kClosureSweepThreshold);

  // Without this last outside reference the second pair is a plain cycle too, and the next sweep
  // frees it.
  vm::drop_value(held);
  vm::sweep_escaped_closures(m);
  EXPECT_EQ(live_func_slot_count.load(), before);
  EXPECT_TRUE(m.escaped_closures.closures.empty());
}

}  // namespace
}  // namespace velmor::testing
