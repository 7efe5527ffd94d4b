// The Python face of the io library: module `velmor_io`, the same six functions over Python's
// own streams and `builtins.open`. It shares no state with the native face.
#include <Python.h>

#include <array>
#include <climits>
#include <string>

#include "core/export.h"
#include "core/loader/resolve.h"
#include "plugins/kit/plugin_kit.h"
#include "plugins/kit/py_args.h"

namespace velmor::plugins::io {

namespace {

// A new reference to the module sys's attribute `name`, or null with the error set.
PyObject* sys_attribute(const char* name) {
  PyObject* sys = PyImport_ImportModule("sys");
  if (!sys) return nullptr;
  PyObject* value = PyObject_GetAttrString(sys, name);
  Py_DECREF(sys);
  return value;
}

// str(), else repr(), else the unprintable text (the repr failure goes to the unraisable hook).
PyObject* text_of(PyObject* value) {
  // Returns a new reference in each successful case. A failed `str()` leaves an exception set,
  // which must be cleared before `repr()` is called.
  PyObject* text = PyObject_Str(value);
  if (text) return text;
  PyErr_Clear();
  text = PyObject_Repr(value);
  if (text) return text;
  // Reporting the failure also clears it, so the fallback text is returned without a pending
  // exception. If building that text fails, null is returned with its own error set.
  PyErr_WriteUnraisable(value);
  return PyUnicode_FromFormat("<unprintable %s object>", Py_TYPE(value)->tp_name);
}

bool require_str(const char* function, const char* name, PyObject* value) {
  if (PyUnicode_Check(value)) return true;
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str, not %s", function, name, Py_TYPE(value)->tp_name);
  return false;
}

bool require_bool(const char* function, const char* name, PyObject* value) {
  if (PyBool_Check(value)) return true;
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be bool, not %s", function, name, Py_TYPE(value)->tp_name);
  return false;
}

// What distinguishes the four printing functions: the separator, ending and flush used when the
// caller gives none, the stream written to by default, and whether a `file` keyword is accepted at
// all.
struct PrintDefaults {
  const char* sep;
  const char* end;
  bool flush;
  bool error_stream;
  bool has_file;
};

// Shared body of the printing functions. It converts the values, joins them with `sep`, appends
// `end` and sends the result in a single `write` call, so a failing conversion leaves nothing half
// printed. For the values 1 and "a" under the `print` defaults the stream receives "1 a\n".
PyObject* print_like(const char* function, const PrintDefaults& d, PyObject* const* args, Py_ssize_t nargsf,
                     PyObject* kwnames) {
  static constexpr std::array<const char*, 4> kWithFile = {"sep", "end", "file", "flush"};
  static constexpr std::array<const char*, 3> kNoFile = {"sep", "end", "flush"};
  std::span<const char* const> params = d.has_file ? std::span<const char* const>(kWithFile)
                                                   : std::span<const char* const>(kNoFile);
  BoundArgs bound;
  if (!bind_py_args(function, params, 0, true, args, nargsf, kwnames, bound)) return nullptr;
  PyObject* sep = bound.slots[0];
  PyObject* end = bound.slots[1];
  PyObject* file = d.has_file ? bound.slots[2] : nullptr;
  // The slots follow the order of the chosen parameter list, so without `file` the `flush`
  // argument moves from index 3 to 2. A change to either list must be matched here.
  PyObject* flush = bound.slots[d.has_file ? 3 : 2];
  if ((sep && !require_str(function, "sep", sep)) || (end && !require_str(function, "end", end)) ||
      (flush && !require_bool(function, "flush", flush)))
    return nullptr;
  const bool flushing = flush ? flush == Py_True : d.flush;

  PyObject* pieces = PyList_New(0);
  if (!pieces) return nullptr;
  for (PyObject* value : bound.rest) {
    PyObject* text = text_of(value);
    if (!text || PyList_Append(pieces, text) < 0) {
      Py_XDECREF(text);
      Py_DECREF(pieces);
      return nullptr;
    }
    // The list took its own reference when the text was appended, so this one has to be given
    // back.
    Py_DECREF(text);
  }
  // A separator from the caller gets an extra reference so that the release below is the same
  // whether it was passed in or newly made. `end` and `file` are treated the same way.
  PyObject* sep_text = sep ? (Py_INCREF(sep), sep) : PyUnicode_FromString(d.sep);
  PyObject* joined = sep_text ? PyUnicode_Join(sep_text, pieces) : nullptr;
  Py_XDECREF(sep_text);
  Py_DECREF(pieces);
  if (!joined) return nullptr;
  PyObject* end_text = end ? (Py_INCREF(end), end) : PyUnicode_FromString(d.end);
  PyObject* whole = end_text ? PyUnicode_Concat(joined, end_text) : nullptr;
  Py_XDECREF(end_text);
  Py_DECREF(joined);
  if (!whole) return nullptr;

  // The stream is looked up after the values have been converted, so a `__str__` that replaces
  // `sys.stdout` affects this very call. Passing None for `file` means the default stream.
  PyObject* stream = file && file != Py_None ? (Py_INCREF(file), file)
                                             : sys_attribute(d.error_stream ? "stderr" : "stdout");
  if (!stream) {
    Py_DECREF(whole);
    return nullptr;
  }
  PyObject* written = PyObject_CallMethod(stream, "write", "O", whole);
  Py_DECREF(whole);
  if (!written) {
    Py_DECREF(stream);
    return nullptr;
  }
  Py_DECREF(written);
  if (flushing) {
    PyObject* flushed = PyObject_CallMethod(stream, "flush", nullptr);
    if (!flushed) {
      Py_DECREF(stream);
      return nullptr;
    }
    Py_DECREF(flushed);
  }
  Py_DECREF(stream);
  Py_RETURN_NONE;
}

PyObject* py_print(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return print_like("print", {" ", "\n", false, false, true}, args, n, kw);
}
PyObject* py_write(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return print_like("write", {"", "", true, false, true}, args, n, kw);
}
PyObject* py_writeln(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return print_like("writeln", {"", "\n", true, false, true}, args, n, kw);
}
PyObject* py_eprint(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return print_like("eprint", {" ", "\n", true, true, false}, args, n, kw);
}

PyObject* py_input(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static constexpr std::array<const char*, 1> kParams = {"prompt"};
  BoundArgs bound;
  if (!bind_py_args("input", kParams, 1, false, args, nargsf, kwnames, bound)) return nullptr;
  PyObject* prompt = bound.slots[0];
  if (prompt && !require_str("input", "prompt", prompt)) return nullptr;
  // The prompt is written and flushed before reading, since it has no newline and might otherwise
  // stay in the stream's buffer while the user is awaited. An empty prompt does not touch
  // `sys.stdout`.
  if (prompt && PyUnicode_GET_LENGTH(prompt) > 0) {
    PyObject* out = sys_attribute("stdout");
    if (!out) return nullptr;
    PyObject* r = PyObject_CallMethod(out, "write", "O", prompt);
    if (r) {
      Py_DECREF(r);
      r = PyObject_CallMethod(out, "flush", nullptr);
    }
    // `out` is released before `r` is tested, so the success and failure paths of both calls share
    // one release.
    Py_DECREF(out);
    if (!r) return nullptr;
    Py_DECREF(r);
  }
  PyObject* in = sys_attribute("stdin");
  if (!in) return nullptr;
  PyObject* line = PyObject_CallMethod(in, "readline", nullptr);
  Py_DECREF(in);
  if (!line) return nullptr;
  if (!PyUnicode_Check(line)) {
    PyErr_Format(PyExc_TypeError, "input() expected str from readline, not %s", Py_TYPE(line)->tp_name);
    Py_DECREF(line);
    return nullptr;
  }
  Py_ssize_t length = PyUnicode_GET_LENGTH(line);
  // An empty string from `readline` means end of input; a blank line arrives as "\n" and passes
  // this test.
  if (length == 0) {
    Py_DECREF(line);
    PyErr_SetString(PyExc_EOFError, "end of input");
    return nullptr;
  }
  // Drops one "\n" and then one "\r", so "abc\r\n" shrinks from 5 to 4 to 3 characters. The second
  // test needs `length > 0` because a blank line is already down to 0 and has no previous
  // character.
  if (PyUnicode_READ_CHAR(line, length - 1) == '\n') --length;
  if (length > 0 && PyUnicode_READ_CHAR(line, length - 1) == '\r') --length;
  PyObject* text = PyUnicode_Substring(line, 0, length);
  Py_DECREF(line);
  return text;
}

// Checks the argument types itself and then calls `builtins.open`, so the returned object is an
// ordinary Python file. `file` goes through unchecked, and the meaning of the mode is left to
// Python.
PyObject* py_open(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static constexpr std::array<const char*, 8> kParams = {"file",   "mode",    "buffering", "encoding",
                                                         "errors", "newline", "closefd",   "opener"};
  BoundArgs bound;
  if (!bind_py_args("open", kParams, kParams.size(), false, args, nargsf, kwnames, bound)) return nullptr;
  PyObject* file = bound.slots[0];
  if (!file) {
    PyErr_SetString(PyExc_TypeError, "open() missing required argument 'file' (pos 1)");
    return nullptr;
  }
  PyObject* mode = bound.slots[1];
  if (mode && !require_str("open", "mode", mode)) return nullptr;
  long buffering = -1;
  if (PyObject* b = bound.slots[2]) {
    if (!PyLong_Check(b)) {
      PyErr_Format(PyExc_TypeError, "open() argument 'buffering' must be int, not %s", Py_TYPE(b)->tp_name);
      return nullptr;
    }
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(b, &overflow);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    // Overflow is reported through the flag with a result of -1 and no exception, so it needs a
    // test of its own. The value must also fit a C int: 2147483648 is refused here, while -1
    // passes and is the default as well.
    if (overflow || n < INT_MIN || n > INT_MAX) {
      PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
      return nullptr;
    }
    buffering = static_cast<long>(n);
  }
  // Slots 3 to 5 are `encoding`, `errors` and `newline`; the indexes follow `kParams` and must
  // change with it.
  for (size_t i : {3, 4, 5}) {
    PyObject* v = bound.slots[i];
    if (v && v != Py_None && !PyUnicode_Check(v)) {
      PyErr_Format(PyExc_TypeError, "open() argument '%s' must be str or None, not %s", kParams[i],
                   Py_TYPE(v)->tp_name);
      return nullptr;
    }
  }
  PyObject* closefd = bound.slots[6];
  if (closefd && !require_bool("open", "closefd", closefd)) return nullptr;

  PyObject* keywords = PyDict_New();
  if (!keywords) return nullptr;
  bool ok = true;
  // Adds one keyword and remembers any failure in `ok`, so the calls below need no checks in
  // between. An owned value is released even after an earlier failure, because the dictionary
  // holds its own reference. A null value means that creating it failed.
  auto put = [&](const char* name, PyObject* value, bool owned) {
    if (ok && value && PyDict_SetItemString(keywords, name, value) < 0) ok = false;
    if (owned) Py_XDECREF(value);
    if (!value) ok = false;
  };
  put("mode", mode ? mode : PyUnicode_FromString("r"), !mode);
  put("buffering", PyLong_FromLong(buffering), true);
  put("closefd", closefd ? closefd : Py_True, false);
  // None for these four is the same as leaving them out, so they are passed on only when they
  // carry something.
  for (size_t i : {3, 4, 5, 7}) {
    PyObject* v = bound.slots[i];
    if (v && v != Py_None) put(kParams[i], v, false);
  }
  if (!ok) {
    Py_DECREF(keywords);
    return nullptr;
  }
  PyObject* builtins = PyImport_ImportModule("builtins");
  PyObject* opener = builtins ? PyObject_GetAttrString(builtins, "open") : nullptr;
  Py_XDECREF(builtins);
  // Each step runs only if the one before succeeded, so a null falls through to `result` with its
  // exception set and the releases below cover whatever was made.
  PyObject* positional = opener ? PyTuple_Pack(1, file) : nullptr;
  PyObject* result = positional ? PyObject_Call(opener, positional, keywords) : nullptr;
  Py_XDECREF(positional);
  Py_XDECREF(opener);
  Py_DECREF(keywords);
  return result;
}

// With these flags Python passes the arguments as an array, keyword values after the positional
// ones, and the keyword names as a tuple, which is the shape `bind_py_args` is given.
constexpr int kFastKeywords = METH_FASTCALL | METH_KEYWORDS;

// Function objects keep a pointer to their table entry, so the table must outlive them and is
// static. It has no closing null entry because `exec_module` walks it by its size. The "--" line
// in each docstring lets Python show the part before it as the signature.
PyMethodDef kFunctions[] = {
    {"print", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_print)), kFastKeywords,
     "print(*values, sep=\" \", end=\"\\n\", file=None, flush=False)\n--\n\n"},
    {"write", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_write)), kFastKeywords,
     "write(*values, sep=\"\", end=\"\", file=None, flush=True)\n--\n\n"},
    {"writeln", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_writeln)), kFastKeywords,
     "writeln(*values, sep=\"\", end=\"\\n\", file=None, flush=True)\n--\n\n"},
    {"eprint", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_eprint)), kFastKeywords,
     "eprint(*values, sep=\" \", end=\"\\n\", flush=True)\n--\n\n"},
    {"input", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_input)), kFastKeywords,
     "input(prompt=\"\")\n--\n\n"},
    {"open", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_open)), kFastKeywords,
     "open(file, mode=\"r\", buffering=..., encoding=None, errors=None, newline=None, closefd=True, "
     "opener=None)\n--\n\n"},
};

// Fills a newly created module; -1 means an exception is set and the import fails. The module's
// name is given to each function as its `__module__`, and the local reference to it is released on
// both ways out of the loop.
int exec_module(PyObject* module) {
  const std::string protocol(loader::kNativeProtocol);
  if (!add_public(module, "PROTOCOL", PyUnicode_FromStringAndSize(protocol.data(), static_cast<Py_ssize_t>(protocol.size()))))
    return -1;
  if (!add_public(module, "VERSION", PyUnicode_FromString(kPluginVersion))) return -1;
  PyObject* name = PyModule_GetNameObject(module);
  if (!name) return -1;
  for (PyMethodDef& def : kFunctions) {
    if (!add_public(module, def.ml_name, PyCFunction_NewEx(&def, nullptr, name))) {
      Py_DECREF(name);
      return -1;
    }
  }
  Py_DECREF(name);
  return 0;
}

// The module needs the exec slot because its method table is not given in `kModule`. Where Python
// knows the GIL slot, the module declares that it can run without the GIL, so the functions above
// must not gain unsynchronised shared state.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "velmor_io", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr};

}  // namespace

}  // namespace velmor::plugins::io

// Returns the definition and not a finished module: Python creates the module from it and then
// runs `exec_module`. The function name must match the module name for the import to find it.
extern "C" VELMOR_EXPORT PyObject* PyInit_velmor_io() { return PyModuleDef_Init(&velmor::plugins::io::kModule); }
