/*
 * Converts Python arguments to C++ values, makes display texts from Python objects, and ties
 * borrow counts and references to C++ lifetimes. Number conversions pass through index_of and
 * unsigned_of, and list conversions pass through for_each_item, so one bad item abandons the whole
 * list. Failures the converters detect leave through throw_with_note as py::error_already_set. The
 * display helpers instead clear an error from str() or repr() and use a fallback text. Apart from
 * OwnedObject::reset, which takes the interpreter lock itself, the code that calls Python relies
 * on the caller holding it.
 */
#include "runtime/debug/debug_args.h"

#include <fmt/format.h>

#include "runtime/debug/debugger_messages.h"

namespace velmor::debugger {

namespace {

[[noreturn]] void raise_text(PyObject* type, std::string_view text, const char* param) {
  // The copy supplies the terminating NUL that PyErr_SetString needs and a string_view does not
  // promise.
  PyErr_SetString(type, std::string(text).c_str());
  throw_with_note(param);
}

// An int through __index__; the conversion error (with the note) otherwise.
py::object index_of(py::handle value, const char* param) {
  // Testing the type first gives the wording of raise_not_instance instead of CPython's own. A
  // bool passes, being an int subclass, so True converts to 1; a float has no __index__ and is
  // refused.
  if (!PyLong_Check(value.ptr()) && !PyIndex_Check(value.ptr())) raise_not_instance(value, "int", param);
  PyObject* index = PyNumber_Index(value.ptr());
  if (!index) throw_with_note(param);
  return py::reinterpret_steal<py::object>(index);
}

uint64_t unsigned_of(py::handle value, const char* param, uint64_t limit) {
  py::object index = index_of(value, param);
  const unsigned long long n = PyLong_AsUnsignedLongLong(index.ptr());
  // All bits set is both the error marker and a valid value, so only a pending exception tells
  // them apart: 2**64-1 passes here, while -1 has raised OverflowError.
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_with_note(param);
  // For a byte the limit is 255, so 255 is returned and 256 raises OverflowError. With a limit of
  // UINT64_MAX this test cannot fire, because CPython has already refused larger ints.
  if (n > limit) raise_text(PyExc_OverflowError, "out of range integral type conversion attempted", param);
  return n;
}

PyObject* panic_type() {
  // The type is created once, on the first panic, so later panics raise the same class.
  static PyObject* type = PyErr_NewException("velmor._vorn.PanicException", PyExc_BaseException, nullptr);
  return type;
}

}  // namespace

void throw_with_note(const char* param) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // An exception must already be pending. Normalizing turns a bare type and message into an
  // instance, which add_note needs.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value) {
    const std::string note = fmt::format(msg::kArgumentNote, param);
    PyObject* added = PyObject_CallMethod(value, "add_note", "s", note.c_str());
    // A failure to add the note is dropped, so the caller still gets the original exception.
    if (added) Py_DECREF(added);
    else PyErr_Clear();
    if (traceback) PyException_SetTraceback(value, traceback);
  }
  PyErr_Restore(type, value, traceback);
  throw py::error_already_set();
}

void raise_not_instance(py::handle got, std::string_view expected, const char* param) {
  raise_text(PyExc_TypeError, fmt::format(msg::kNotAnInstance, type_name(got), expected), param);
}

std::string str_arg(py::handle value, const char* param) {
  if (!PyUnicode_Check(value.ptr())) raise_not_instance(value, "str", param);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  // A str holding a lone surrogate has no UTF-8 form and fails here with the note, whereas text_of
  // substitutes the character.
  if (!data) throw_with_note(param);
  return std::string(data, static_cast<std::size_t>(size));
}

uint32_t u32_arg(py::handle value, const char* param) {
  return static_cast<uint32_t>(unsigned_of(value, param, UINT32_MAX));
}

uint64_t u64_arg(py::handle value, const char* param) { return unsigned_of(value, param, UINT64_MAX); }

bool bool_arg(py::handle value, const char* param) {
  // Strict on purpose of the check: the ints 0 and 1 are refused too, so comparing with Py_True is
  // enough below.
  if (!PyBool_Check(value.ptr())) raise_not_instance(value, "bool", param);
  return value.ptr() == Py_True;
}

py::object sequence_arg(py::handle value, const char* param) {
  // A str would pass PySequence_Check and be split into characters, so it has to be refused first.
  if (PyUnicode_Check(value.ptr())) raise_text(PyExc_TypeError, msg::kStrNotSequence, param);
  if (!PySequence_Check(value.ptr())) raise_not_instance(value, "Sequence", param);
  // A list or tuple comes back as itself with a new reference; another sequence is iterated into a
  // new list.
  PyObject* items = PySequence_Fast(value.ptr(), "expected a sequence");
  if (!items) throw_with_note(param);
  return py::reinterpret_steal<py::object>(items);
}

namespace {

template <class Each>
void for_each_item(py::handle value, const char* param, Each&& each) {
  py::object items = sequence_arg(value, param);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
  PyObject** data = PySequence_Fast_ITEMS(items.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) each(py::handle(data[i]));
}

py::handle pair_item(py::handle item, Py_ssize_t index) { return PyTuple_GET_ITEM(item.ptr(), index); }

void check_pair(py::handle item, const char* param) {
  // This must run before pair_item, whose macro checks neither type nor size. A two-item list is
  // refused as well.
  if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2)
    raise_text(PyExc_TypeError, fmt::format(msg::kPairExpected, type_name(item)), param);
}

}  // namespace

std::vector<uint32_t> u32_list_arg(py::handle value, const char* param) {
  std::vector<uint32_t> out;
  for_each_item(value, param, [&](py::handle item) { out.push_back(u32_arg(item, param)); });
  return out;
}

std::vector<std::pair<std::string, std::string>> text_pairs_arg(py::handle value, const char* param) {
  std::vector<std::pair<std::string, std::string>> out;
  for_each_item(value, param, [&](py::handle item) {
    check_pair(item, param);
    out.emplace_back(str_arg(pair_item(item, 0), param), str_arg(pair_item(item, 1), param));
  });
  return out;
}

std::vector<std::pair<std::string, uint32_t>> line_pairs_arg(py::handle value, const char* param) {
  std::vector<std::pair<std::string, uint32_t>> out;
  for_each_item(value, param, [&](py::handle item) {
    check_pair(item, param);
    out.emplace_back(str_arg(pair_item(item, 0), param), u32_arg(pair_item(item, 1), param));
  });
  return out;
}

std::string byte_source_arg(py::handle value, const char* param) {
  if (PyBytes_Check(value.ptr()))
    return std::string(PyBytes_AS_STRING(value.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(value.ptr())));
  if (PyByteArray_Check(value.ptr()))
    return std::string(PyByteArray_AS_STRING(value.ptr()), static_cast<std::size_t>(PyByteArray_GET_SIZE(value.ptr())));
  // Slow path, one int per byte: [65, 66] gives "AB", and 256 raises OverflowError.
  std::string out;
  for_each_item(value, param, [&](py::handle item) { out.push_back(static_cast<char>(unsigned_of(item, param, 255))); });
  return out;
}

std::string text_of(py::handle str) {
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(str.ptr(), &size)) return std::string(data, static_cast<std::size_t>(size));
  // Only a str that cannot be encoded gets here. The error is cleared before the second attempt,
  // which writes a question mark for each lone surrogate.
  PyErr_Clear();
  py::object raw = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(str.ptr(), "utf-8", "replace"));
  if (!raw) throw py::error_already_set();
  return std::string(PyBytes_AS_STRING(raw.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(raw.ptr())));
}

py::str decode_replacing(std::string_view bytes) {
  PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

std::string type_name(py::handle object) {
  PyObject* name = PyType_GetName(Py_TYPE(object.ptr()));
  if (!name) {
    PyErr_Clear();
    return Py_TYPE(object.ptr())->tp_name;
  }
  std::string text = text_of(name);
  Py_DECREF(name);
  return text;
}

std::string exception_text(py::handle exception) {
  std::string type = "?";
  if (PyObject* name = PyType_GetQualName(Py_TYPE(exception.ptr()))) {
    type = text_of(name);
    Py_DECREF(name);
  } else {
    PyErr_Clear();
  }
  std::string message(msg::kStrFailed);
  if (PyObject* str = PyObject_Str(exception.ptr())) {
    message = text_of(str);
    Py_DECREF(str);
  } else {
    PyErr_Clear();
  }
  return fmt::format(msg::kExceptionText, type, message);
}

std::string pending_exception_text() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  // Fetching takes the exception out of the interpreter, so str() can run in exception_text
  // without an error pending. With nothing pending, value stays null and the fallback text is
  // returned.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string text = value ? exception_text(value) : std::string(msg::kStrFailed);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return text;
}

std::string repr_or_unknown(py::handle object) {
  PyObject* repr = PyObject_Repr(object.ptr());
  if (!repr) {
    PyErr_Clear();
    return std::string(msg::kReprFailed);
  }
  std::string text = text_of(repr);
  Py_DECREF(repr);
  return text;
}

void raise_panic(std::string_view text) {
  PyErr_SetString(panic_type(), std::string(text).c_str());
  throw py::error_already_set();
}

Access Access::shared(AccessFlag& flag) {
  // Holds count upwards from 0 and an exclusive hold is -1, so two shared holds make 2 and block
  // exclusive() until both are gone.
  if (flag.state < 0) {
    PyErr_SetString(PyExc_RuntimeError, std::string(msg::kAlreadyMutablyBorrowed).c_str());
    throw py::error_already_set();
  }
  ++flag.state;
  return Access(&flag, false);
}

Access Access::exclusive(AccessFlag& flag) {
  if (flag.state != 0) {
    PyErr_SetString(PyExc_RuntimeError, std::string(msg::kAlreadyBorrowed).c_str());
    throw py::error_already_set();
  }
  flag.state = -1;
  return Access(&flag, true);
}

Access::~Access() {
  // A moved-from Access has a null flag and must not release the hold a second time.
  if (!flag_) return;
  if (exclusive_) flag_->state = 0;
  else --flag_->state;
}

py::object OwnedObject::to_python() const {
  return object_ ? py::reinterpret_borrow<py::object>(object_) : py::none();
}

void OwnedObject::reset() {
  // The member is emptied before the decref, since a finalizer may run Python code that reaches
  // this owner again.
  PyObject* object = std::exchange(object_, nullptr);
  // During interpreter shutdown the reference is left unreleased, because taking the lock then may
  // hang or end the thread.
  if (!object || _Py_IsFinalizing()) return;
  PyGILState_STATE state = PyGILState_Ensure();
  Py_DECREF(object);
  PyGILState_Release(state);
}

}  // namespace velmor::debugger
