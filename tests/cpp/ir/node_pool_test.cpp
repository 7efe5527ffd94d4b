// The payload pool: blocks are reused and chunks go back to the system once empty, and a node
// may be freed on any thread, also after the thread that made it has ended.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/ir/ir.h"
#include "core/ir/node_pool.h"

namespace velmor::ir {
namespace {

// A statement-shaped node whose fields all carry `n`, so that a block handed out twice shows.
IR numbered(std::int64_t n) {
  NodeList args;
  args.push_back(make_list(NodeList{}));
  args[0].list().push_back(make_int(n));
  args.push_back(make_int(n));
  return make_op(OpNode{IROpCode::SetLocals, false, std::move(args), KwargsMap(), static_cast<std::uint64_t>(n),
                        static_cast<std::uint64_t>(n) + 1});
}

bool holds(const IR& node, std::int64_t n) {
  const OpNode& op = node.op();
  return op.start_byte == static_cast<std::uint64_t>(n) && op.args.size() == 2 && op.args[1].int_value() == n &&
         op.args[0].list().size() == 1 && op.args[0].list()[0].int_value() == n;
}

NodeList build(std::int64_t from, std::int64_t count) {
  NodeList out;
  for (std::int64_t n = from; n < from + count; ++n) out.push_back(numbered(n));
  return out;
}

void expect_holds(const NodeList& nodes, std::int64_t from) {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    ASSERT_TRUE(holds(nodes[i], from + static_cast<std::int64_t>(i))) << i;
  }
}

TEST(NodePool, BlocksAreReusedAndEmptyChunksReturned) {
  if (!VELMOR_NODE_POOL) GTEST_SKIP() << "the pool is off in this build";
  { const NodeList warm = build(0, 20); }  // a chunk of each size the tests use
  const std::size_t before = node_pool::pool_chunk_count();
  NodeList first = build(0, 20000);
  EXPECT_GT(node_pool::pool_chunk_count(), before);
  // Every other node goes, and the holes are filled by new nodes: nothing is handed out twice.
  NodeList second;
  for (std::size_t i = 0; i < first.size(); i += 2) first[i] = make_none();
  second = build(100000, 10000);
  for (std::size_t i = 1; i < first.size(); i += 2) ASSERT_TRUE(holds(first[i], static_cast<std::int64_t>(i))) << i;
  expect_holds(second, 100000);
  first.clear();
  first.shrink_to_fit();
  second.clear();
  second.shrink_to_fit();
  EXPECT_EQ(node_pool::pool_chunk_count(), before);
}

TEST(NodePool, NodesFreedOnAnotherThread) {
  if (!VELMOR_NODE_POOL) GTEST_SKIP() << "the pool is off in this build";
  { const NodeList warm = build(0, 20); }  // a chunk of each size the tests use
  const std::size_t before = node_pool::pool_chunk_count();
  // Made here, freed on a worker while this thread goes on making and dropping nodes.
  NodeList handed = build(0, 20000);
  std::thread dropper([nodes = std::move(handed)]() mutable { nodes = NodeList(); });
  for (int round = 0; round < 20; ++round) {
    const NodeList churn = build(round * 1000, 1000);
    expect_holds(churn, round * 1000);
  }
  dropper.join();
  // Made on a worker that has ended by the time they are checked and freed here.
  NodeList orphans;
  std::thread maker([&orphans] { orphans = build(500000, 20000); });
  maker.join();
  expect_holds(orphans, 500000);
  // Two threads that each free the other's nodes, at once.
  NodeList left = build(0, 5000);
  NodeList right = build(5000, 5000);
  std::thread a([&right] {
    NodeList mine = build(20000, 5000);
    right = NodeList();
    expect_holds(mine, 20000);
  });
  std::thread b([&left] {
    NodeList mine = build(30000, 5000);
    left = NodeList();
    expect_holds(mine, 30000);
  });
  a.join();
  b.join();
  orphans = NodeList();
  // Blocks this thread's heap got back from others are taken in on its next fresh chunk.
  { const NodeList refill = build(0, 20000); }
  EXPECT_EQ(node_pool::pool_chunk_count(), before);
}

// Destroyed after the pool's own per-thread state when made first on its thread.
struct MakesNodesAtThreadEnd {
  IR* kept = nullptr;
  ~MakesNodesAtThreadEnd() {
    NodeList late = build(0, 3000);
    expect_holds(late, 0);
    if (kept != nullptr) *kept = std::move(late[7]);
  }
};

TEST(NodePool, NodesMadeAndFreedAsTheirThreadEnds) {
  IR kept;
  std::thread late([&kept] {
    thread_local MakesNodesAtThreadEnd at_end;
    at_end.kept = &kept;
    const NodeList early = build(0, 100);
    expect_holds(early, 0);
  });
  late.join();
  EXPECT_TRUE(holds(kept, 7));
}

// A child forked while another thread frees blocks of this thread's heap (each under the pool's
// lock) can still free blocks of other threads itself: the lock is never inherited held.
TEST(NodePool, ForkWhileAnotherThreadFreesBlocks) {
  NodeList handed;
  for (int i = 0; i < 300000; ++i) handed.push_back(make_op(OpNode{}));
  NodeList made_here = build(0, 1000);
  std::atomic<bool> done{false};
  std::thread dropper([&] {
    while (!handed.empty()) handed.pop_back();
    done = true;
  });
  for (int round = 0; round < 50 && !done; ++round) {
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      // Blocks of this heap freed on a thread of the child, and new ones made there.
      std::thread([&made_here] { made_here.resize(500); }).join();
      const NodeList mine = build(0, 100);
      ::_exit(holds(mine[99], 99) && holds(made_here[499], 499) ? 0 : 1);
    }
    int status = 0;
    pid_t ended = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (ended != child) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << "the forked child hung";
      break;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  dropper.join();
}

}  // namespace
}  // namespace velmor::ir
