#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "frames_fixture.h"
#include "runtime/frames/frame.h"
#include "runtime/frames/func_slot.h"
#include "runtime/frames/native_scope.h"

namespace velmor::vm {
namespace {

using testing::FramesTest;

std::vector<Value> slots(const LocalSlots& locals) { return std::vector<Value>(locals.begin(), locals.end()); }

TEST_F(FramesTest, NewFramesHaveExactlyNlocalsNilSlots) {
  for (uint64_t n : {0u, 1u, 5u}) {
    Frame frame = new_frame(make_code(0, -1, n));
    EXPECT_EQ(slots(frame.locals), std::vector<Value>(n, kNil));
    EXPECT_EQ(frame.stack.capacity(), kFrameStackCapacity);
    EXPECT_EQ(frame.ip, 0u);
    EXPECT_TRUE(frame.code);
    release_in_place(frame, registry_.get());
  }
}

// The pool keeps 64 headers, newest first; the windows of frames held at once never overlap,
// and giving them back newest first brings the store's top back to where it was.
TEST_F(FramesTest, PoolKeepsSixtyFourHeadersAndWindowsNeverOverlap) {
  CodeRef code = make_code(0, -1, 2);
  FramePool pool;
  std::vector<Frame> running;
  for (int i = 0; i < 65; ++i) {
    running.push_back(reuse_frame(pool, code));
    running.back().locals[1] = small_int(i);
    running.back().stack.push_back(small_int(-i));
  }
  for (int i = 0; i < 65; ++i) {
    EXPECT_EQ(running[i].locals[1], small_int(i)) << i;
    EXPECT_EQ(running[i].stack.back(), small_int(-i)) << i;
  }
  Value* const first = running.front().locals.data();
  for (int i = 64; i >= 0; --i) release_frame(pool, std::move(running[i]), registry_.get());
  ASSERT_EQ(pool.frames.size(), 64u);
  EXPECT_EQ(pool.store.top(), first);
}

// Windows taken far past the first segment keep their values (segments never move), the store
// grows with the depth only, and giving them back newest first leaves it where it started.
TEST(ValueStoreTest, DeepWindowsCrossSegmentsAndComeBack) {
  ValueStore store;
  std::vector<Value*> windows;
  for (int i = 0; i < 20000; ++i) {
    Value* w = store.take(17);
    for (int j = 0; j < 17; ++j) w[j] = small_int(i * 17 + j);
    windows.push_back(w);
  }
  EXPECT_GT(store.segment_count(), 2u);
  EXPECT_LT(store.segment_count(), 10u);
  for (int i = 0; i < 20000; ++i)
    for (int j = 0; j < 17; j += 8) ASSERT_EQ(windows[i][j], small_int(i * 17 + j)) << i;
  for (int i = 19999; i >= 0; --i) store.give_back(windows[i]);
  EXPECT_EQ(store.top(), windows[0]);
  // The top set back into a lower segment (a return across segments), then up again.
  store.take(5000);
  Value* far = store.take(100000);
  store.set_top(windows[3]);
  EXPECT_EQ(store.top(), windows[3]);
  EXPECT_EQ(store.take(17), windows[3]);
  store.set_top(far);
  EXPECT_EQ(store.top(), far);
}

// A stack that outgrows its room grows where it is when nothing lies above it, and otherwise
// moves to the top without touching what lies above; its values survive either way.
TEST_F(FramesTest, StacksGrowInPlaceOrMoveAboveWhatWasTaken) {
  FramePool pool;
  Frame lower = reuse_frame(pool, make_code(0, -1, 1));
  Value* const base = lower.stack.data();
  for (int i = 0; i < 100; ++i) lower.stack.push_back(small_int(i));
  EXPECT_EQ(lower.stack.data(), base);
  Frame upper = reuse_frame(pool, make_code(0, -1, 3));
  upper.locals[2] = small_int(-7);
  for (int i = 100; i < 1000; ++i) lower.stack.push_back(small_int(i));
  EXPECT_NE(lower.stack.data(), base);
  ASSERT_EQ(lower.stack.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(lower.stack[i], small_int(i)) << i;
  EXPECT_EQ(upper.locals[2], small_int(-7));
  // A store into a slot the code did not count moves the locals to a block of their own.
  upper.locals.resize(6);
  EXPECT_TRUE(upper.locals.owns_block());
  EXPECT_EQ(slots(upper.locals), (std::vector<Value>{kNil, kNil, small_int(-7), kNil, kNil, kNil}));
  release_frame(pool, std::move(upper), registry_.get());
  release_frame(pool, std::move(lower), registry_.get());
}

TEST_F(FramesTest, ReusedFramesFitTheNewCode) {
  FramePool pool;
  Frame small = reuse_frame(pool, make_code(0, -1, 2));
  small.locals[1] = value_of("object()");
  release_frame(pool, std::move(small), registry_.get());
  Frame big = reuse_frame(pool, make_code(0, -1, 6));
  EXPECT_EQ(slots(big.locals), std::vector<Value>(6, kNil));
  release_frame(pool, std::move(big), registry_.get());
  Frame tiny = reuse_frame(pool, make_code(0, -1, 1));
  EXPECT_EQ(slots(tiny.locals), std::vector<Value>(1, kNil));
  release_frame(pool, std::move(tiny), registry_.get());
}

TEST_F(FramesTest, BlockSnapshotsRestoreAndRelease) {
  Frame frame = new_frame(make_code(0, -1, 4));
  const char* initial[] = {"'a'", "'b'", "'c'", "'d'"};
  for (int i = 0; i < 4; ++i) frame.locals[i] = value_of(initial[i]);

  frame_restore_locals(frame, registry_.get());  // nothing saved: no change
  EXPECT_EQ(show_all(frame.locals), (std::vector<std::string>{"'a'", "'b'", "'c'", "'d'"}));

  frame_save_locals(frame, 2);
  release_value(registry_.get(), frame.locals[2]);
  frame.locals[2] = value_of("object()");
  release_value(registry_.get(), frame.locals[3]);
  frame.locals[3] = value_of("object()");
  frame_restore_locals(frame, registry_.get());
  EXPECT_EQ(show_all(frame.locals), (std::vector<std::string>{"'a'", "'b'", "'c'", "'d'"}));
  EXPECT_FALSE(frame.has_saved_locals());

  FramePool pool;
  release_frame(pool, std::move(frame), registry_.get());
}

TEST_F(FramesTest, NestedSnapshotsShareOneBufferThatOutlivesThem) {
  Frame frame = new_frame(make_code(0, -1, 4));
  const char* initial[] = {"'a'", "'b'", "'c'", "'d'"};
  for (int i = 0; i < 4; ++i) frame.locals[i] = value_of(initial[i]);
  auto overwrite = [&](int from) {
    for (int i = from; i < 4; ++i) {
      release_value(registry_.get(), frame.locals[i]);
      frame.locals[i] = value_of("object()");
    }
  };
  const std::vector<std::string> original{"'a'", "'b'", "'c'", "'d'"};

  // Two rounds: the second reuses the first one's buffer, with nothing allocated.
  const Value* buffer = nullptr;
  for (int round = 0; round < 2; ++round) {
    frame_save_locals(frame, 1);  // 'b' 'c' 'd'
    overwrite(2);
    frame_save_locals(frame, 2);  // the two objects
    overwrite(0);
    frame_restore_locals(frame, registry_.get());  // inner: slots 2 and 3 get their objects back
    EXPECT_EQ(show(frame.locals[2]).substr(0, 8), "<object ");
    frame_restore_locals(frame, registry_.get());  // outer: slots 1 to 3 as before, slot 0 untouched
    EXPECT_EQ(show(frame.locals[1]), "'b'");
    EXPECT_EQ(show(frame.locals[3]), "'d'");
    EXPECT_FALSE(frame.has_saved_locals());
    EXPECT_TRUE(frame.rare_state->saved_values.empty());
    if (round == 0) buffer = frame.rare_state->saved_values.data();
    else EXPECT_EQ(frame.rare_state->saved_values.data(), buffer);
    release_value(registry_.get(), frame.locals[0]);
    frame.locals[0] = value_of("'a'");
  }
  EXPECT_EQ(show_all(frame.locals), original);

  // An unwind to a handler drops the inner snapshots, releasing only their values; the outer
  // one still restores.
  frame_save_locals(frame, 0);
  overwrite(1);
  frame_save_locals(frame, 1);
  frame_save_locals(frame, 3);
  std::vector<Value> released;
  frame_drop_snapshots(*frame.rare_state, 1, [&](Value v) {
    released.push_back(v);
    release_value(registry_.get(), v);
  });
  EXPECT_EQ(released.size(), 4u);  // the inner two: three objects, then one
  EXPECT_EQ(frame.rare_state->saved_locals.size(), 1u);
  frame_restore_locals(frame, registry_.get());
  EXPECT_EQ(show_all(frame.locals), original);

  FramePool pool;
  release_frame(pool, std::move(frame), registry_.get());
}

TEST_F(FramesTest, SnapshotsOfNilSlotsRestoreNilAndReturnedFramesDropWhatTheyHold) {
  CodeRef code = make_code(0, -1, 4);
  Frame frame = new_frame(code);
  frame.locals[0] = value_of("'a'");
  frame.locals[2] = value_of("'c'");
  frame_save_locals(frame, 1);  // nil, 'c' and a trailing nil
  frame_save_locals(frame, 3);  // only a nil slot
  frame.locals[3] = value_of("object()");
  frame_restore_locals(frame, registry_.get());
  EXPECT_EQ(frame.locals[3], kNil);
  for (int i = 1; i < 4; ++i) {
    release_value(registry_.get(), frame.locals[i]);
    frame.locals[i] = value_of("object()");
  }
  frame_restore_locals(frame, registry_.get());
  EXPECT_EQ(show(frame.locals[0]), "'a'");
  EXPECT_EQ(frame.locals[1], kNil);
  EXPECT_EQ(show(frame.locals[2]), "'c'");
  EXPECT_EQ(frame.locals[3], kNil);
  EXPECT_FALSE(frame.has_saved_locals());

  // A returned frame releases what it holds; its header is left empty for the caller's.
  frame.stack.push_back(value_of("object()"));
  frame.callee = make_closure(code, PyRef(), nullptr, PyRef());
  frame_save_locals(frame, 0);
  frame.ip = 5;
  release_returned_frame(frame, registry_.get());
  EXPECT_TRUE(frame.locals.empty());
  EXPECT_TRUE(frame.stack.empty());
  EXPECT_FALSE(frame.code || frame.callee || frame.has_saved_locals());
  EXPECT_EQ(frame.ip, 0u);
  EXPECT_EQ(code.strong_count(), 1u);
}

TEST_F(FramesTest, ReleaseDropsEverythingAFrameOwns) {
  FramePool pool;
  CodeRef code = make_code(0, -1, 2);
  Frame frame = reuse_frame(pool, code);
  frame.stack.push_back(value_of("object()"));
  frame.locals[0] = value_of("2**100");
  frame.rare().match_bindings.emplace();
  frame.rare().match_bindings->push_back({1, value_of("object()")});
  frame.callee = make_closure(code, PyRef(), nullptr, PyRef());
  frame.closure = new_native_scope(new_scope_bindings(), ScopeParent::none());
  frame.rare().super_proxy = eval("object()");
  frame.rare().handlers.push_back({3, 0, 0, HandlerKind::Finally});
  frame.rare().active_exceptions.push_back({"ValueError", "bad", {"ValueError", "Exception"}});
  frame.rare().pending_unwind = UnwindReturn{};
  frame.rare().record_code = code;
  frame_save_locals(frame, 0);
  frame.ip = 7;

  release_frame(pool, std::move(frame), registry_.get());
  ASSERT_EQ(pool.frames.size(), 1u);
  const Frame& pooled = pool.frames.back();
  EXPECT_FALSE(pooled.code);
  EXPECT_FALSE(pooled.closure);
  EXPECT_FALSE(pooled.super_proxy());
  EXPECT_FALSE(pooled.callee);
  // The rare record stays with the pooled frame for its next user, emptied.
  ASSERT_TRUE(pooled.rare_state);
  const FrameRare& rare = *pooled.rare_state;
  EXPECT_FALSE(rare.match_bindings);
  EXPECT_FALSE(rare.pending_unwind);
  EXPECT_FALSE(rare.record_code);
  EXPECT_TRUE(pooled.stack.empty() && pooled.locals.empty() && rare.saved_locals.empty());
  EXPECT_TRUE(rare.handlers.empty() && rare.active_exceptions.empty());
  EXPECT_EQ(pooled.ip, 0u);
  // The code is held by this test alone again.
  EXPECT_EQ(code.strong_count(), 1u);
}

// A run's frame moves into the running slot of the frame stack, calls and returns move between
// slots, and a return leaves the returned frame's bytes behind in its slot. Each way the stack
// then grows, takes a frame in, moves or ends, every code is still held exactly once per
// header that runs or waits.
TEST_F(FramesTest, FrameStackSparesNeverCountTheHeadersTheyGaveBack) {
  CodeRef code = make_code(0, -1, 1);
  const uint64_t alone = code.strong_count();
  ValueStore store;
  auto call = [&](FrameStack& frames, int depth) {
    for (int i = 0; i < depth; ++i) {
      Frame& entered = *frames.push_running();
      frame_take_window(entered, store, 1);
      entered.code = code;
      entered.rare();  // a record that must stay with its slot, not leak
    }
  };
  auto give_back = [&](FrameStack& frames, int depth) {
    for (int i = 0; i < depth; ++i) {
      release_returned_frame(frames.running(), registry_.get());
      frames.pop_to_caller();
    }
  };
  for (int way = 0; way < 4; ++way) {
    FrameStack frames;
    Frame outer = new_frame(code);
    frames.enter_running(outer);
    call(frames, 3);
    give_back(frames, 3);
    ASSERT_EQ(code.strong_count(), alone + 1) << way;
    switch (way) {
      case 0:  // deeper than ever: the stack's vector grows over its stale spares
        call(frames, 40);
        EXPECT_EQ(code.strong_count(), alone + 41);
        give_back(frames, 40);
        break;
      case 1:  // a frame built aside goes into a stale spare
        frames.push_running_built(new_frame(code));
        EXPECT_EQ(code.strong_count(), alone + 2);
        give_back(frames, 1);
        break;
      case 2:  // moved to another owner and back, as a nested run does
        frames.reserve(100);
        {
          FrameStack saved = std::exchange(frames, {});
          frames = std::move(saved);
        }
        break;
      case 3:  // the run ends and the stack is cleared, as at the end of a run
        frames.leave_running(outer);
        frames.clear();
        frames.enter_running(outer);
        break;
    }
    EXPECT_TRUE(frames.has_running()) << way;
    EXPECT_EQ(frames.running().code.get(), code.get()) << way;
    EXPECT_EQ(code.strong_count(), alone + 1) << way;
    frames.leave_running(outer);
    release_in_place(outer, registry_.get());
  }
  EXPECT_EQ(code.strong_count(), alone);
}

// A run nested in a running one (a callback) goes on the slots above the running frame and sees
// no callers of its own; when it ends, the interrupted run's callers and running frame are where
// they stood (its loop holds on to the running one), however deep the nested run went: within
// the vector's room, past it (its frames then move to a vector of their own and back), and with
// a run nested in it that goes past the room again.
TEST_F(FramesTest, NestedRunsLeaveTheInterruptedRunsHeadersWhereTheyStand) {
  CodeRef code = make_code(0, -1, 1);
  const uint64_t alone = code.strong_count();
  ValueStore store;
  auto call = [&](FrameStack& frames, int depth) {
    for (int i = 0; i < depth; ++i) {
      Frame& entered = *frames.push_running();
      frame_take_window(entered, store, 1);
      entered.code = code;
      entered.ip = static_cast<std::size_t>(i);
    }
  };
  auto give_back = [&](FrameStack& frames, int depth) {
    for (int i = 0; i < depth; ++i) {
      release_returned_frame(frames.running(), registry_.get());
      frames.pop_to_caller();
    }
  };
  // A nested run `depth` calls deep, with `inner` calls in a run nested in it at its deepest.
  auto nested_run = [&](FrameStack& frames, int depth, int inner, auto& self) -> void {
    Frame* const interrupted = &frames.running();
    const std::size_t callers = frames.size();
    const FrameStack::Nesting below = frames.nest();
    EXPECT_TRUE(frames.empty());
    Frame& first = *frames.enter_running_in_place();
    frame_take_window(first, store, 1);
    first.code = code;
    call(frames, depth);
    EXPECT_EQ(frames.size(), static_cast<std::size_t>(depth));
    EXPECT_EQ(frames.front().ip, 0u);
    if (inner > 0) self(frames, inner, 0, self);
    EXPECT_EQ(frames.running().ip, static_cast<std::size_t>(depth > 0 ? depth - 1 : 0));
    give_back(frames, depth);
    release_returned_frame(frames.running(), registry_.get());
    frames.leave_running_in_place();
    frames.clear();
    frames.unnest(below);
    EXPECT_TRUE(frames.has_running());
    EXPECT_EQ(&frames.running(), interrupted);
    EXPECT_EQ(frames.size(), callers);
  };
  struct Case {
    int depth;
    int inner;
  } cases[] = {{0, 0}, {3, 0}, {200, 0}, {3, 200}, {200, 200}};
  for (const Case& c : cases) {
    FrameStack frames;
    frames.reserve(kFramePoolLimit);
    Frame outer = new_frame(code);
    frames.enter_running(outer);
    call(frames, 5);
    frames.running().ip = 77;
    nested_run(frames, c.depth, c.inner, nested_run);
    EXPECT_EQ(frames.running().ip, 77u) << c.depth << " " << c.inner;
    EXPECT_EQ(code.strong_count(), alone + 6) << c.depth << " " << c.inner;
    // The interrupted run goes on, deeper than the room too.
    call(frames, 100);
    give_back(frames, 105);
    EXPECT_EQ(frames.running().code.get(), code.get());
    frames.leave_running(outer);
    release_in_place(outer, registry_.get());
    EXPECT_EQ(code.strong_count(), alone) << c.depth << " " << c.inner;
  }
}

}  // namespace
}  // namespace velmor::vm
