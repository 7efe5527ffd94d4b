// The pool of `velmor worker` processes that runs process-mode ND batches: one task per seed,
// handed out in rotation over the workers, one result per seed back in seed order.
//
// Workers are started with posix_spawn from an argument list (no shell), over pipes made with
// O_CLOEXEC so that no worker inherits another's. A batch writes and reads all workers at once
// through poll(), so a worker that answers its first task while its second is still being
// written can never deadlock with the pool; and a batch that fails still reads every answer its
// tasks are owed (or restarts the worker that owes it), so the next batch never takes an old
// answer for its own. Every worker the pool lets go of is waited for.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "runtime/nd/worker_protocol.h"

namespace velmor::nd {

class WorkerProcess {
 public:
  WorkerProcess(pid_t pid, int to_child, int from_child) : pid_(pid), to_child_(to_child), from_child_(from_child) {}
  ~WorkerProcess();
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  pid_t pid() const { return pid_; }
  int to_child() const { return to_child_; }
  int from_child() const { return from_child_; }

  // Blocking, whole frames: the handshake and single requests.
  tl::expected<void, std::string> write_frame(const std::vector<uint8_t>& frame);
  tl::expected<WorkerResponse, std::string> read_response();

  // Sends Shutdown (a failure is ignored), closes the pipes and waits for the child; a child
  // that does not end within a grace period is killed first.
  void shutdown();
  // Closes the pipes, kills the child and waits for it.
  void kill_and_reap();

  // Buffered bytes read from the child that do not form a whole frame yet.
  std::vector<uint8_t> inbox;

 private:
  void close_pipes();
  void reap(bool kill_now);
  pid_t pid_;
  int to_child_;
  int from_child_;
  bool reaped_ = false;
};

// A worker's program and the arguments before "worker".
using WorkerCommand = std::vector<std::string>;

// Starts one worker and completes its Ping/Pong handshake.
tl::expected<std::unique_ptr<WorkerProcess>, std::string> worker_spawn(const WorkerCommand& program);

// The worker program: $VELMOR_WORKER_BIN when it names an existing path, `velmor` beside the
// current executable, `velmor` on the search path when `velmor --version` exits with 0, or,
// when the current executable is a Python interpreter, that interpreter with `-m velmor`.
tl::expected<WorkerCommand, std::string> find_worker_program();

class WorkerPool {
 public:
  WorkerPool(WorkerCommand program, std::vector<std::unique_ptr<WorkerProcess>> workers)
      : program_(std::move(program)), slots_(std::move(workers)) {}
  ~WorkerPool();

  // Locates the program and starts `count` workers; workers already started are shut down and
  // reaped when a later one fails.
  static tl::expected<std::unique_ptr<WorkerPool>, std::string> create(std::size_t count);
  static tl::expected<std::unique_ptr<WorkerPool>, std::string> create_with(WorkerCommand program, std::size_t count);

  // One batch; the tasks share everything but their seed. Blocks the calling thread (the
  // caller releases the interpreter lock around it).
  tl::expected<std::vector<engine::FrozenValue>, std::string> dispatch(const WorkerTask& shared,
                                                                      std::vector<engine::FrozenValue> seeds);

  std::size_t size() const { return slots_.size(); }
  std::size_t start_index() const { return start_; }
  const WorkerProcess* slot(std::size_t i) const { return slots_[i].get(); }
  void restart(std::size_t slot);

 private:
  WorkerCommand program_;
  std::vector<std::unique_ptr<WorkerProcess>> slots_;
  std::size_t start_ = 0;
};

}  // namespace velmor::nd
