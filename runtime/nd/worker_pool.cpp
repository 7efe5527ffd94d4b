/*
 * Starts worker processes that speak a length-prefixed frame protocol over two pipes and spreads a
 * batch of tasks over them. A program is looked up, spawned with the extra argument `worker`, and
 * accepted once it answers a Ping with a Pong. A batch then encodes one request per seed, assigns
 * them round robin, and runs a single poll loop that writes requests and collects answers until no
 * worker owes any. Answers carry no task number here, so they are matched by the order sent, and a
 * worker whose stream may be out of step is replaced before the next batch.
 */
#include "runtime/nd/worker_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace velmor::nd {
namespace {

constexpr const char* kCannotFind = "cannot find velmor binary (set VELMOR_WORKER_BIN or add to PATH)";
// Limits each wait for bytes in read_response, whose error text spells out 30 seconds, so the two
// have to change together.
constexpr int kHandshakeMillis = 30000;
// How long reap polls for a voluntary exit before it sends SIGKILL.
constexpr auto kShutdownGrace = std::chrono::seconds(2);
// How long a worker with work owed may stay silent (no byte read, none taken) before it counts
// as failed: generous, since one element may take long; $VELMOR_WORKER_TIMEOUT (seconds)
// replaces it.
constexpr double kDefaultWorkerSilenceSeconds = 600;

double worker_silence_seconds() {
  if (const char* text = std::getenv("VELMOR_WORKER_TIMEOUT"); text && *text) {
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    // The whole text must be a number: "90" gives 90, while "90s" stops at the 's' and falls back
    // to 600. The upper bound keeps the conversion to clock ticks in dispatch in range, since 1e7
    // seconds is 1e16 nanoseconds and a signed 64-bit count holds about 9.2e18.
    if (end && *end == '\0' && seconds > 0 && seconds <= 1e7) return seconds;
  }
  return kDefaultWorkerSilenceSeconds;
}

std::string os_error(int e) { return std::strerror(e); }

// Makes a full or empty pipe return EAGAIN instead of blocking, so that one slow worker cannot
// hold up the poll loop that serves the others.
void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Waits for `events` on `fd`; false after `millis` (-1: no limit).
bool wait_for(int fd, short events, int millis) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = poll(&p, 1, millis);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;  // let the read or write report it
  }
}

enum class Feed { Frame, NeedMore, TooLarge };

// A whole frame at the front of `inbox`: its payload is moved to `payload`.
Feed take_frame(std::vector<uint8_t>& inbox, std::vector<uint8_t>& payload, uint32_t& declared) {
  // A frame is a 4-byte length followed by that many payload bytes, so the Pong check cannot start
  // before 5 bytes are in. Until a frame is whole the inbox stays untouched, and the next call
  // looks at the same front again with more bytes behind it.
  if (inbox.size() < 4) return Feed::NeedMore;
  declared = frame_length(inbox.data());
  // The oversized frame stays in the inbox. There is no resynchronising after this, so the caller
  // has to give the worker up.
  if (declared > kMaxFrameBytes) return Feed::TooLarge;
  if (inbox.size() < 4 + std::size_t{declared}) return Feed::NeedMore;
  payload.assign(inbox.begin() + 4, inbox.begin() + 4 + declared);
  inbox.erase(inbox.begin(), inbox.begin() + 4 + declared);
  return Feed::Frame;
}

std::string too_large(uint32_t declared) {
  return fmt::format("worker recv: message too large: {} bytes (max {})", declared, kMaxFrameBytes);
}

// Reads what is available into the inbox: 0 at end of input, -1 on error (errno), else > 0.
ssize_t fill(int fd, std::vector<uint8_t>& inbox) {
  uint8_t buffer[65536];
  for (;;) {
    // One successful read per call, at most 64 KiB. Whatever is left makes the next poll return at
    // once, which gives the other workers a turn in between.
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) inbox.insert(inbox.end(), buffer, buffer + n);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// Starts the command with `arg` appended; returns nothing on success and the error text on
// failure. The argv pointers refer to the strings in `command`, which must outlive the call.
std::optional<std::string> spawn_status(const WorkerCommand& command, const char* arg, pid_t& pid,
                                        posix_spawn_file_actions_t* actions) {
  const std::string& program = command.front();
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(const_cast<char*>(arg));
  argv.push_back(nullptr);
  // A name without a slash is searched on PATH; one with a slash is taken as a path as it stands.
  const bool search = program.find('/') == std::string::npos;
  const int r = search ? posix_spawnp(&pid, program.c_str(), actions, nullptr, argv.data(), environ)
                       : posix_spawn(&pid, program.c_str(), actions, nullptr, argv.data(), environ);
  // posix_spawn returns the error number itself and does not report it through errno.
  if (r != 0) return os_error(r);
  return std::nullopt;
}

bool path_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Runs `velmor --version` with its output discarded and waits for it; only a normal exit with
// status 0 counts, so a command that starts but fails is passed over.
bool velmor_on_path_answers_version() {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const WorkerCommand name{"velmor"};
  const bool started = !spawn_status(name, "--version", pid, &actions);
  posix_spawn_file_actions_destroy(&actions);
  if (!started) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

WorkerProcess::~WorkerProcess() { kill_and_reap(); }

void WorkerProcess::close_pipes() {
  if (to_child_ >= 0) close(to_child_);
  if (from_child_ >= 0) close(from_child_);
  // The -1 makes a second call harmless: these numbers may by then belong to other open files.
  to_child_ = from_child_ = -1;
}

void WorkerProcess::reap(bool kill_now) {
  // Once the child has been waited for, its pid can be reused, so it must not be signalled again.
  // A pid of 0 or below would make kill address a whole group of processes.
  if (reaped_ || pid_ <= 0) return;
  if (!kill_now) {
    const auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
    for (;;) {
      const pid_t r = waitpid(pid_, nullptr, WNOHANG);
      // An error other than EINTR means there is no such child left to wait for, which also counts
      // as reaped.
      if (r == pid_ || (r < 0 && errno != EINTR)) {
        reaped_ = true;
        return;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  kill(pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

void WorkerProcess::shutdown() {
  if (to_child_ >= 0) {
    // A ready-made frame: length 1, then the payload byte for Shutdown. The result of the write is
    // ignored because closing the pipe next gives the worker end of input, on which it stops as
    // well.
    static const uint8_t kShutdown[] = {1, 0, 0, 0, 1};
    (void)!write(to_child_, kShutdown, sizeof kShutdown);
  }
  close_pipes();
  reap(false);
}

void WorkerProcess::kill_and_reap() {
  close_pipes();
  reap(true);
}

tl::expected<void, std::string> WorkerProcess::write_frame(const std::vector<uint8_t>& frame) {
  std::size_t done = 0;
  while (done < frame.size()) {
    const ssize_t n = write(to_child_, frame.data() + done, frame.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The pipe is full; wait until the worker has read some of it, then go on from `done`.
    if (n < 0 && errno == EAGAIN) {
      wait_for(to_child_, POLLOUT, -1);
      continue;
    }
    return tl::unexpected(fmt::format("worker send: {}", os_error(errno)));
  }
  return {};
}

tl::expected<WorkerResponse, std::string> WorkerProcess::read_response() {
  std::vector<uint8_t> payload;
  uint32_t declared = 0;
  for (;;) {
    // The inbox is looked at before any waiting, because an earlier read may already have brought
    // the whole answer. On NeedMore the break leaves only the switch, and control goes on to the
    // wait below.
    switch (take_frame(inbox, payload, declared)) {
      case Feed::TooLarge: return tl::unexpected(too_large(declared));
      case Feed::Frame: {
        auto response = decode_response(payload);
        if (!response) return tl::unexpected(fmt::format("worker recv: {}", response.error()));
        return std::move(*response);
      }
      case Feed::NeedMore: break;
    }
    if (!wait_for(from_child_, POLLIN, kHandshakeMillis))
      return tl::unexpected(std::string("worker recv: no answer within 30 seconds"));
    const ssize_t n = fill(from_child_, inbox);
    if (n == 0) return tl::unexpected(std::string("worker: unexpected EOF"));
    if (n < 0 && errno != EAGAIN) return tl::unexpected(fmt::format("worker recv: {}", os_error(errno)));
  }
}

tl::expected<std::unique_ptr<WorkerProcess>, std::string> worker_spawn(const WorkerCommand& program) {
  int in[2], out[2];
  // Close-on-exec keeps these descriptors out of every other child. A second worker holding a copy
  // of this write end would keep the first from ever seeing end of input.
  if (pipe2(in, O_CLOEXEC) < 0) return tl::unexpected(fmt::format("failed to spawn worker: {}", os_error(errno)));
  if (pipe2(out, O_CLOEXEC) < 0) {
    // Saved first, since the two close calls may overwrite errno.
    const int e = errno;
    close(in[0]);
    close(in[1]);
    return tl::unexpected(fmt::format("failed to spawn worker: {}", os_error(e)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies on descriptors 0 and 1 do not inherit close-on-exec, so they are what the worker
  // keeps.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = 0;
  std::optional<std::string> failed = spawn_status(program, "worker", pid, &actions);
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends must be closed here; with out[1] still open in this process, a dead worker
  // would never show up as end of input.
  close(in[0]);
  close(out[1]);
  if (failed) {
    close(in[1]);
    close(out[0]);
    return tl::unexpected(fmt::format("failed to spawn worker: {}", *failed));
  }
  // Only this side's ends become non-blocking. The worker's ends are separate open files and stay
  // blocking, which its read loop relies on: it takes EAGAIN for the end of input.
  set_nonblocking(in[1]);
  set_nonblocking(out[0]);
  // From here on the object owns the pid and both descriptors, so each early return below kills
  // and reaps the child through the destructor.
  auto worker = std::make_unique<WorkerProcess>(pid, in[1], out[0]);
  static const std::vector<uint8_t> kPing{1, 0, 0, 0, 2};
  if (auto sent = worker->write_frame(kPing); !sent) return tl::unexpected(sent.error());
  auto answer = worker->read_response();
  if (!answer) return tl::unexpected(answer.error());
  if (!std::holds_alternative<PongResponse>(*answer))
    return tl::unexpected(fmt::format("worker: expected Pong, got {}", describe_response(*answer)));
  return worker;
}

tl::expected<WorkerCommand, std::string> find_worker_program() {
  // A variable that names a path that does not exist is passed over, and the search goes on with
  // the next candidate.
  if (const char* bin = std::getenv("VELMOR_WORKER_BIN"); bin && *bin && path_exists(bin))
    return WorkerCommand{std::string(bin)};
  char exe[4096];
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string path = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string();
  const auto slash = path.rfind('/');
  if (slash != std::string::npos) {
    // For /usr/bin/python3 the last slash is at index 8, so this tries /usr/bin/velmor, and the
    // name test further down compares from index 9.
    std::string beside = path.substr(0, slash + 1) + "velmor";
    if (path_exists(beside)) return WorkerCommand{std::move(beside)};
  }
  if (velmor_on_path_answers_version()) return WorkerCommand{"velmor"};
  // A Python interpreter runs the package's own command: `python3 -m velmor worker`.
  if (slash != std::string::npos && path.compare(slash + 1, 6, "python") == 0)
    return WorkerCommand{std::move(path), "-m", "velmor"};
  return tl::unexpected(std::string(kCannotFind));
}

WorkerPool::~WorkerPool() {
  // A slot is empty when a restart could not spawn a replacement.
  for (auto& w : slots_)
    if (w) w->shutdown();
}

tl::expected<std::unique_ptr<WorkerPool>, std::string> WorkerPool::create(std::size_t count) {
  auto program = find_worker_program();
  if (!program) return tl::unexpected(program.error());
  return create_with(std::move(*program), count);
}

tl::expected<std::unique_ptr<WorkerPool>, std::string> WorkerPool::create_with(WorkerCommand program, std::size_t count) {
  std::vector<std::unique_ptr<WorkerProcess>> workers;
  for (std::size_t i = 0; i < count; ++i) {
    auto w = worker_spawn(program);
    // All or nothing: if one worker fails to start, those already running are shut down and the
    // error is returned.
    if (!w) {
      for (auto& started : workers) started->shutdown();
      return tl::unexpected(w.error());
    }
    workers.push_back(std::move(*w));
  }
  return std::make_unique<WorkerPool>(std::move(program), std::move(workers));
}

void WorkerPool::restart(std::size_t slot) {
  std::unique_ptr<WorkerProcess> old = std::move(slots_[slot]);
  if (old) old->shutdown();
  old.reset();
  // If the spawn fails the slot stays empty; dispatch notices that and tries again when a batch
  // needs the slot.
  if (auto fresh = worker_spawn(program_)) slots_[slot] = std::move(*fresh);
}

// Runs one task per seed, with everything but the seed taken from `shared`, and returns the
// results in seed order. Task i goes to slot (start_ + i) % n: with 3 slots, start_ 2 and 4 seeds,
// the slots are 2, 0, 1, 2 and start_ becomes 0.
tl::expected<std::vector<engine::FrozenValue>, std::string> WorkerPool::dispatch(const WorkerTask& shared,
                                                                                 std::vector<engine::FrozenValue> seeds) {
  const std::size_t n = slots_.size();
  if (n == 0) return tl::unexpected(std::string("worker pool: no workers"));
  const std::size_t s = start_;
  if (seeds.empty()) {
    start_ = s % n;
    return std::vector<engine::FrozenValue>{};
  }
  struct SlotWork {
    std::vector<uint8_t> out;
    std::size_t written = 0;
    std::vector<std::size_t> owed;  // task indices, in the order sent
    // Also the index into `owed` of the task that the next frame from this worker answers.
    std::size_t answered = 0;
    std::optional<std::string> failure;
    bool send_failure = false;
    bool ended = false;  // end of input after every answer: replaced, but the batch stands
    std::chrono::steady_clock::time_point heard{};  // the last progress on either pipe
  };
  using Clock = std::chrono::steady_clock;
  const double silence_seconds = worker_silence_seconds();
  const auto silence = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(silence_seconds));
  std::vector<SlotWork> work(n);
  const std::size_t count = seeds.size();
  // Checked before anything is sent. An empty slot fails this batch even if the restart succeeds;
  // the new worker serves a later one.
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t w = (s + i) % n;
    if (!slots_[w]) {
      const std::string message = fmt::format("worker {}: not running", w);
      restart(w);
      return tl::unexpected(fmt::format("worker {} send failed: {}", w, message));
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t w = (s + i) % n;
    WorkerTask task;
    task.code = shared.code;
    task.captures = shared.captures;
    task.names = shared.names;
    task.seed = std::move(seeds[i]);
    task.struct_defs = shared.struct_defs;
    task.globals = shared.globals;
    // The whole batch is encoded before the first byte is written, so a task that cannot be
    // encoded returns with no worker owing an answer.
    auto frame = encode_request_frame(WorkerRequest(std::move(task)));
    if (!frame) return tl::unexpected(fmt::format("worker {} send failed: worker send: {}", w, frame.error()));
    work[w].out.insert(work[w].out.end(), frame->begin(), frame->end());
    work[w].owed.push_back(i);
  }
  start_ = (s + count) % n;

  std::vector<std::optional<WorkerResponse>> answers(count);
  std::vector<pollfd> fds;
  std::vector<std::pair<std::size_t, bool>> who;  // slot, is the write end
  std::vector<uint8_t> payload;
  for (SlotWork& sw : work) sw.heard = Clock::now();
  for (;;) {
    fds.clear();
    who.clear();
    const Clock::time_point now = Clock::now();
    Clock::duration wait = silence;
    for (std::size_t w = 0; w < n; ++w) {
      SlotWork& sw = work[w];
      // Failed and finished workers drop out, while the others are served to the end so that their
      // pipes hold no leftovers. When nobody is left, `fds` is empty and the loop ends.
      if (sw.failure || sw.answered == sw.owed.size()) continue;
      // A stopped or wedged worker would keep the batch waiting for ever.
      if (now - sw.heard >= silence) {
        sw.failure = fmt::format("worker recv: no answer within {} seconds", silence_seconds);
        continue;
      }
      // Poll sleeps no longer than the earliest silence deadline among the workers still owing.
      wait = std::min(wait, sw.heard + silence - now);
      // Both directions are polled together. A worker may block on writing an answer while
      // requests still queue up for it; sending everything first could leave both sides waiting on
      // full pipes.
      if (sw.written < sw.out.size()) {
        fds.push_back({slots_[w]->to_child(), POLLOUT, 0});
        who.emplace_back(w, true);
      }
      fds.push_back({slots_[w]->from_child(), POLLIN, 0});
      who.emplace_back(w, false);
    }
    if (fds.empty()) break;
    // The cast rounds down, so 0.4 ms left would become 0 and poll would spin until the deadline;
    // adding 1 makes it wait past it. The cap below keeps the value within int.
    const auto wait_millis = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count() + 1;
    if (poll(fds.data(), fds.size(), static_cast<int>(std::min<int64_t>(wait_millis, 1 << 30))) < 0) {
      if (errno == EINTR) continue;
      const std::string text = os_error(errno);
      for (std::size_t w = 0; w < n; ++w)
        if (!work[w].failure && work[w].answered < work[w].owed.size()) work[w].failure = "worker recv: " + text;
      break;
    }
    for (std::size_t k = 0; k < fds.size(); ++k) {
      const auto [w, is_write] = who[k];
      SlotWork& sw = work[w];
      // A write failure earlier in this pass also skips the same worker's read end.
      if (sw.failure || fds[k].revents == 0) continue;
      WorkerProcess& proc = *slots_[w];
      if (is_write) {
        const ssize_t put = write(proc.to_child(), sw.out.data() + sw.written, sw.out.size() - sw.written);
        if (put > 0) sw.written += static_cast<std::size_t>(put), sw.heard = Clock::now();
        else if (put < 0 && errno != EINTR && errno != EAGAIN) {
          sw.failure = fmt::format("worker send: {}", os_error(errno));
          sw.send_failure = true;
        }
        // Frees the sent requests. Size and `written` are both 0 afterwards, so the write end is
        // not polled again.
        if (sw.written == sw.out.size()) std::vector<uint8_t>().swap(sw.out), sw.written = 0;
        continue;
      }
      const ssize_t got = fill(proc.from_child(), proc.inbox);
      if (got > 0) sw.heard = Clock::now();
      // Only provisional: frames already in the inbox are still taken below, and the failure is
      // withdrawn if they settle everything owed.
      if (got == 0) sw.failure = "worker: unexpected EOF";
      else if (got < 0 && errno != EAGAIN) sw.failure = fmt::format("worker recv: {}", os_error(errno));
      uint32_t declared = 0;
      // Stops at the number owed, so surplus bytes stay in the inbox, where the check after the
      // loop finds them.
      while (sw.answered < sw.owed.size()) {
        const Feed feed = take_frame(proc.inbox, payload, declared);
        if (feed == Feed::NeedMore) break;
        if (feed == Feed::TooLarge) {
          sw.failure = too_large(declared);
          break;
        }
        auto response = decode_response(payload);
        if (!response) {
          sw.failure = fmt::format("worker recv: {}", response.error());
          break;
        }
        answers[sw.owed[sw.answered++]] = std::move(*response);
      }
      // Answers arrived in full before the end of input: the worker owes nothing more.
      if (sw.failure && sw.answered == sw.owed.size() && !sw.send_failure && got == 0) {
        sw.failure.reset();
        sw.ended = true;
      }
    }
  }
  // Done before the results are looked at, so the pool is made ready for the next batch even when
  // this one returns an error.
  for (std::size_t w = 0; w < n; ++w) {
    // A worker that failed, or that sent more than it owed, is replaced: nothing of this
    // batch may reach the next one.
    if (work[w].failure || work[w].ended || (slots_[w] && !slots_[w]->inbox.empty())) restart(w);
  }

  std::vector<engine::FrozenValue> results;
  results.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t w = (s + i) % n;
    // Tasks are checked in seed order, so the error reported is that of the earliest failing task,
    // and results gathered before it are dropped.
    if (!answers[i]) {
      const SlotWork& sw = work[w];
      const std::string message = sw.failure ? *sw.failure : std::string("worker: unexpected EOF");
      if (sw.send_failure) return tl::unexpected(fmt::format("worker {} send failed: {}", w, message));
      return tl::unexpected(fmt::format("worker {} crashed: {}", w, message));
    }
    // An error answer fails the batch but is not by itself a reason to replace the worker, which
    // replied in step.
    if (auto* ok = std::get_if<OkResponse>(&*answers[i])) results.push_back(std::move(ok->value));
    else if (auto* err = std::get_if<ErrResponse>(&*answers[i]))
      return tl::unexpected(fmt::format("worker error: {}", err->message));
    else return tl::unexpected(std::string("worker: unexpected Pong"));
  }
  return results;
}

}  // namespace velmor::nd
