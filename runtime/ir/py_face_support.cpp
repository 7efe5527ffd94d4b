/*
 * Converts Python integers, strings and booleans to native values for the IR classes, and builds
 * the errors they report. The int64 path leaves an error naming the argument, while the int32 path
 * clears its error so that a caller can try something else. The remaining helpers hash text,
 * compare objects and measure the C stack left to the calling thread.
 */
#include "runtime/ir/py_face_support.h"

#include <fmt/format.h>

#include <pthread.h>

#include <cstring>

#include "engine/siphash.h"
#include "runtime/ir/ir_face_messages.h"
#include "runtime/value/py_error.h"
#include "runtime/value/py_ref.h"

namespace velmor::ir {

void raise_argument_error(PyObject* exception_class, const char* name, std::string_view text) {
  vm::set_error_text(exception_class, fmt::format(msg::kArgumentError, name, text));
}

void name_pending_error(const char* name) {
  // Only the conversion's own errors name the argument; whatever Python code run by the
  // conversion raised goes on unchanged.
  if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_OverflowError)) return;
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalizing turns a value that may still be a bare message into an exception instance, so its
  // str is the message text.
  PyErr_NormalizeException(&type, &value, &traceback);
  vm::PyRef type_ref = vm::PyRef::steal(type), value_ref = vm::PyRef::steal(value),
            traceback_ref = vm::PyRef::steal(traceback);
  vm::PyRef text = vm::PyRef::steal(value ? PyObject_Str(value) : nullptr);
  std::optional<std::string> message = text ? utf8_text(text.get()) : std::nullopt;
  // A str that failed above left its own error, which must go before the new one is raised; the
  // message is then empty.
  PyErr_Clear();
  raise_argument_error(type ? type : PyExc_TypeError, name, message ? *message : std::string());
}

bool int64_argument(PyObject* value, const char* name, std::int64_t& out) {
  vm::PyRef index = vm::PyRef::steal(PyNumber_Index(value));
  if (!index) {
    name_pending_error(name);
    return false;
  }
  long long v = PyLong_AsLongLong(index.get());
  // -1 is also a legal value, so only a pending error marks failure.
  if (v == -1 && PyErr_Occurred()) {
    name_pending_error(name);
    return false;
  }
  out = v;
  return true;
}

bool int32_quiet(PyObject* value, std::int32_t& out) {
  vm::PyRef index = vm::PyRef::steal(PyNumber_Index(value));
  if (!index) {
    PyErr_Clear();
    return false;
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // On overflow the call returns -1 without setting an error, hence the separate flag. 2147483648
  // fits a long long but is refused by the range test.
  if (overflow || (v == -1 && PyErr_Occurred()) || v < INT32_MIN || v > INT32_MAX) {
    PyErr_Clear();
    return false;
  }
  out = static_cast<std::int32_t>(v);
  return true;
}

std::optional<std::string> utf8_text(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (!data) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(size));
}

PyObject* new_text(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
}

bool is_bool_like(PyObject* value) {
  if (PyBool_Check(value)) return true;
  // Comparing type names recognises numpy scalars without importing numpy.
  const char* name = Py_TYPE(value)->tp_name;
  return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

Py_hash_t text_identity_hash(std::string_view text) {
  engine::SipHasher13 hasher(engine::SipKeys{0, 0});
  hasher.write(text.data(), text.size());
  hasher.write_u8(0xFF);
  auto hash = static_cast<std::int64_t>(hasher.finish());
  return hash == -1 ? -2 : static_cast<Py_hash_t>(hash);
}

bool native_stack_low(std::size_t reserve) {
  // The lowest address of the thread's stack, found once per thread; 1 when unknown.
  thread_local std::uintptr_t low = 0;
  if (!low) {
    // Marked unknown before asking, so a failed query is not repeated on each call.
    low = 1;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      std::size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr) low = reinterpret_cast<std::uintptr_t>(addr);
      pthread_attr_destroy(&attr);
    }
  }
  if (low == 1) return false;
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  // The stack grows downwards: with 8 MiB and the default 256 KiB reserve, this turns true once
  // more than 7.75 MiB is in use.
  return here < low + reserve;
}

int refuse_delete() {
  PyErr_SetString(PyExc_AttributeError, msg::kCannotDelete);
  return -1;
}

int equal_truth(PyObject* a, PyObject* b) {
  // Unlike PyObject_RichCompareBool, this takes no identity shortcut, so a NaN is unequal to
  // itself.
  vm::PyRef result = vm::PyRef::steal(PyObject_RichCompare(a, b, Py_EQ));
  if (!result) return -1;
  return PyObject_IsTrue(result.get());
}

}  // namespace velmor::ir
