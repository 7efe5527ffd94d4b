// DebugCallback: what the VM calls at each pause of a debugged program. It turns the pause into
// a Paused event for the front end, waits without the interpreter lock for the front end's
// action (five attempts of sixty seconds, then Continue), and returns the action. A closed
// command queue (the front end is gone) answers Continue at once. The source map's mutex guards
// only its lazily built line table, never a wait.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "runtime/debug/debug_session.h"
#include "runtime/debug/debugger_messages.h"
#include "runtime/debug/debugger_registration.h"
#include "runtime/module_registration.h"
#include "tools/sourcemap/source_map.h"

namespace velmor::debugger {

namespace {

// Together the attempts bound one pause to 5 x 60 = 300 seconds without an answer.
constexpr int kWaitAttempts = 5;
constexpr auto kAttemptLength = std::chrono::seconds(60);
constexpr uint64_t kSnippetContextLines = 2;

// State behind one DebugCallback object. It owns its ends of both channels, so destroying it
// closes them for the front end. The mutex makes the struct immovable, which is why it is built on
// the heap and handed to Python through a unique_ptr.
struct PyDebugCallback {
  PyDebugCallback(CommandReceiver commands, EventSender events, std::string source, std::string filename)
      : command_receiver(std::move(commands)),
        event_sender(std::move(events)),
        source_map(std::move(source), std::move(filename)) {}

  CommandReceiver command_receiver;
  EventSender event_sender;
  std::mutex map_mutex;
  tools::SourceMap source_map;
  AccessFlag flag;
};

// Writes through C stdio rather than sys.stderr, because wait_for_action calls it without the
// interpreter lock.
void write_stderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Builds the whole event before anything is sent, so an exception from a bad argument or a failing
// repr() leaves the front end with no partial event. The container types are checked before the
// source map is consulted.
PausedEvent paused_event(PyDebugCallback& cb, py::handle start_arg, py::handle locals_arg, py::handle stack_arg) {
  PausedEvent event;
  event.start_byte = u32_arg(start_arg, "start_byte");
  if (!PyDict_Check(locals_arg.ptr())) raise_not_instance(locals_arg, "PyDict", "locals_dict");
  if (!PyList_Check(stack_arg.ptr())) raise_not_instance(stack_arg, "PyList", "call_stack");
  {
    std::lock_guard<std::mutex> lock(cb.map_mutex);
    std::tie(event.line, event.col) = cb.source_map.byte_to_line_col(event.start_byte);
  }
  {
    std::lock_guard<std::mutex> lock(cb.map_mutex);
    // The end is computed in 64 bits: a start of 4294967295 gives 4294967296 instead of wrapping
    // to 0.
    event.snippet = cb.source_map.get_snippet(event.start_byte, uint64_t{event.start_byte} + 1, kSnippetContextLines);
  }
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  py::object dict = py::reinterpret_borrow<py::object>(locals_arg);
  while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
    // PyDict_Next lends its references, and repr() below can run program code, so the key and
    // value are held for the length of the step.
    py::object keep_key = py::reinterpret_borrow<py::object>(key);
    py::object keep_value = py::reinterpret_borrow<py::object>(value);
    if (!PyUnicode_Check(key)) raise_not_instance(key, "str", "locals_dict");
    std::string name = text_of(key);
    PyObject* repr = PyObject_Repr(value);
    // Unlike repr_or_unknown, a failing repr() is passed on to the caller of the callback, without
    // a note.
    if (!repr) throw py::error_already_set();
    std::string text = text_of(repr);
    Py_DECREF(repr);
    event.locals_repr.emplace_back(std::move(name), std::move(text));
  }
  // Orders the locals by the bytes of their names, not by insertion, so "Z" comes before "a".
  std::stable_sort(event.locals_repr.begin(), event.locals_repr.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // The copy is shallow: names the program rebinds later do not show in the event, but changes
  // inside a shared object do.
  PyObject* copy = PyDict_Copy(dict.ptr());
  if (!copy) throw py::error_already_set();
  event.locals = OwnedObject::steal(copy);
  py::list stack = py::reinterpret_borrow<py::list>(stack_arg);
  for (py::handle item : stack) {
    if (!PyTuple_Check(item.ptr())) raise_not_instance(item, "PyTuple", "call_stack");
    // Items after the second are ignored, so ("main", 12, extra) counts as ("main", 12). The size
    // test protects the unchecked PyTuple_GET_ITEM calls below.
    if (PyTuple_GET_SIZE(item.ptr()) < 2) {
      PyErr_SetString(PyExc_IndexError, "tuple index out of range");
      throw_with_note("call_stack");
    }
    std::string name = str_arg(PyTuple_GET_ITEM(item.ptr(), 0), "call_stack");
    event.call_stack.emplace_back(std::move(name), u32_arg(PyTuple_GET_ITEM(item.ptr(), 1), "call_stack"));
  }
  return event;
}

uint8_t wait_for_action(PyDebugCallback& cb) {
  // Releasing the lock lets other Python threads, including one that must supply the action, run
  // during the wait. Nothing in this function may touch a Python object; the lock is taken back on
  // every return.
  py::gil_scoped_release released;
  for (int attempt = 1; attempt <= kWaitAttempts; ++attempt) {
    uint8_t action = kContinue;
    // The deadline is computed anew for each attempt, so each gets its full length. An action
    // already queued is returned even if the sender has since gone.
    switch (cb.command_receiver.receive_until(std::chrono::steady_clock::now() + kAttemptLength, &action)) {
      case ReceiveStatus::Received: return action;
      case ReceiveStatus::Closed: return kContinue;
      case ReceiveStatus::TimedOut: write_stderr(fmt::format(msg::kNoCommand, attempt, kWaitAttempts)); break;
    }
  }
  write_stderr(std::string(msg::kAutoContinue));
  return kContinue;
}

}  // namespace

py::object new_debug_callback(CommandReceiver commands, EventSender events, std::string source, std::string filename) {
  // The unique_ptr passes ownership to the new Python object and matches the holder type declared
  // in register_debug_callback.
  return py::cast(std::make_unique<PyDebugCallback>(std::move(commands), std::move(events), std::move(source),
                                                    std::move(filename)));
}

void register_debug_callback(py::module_& m) {
  py::class_<PyDebugCallback, std::unique_ptr<PyDebugCallback>> callback_class(m, "DebugCallback");
  define_members_on_first_use(callback_class, +[](py::class_<PyDebugCallback, std::unique_ptr<PyDebugCallback>>& cls) {
    cls.def(
        "__call__",
        [](PyDebugCallback& cb, py::handle start_byte, py::handle locals_dict, py::handle call_stack) {
          // Shared access is held through the whole wait, so overlapping calls on one callback are
          // allowed while an exclusive request would fail.
          Access use = Access::shared(cb.flag);
          PausedEvent event = paused_event(cb, start_byte, locals_dict, call_stack);
          // send takes a DebugEvent by reference and moves from it only on success. A refused
          // event stays in this variable and is destroyed here, after the wait.
          DebugEvent message = std::move(event);
          cb.event_sender.send(message);  // a front end that is gone drops it
          return static_cast<int>(wait_for_action(cb));
        },
        py::arg("start_byte"), py::arg("locals_dict"), py::arg("call_stack"));
  });
  use_bare_class_name(m, "DebugCallback");
  no_class_doc(m, "DebugCallback");
}

}  // namespace velmor::debugger
