// The compile worker at exit: a running job submitted as one that fills the code cache is given
// time to finish (the exit returns once the worker has ended), any other running job is not.
// Each case runs in a child process of its own, since the exit step stops the worker for good.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "core/jit/compile_worker.h"

namespace velmor::jit {
namespace {

using namespace std::chrono_literals;

// Exits with 0 when the job, running at the exit step, had finished by its end exactly when it
// fills the cache.
[[noreturn]] void exit_during_a_job(bool fills_cache) {
  // As once the code generator is loaded: the exit waits for no library load.
  note_generator_library_loaded();
  auto channel = std::make_shared<CompileChannel>();
  static std::atomic<bool> started{false}, finished{false};
  CompileWorker::submit(
      channel,
      []() -> CompileWorker::Finish {
        started = true;
        std::this_thread::sleep_for(100ms);
        finished = true;
        return nullptr;
      },
      {}, fills_cache);
  while (!started) std::this_thread::yield();
  stop_compiles_for_exit();
  std::_Exit(finished == fills_cache ? 0 : 1);
}

TEST(CompileWorkerExit, WaitsForARunningJobThatFillsTheCodeCacheOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_during_a_job(true), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(exit_during_a_job(false), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmor::jit
