// The Python class HotLoopDetector: a thin wrapper around the JIT's hot counter. Each method
// borrows the object for its duration (the mutating ones exclusively), so a re-entrant call is
// refused with the usual borrow error instead of changing the counter under its caller.
#include "runtime/vm/py_hot_loop_detector.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <utility>

#include "core/jit/hot_counter.h"
#include "runtime/code/py_borrow.h"
#include "runtime/module_registration.h"
#include "runtime/value/py_error.h"
#include "runtime/vm/vm_messages.h"

namespace py = pybind11;

namespace velmor::vm {
namespace {

// The text up to the `--` line is CPython's form for a signature inside a docstring: it becomes
// `__text_signature__`, and the rest is what `__doc__` shows. Changing the marker or the blank
// line after it breaks that split.
inline constexpr const char* kDetectorDoc =
    "HotLoopDetector(threshold=...)\n--\n\nPython-exposed hot loop detector (thin wrapper around velmor_core).";
inline constexpr const char* kRecordCallDoc =
    "record_call($self, func_id)\n--\n\nRecord a function call. Returns true if function just became hot.";
inline constexpr const char* kMarkCompiledDoc =
    "mark_compiled($self, func_id)\n--\n\nMark a function as compiled (stop tracking it).";
inline constexpr const char* kIsHotDoc = "is_hot($self, func_id)\n--\n\nCheck if a function is currently hot.";
inline constexpr const char* kIsCompiledDoc =
    "is_compiled($self, func_id)\n--\n\nCheck if a function has been compiled.";
inline constexpr const char* kGetStatsDoc = "get_stats($self)\n--\n\nGet profiling statistics.";
inline constexpr const char* kResetDoc = "reset($self)\n--\n\nReset all profiling data.";
inline constexpr const char* kKeyTracked = "total_functions_tracked";
inline constexpr const char* kKeyHot = "hot_functions";
inline constexpr const char* kKeyCompiled = "compiled_functions";

// The init factory below returns this by value, so both members have to stay movable. The flag
// sits beside the counter because the borrow is per object: a call on one detector does not block
// a call on another.
struct PyHotLoopDetector {
  jit::HotCounter counter;
  PyBorrowFlag borrow;
};

// Throws the pending borrow error when the flag is already held in a conflicting way. Otherwise
// the returned guard keeps the borrow while it lives, so callers bind it to a local; a discarded
// temporary would end the borrow before the counter is touched.
PyBorrow borrow_of(PyHotLoopDetector& self, bool exclusive) {
  std::optional<PyBorrow> b = exclusive ? PyBorrow::exclusive(self.borrow) : PyBorrow::shared(self.borrow);
  if (!b) throw py::error_already_set();
  return std::move(*b);
}

// The view points into the UTF-8 text cached inside the str, so it is good only while that str
// lives; the callers use it within the call that holds the argument.
std::string_view func_id_argument(py::handle value) {
  Py_ssize_t n = 0;
  const char* text = PyUnicode_Check(value.ptr()) ? PyUnicode_AsUTF8AndSize(value.ptr(), &n) : nullptr;
  if (!text) {
    // Two failures arrive here with a null text: a value that is not a str, for which nothing is
    // pending yet, and a str without a UTF-8 form such as a lone surrogate, whose
    // UnicodeEncodeError is kept.
    if (!PyErr_Occurred())
      set_error_text(PyExc_TypeError, fmt::format(msg::kArgumentType, "func_id", "str", Py_TYPE(value.ptr())->tp_name));
    throw py::error_already_set();
  }
  return {text, static_cast<std::size_t>(n)};
}

// Each path but the in-range return leaves an error pending for the throw at the end. 4294967295
// is accepted, 4294967296 gets the range message, and -1 or 2**64 keeps the OverflowError that
// Python raised itself.
uint32_t threshold_argument(py::handle value) {
  if (!PyLong_Check(value.ptr()))
    set_error_text(PyExc_TypeError, fmt::format(msg::kArgumentType, "threshold", "int", Py_TYPE(value.ptr())->tp_name));
  else {
    const unsigned long long n = PyLong_AsUnsignedLongLong(value.ptr());
    if (!PyErr_Occurred()) {
      if (n <= UINT32_MAX) return static_cast<uint32_t>(n);
      set_error_text(PyExc_OverflowError, fmt::format(msg::kArgumentRange, "threshold", n));
    }
  }
  throw py::error_already_set();
}

}  // namespace

void register_hot_loop_detector(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  py::class_<PyHotLoopDetector> hot_loop_detector_class(m, "HotLoopDetector", kDetectorDoc);
  define_members_on_first_use(hot_loop_detector_class, +[](py::class_<PyHotLoopDetector>& cls) {
    cls.def(py::init([](py::handle threshold) {
               // None, the default, picks the JIT's own threshold; 0 is an int in range and is
               // passed on as given.
               return PyHotLoopDetector{
                   jit::HotCounter(threshold.is_none() ? jit::kDefaultHotThreshold : threshold_argument(threshold)), {}};
             }),
             py::arg("threshold") = py::none())
        .def(
            "record_call",
            [](PyHotLoopDetector& self, py::handle func_id) {
              // Taken before the argument is converted, so a conflicting call reports the borrow
              // error even when func_id is bad as well.
              auto b = borrow_of(self, true);
              return self.counter.record_call(func_id_argument(func_id));
            },
            kRecordCallDoc, py::arg("func_id"))
        .def(
            "mark_compiled",
            [](PyHotLoopDetector& self, py::handle func_id) {
              auto b = borrow_of(self, true);
              self.counter.mark_compiled(func_id_argument(func_id));
            },
            kMarkCompiledDoc, py::arg("func_id"))
        .def(
            "is_hot",
            [](PyHotLoopDetector& self, py::handle func_id) {
              auto b = borrow_of(self, false);
              return self.counter.is_hot(func_id_argument(func_id));
            },
            kIsHotDoc, py::arg("func_id"))
        .def(
            "is_compiled",
            [](PyHotLoopDetector& self, py::handle func_id) {
              auto b = borrow_of(self, false);
              return self.counter.is_compiled(func_id_argument(func_id));
            },
            kIsCompiledDoc, py::arg("func_id"))
        .def(
            "get_stats",
            [](PyHotLoopDetector& self) {
              // One borrow spans the three reads, so the counts describe the same state of the
              // counter.
              auto b = borrow_of(self, false);
              py::dict out;
              out[kKeyTracked] = self.counter.tracked();
              out[kKeyHot] = self.counter.hot_count();
              out[kKeyCompiled] = self.counter.compiled_count();
              return out;
            },
            kGetStatsDoc)
        .def(
            "reset",
            [](PyHotLoopDetector& self) {
              auto b = borrow_of(self, true);
              self.counter.reset();
            },
            kResetDoc);
  });
}

}  // namespace velmor::vm
