#include "core/jit/compile_worker.h"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace velmor::jit {
namespace {

struct Job {
  std::shared_ptr<CompileChannel> channel;
  std::function<CompileWorker::Finish()> work;
  std::function<void()> published;
  bool fills_cache = false;
};

// The worker's state. A forked child gets a fresh one (the lock and the conditions of the
// parent's may be in any state there); the old one is left alone.
struct WorkerState {
  std::mutex lock;
  std::condition_variable work_arrived;
  std::condition_variable job_done;
  std::deque<Job> queue;
  bool thread_running = false;
  bool busy = false;       // a job is running
  bool busy_filling_cache = false;  // ... and it was submitted as one that fills the code cache
  bool stopping = false;   // the process is exiting: no job starts any more
  bool exit_guard = false; // the exit handler that ends a running compile is armed
};

WorkerState* g_state = new WorkerState();

void worker_main(WorkerState* s) {
  std::unique_lock lock(s->lock);
  for (;;) {
    s->work_arrived.wait(lock, [&] { return s->stopping || !s->queue.empty(); });
    if (s->stopping) {
      s->thread_running = false;
      s->job_done.notify_all();
      return;
    }
    Job job = std::move(s->queue.front());
    s->queue.pop_front();
    if (job.channel->cancelled_) {
      --job.channel->pending_;
      s->job_done.notify_all();
      continue;
    }
    s->busy = true;
    s->busy_filling_cache = job.fills_cache;
    lock.unlock();
    CompileWorker::Finish finish;
    try {
      finish = job.work();
    } catch (const std::exception&) {
      // Out of memory in the code generator, say: this trace stays interpreted.
    }
    job.work = nullptr;
    lock.lock();
    s->busy = false;
    s->busy_filling_cache = false;
    CompileChannel& channel = *job.channel;
    --channel.pending_;
    const bool published = !channel.cancelled_ && finish;
    if (published) {
      channel.done_.push_back(std::move(finish));
      channel.finished_.store(true, std::memory_order_release);
    }
    s->job_done.notify_all();
    // The job's channel may be the last reference to a code generator: it goes here, on the
    // worker, outside the lock.
    lock.unlock();
    if (published && job.published) job.published();
    job.published = nullptr;
    job.channel.reset();
    finish = nullptr;
    lock.lock();
  }
}

void start_thread_locked(WorkerState* s) {
  if (s->thread_running || s->stopping) return;
  try {
    std::thread(worker_main, s).detach();
    s->thread_running = true;
  } catch (const std::system_error&) {
    // No thread: the jobs stay queued and their code is never installed (it stays interpreted).
  }
}

void before_fork() {
  WorkerState* s = g_state;
  // Between two jobs, and kept there: no compile and no library load is half done in the child.
  std::unique_lock lock(s->lock);
  s->job_done.wait(lock, [&] { return !s->busy; });
  lock.release();
}
void after_fork_parent() { g_state->lock.unlock(); }
void after_fork_child() {
  // The parent's worker does not exist here: its queued jobs are dropped (their loops and
  // functions stay interpreted in the child), and a new worker starts with the next job.
  WorkerState* old = g_state;
  auto* fresh = new WorkerState();
  for (Job& job : old->queue) --job.channel->pending_;
  fresh->exit_guard = old->exit_guard;
  g_state = fresh;
}

void register_fork_handlers_once() {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(&before_fork, &after_fork_parent, &after_fork_child); });
}

void exit_while_compiling(int status, void*) {
  WorkerState* s = g_state;
  s->lock.lock();
  s->stopping = true;
  s->work_arrived.notify_all();
  if (s->busy) {
    // The code generator's own exit handlers run next: end here instead of racing them.
    std::fflush(nullptr);
    _exit(status);
  }
  s->lock.unlock();
}

}  // namespace

bool CompileWorker::submit(const std::shared_ptr<CompileChannel>& channel, std::function<Finish()> work,
                          std::function<void()> published, bool fills_cache) {
  register_fork_handlers_once();
  WorkerState* s = g_state;
  std::lock_guard lock(s->lock);
  if (s->stopping) return false;
  ++channel->pending_;
  s->queue.push_back(Job{channel, std::move(work), std::move(published), fills_cache});
  start_thread_locked(s);
  s->work_arrived.notify_one();
  return true;
}

void CompileWorker::collect(CompileChannel& channel, JitState& owner, bool wait) {
  std::vector<Finish> done;
  {
    WorkerState* s = g_state;
    std::unique_lock lock(s->lock);
    if (wait && channel.pending_ > 0)
      s->job_done.wait(lock, [&] { return channel.pending_ == 0 || !s->thread_running; });
    done.swap(channel.done_);
    channel.finished_.store(false, std::memory_order_relaxed);
  }
  for (auto& step : done) step(owner);
}

void CompileWorker::cancel(CompileChannel& channel) {
  WorkerState* s = g_state;
  std::lock_guard lock(s->lock);
  channel.cancelled_ = true;
  for (auto it = s->queue.begin(); it != s->queue.end();) {
    if (it->channel.get() == &channel) {
      --channel.pending_;
      it = s->queue.erase(it);
    } else {
      ++it;
    }
  }
  channel.done_.clear();
  s->job_done.notify_all();
}

bool CompileWorker::stopping() {
  WorkerState* s = g_state;
  std::lock_guard lock(s->lock);
  return s->stopping;
}

bool CompileWorker::enabled_by_environment() {
  const char* v = std::getenv("VELMOR_JIT_BACKGROUND");
  if (!v || !*v) return true;
  const std::string_view text(v);
  return !(text == "0" || text == "off" || text == "no" || text == "false");
}

void note_generator_library_loaded() {
  WorkerState* s = g_state;
  std::lock_guard lock(s->lock);
  // An exit already under way waits for this job (see stop_compiles_for_exit).
  if (s->exit_guard || s->stopping) return;
  s->exit_guard = true;
  on_exit(&exit_while_compiling, nullptr);
}

void stop_compiles_for_exit() {
  WorkerState* s = g_state;
  std::unique_lock lock(s->lock);
  s->stopping = true;
  for (Job& job : s->queue) --job.channel->pending_;
  s->queue.clear();
  s->work_arrived.notify_all();
  // Without the exit guard a running job may still be loading the library, whose constructors
  // must not run beside the exit handlers: that one job is waited for.
  if (!s->exit_guard) {
    s->job_done.wait(lock, [&] { return !s->busy; });
    return;
  }
  // A job that fills the code cache gets a while to finish; the worker then ends (nothing is
  // queued and no job starts), after it let go of what the job held. One still running after
  // the wait ends the process in the exit handler, as any other running compile does.
  if (s->busy_filling_cache && s->thread_running)
    s->job_done.wait_for(lock, kExitWaitForCache, [&] { return !s->thread_running; });
}

}  // namespace velmor::jit
