// DebugSession, the Python class through which a front end debugs one program, and what it
// shares with the console debugger: the program-thread body, the breakpoint placement over
// every code object, the preparation of a run and the stop of a program thread.
//
// A session is bound to the thread that made it. Its program thread holds the interpreter lock
// while the program runs; the session releases it while it waits for an event or for the
// thread. No wait here is without an end: freeing the session, or starting it again, sets the
// program VM's interrupt flag, closes the command queue and joins the thread.
#include "runtime/debug/debug_session.h"

#include <Python.h>
#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <system_error>

#include "runtime/debug/debugger_messages.h"
#include "runtime/debug/debugger_registration.h"
#include "runtime/module_registration.h"
#include "runtime/vm/py_vm_access.h"
#include "tools/sourcemap/source_map.h"

namespace velmor::debugger {

// ---- Breakpoint placement -------------------------------------------------------------

LineBytes LineBytes::of_code(py::handle code, tools::SourceMap& map) {
  // Maps each source line to the byte where its first instruction starts, once per code object. A
  // line can belong to several code objects, such as a function header and the body written on the
  // same line, and each needs its own breakpoint to stop there.
  LineBytes out;
  py::object code_type = py::module_::import("velmor._vorn").attr("CodeObject");
  // An explicit stack: code objects nest as deep as the program's functions do.
  std::vector<py::object> pending{py::reinterpret_borrow<py::object>(code)};
  std::unordered_set<PyObject*> seen;
  while (!pending.empty()) {
    py::object current = std::move(pending.back());
    pending.pop_back();
    // A code object reachable from several constant lists is read once; a second reading would
    // list its bytes twice.
    if (!seen.insert(current.ptr()).second) continue;
    std::unordered_set<uint64_t> lines_here;
    py::object table = current.attr("line_table");
    for (py::handle entry : table) {
      const uint32_t start = u32_arg(entry, "line_table");
      const uint64_t line = map.byte_to_line_col(start).first;
      if (lines_here.insert(line).second) out.first_instructions_[line].push_back(start);
    }
    py::object constants = py::getattr(current, "constants", py::none());
    if (constants.is_none()) continue;
    for (py::handle constant : constants) {
      // The result is 1 for a match, 0 for none and -1 for a raised error, so the error check
      // belongs to the branch that is not a match.
      if (PyObject_IsInstance(constant.ptr(), code_type.ptr()) == 1) pending.push_back(py::reinterpret_borrow<py::object>(constant));
      else if (PyErr_Occurred()) throw py::error_already_set();
    }
  }
  return out;
}

// Null means no instruction starts on the line. The pointer leads into the map and lasts only as
// long as this LineBytes.
const std::vector<uint32_t>* LineBytes::instruction_bytes(uint64_t line) const {
  auto it = first_instructions_.find(line);
  return it == first_instructions_.end() ? nullptr : &it->second;
}

// The bytes at which a breakpoint on `line` is set or removed while a program is loaded. The
// source map's offset comes first, then the instruction bytes that differ from it: an offset of 18
// with instruction bytes {20, 27} gives {18, 20, 27}. Setting and removing share this list, so a
// removal reaches the same bytes as the setting did.
std::vector<uint32_t> runtime_breakpoint_bytes(py::handle sourcemap, const LineBytes* bytes, uint32_t line) {
  std::vector<uint32_t> out;
  py::object first = sourcemap.attr("line_to_offset")(line);
  // The source map decides whether the line can be used: with None, the instruction bytes aren't
  // consulted either.
  if (first.is_none()) return out;
  out.push_back(u32_arg(first, "line"));
  if (const std::vector<uint32_t>* more = bytes ? bytes->instruction_bytes(line) : nullptr)
    for (uint32_t b : *more)
      if (b != out.front()) out.push_back(b);
  return out;
}

// ---- The program thread ---------------------------------------------------------------

namespace {

// format_exception of velmor.colors, or nothing.
std::optional<std::string> format_exception_text(py::handle exception) {
  // Uses the C API with every error cleared, since this runs while a program's failure is being
  // reported; the caller falls back to exception_text when nothing comes back.
  PyObject* module = PyImport_ImportModule("velmor.colors");
  if (!module) {
    PyErr_Clear();
    return std::nullopt;
  }
  PyObject* text = PyObject_CallMethod(module, "format_exception", "O", exception.ptr());
  Py_DECREF(module);
  if (!text || !PyUnicode_Check(text)) {
    Py_XDECREF(text);
    PyErr_Clear();
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  std::optional<std::string> out;
  if (data) out = std::string(data, static_cast<std::size_t>(size));
  else PyErr_Clear();
  Py_DECREF(text);
  return out;
}

// The body of the program thread: exactly one Finished or Error, then the callback is
// uninstalled so that the event queue closes once the thread's own sender goes.
void run_debug_program(EventSender events, OwnedObject executor, OwnedObject program, OwnedObject vm) {
  if (_Py_IsFinalizing()) return;
  PyGILState_STATE gil = PyGILState_Ensure();
  {
    // The inner block makes `event` and `error`, which can hold Python references, go away before
    // the interpreter lock is released below.
    DebugEvent event = ErrorEvent{};
    try {
      PyObject* result = PyObject_CallMethod(executor.get(), "execute", "O", program.get());
      if (result) {
        event = FinishedEvent{OwnedObject::steal(result)};
      } else {
        // Fetching takes the error out of the thread state, so the formatting can call Python.
        // Normalizing makes `value` an exception instance where it might still be a bare argument.
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        py::object error = py::reinterpret_steal<py::object>(value ? value : Py_NewRef(Py_None));
        Py_XDECREF(type);
        Py_XDECREF(traceback);
        std::optional<std::string> text = format_exception_text(error);
        event = ErrorEvent{text ? *text : exception_text(error)};
      }
    } catch (py::error_already_set& e) {
      // Reached when the reporting itself throws, not when the program raises: the call above uses
      // the C API and signals that by a null result.
      event = ErrorEvent{fmt::format(msg::kInternalFailure, e.what())};
    } catch (const std::exception& e) {
      PyErr_Clear();
      event = ErrorEvent{fmt::format(msg::kInternalFailure, e.what())};
    }
    events.send(event);  // a session that is gone drops it
    // Comes after the send, so that the final event is queued before the callback's sender goes
    // away.
    if (PyObject* done = PyObject_CallMethod(vm.get(), "set_debug_callback", "O", Py_None)) Py_DECREF(done);
    else PyErr_Clear();
    // These references are dropped here rather than by the parameters' destructors, which run only
    // after the lock has been given back.
    executor.reset();
    program.reset();
    vm.reset();
    events.reset();
  }
  PyGILState_Release(gil);
}

}  // namespace

// Takes the VM's interrupt flag before the thread exists, so stop_and_join can reach the program
// from its first instruction. An earlier thread must have been joined by then: assigning to a
// std::thread that is still joinable terminates the process.
void ProgramRun::start(EventSender events, py::object executor, py::object program, py::object vm) {
  interrupt_ = vm::py_vm_interrupt_flag(vm.ptr());
  try {
    // The thread gets references of its own, so the program and its VM stay alive even if the
    // session lets go of them.
    thread_ = std::thread(run_debug_program, std::move(events), OwnedObject::borrow(executor.ptr()),
                          OwnedObject::borrow(program.ptr()), OwnedObject::borrow(vm.ptr()));
  } catch (const std::system_error&) {
    raise_panic(msg::kSpawnFailed);
  }
}

// Does nothing when no thread was started or it was joined already, so it can be called
// repeatedly. The caller holds the interpreter lock and has closed the command queue; otherwise a
// callback that waits for a command might never return to the VM, where the flag is seen.
void ProgramRun::stop_and_join() {
  if (!thread_.joinable()) return;
  if (interrupt_) interrupt_->store(true);
  {
    // The program thread needs the interpreter lock to finish. Joining while holding it would
    // leave both threads waiting for each other.
    py::gil_scoped_release released;
    thread_.join();
  }
  // The flag stays the VM's: a later run of it must not start interrupted.
  if (interrupt_) interrupt_->store(false);
}

ProgramRun::~ProgramRun() {
  // Only reached with the thread joined (the owners stop it first); a thread still running
  // here is left to end on its own rather than ending the process.
  if (thread_.joinable()) thread_.detach();
}

// ---- Preparing a run ------------------------------------------------------------------

PreparedRun prepare_run(py::handle velmor, const std::string& source, const std::string& filename,
                        const std::unordered_set<uint32_t>& lines) {
  tools::SourceMap map(source, filename);
  // Collects two kinds of position for each line, the source map's offset and the first
  // instruction bytes. Being a set, it hands a byte found both ways to the VM once.
  std::unordered_set<uint32_t> offsets;
  for (uint32_t line : lines)
    if (std::optional<uint64_t> first = map.line_to_offset(line)) offsets.insert(static_cast<uint32_t>(*first));

  PreparedRun run;
  py::object registry = velmor.attr("registry");
  py::object context = velmor.attr("context");
  run.globals = context.attr("globals");
  run.executor = py::module_::import("velmor.vm.executor").attr("VMExecutor")(registry, context);
  py::object executor_vm = run.executor.attr("vm");
  // Passed as bytes because breakpoints and line tables count in UTF-8 bytes, not in characters.
  py::bytes source_bytes(source);
  executor_vm.attr("set_source")(source_bytes, filename);
  run.vm = executor_vm.attr("_vm");

  py::module_ runtime = py::module_::import("velmor._vorn");
  // This compilation serves only to read the line tables. The executor is given `velmor.code`
  // itself when the program thread starts.
  py::object code = runtime.attr("Compiler")().attr("compile")(velmor.attr("code"), std::string(msg::kModuleName));
  run.line_bytes = std::make_shared<LineBytes>(LineBytes::of_code(code, map));
  for (uint32_t line : lines)
    if (const std::vector<uint32_t>* bytes = run.line_bytes->instruction_bytes(line))
      offsets.insert(bytes->begin(), bytes->end());

  auto [command_sender, command_receiver] = make_channel<uint8_t>();
  auto [event_sender, event_receiver] = make_channel<DebugEvent>();
  // The callback takes the receiving end of the commands and a copy of the event sender. The
  // original sender goes to the program thread, so the event queue has two senders and closes only
  // when both are gone.
  py::object callback = new_debug_callback(std::move(command_receiver), event_sender, source, filename);
  run.vm.attr("set_debug_callback")(callback);
  for (uint32_t offset : offsets) run.vm.attr("add_debug_breakpoint")(offset);
  // A Python source map of the same text, apart from the local `map`: front ends get it through
  // get_sourcemap, and runtime breakpoints look lines up in it.
  run.sourcemap = runtime.attr("SourceMap")(source_bytes);
  run.command_sender = std::move(command_sender);
  run.event_receiver = std::move(event_receiver);
  run.event_sender = std::move(event_sender);
  return run;
}

// ---- The session class ----------------------------------------------------------------

namespace {

constexpr const char* kSessionName = "DebugSession";

// All that a session holds between calls. It sits behind a pointer so that PyDebugSession can
// leave it behind whole when it is dropped on the wrong thread. The last_pause_* fields describe
// the latest pause received by wait_for_event and are empty before the first one.
struct SessionCore {
  std::optional<uint64_t> last_pause_line;
  std::optional<uint64_t> last_pause_col;
  CommandSender command_sender;
  EventReceiver event_receiver;
  std::string source_text;
  std::optional<std::string> last_pause_snippet;
  std::optional<std::vector<std::pair<std::string, std::string>>> last_pause_locals_repr;
  std::optional<std::vector<std::pair<std::string, uint32_t>>> last_pause_call_stack;
  std::optional<uint32_t> last_pause_start_byte;
  // Line numbers for the next start. Changing them has no effect on a program already running; the
  // runtime breakpoint methods are for that.
  std::unordered_set<uint32_t> breakpoints;
  ProgramRun program;
  py::object last_pause_locals_py;
  py::object vm;
  py::object sourcemap;
  py::object velmor_globals;
  // An index into msg::kStateNames: 0 before the first start, 1 started, 2 paused, 3 finished, 4
  // error. After the start it changes only when wait_for_event receives an event, so it stays 2
  // after a command is sent until the next event is fetched.
  uint8_t state = 0;
  std::shared_ptr<LineBytes> line_bytes;

  // Closes the command queue first, so that a paused callback lets the program go on.
  void stop_program() {
    command_sender.reset();
    program.stop_and_join();
  }
};

// The sessions alive, touched under the interpreter lock. Before the interpreter finalizes,
// their programs are stopped: a program thread still paused then would be cut down mid-call.
std::unordered_set<SessionCore*>& live_sessions() {
  // Never deleted, so the set still exists for sessions freed late, while static objects are being
  // destroyed.
  static auto* sessions = new std::unordered_set<SessionCore*>();
  return *sessions;
}

PyObject* stop_live_sessions(PyObject*, PyObject*) {
  std::vector<SessionCore*> cores(live_sessions().begin(), live_sessions().end());
  for (SessionCore* core : cores) {
    // One failing stop must not keep the remaining sessions from being stopped.
    try {
      core->stop_program();
    } catch (py::error_already_set&) {
      PyErr_Clear();
    }
  }
  Py_RETURN_NONE;
}

// Static because the function object made from it keeps a pointer to this definition.
PyMethodDef stop_live_sessions_def = {"_stop_debug_sessions", stop_live_sessions, METH_NOARGS, nullptr};

void note_live_session(SessionCore* core) {
  // The exit hook is registered with the first session. The flag is set only after success, so a
  // failed registration is tried again by the next session.
  static bool registered = false;
  if (!registered) {
    py::object stop = py::reinterpret_steal<py::object>(PyCFunction_New(&stop_live_sessions_def, nullptr));
    if (!stop) throw py::error_already_set();
    py::module_::import("atexit").attr("register")(stop);
    registered = true;
  }
  // Comes last: if the registration throws, the constructor frees the core, and no pointer to it
  // may be left in the set.
  live_sessions().insert(core);
}

struct PyDebugSession {
  explicit PyDebugSession(std::string source) : core(std::make_unique<SessionCore>()) {
    core->source_text = std::move(source);
    note_live_session(core.get());
  }
  PyDebugSession(const PyDebugSession&) = delete;
  PyDebugSession& operator=(const PyDebugSession&) = delete;
  ~PyDebugSession();

  // Taken when the object is constructed; owned() and the destructor compare the current thread
  // with it.
  std::thread::id owner = std::this_thread::get_id();
  AccessFlag flag;
  std::unique_ptr<SessionCore> core;
};

// A destructor can't raise, so the error is reported as unraisable. An exception already under way
// is set aside and put back, since an object may be freed while one is propagating.
void report_dropped_elsewhere() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  const std::string text = fmt::format(msg::kUnsendableDropped, kSessionName);
  PyErr_SetString(PyExc_RuntimeError, text.c_str());
  PyErr_WriteUnraisable(nullptr);
  PyErr_Restore(type, value, traceback);
}

PyDebugSession::~PyDebugSession() {
  // Done on either path, so the exit hook no longer finds a core that is freed or left behind
  // below.
  live_sessions().erase(core.get());
  if (std::this_thread::get_id() != owner) {
    (void)core.release();  // left as it is: its thread may still use it
    report_dropped_elsewhere();
    return;
  }
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  // Stopping the program releases the interpreter lock and can run Python code, so an exception in
  // flight is saved first and restored at the end.
  PyErr_Fetch(&type, &value, &traceback);
  try {
    core->stop_program();
  } catch (...) {
    PyErr_Clear();
  }
  core.reset();
  PyErr_Restore(type, value, traceback);
}

// The gate at the start of every method: it refuses calls from a thread other than the one that
// made the session, before the core is touched.
SessionCore& owned(PyDebugSession& s) {
  if (std::this_thread::get_id() != s.owner) raise_panic(fmt::format(msg::kUnsendable, kSessionName));
  return *s.core;
}

// Matches exact lower-case words without trimming. Whatever isn't a step word means continue, so
// "continue", "S" and an empty word all let the program run on.
uint8_t action_of_word(std::string_view word) {
  if (word == "s" || word == "step" || word == "step_into") return kStepInto;
  if (word == "n" || word == "next" || word == "step_over") return kStepOver;
  if (word == "o" || word == "out" || word == "step_out") return kStepOut;
  return kContinue;
}

py::list text_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  py::list out;
  for (const auto& [name, repr] : pairs) out.append(py::make_tuple(py::str(name), py::str(repr)));
  return out;
}

py::list line_pairs(const std::vector<std::pair<std::string, uint32_t>>& pairs) {
  py::list out;
  for (const auto& [name, at] : pairs) out.append(py::make_tuple(py::str(name), at));
  return out;
}

template <class T>
py::object optional_int(const std::optional<T>& value) {
  return value ? py::object(py::int_(*value)) : py::object(py::none());
}

void start_session(SessionCore& core, py::handle velmor) {
  // Parsing comes first because the steps below read `velmor.code`. If parsing or the preparation
  // throws, an earlier program and its queues are still untouched.
  velmor.attr("parse")(core.source_text);
  velmor.attr("vm_mode") = "on";
  PreparedRun run = prepare_run(velmor, core.source_text, std::string(msg::kDefaultFilename), core.breakpoints);
  // A program started earlier is stopped before its queues go.
  core.stop_program();
  core.velmor_globals = run.globals;
  // The new queues may replace the old ones only now: the old program thread has been joined and
  // no longer uses them.
  core.command_sender = std::move(run.command_sender);
  core.event_receiver = std::move(run.event_receiver);
  core.vm = run.vm;
  core.sourcemap = run.sourcemap;
  core.line_bytes = run.line_bytes;
  core.state = 1;
  // The sender is moved, not copied. If the session kept one, the event queue would never close
  // and a wait after the program's end would last the full timeout.
  core.program.start(std::move(run.event_sender), run.executor, velmor.attr("code"), run.vm);
}

// Waits up to `timeout` seconds, 300 by default, for the next event and records it in the core.
// Returns ("paused", data), ("finished", result) or ("error", message), or None when nothing was
// received.
py::object wait_for_event(SessionCore& core, py::handle timeout) {
  double seconds = 300.0;
  if (!timeout.is_none()) {
    seconds = PyFloat_AsDouble(timeout.ptr());
    // -1.0 is also a number a caller may pass, so only a pending error marks a failed conversion;
    // a real -1.0 is rejected below as out of range.
    if (seconds == -1.0 && PyErr_Occurred()) throw_with_note("timeout");
  }
  // Before the first start there is nothing to wait for. This precedes the range check, so a
  // negative timeout gives None here and not a ValueError.
  if (!core.event_receiver) return py::none();
  // Written as a negation so that NaN, for which every comparison is false, is refused along with
  // negative values. The upper bound is 2^64 seconds.
  if (!(seconds >= 0.0) || !std::isfinite(seconds) || seconds >= 18446744073709551616.0) {
    PyErr_SetString(PyExc_ValueError, std::string(msg::kBadTimeout).c_str());
    throw py::error_already_set();
  }
  // Beyond a century the deadline would overflow the clock; no caller waits that long.
  const double capped = std::min(seconds, 3.0e9);
  // The cap of 3.0e9 seconds makes 3e18 nanoseconds, below the int64 limit of about 9.22e18, which
  // leaves room for adding the clock's present value.
  const auto wait = std::chrono::nanoseconds(static_cast<int64_t>(std::llround(capped * 1e9)));
  // Declared outside the unlocked block, since it can hold Python references that must be dropped
  // with the interpreter lock held.
  DebugEvent event;
  ReceiveStatus status;
  {
    // The program thread needs the lock to run and to produce the event awaited here.
    py::gil_scoped_release released;
    status = core.event_receiver.receive_until(std::chrono::steady_clock::now() + wait, &event);
  }
  // A timeout and a closed queue look alike to the caller, and both leave `state` as it was.
  if (status != ReceiveStatus::Received) return py::none();
  if (auto* paused = std::get_if<PausedEvent>(&event)) {
    core.last_pause_line = paused->line;
    core.last_pause_col = paused->col;
    core.last_pause_snippet = paused->snippet;
    core.last_pause_locals_repr = paused->locals_repr;
    core.last_pause_call_stack = paused->call_stack;
    core.last_pause_start_byte = paused->start_byte;
    core.last_pause_locals_py = paused->locals.to_python();
    core.state = 2;
    // The tuple's order is part of the Python interface: line, column, variable reprs, snippet,
    // call stack, start byte, and the variables as Python objects.
    py::tuple data = py::make_tuple(paused->line, paused->col, text_pairs(paused->locals_repr), py::str(paused->snippet),
                                    line_pairs(paused->call_stack), paused->start_byte, core.last_pause_locals_py);
    return py::make_tuple("paused", data);
  }
  if (auto* finished = std::get_if<FinishedEvent>(&event)) {
    core.state = 3;
    return py::make_tuple("finished", finished->result.to_python());
  }
  core.state = 4;
  return py::make_tuple("error", py::str(std::get<ErrorEvent>(event).message));
}

// Applies the named VM method to each byte of the line. `core.breakpoints` isn't changed, so a
// later start doesn't know of breakpoints set this way.
void runtime_breakpoint(SessionCore& core, py::handle line_arg, const char* method) {
  const uint32_t line = u32_arg(line_arg, "line");
  // Before the first start both objects are null, and the call does nothing. The line has been
  // converted by then, so a bad argument raises even without a program.
  if (core.vm.is_none() || core.sourcemap.is_none() || !core.vm || !core.sourcemap) return;
  for (uint32_t offset : runtime_breakpoint_bytes(core.sourcemap, core.line_bytes.get(), line))
    core.vm.attr(method)(offset);
}

// CPython takes a leading signature closed by "--" and a blank line as `__text_signature__`, which
// lets `inspect.signature` show the parameters.
std::string doc_with(const char* signature, const char* text) {
  return text ? fmt::format("{}\n--\n\n{}", signature, text) : fmt::format("{}\n--\n\n", signature);
}

}  // namespace

void register_debug_session(py::module_& m) {
  py::class_<PyDebugSession, std::unique_ptr<PyDebugSession>> session_class(m, kSessionName, msg::kSessionDoc);
  define_members_on_first_use(session_class, +[](py::class_<PyDebugSession, std::unique_ptr<PyDebugSession>>& cls) {
    // Used by position below, docs[0] to docs[10]. An entry inserted in the middle shifts the
    // texts of all later methods.
    static const std::string docs[] = {
        doc_with("add_breakpoint($self, line)", nullptr),
        doc_with("remove_breakpoint($self, line)", nullptr),
        doc_with("start($self, velmor)", msg::kStartDoc),
        doc_with("send_command($self, action)", msg::kSendCommandDoc),
        doc_with("wait_for_event($self, timeout=None)", msg::kWaitForEventDoc),
        doc_with("get_last_pause_locals_py($self)", msg::kLocalsPyDoc),
        doc_with("get_sourcemap($self)", msg::kGetSourcemapDoc),
        doc_with("get_vm($self)", msg::kGetVmDoc),
        doc_with("get_velmor_globals($self)", msg::kGetGlobalsDoc),
        doc_with("add_runtime_breakpoint($self, line)", msg::kAddRuntimeDoc),
        doc_with("remove_runtime_breakpoint($self, line)", msg::kRemoveRuntimeDoc),
    };
    cls.def(py::init([](py::handle source) { return std::make_unique<PyDebugSession>(str_arg(source, "source_text")); }),
            py::arg("source_text"))
        .def(
            "add_breakpoint",
            [](PyDebugSession& s, py::handle line) {
              SessionCore& core = owned(s);
              Access use = Access::exclusive(s.flag);
              core.breakpoints.insert(u32_arg(line, "line"));
            },
            docs[0].c_str(), py::arg("line"))
        .def(
            "remove_breakpoint",
            [](PyDebugSession& s, py::handle line) {
              SessionCore& core = owned(s);
              Access use = Access::exclusive(s.flag);
              core.breakpoints.erase(u32_arg(line, "line"));
            },
            docs[1].c_str(), py::arg("line"))
        .def(
            "start",
            [](PyDebugSession& s, py::handle velmor) {
              SessionCore& core = owned(s);
              Access use = Access::exclusive(s.flag);
              start_session(core, velmor);
            },
            docs[2].c_str(), py::arg("velmor"))
        .def(
            "send_command",
            [](PyDebugSession& s, py::handle action) {
              SessionCore& core = owned(s);
              Access use = Access::shared(s.flag);
              // Converted before the sender is checked, so an argument of the wrong type raises
              // even when no program has been started, where a valid word is silently ignored.
              const std::string word = str_arg(action, "action");
              if (!core.command_sender) return;
              uint8_t code = action_of_word(word);
              // The send fails once the callback holding the receiver is gone, as after the
              // program's end, and the caller gets a RuntimeError.
              if (!core.command_sender.send(code)) {
                PyErr_SetString(PyExc_RuntimeError, std::string(msg::kChannelClosed).c_str());
                throw py::error_already_set();
              }
            },
            docs[3].c_str(), py::arg("action"))
        .def(
            "wait_for_event",
            [](PyDebugSession& s, py::handle timeout) {
              SessionCore& core = owned(s);
              Access use = Access::exclusive(s.flag);
              return wait_for_event(core, timeout);
            },
            docs[4].c_str(), py::arg("timeout") = py::none())
        .def_property_readonly("state",
                               [](PyDebugSession& s) {
                                 SessionCore& core = owned(s);
                                 Access use = Access::shared(s.flag);
                                 return core.state < msg::kStateNames.size() ? msg::kStateNames[core.state]
                                                                             : msg::kUnknownState;
                               })
        .def_property_readonly("last_pause_line",
                               [](PyDebugSession& s) {
                                 SessionCore& core = owned(s);
                                 Access use = Access::shared(s.flag);
                                 return optional_int(core.last_pause_line);
                               })
        .def_property_readonly("last_pause_col",
                               [](PyDebugSession& s) {
                                 SessionCore& core = owned(s);
                                 Access use = Access::shared(s.flag);
                                 return optional_int(core.last_pause_col);
                               })
        .def_property_readonly("last_pause_snippet",
                               [](PyDebugSession& s) -> py::object {
                                 SessionCore& core = owned(s);
                                 Access use = Access::shared(s.flag);
                                 if (!core.last_pause_snippet) return py::none();
                                 return py::str(*core.last_pause_snippet);
                               })
        .def_property_readonly("last_pause_start_byte",
                               [](PyDebugSession& s) {
                                 SessionCore& core = owned(s);
                                 Access use = Access::shared(s.flag);
                                 return optional_int(core.last_pause_start_byte);
                               })
        .def_property_readonly("last_pause_locals_repr",
                               [](PyDebugSession& s) -> py::object {
                                 SessionCore& core = owned(s);
                                 Access use = Access::shared(s.flag);
                                 if (!core.last_pause_locals_repr) return py::none();
                                 return text_pairs(*core.last_pause_locals_repr);
                               })
        .def_property_readonly("last_pause_call_stack",
                               [](PyDebugSession& s) -> py::object {
                                 SessionCore& core = owned(s);
                                 Access use = Access::shared(s.flag);
                                 if (!core.last_pause_call_stack) return py::none();
                                 return line_pairs(*core.last_pause_call_stack);
                               })
        .def(
            "get_last_pause_locals_py",
            [](PyDebugSession& s) -> py::object {
              SessionCore& core = owned(s);
              Access use = Access::shared(s.flag);
              // The objects kept from the pause itself, not the reprs. The same object is returned
              // on each call until the next pause replaces it.
              return core.last_pause_locals_py ? core.last_pause_locals_py : py::none();
            },
            docs[5].c_str())
        .def(
            "get_sourcemap",
            [](PyDebugSession& s) -> py::object {
              SessionCore& core = owned(s);
              Access use = Access::shared(s.flag);
              return core.sourcemap ? core.sourcemap : py::none();
            },
            docs[6].c_str())
        .def(
            "get_vm",
            [](PyDebugSession& s) -> py::object {
              SessionCore& core = owned(s);
              Access use = Access::shared(s.flag);
              return core.vm ? core.vm : py::none();
            },
            docs[7].c_str())
        .def(
            "get_velmor_globals",
            [](PyDebugSession& s) -> py::object {
              SessionCore& core = owned(s);
              Access use = Access::shared(s.flag);
              return core.velmor_globals ? core.velmor_globals : py::none();
            },
            docs[8].c_str())
        .def(
            "add_runtime_breakpoint",
            [](PyDebugSession& s, py::handle line) {
              SessionCore& core = owned(s);
              Access use = Access::shared(s.flag);
              runtime_breakpoint(core, line, "add_debug_breakpoint");
            },
            docs[9].c_str(), py::arg("line"))
        .def(
            "remove_runtime_breakpoint",
            [](PyDebugSession& s, py::handle line) {
              SessionCore& core = owned(s);
              Access use = Access::shared(s.flag);
              runtime_breakpoint(core, line, "remove_debug_breakpoint");
            },
            docs[10].c_str(), py::arg("line"));
  });
  use_bare_class_name(m, kSessionName);
  no_class_doc(m, kSessionName);
}

void register_debug_classes(py::module_& m) {
  // The setting ends when `options` goes out of scope, so it is made before the three
  // registrations. It keeps pybind11 from adding generated signatures to docstrings that carry
  // their own.
  py::options options;
  options.disable_function_signatures();
  register_debug_session(m);
  register_debug_callback(m);
  register_console_debugger(m);
}

}  // namespace velmor::debugger
