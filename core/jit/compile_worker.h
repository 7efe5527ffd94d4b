// The compile worker: one background thread per process that loads the native code generator
// and compiles traces while the interpreters keep running, so that neither the load of the
// generator's library (hundreds of milliseconds) nor a compilation stalls a program. Each JIT
// state talks to it through a channel of its own: it queues jobs there and collects the
// finished ones when it next looks (compiled code is installed on the interpreter's thread).
//
// Process events:
// - fork: the fork waits until the worker is between two jobs; the child starts a worker of
//   its own on its next job, and the jobs still queued run there.
// - exit: `stop_compiles_for_exit` (called before the C library's exit handlers) stops the
//   queue; it waits for a load of the library in progress (its constructors must not race the
//   exit handlers), and for a running job submitted as one that fills the code cache, up to
//   kExitWaitForCache, until the worker has ended (a short program's next run then starts from
//   that code). Once the library is loaded, a handler that runs before the library's own exit
//   handlers ends the process at once, with its status and flushed C streams, when a
//   compilation is still running: exit never crashes in a half-done compile.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace velmor::jit {

class JitState;

// The members are the worker's (compile_worker.cpp); a JIT state only asks has_finished().
struct CompileChannel {
  // Set by the worker when finished jobs wait to be collected (read without a lock).
  bool has_finished() const { return finished_.load(std::memory_order_acquire); }

  std::atomic<bool> finished_{false};
  // Under the worker's lock.
  std::vector<std::function<void(JitState&)>> done_;  // what to run on collection, in order
  uint64_t pending_ = 0;
  bool cancelled_ = false;
};

class CompileWorker {
 public:
  using Finish = std::function<void(JitState&)>;
  // Queues `work`, which runs on the worker and returns what the owner of the channel runs
  // when it collects the job; `published` runs on the worker once that is ready to be
  // collected (not when the work returned nothing). `fills_cache`: the job writes code a later
  // process maps and the exit that finds it running gives it time to finish (a trace with the
  // first tier's code is not worth that wait: its next run starts on that code at once). False when the
  // process is exiting (nothing was queued).
  static bool submit(const std::shared_ptr<CompileChannel>& channel, std::function<Finish()> work,
                     std::function<void()> published = {}, bool fills_cache = false);
  // Runs the collection steps of the channel's finished jobs on this thread, in order, on
  // `owner`; with `wait`, first waits until none of its jobs is queued or running.
  static void collect(CompileChannel& channel, JitState& owner, bool wait);
  // Drops the channel's queued jobs (one running finishes, and its result is dropped).
  static void cancel(CompileChannel& channel);
  // The process is exiting: a job that loaded the library compiles nothing more.
  static bool stopping();
  // Whether `VELMOR_JIT_BACKGROUND` leaves background compilation on (the default).
  static bool enabled_by_environment();
};

// Called once the library of the code generator is loaded in this process (from the thread
// that loaded it): arms the exit handler that ends the process during a running compile.
void note_generator_library_loaded();

// How long an exit waits for a running job that fills the code cache.
inline constexpr std::chrono::milliseconds kExitWaitForCache{200};

// The exit step: see above. Safe to call more than once and without a worker.
void stop_compiles_for_exit();

}  // namespace velmor::jit
