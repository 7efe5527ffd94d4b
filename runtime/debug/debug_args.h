// What the debugger's Python faces share: argument conversions that raise the conversion's own
// exception with the note "while processing '{}'" naming the parameter, the access flag of its
// classes, the binding layer's fatal-error exception (derived from BaseException, never from
// Exception), exception display texts, and an owner of a Python reference that may be dropped
// on any thread.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::debugger {

namespace py = pybind11;

// Adds the note naming `param` to the pending exception and throws it.
[[noreturn]] void throw_with_note(const char* param);
// TypeError "'{}' object is not an instance of '{}'" with the note.
[[noreturn]] void raise_not_instance(py::handle got, std::string_view expected, const char* param);

std::string str_arg(py::handle value, const char* param);
uint32_t u32_arg(py::handle value, const char* param);
uint64_t u64_arg(py::handle value, const char* param);
bool bool_arg(py::handle value, const char* param);
// A sequence other than a str (TypeError "'str' object cannot be converted to a sequence"),
// as a list or tuple of its items.
py::object sequence_arg(py::handle value, const char* param);
std::vector<uint32_t> u32_list_arg(py::handle value, const char* param);
std::vector<std::pair<std::string, std::string>> text_pairs_arg(py::handle value, const char* param);
std::vector<std::pair<std::string, uint32_t>> line_pairs_arg(py::handle value, const char* param);
// The bytes of a bytes or bytearray object or of a sequence of ints from 0 to 255.
std::string byte_source_arg(py::handle value, const char* param);

// The UTF-8 text of a str (lone surrogates replaced); `data` of `size` bytes decoded with
// invalid sequences replaced by U+FFFD.
std::string text_of(py::handle str);
py::str decode_replacing(std::string_view bytes);
std::string type_name(py::handle object);

// "{type's qualified name}: {str()}", "<exception str() failed>" when str() raises.
std::string exception_text(py::handle exception);
// The pending exception's text (the exception cleared).
std::string pending_exception_text();
// repr() as text, "???" when it raises (the error cleared).
std::string repr_or_unknown(py::handle object);

// The binding layer's fatal-error exception: raised for a use from the wrong thread, a thread
// that cannot be started, and a standard error that cannot be written.
[[noreturn]] void raise_panic(std::string_view text);

// The access flag of the debugger's classes: any number of shared holds or one exclusive one;
// a conflicting request fails at once with RuntimeError "Already borrowed" (exclusive) or
// "Already mutably borrowed" (shared).
struct AccessFlag {
  int64_t state = 0;
};

class Access {
 public:
  static Access shared(AccessFlag& flag);
  static Access exclusive(AccessFlag& flag);
  Access(Access&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)), exclusive_(other.exclusive_) {}
  Access(const Access&) = delete;
  Access& operator=(const Access&) = delete;
  Access& operator=(Access&&) = delete;
  ~Access();

 private:
  Access(AccessFlag* flag, bool exclusive) : flag_(flag), exclusive_(exclusive) {}
  AccessFlag* flag_;
  bool exclusive_;
};

// One reference to a Python object, released under the interpreter lock from whatever thread
// drops it (the queues' items are dropped on either side).
class OwnedObject {
 public:
  OwnedObject() = default;
  static OwnedObject steal(PyObject* object) { return OwnedObject(object); }
  static OwnedObject borrow(PyObject* object) {
    Py_XINCREF(object);
    return OwnedObject(object);
  }
  OwnedObject(OwnedObject&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  OwnedObject& operator=(OwnedObject&& other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  OwnedObject(const OwnedObject&) = delete;
  OwnedObject& operator=(const OwnedObject&) = delete;
  ~OwnedObject() { reset(); }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // A new reference for Python (None when empty); needs the interpreter lock.
  py::object to_python() const;
  void reset();

 private:
  explicit OwnedObject(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace velmor::debugger
