// What the debug session and the console debugger share: the event record, the queues'
// message types, the program-thread body, the placement of breakpoint lines on the bytes of
// every code object, and stopping a program thread. The session class itself is
// runtime/debug/debug_session.cpp; the callback the VM calls at each pause is
// debug_callback.cpp.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/debug/debug_args.h"
#include "runtime/debug/debug_channel.h"

namespace velmor::tools {
class SourceMap;
}

namespace velmor::debugger {

// The actions that cross session, callback and VM.
enum DebugAction : uint8_t { kContinue = 1, kStepInto = 2, kStepOver = 3, kStepOut = 4 };

struct PausedEvent {
  std::vector<std::pair<std::string, std::string>> locals_repr;
  std::string snippet;
  std::vector<std::pair<std::string, uint32_t>> call_stack;
  OwnedObject locals;
  uint64_t line = 0;
  uint64_t col = 0;
  uint32_t start_byte = 0;
};

struct FinishedEvent {
  OwnedObject result;
};

struct ErrorEvent {
  std::string message;
};

using DebugEvent = std::variant<PausedEvent, FinishedEvent, ErrorEvent>;
using CommandSender = Sender<uint8_t>;
using CommandReceiver = Receiver<uint8_t>;
using EventSender = Sender<DebugEvent>;
using EventReceiver = Receiver<DebugEvent>;

// The bytes a breakpoint on each line stands for: the line's first byte, and in every code
// object (the module's and, recursively, those among its constants) the start byte of the
// first instruction of that line.
class LineBytes {
 public:
  // Walks `code` (a CodeObject) and its nested code objects; raises as the attribute reads do.
  static LineBytes of_code(pybind11::handle code, tools::SourceMap& map);
  // The start bytes of the first instruction of `line` in each code object (none for a line
  // without instructions).
  const std::vector<uint32_t>* instruction_bytes(uint64_t line) const;

 private:
  std::unordered_map<uint64_t, std::vector<uint32_t>> first_instructions_;
};

// The program thread, its VM's interrupt flag and the end of its run.
class ProgramRun {
 public:
  ProgramRun() = default;
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;
  ~ProgramRun();

  // Starts run_debug_program; raises the panic "failed to spawn thread" when no thread starts.
  void start(EventSender events, pybind11::object executor, pybind11::object program, pybind11::object vm);
  // Stops a running program (its interrupt flag) and waits for the thread with the interpreter
  // lock released; the caller holds the lock, and must already have closed the command queue.
  void stop_and_join();
  bool started() const { return thread_.joinable(); }

 private:
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> interrupt_;
};

// Sets `vm_mode` "on", builds the executor, installs the callback and the breakpoints: the
// part of a start that the session and the console share. `filename` names the source.
struct PreparedRun {
  pybind11::object globals;
  pybind11::object executor;
  pybind11::object vm;
  pybind11::object sourcemap;
  CommandSender command_sender;
  EventReceiver event_receiver;
  EventSender event_sender;
  std::shared_ptr<LineBytes> line_bytes;
};
PreparedRun prepare_run(pybind11::handle velmor, const std::string& source, const std::string& filename,
                        const std::unordered_set<uint32_t>& lines);

// The offsets a runtime breakpoint on `line` stands for: the first byte through the Python
// source map's line_to_offset (raising as it does), then the line's instruction bytes.
std::vector<uint32_t> runtime_breakpoint_bytes(pybind11::handle sourcemap, const LineBytes* bytes, uint32_t line);

// The callback object of module _vorn the VM calls at each pause.
pybind11::object new_debug_callback(CommandReceiver commands, EventSender events, std::string source,
                                    std::string filename);
void register_debug_callback(pybind11::module_& m);
void register_debug_session(pybind11::module_& m);
void register_console_debugger(pybind11::module_& m);

}  // namespace velmor::debugger
