// The debugger's queues: order, the deadline of a receive, and when a channel counts as closed
// on either side; and the snippets that stay short for offsets far past the source.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "runtime/debug/debug_channel.h"
#include "runtime/debug/debug_commands.h"
#include "tools/sourcemap/source_map.h"

namespace velmor::debugger {
namespace {

using Clock = std::chrono::steady_clock;

TEST(DebugChannel, DeliversInOrderThenReportsClosedOnceEverySenderIsGone) {
  auto [sender, receiver] = make_channel<int>();
  // The copy is a second sender on the same channel, so resetting the first one does not close it.
  Sender<int> copy = sender;
  for (int v : {1, 2}) ASSERT_TRUE(sender.send(v));
  sender.reset();
  int out = 0;
  // The deadline has already been reached when the call looks at it, yet a queued item is still
  // delivered: the queue is checked before the time.
  EXPECT_EQ(receiver.receive_until(Clock::now(), &out), ReceiveStatus::Received);
  EXPECT_EQ(out, 1);
  EXPECT_EQ(receiver.receive_until(Clock::now(), &out), ReceiveStatus::Received);
  EXPECT_EQ(out, 2);
  const auto begin = Clock::now();
  // The queue is empty but `copy` is still alive, so the receiver waits out the full 30 ms and
  // reports a timeout, not a closed channel.
  EXPECT_EQ(receiver.receive_until(Clock::now() + std::chrono::milliseconds(30), &out), ReceiveStatus::TimedOut);
  EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(30));
  // Dropping the last sender from another thread must end the wait. The 30 seconds are only an
  // upper bound that keeps a missed wake-up from hanging the test.
  std::thread later([&copy] { copy.reset(); });
  EXPECT_EQ(receiver.receive_until(Clock::now() + std::chrono::seconds(30), &out), ReceiveStatus::Closed);
  later.join();
}

TEST(DebugChannel, ASendFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_channel<std::string>();
  receiver.reset();
  std::string item = "kept";
  // send takes the item by reference, and a failed send leaves it with the caller instead of
  // moving it away.
  EXPECT_FALSE(sender.send(item));
  EXPECT_EQ(item, "kept");
}

TEST(DebugChannel, AWaitingReceiverWakesForAnItem) {
  auto [sender, receiver] = make_channel<int>();
  // The thread owns the only sender, which goes away with the closure. The item was queued before
  // that, so the receiver gets Received and not Closed. The short sleep gives the receiver time to
  // start waiting.
  std::thread producer([s = std::move(sender)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int v = 7;
    s.send(v);
  });
  int out = 0;
  EXPECT_EQ(receiver.receive_until(Clock::now() + std::chrono::seconds(30), &out), ReceiveStatus::Received);
  EXPECT_EQ(out, 7);
  producer.join();
}

TEST(SourceMapSnippet, OffsetsPastTheEndClampAndTheContextSaturates) {
  tools::SourceMap map("one\ntwo\n", "<input>");
  EXPECT_EQ(map.get_snippet(4, 5, 1), "  1 | one\n  2 | two\n    | ^\n  3 | ");
  // Both offsets clamp to 8, the length of the source. Adding the huge context to a line number
  // must saturate, since wrapping round would select the wrong lines.
  const std::string wild = map.get_snippet(uint64_t{1} << 62, uint64_t{1} << 63, UINT64_MAX);
  EXPECT_LT(wild.size(), 200u);
  EXPECT_EQ(wild, map.get_snippet(8, 8, UINT64_MAX));
}

TEST(DebugCommands, SplitsSnippetLines) {
  EXPECT_TRUE(split_snippet_lines("").empty());
  // The carriage return is removed with its newline, the blank line is kept, and the last piece
  // counts without a newline.
  const auto lines = split_snippet_lines("a\r\nb\n\nc");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "a");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "c");
}

}  // namespace
}  // namespace velmor::debugger
