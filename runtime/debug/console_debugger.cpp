// run_debugger: the console front end of the debugger. It prepares the interpreter object and
// the run as a session does, starts the program thread, and runs a line dialogue on the
// caller's thread: commands from standard input, every message, prompt and result on standard
// error. The loop runs without the interpreter lock and takes it only to evaluate, to change
// breakpoints, for the REPL sub-mode and for the final result.
//
// Nothing waits without an end: `quit` and every other end of the loop close the command
// queue and join the program thread, with the program VM's interrupt flag set; while the
// program runs, the interrupt signal sets that flag, so an endless program ends as an error.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>

#include "core/ir/utf8.h"
#include "runtime/context/call_args.h"
#include "runtime/debug/debug_commands.h"
#include "runtime/debug/debug_session.h"
#include "runtime/debug/debugger_messages.h"
#include "runtime/module_registration.h"
#include "runtime/vm/py_vm_access.h"
#include "tools/indentation/continuation.h"
#include "tools/sourcemap/source_map.h"

namespace velmor::debugger {

namespace {

// This bounds one wait for an event, not the program's run: console_loop waits again after each
// timeout, so a program that computes for an hour is simply waited for several times.
constexpr auto kEventWait = std::chrono::seconds(300);
constexpr uint64_t kListContextLines = 5;

// A write to standard error failed: the call ends with the binding layer's panic.
struct StderrFailed {};

// A write may accept only part of the text, so the loop goes on with the rest; an interrupted
// write is tried again. StderrFailed passes through the dialogue up to launch_console_debugger,
// which still stops the program thread before it reports the failure.
void write_err(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw StderrFailed{};
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Whole lines of standard input, read without the interpreter lock.
class LineReader {
 public:
  // The next line with its line feed (the last one may lack it); nothing at end of input.
  std::optional<std::string> read_line() {
    // The buffer is searched before more input is read, because one read can bring several lines.
    // If a read returns "a\nb\n", this call gives "a\n" and the next gives "b\n" without touching
    // standard input.
    while (true) {
      const std::size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end + 1);
        buffer_.erase(0, end + 1);
        return line;
      }
      // Text left without a line feed is handed out once. The exchange empties the buffer, so the
      // call after that reports the end of input.
      if (at_end_) {
        if (buffer_.empty()) return std::nullopt;
        return std::exchange(buffer_, std::string());
      }
      char chunk[4096];
      const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // A read error counts as end of input. The flag is never cleared, so standard input is not
      // read again afterwards.
      if (n <= 0) at_end_ = true;
      else buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  std::string buffer_;
  bool at_end_ = false;
};

// The interrupt signal while the console runs: it stops a running program, never a paused one.
std::atomic<std::atomic<bool>*> g_interrupt_target{nullptr};
// True only while console_loop waits for the next event; on_interrupt ignores the signal at other
// times.
std::atomic<bool> g_program_running{false};

// Runs in signal context, so it touches nothing but atomics: no lock, no allocation, no output.
// The program ends later, when its VM sees the flag.
extern "C" void on_interrupt(int) {
  std::atomic<bool>* target = g_interrupt_target.load();
  if (target && g_program_running.load()) target->store(true);
}

// Installs the handler for the life of one console run and puts the previous one back. The flag
// must outlive this object; launch_console_debugger holds it in a shared pointer declared outside
// the handler's block. With a null flag nothing is installed and the signal keeps its earlier
// behaviour.
class InterruptHandler {
 public:
  explicit InterruptHandler(std::atomic<bool>* flag) {
    // Stored before the handler is installed, so the first signal already finds its target.
    g_interrupt_target.store(flag);
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // A read blocked at a prompt resumes after the signal, so an interrupt there does not end the
    // dialogue.
    action.sa_flags = SA_RESTART;
    installed_ = flag && sigaction(SIGINT, &action, &previous_) == 0;
  }
  ~InterruptHandler() {
    // The previous action comes back before the target is cleared, so later signals no longer
    // reach on_interrupt. previous_ is filled in only by a successful installation, hence the
    // test.
    if (installed_) sigaction(SIGINT, &previous_, nullptr);
    g_interrupt_target.store(nullptr);
    g_program_running.store(false);
  }
  InterruptHandler(const InterruptHandler&) = delete;
  InterruptHandler& operator=(const InterruptHandler&) = delete;

 private:
  struct sigaction previous_ {};
  bool installed_ = false;
};

// What the dialogue needs once the run is prepared. The Python objects in it are used only with
// the interpreter lock held, while the strings and channel ends are also used without it.
struct ConsoleContext {
  EventReceiver event_receiver;
  CommandSender command_sender;
  std::string source;
  std::string filename;
  OwnedObject vm;
  OwnedObject sourcemap;
  OwnedObject run_globals;
  std::shared_ptr<LineBytes> line_bytes;
};

// Runs `body` with the interpreter lock (the loop runs without it).
template <class Body>
auto with_lock(Body&& body) {
  // The destructor gives the lock back on exceptions too, so a StderrFailed thrown inside the body
  // does not leave the loop holding it.
  py::gil_scoped_acquire acquired;
  return body();
}

// A fresh interpreter object whose globals hold the program's globals, then the pause's locals.
std::optional<py::object> make_eval_instance(const ConsoleContext& ctx, const PausedEvent& pause, std::string* error) {
  try {
    py::object instance = py::module_::import("velmor").attr("Velmor")();
    py::object globals = instance.attr("context").attr("globals");
    globals.attr("update")(ctx.run_globals.to_python());
    // The later update wins: with a global x of 1 and a local x of 2, an evaluated x gives 2, as
    // it would at the pause.
    globals.attr("update")(pause.locals.to_python());
    return instance;
  } catch (py::error_already_set& e) {
    *error = exception_text(e.value());
    return std::nullopt;
  }
}

// The caller holds the interpreter lock. On success out receives the result's repr, on failure the
// exception's text, so the return value decides how out is to be presented.
bool evaluate_in_instance(py::handle instance, const std::string& text, std::string* out) {
  try {
    instance.attr("parse")(text);
    py::object result = instance.attr("execute")();
    PyObject* repr = PyObject_Repr(result.ptr());
    // The null return leaves a Python error pending. Throwing here picks it up, so an object whose
    // repr fails is reported like any other evaluation error.
    if (!repr) throw py::error_already_set();
    *out = text_of(repr);
    Py_DECREF(repr);
    return true;
  } catch (py::error_already_set& e) {
    *out = exception_text(e.value());
    return false;
  }
}

void print_evaluation(py::handle instance, const std::string& text) {
  std::string out;
  const bool ok = evaluate_in_instance(instance, text, &out);
  write_err(ok ? fmt::format(msg::kEvalResult, out) : fmt::format(msg::kEvalError, out));
}

void change_breakpoint(const ConsoleContext& ctx, uint32_t line, bool add) {
  with_lock([&] {
    try {
      // One source line can map to several byte offsets, and each is added or removed on the VM
      // separately.
      for (uint32_t offset : runtime_breakpoint_bytes(ctx.sourcemap.get(), ctx.line_bytes.get(), line))
        py::handle(ctx.vm.get()).attr(add ? "add_debug_breakpoint" : "remove_debug_breakpoint")(offset);
    } catch (py::error_already_set&) {
      PyErr_Clear();  // the message is written all the same
    }
    return 0;
  });
  write_err(add ? fmt::format(msg::kBreakpointSet, line) : fmt::format(msg::kBreakpointRemoved, line));
}

void list_source(const ConsoleContext& ctx, const PausedEvent& pause) {
  tools::SourceMap map(ctx.source, ctx.filename);
  // The range covers the single byte where the program paused, for example 40 to 41. The operand
  // is widened first so that the addition is done in 64 bits.
  const std::string snippet = map.get_snippet(pause.start_byte, uint64_t{pause.start_byte} + 1, kListContextLines);
  if (snippet.empty()) {
    write_err(msg::kNoSource);
    return;
  }
  for (std::string_view line : split_snippet_lines(snippet)) write_err(fmt::format(msg::kListedLine, line));
}

void print_backtrace(const ConsoleContext& ctx, const PausedEvent& pause) {
  tools::SourceMap map(ctx.source, ctx.filename);
  std::vector<std::pair<std::string, uint32_t>> frames;
  // The stack is walked from its last entry to its first, so a stack of main, f, g is listed as g,
  // f, main. Each entry carries a byte offset, which is turned into a line number here.
  for (auto it = pause.call_stack.rbegin(); it != pause.call_stack.rend(); ++it)
    frames.emplace_back(it->first, static_cast<uint32_t>(map.byte_to_line_col(it->second).first));
  write_err(format_debug_backtrace(frames) + "\n");
}

// Only commands that let the program move on have an action. Both prompts ask this first, so their
// own switches need no cases for these four.
std::optional<uint8_t> flow_action(DebugCommand kind) {
  switch (kind) {
    case DebugCommand::Continue: return kContinue;
    case DebugCommand::StepInto: return kStepInto;
    case DebugCommand::StepOver: return kStepOver;
    case DebugCommand::StepOut: return kStepOut;
    default: return std::nullopt;
  }
}

// A command both the prompt and the REPL sub-mode treat alike; false when `command` is none.
bool shared_command(const ConsoleContext& ctx, const PausedEvent& pause, const ParsedCommand& command) {
  switch (command.kind) {
    case DebugCommand::Break: change_breakpoint(ctx, command.arg_int, true); return true;
    case DebugCommand::RemoveBreak: change_breakpoint(ctx, command.arg_int, false); return true;
    case DebugCommand::Vars: write_err(format_debug_vars(pause.locals_repr) + "\n"); return true;
    case DebugCommand::List: list_source(ctx, pause); return true;
    case DebugCommand::Backtrace: print_backtrace(ctx, pause); return true;
    case DebugCommand::Help: write_err(format_debug_help() + "\n"); return true;
    default: return false;
  }
}

// What ends a prompt: an action to send, or the end of the console.
struct PromptOutcome {
  // Set whenever quit is false; console_loop relies on this when it dereferences the action.
  std::optional<uint8_t> action;
  bool quit = false;
};

// The line read at a prompt, or nothing for end of input or text that is not UTF-8.
std::optional<std::string> read_prompt_line(LineReader& reader) {
  std::optional<std::string> line = reader.read_line();
  // The rejected line has already left the reader, so a later prompt goes on with the line after
  // it.
  if (!line || !ir::is_valid_utf8(*line)) return std::nullopt;
  return line;
}

// Back returns to the prompt of the same pause, Action resumes the program with the chosen action,
// and Quit ends the console.
enum class ReplEnd { Back, Action, Quit };

// One instance serves the whole sub-mode, whereas the prompt's print command makes a new one each
// time. The action is written only when the result is ReplEnd::Action.
ReplEnd repl_sub_mode(const ConsoleContext& ctx, const PausedEvent& pause, LineReader& reader, uint8_t* action) {
  write_err(msg::kEnterRepl);
  // Declared before the instance, so on every way out the instance is destroyed while the lock is
  // still held.
  py::gil_scoped_acquire acquired;
  std::string error;
  std::optional<py::object> instance = make_eval_instance(ctx, pause, &error);
  if (!instance) {
    write_err(fmt::format(msg::kReplInitError, error));
    write_err(msg::kLeaveRepl);
    return ReplEnd::Back;
  }
  while (true) {
    write_err(fmt::format(msg::kReplPrompt, pause.line));
    std::optional<std::string> line;
    {
      py::gil_scoped_release released;  // reading may take long; the program stays paused
      line = read_prompt_line(reader);
    }
    // At end of input this leaves the sub-mode, the outer prompt then meets the same end and
    // answers with continue, and the program runs on.
    if (!line) {
      write_err(msg::kNewline);
      break;
    }
    const std::string_view trimmed = trim_white_space(*line);
    if (trimmed.empty() || trimmed == msg::kReplExit) break;
    std::string buffer = *line;
    // Lines keep their line feeds, so appending them rebuilds the block as typed. The exit word is
    // tested on the first line only; inside a continued block it is part of the code. If input
    // ends midway, what was gathered so far is still processed.
    while (indentation::should_continue_multiline(buffer)) {
      write_err(msg::kContinuation);
      std::optional<std::string> more;
      {
        py::gil_scoped_release released;
        more = read_prompt_line(reader);
      }
      if (!more) break;
      buffer += *more;
    }
    const std::string code = indentation::preprocess_multiline(trim_white_space(buffer));
    // Debugger commands come before code: text that parses as a command is never evaluated, and
    // only what the parser reports as unknown is run in the instance.
    const ParsedCommand command = parse_debug_command(code);
    if (std::optional<uint8_t> flow = flow_action(command.kind)) {
      *action = *flow;
      return ReplEnd::Action;
    }
    switch (command.kind) {
      case DebugCommand::Quit: write_err(msg::kAborting); return ReplEnd::Quit;
      case DebugCommand::Repl: write_err(msg::kAlreadyInRepl); continue;
      case DebugCommand::Print: print_evaluation(*instance, command.arg_str); continue;
      // Ignored here, since the sub-mode is not given the last action to repeat.
      case DebugCommand::Repeat: continue;
      case DebugCommand::Unknown: {
        std::string out;
        if (evaluate_in_instance(*instance, code, &out)) {
          // A None result is not echoed, as in Python's own interactive prompt.
          if (out != msg::kNoneRepr) write_err(fmt::format(msg::kListedLine, out));
        } else {
          write_err(fmt::format(msg::kEvalError, out));
        }
        continue;
      }
      default: break;
    }
    // What remains is mostly printing, which needs no lock; a breakpoint change takes it again
    // through with_lock.
    py::gil_scoped_release released;
    shared_command(ctx, pause, command);
  }
  instance.reset();
  write_err(msg::kLeaveRepl);
  return ReplEnd::Back;
}

// Stays at the same pause until a command yields an action or quits. last_action is updated only
// by an explicit flow command, here or in the sub-mode.
PromptOutcome prompt(const ConsoleContext& ctx, const PausedEvent& pause, LineReader& reader, uint8_t& last_action) {
  while (true) {
    write_err(fmt::format(msg::kPrompt, pause.line));
    std::optional<std::string> line = read_prompt_line(reader);
    if (!line) {
      write_err(msg::kNewline);
      // With standard input closed, every later pause is answered the same way, so the program is
      // not left waiting. last_action stays as it was.
      return PromptOutcome{kContinue};
    }
    const ParsedCommand command = parse_debug_command(trim_white_space(*line));
    if (std::optional<uint8_t> flow = flow_action(command.kind)) {
      last_action = *flow;
      return PromptOutcome{*flow};
    }
    switch (command.kind) {
      case DebugCommand::Repeat: return PromptOutcome{last_action};
      case DebugCommand::Print:
        with_lock([&] {
          std::string error;
          std::optional<py::object> instance = make_eval_instance(ctx, pause, &error);
          if (instance) print_evaluation(*instance, command.arg_str);
          else write_err(fmt::format(msg::kEvalError, error));
          return 0;
        });
        continue;
      case DebugCommand::Repl: {
        uint8_t action = kContinue;
        switch (repl_sub_mode(ctx, pause, reader, &action)) {
          case ReplEnd::Back: continue;
          case ReplEnd::Action: last_action = action; return PromptOutcome{action};
          case ReplEnd::Quit: return PromptOutcome{std::nullopt, true};
        }
        continue;
      }
      case DebugCommand::Quit: write_err(msg::kAborting); return PromptOutcome{std::nullopt, true};
      case DebugCommand::Unknown: write_err(format_debug_unknown_command(command.arg_str) + "\n"); continue;
      default: shared_command(ctx, pause, command); continue;
    }
  }
}

// The dialogue, without the interpreter lock; returns the exit code.
int console_loop(ConsoleContext& ctx) {
  // One reader serves the whole dialogue, because it may hold lines read ahead; a new one for each
  // prompt would lose them.
  LineReader reader;
  write_err(format_debug_header() + "\n");
  // A repeat command at the first pause, before any flow command was given, therefore steps into.
  uint8_t last_action = kStepInto;
  while (true) {
    DebugEvent event;
    g_program_running.store(true);
    ReceiveStatus status = ReceiveStatus::TimedOut;
    while (status == ReceiveStatus::TimedOut)
      status = ctx.event_receiver.receive_until(std::chrono::steady_clock::now() + kEventWait, &event);
    // Cleared before the prompt opens; otherwise an interrupt typed there would set the flag and
    // end the program once it resumed.
    g_program_running.store(false);
    if (status == ReceiveStatus::Closed) return 0;
    if (auto* finished = std::get_if<FinishedEvent>(&event)) {
      // Only the repr needs the lock. It is copied into a string, and the message is written after
      // the lock is released.
      const std::string repr = with_lock([&] { return repr_or_unknown(finished->result.get()); });
      write_err(fmt::format(msg::kFinished, repr));
      return 0;
    }
    if (auto* error = std::get_if<ErrorEvent>(&event)) {
      write_err(fmt::format(msg::kExecutionError, error->message));
      return 1;
    }
    // This refers into event, so it must not be used once event is overwritten below.
    PausedEvent& pause = std::get<PausedEvent>(event);
    write_err(format_debug_pause(pause.line, pause.col, pause.snippet) + "\n");
    PromptOutcome outcome = prompt(ctx, pause, reader, last_action);
    // The pause's objects go while the program is still paused, so taking the lock is free.
    event = ErrorEvent{};
    if (outcome.quit) return 0;
    uint8_t action = *outcome.action;
    ctx.command_sender.send(action);  // a receiver that is gone shows at the next wait
  }
}

py::object launch_console_debugger(const std::string& source, const std::vector<uint32_t>& lines,
                                   py::handle velmor_instance, const std::optional<std::string>& filename) {
  py::object instance = velmor_instance.is_none() ? py::module_::import("velmor").attr("Velmor")()
                                                  : py::reinterpret_borrow<py::object>(velmor_instance);
  // Used for the restore at the end when the current mode cannot be read.
  std::string saved_mode = "on";
  try {
    saved_mode = text_of(py::str(instance.attr("vm_mode")));
  } catch (py::error_already_set&) {
    PyErr_Clear();
  }
  if (filename) instance.attr("parse")(source, py::arg("filename") = *filename);
  else instance.attr("parse")(source);
  instance.attr("vm_mode") = "on";
  if (filename) {
    try {
      py::object meta = instance.attr("context").attr("globals").attr("get")("META");
      // Globals without META give None here and are left alone. Recording the file name is
      // optional, so an error in this block does not stop the run.
      if (!meta.is_none()) meta.attr("file") = *filename;
    } catch (py::error_already_set&) {
      PyErr_Clear();
    }
  }
  const std::string name = filename ? *filename : std::string(msg::kDefaultFilename);
  // The set drops repeated lines: 3, 3, 7 becomes 3 and 7.
  const std::unordered_set<uint32_t> line_set(lines.begin(), lines.end());
  PreparedRun run = prepare_run(instance, source, name, line_set);

  ConsoleContext ctx;
  ctx.event_receiver = std::move(run.event_receiver);
  ctx.command_sender = std::move(run.command_sender);
  ctx.source = source;
  ctx.filename = name;
  ctx.vm = OwnedObject::borrow(run.vm.ptr());
  ctx.sourcemap = OwnedObject::borrow(run.sourcemap.ptr());
  ctx.run_globals = OwnedObject::borrow(run.globals.ptr());
  ctx.line_bytes = run.line_bytes;

  ProgramRun program;
  program.start(std::move(run.event_sender), run.executor, instance.attr("code"), run.vm);
  std::shared_ptr<std::atomic<bool>> interrupt = vm::py_vm_interrupt_flag(run.vm.ptr());
  int code = 0;
  bool stderr_failed = false;
  {
    InterruptHandler handler(interrupt.get());
    // The program thread needs the interpreter lock to run, so waiting for its events with the
    // lock held would block both threads. The lock is taken back before the signal handler is
    // removed, as locals are destroyed in reverse order.
    py::gil_scoped_release released;
    try {
      code = console_loop(ctx);
    } catch (const StderrFailed&) {
      // The failure is only noted here, so that the channels are closed, the thread joined and the
      // mode restored before the panic is raised.
      stderr_failed = true;
    }
    // After a quit at a pause no action was sent, so the program thread may still be waiting for
    // one. Closing the channel ends that wait; joining first could wait forever.
    ctx.command_sender.reset();
    ctx.event_receiver.reset();
  }
  program.stop_and_join();
  try {
    // Restored only after the join, when the program no longer runs.
    instance.attr("vm_mode") = saved_mode;
  } catch (py::error_already_set&) {
    PyErr_Clear();
  }
  if (stderr_failed) raise_panic(msg::kStderrWriteFailed);
  return py::int_(code);
}

// Returns a new reference to the exit code, or null with a Python error set. C++ exceptions are
// turned into Python ones here, because they must not unwind into the interpreter's C code.
PyObject* run_debugger(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // An entry still null after binding means the optional argument was not passed; the first two
  // are required.
  PyObject* bound[6] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  if (!embedding::bind_call_args("run_debugger",
                                 {"source", "breakpoints", "verbose", "no_color", "velmor_instance", "filename"}, 2,
                                 args, nargs, kwnames, bound))
    return nullptr;
  try {
    const std::string source = str_arg(bound[0], "source");
    const std::vector<uint32_t> lines = u32_list_arg(bound[1], "breakpoints");
    if (bound[2]) bool_arg(bound[2], "verbose");
    if (bound[3]) bool_arg(bound[3], "no_color");
    py::handle instance = bound[4] ? py::handle(bound[4]) : py::handle(Py_None);
    std::optional<std::string> filename;
    // An explicit None counts as omitted, so the default file name is used.
    if (bound[5] && bound[5] != Py_None) filename = str_arg(bound[5], "filename");
    return launch_console_debugger(source, lines, instance, filename).release().ptr();
  } catch (py::error_already_set& e) {
    // Hands the original Python exception back to the caller unchanged. This handler and the one
    // for bad_alloc must precede the std::exception one, which would otherwise catch both and turn
    // them into a RuntimeError.
    e.restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

// Static storage matters, since CPython function objects keep a pointer to their definition. The
// null row marks the end of the table.
PyMethodDef console_functions[] = {
    {"run_debugger", module_fastcall(run_debugger), kModuleFastCall, msg::kRunDebuggerDoc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void register_console_debugger(py::module_& m) { add_module_functions(m, console_functions); }

}  // namespace velmor::debugger
