// The Python faces of the debugger's command language and of the source map: the classes
// DebugCommand (one shared object per kind), ParsedDebugCommand and SourceMap, and the module
// functions parse_debug_command and format_debug_*. They convert and hand over to the native
// parser, formatters and source map; no state of their own beyond SourceMap's line table.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include <array>
#include <string>

#include "core/unicode_text.h"
#include "runtime/context/call_args.h"
#include "runtime/debug/debug_args.h"
#include "runtime/debug/debug_commands.h"
#include "runtime/debug/debugger_messages.h"
#include "runtime/debug/debugger_registration.h"
#include "runtime/module_registration.h"
#include "tools/sourcemap/source_map.h"

namespace velmor::debugger {

namespace {

// Python wrapper around one command kind. No constructor is bound, so Python gets its instances
// from the class attributes or from ParsedDebugCommand.kind.
struct PyDebugCommand {
  DebugCommand kind;
};

// Holds the parser's result by value. Python can only read it, and it is created by
// parse_debug_command_fn.
struct PyParsedDebugCommand {
  ParsedCommand command;
};

// Pairs a source map with its own access flag. Methods that may build or use the line table take
// the flag exclusively; those that read just the source or filename share it.
struct PySourceMap {
  tools::SourceMap map;
  AccessFlag flag;
};

// The shared object of each kind, made on its first use and kept for the process.
py::object command_object(DebugCommand kind) {
  // Raw pointers are used so that no destructor runs at process exit, when the interpreter may
  // already be gone. The index is the kind's number, which must lie below kDebugCommandCount.
  static std::array<PyObject*, kDebugCommandCount> objects{};
  PyObject*& slot = objects[static_cast<std::size_t>(kind)];
  // release() leaves the object's first reference with the slot for good, and each caller gets a
  // further one. Python code can therefore compare kinds with "is" as well as "==".
  if (!slot) slot = py::cast(PyDebugCommand{kind}).release().ptr();
  return py::reinterpret_borrow<py::object>(slot);
}

// Serves both == and !=: the sameness of the operands is compared with the wanted answer. For !=
// between two different kinds, false == false gives True.
py::object compare_commands(const PyDebugCommand& self, py::handle other, bool equal) {
  if (py::isinstance<PyDebugCommand>(other)) return py::bool_((other.cast<const PyDebugCommand&>().kind == self.kind) == equal);
  if (PyLong_Check(other.ptr())) {
    int overflow = 0;
    // An int too large for long long sets overflow without raising. For 2**70, same is false, so
    // == gives False and != gives True. A bool is an int here too, so True compares as 1.
    const long long n = PyLong_AsLongLongAndOverflow(other.ptr(), &overflow);
    const bool same = overflow == 0 && n == static_cast<long long>(self.kind);
    return py::bool_(same == equal);
  }
  // NotImplemented, rather than False, lets Python try the other operand's comparison before it
  // falls back to identity.
  return py::reinterpret_borrow<py::object>(Py_NotImplemented);
}

py::object not_implemented(const PyDebugCommand&, py::handle) {
  // With the ordering operators declined, Python raises TypeError for an expression such as a < b
  // unless the other operand supports it.
  return py::reinterpret_borrow<py::object>(Py_NotImplemented);
}

std::string parsed_repr(const ParsedCommand& c) {
  const std::string_view name = debug_command_name(c.kind);
  // Only the argument that belongs to the kind is shown: the number for the breakpoint commands,
  // the quoted text for Print and Unknown, and none for the rest. Both argument forms share one
  // format string, since the text arrives already quoted.
  switch (c.kind) {
    case DebugCommand::Break:
    case DebugCommand::RemoveBreak: return fmt::format(msg::kParsedReprInt, name, c.arg_int);
    case DebugCommand::Print:
    case DebugCommand::Unknown: return fmt::format(msg::kParsedReprInt, name, quoted_text(c.arg_str));
    default: return fmt::format(msg::kParsedRepr, name);
  }
}

void register_command_classes(py::module_& m) {
  py::class_<PyDebugCommand> command_class(m, "DebugCommand", std::string(msg::kCommandDoc).c_str());
  define_members_on_first_use(command_class, +[](py::class_<PyDebugCommand>& cls) {
    // Relies on the kinds being numbered from 0 without gaps. Each becomes a class attribute under
    // its command name, and the instances can be cast only because the class above is already
    // registered with pybind11.
    for (int k = 0; k < kDebugCommandCount; ++k) {
      const auto kind = static_cast<DebugCommand>(k);
      cls.attr(std::string(debug_command_name(kind)).c_str()) = command_object(kind);
    }
    // The hash equals the kind's number because the object compares equal to that int, and Python
    // requires equal keys to hash alike. A dict keyed by the int 1 can thus be looked up with the
    // command numbered 1.
    cls.def("__repr__", [](const PyDebugCommand& c) { return fmt::format(msg::kCommandRepr, debug_command_name(c.kind)); })
        .def("__int__", [](const PyDebugCommand& c) { return static_cast<int>(c.kind); })
        .def("__hash__", [](const PyDebugCommand& c) { return static_cast<int>(c.kind); })
        .def("__eq__", [](const PyDebugCommand& c, py::handle o) { return compare_commands(c, o, true); })
        .def("__ne__", [](const PyDebugCommand& c, py::handle o) { return compare_commands(c, o, false); })
        .def("__lt__", &not_implemented)
        .def("__le__", &not_implemented)
        .def("__gt__", &not_implemented)
        .def("__ge__", &not_implemented);
  });
  use_bare_class_name(m, "DebugCommand");

  py::class_<PyParsedDebugCommand> parsed_class(m, "ParsedDebugCommand", std::string(msg::kParsedDoc).c_str());
  define_members_on_first_use(parsed_class, +[](py::class_<PyParsedDebugCommand>& cls) {
    // kind goes through command_object, so reading it twice yields the same object. The argument
    // properties return what the parser stored, whatever the kind.
    cls.def_property_readonly("kind", [](const PyParsedDebugCommand& p) { return command_object(p.command.kind); })
        .def_property_readonly("arg_int", [](const PyParsedDebugCommand& p) { return p.command.arg_int; })
        .def_property_readonly("arg_str", [](const PyParsedDebugCommand& p) { return py::str(p.command.arg_str); })
        .def("__repr__", [](const PyParsedDebugCommand& p) { return parsed_repr(p.command); });
  });
  use_bare_class_name(m, "ParsedDebugCommand");
}

// Lays out a docstring the way CPython expects for built-in functions: the part before the "--"
// line becomes __text_signature__ and the rest becomes __doc__. The signature must begin with the
// function's own name for this to work.
std::string method_doc(const char* signature, const char* text) { return fmt::format("{}\n--\n\n{}", signature, text); }

void register_source_map(py::module_& m) {
  py::class_<PySourceMap> map_class(m, "SourceMap", msg::kSourceMapDoc);
  define_members_on_first_use(map_class, +[](py::class_<PySourceMap>& cls) {
    static const std::string get_line_doc = method_doc("get_line($self, line_num)", msg::kGetLineDoc);
    static const std::string get_snippet_doc =
        method_doc("get_snippet($self, start_byte, end_byte, context_lines=0)", msg::kGetSnippetDoc);
    static const std::string line_to_offset_doc = method_doc("line_to_offset($self, line)", msg::kLineToOffsetDoc);
    static const std::string byte_to_line_col_doc =
        method_doc("byte_to_line_col($self, byte_offset)", msg::kByteToLineColDoc);
    static const std::string line_count_doc = method_doc("line_count($self)", msg::kLineCountDoc);
    cls.def(py::init([](py::handle source, py::handle filename) {
              // The source may be bytes, a bytearray or a sequence of ints from 0 to 255; a str is
              // refused by sequence_arg. It is converted before the filename, so its error is
              // reported first when both are wrong.
              std::string bytes = byte_source_arg(source, "source");
              std::string name = str_arg(filename, "filename");
              // The empty braces give the new object a flag with no holds.
              return PySourceMap{tools::SourceMap(std::move(bytes), std::move(name)), {}};
            }),
            py::arg("source"), py::arg("filename") = std::string(msg::kDefaultFilename))
        .def_property_readonly("source",
                               [](PySourceMap& s) {
                                 Access use = Access::shared(s.flag);
                                 // Returns a fresh bytes object, with the source undecoded, so
                                 // byte offsets measured on it match those the other methods take.
                                 return py::bytes(s.map.source());
                               })
        .def_property_readonly("filename",
                               [](PySourceMap& s) {
                                 Access use = Access::shared(s.flag);
                                 return py::str(s.map.filename());
                               })
        .def(
            "get_line",
            [](PySourceMap& s, py::handle line) {
              // The argument is converted before access is taken, here and in the methods below.
              // Conversion can call a Python __index__, and if that used this same map while it
              // was held exclusively, the call would fail with RuntimeError.
              const uint64_t n = u64_arg(line, "line_num");
              Access use = Access::exclusive(s.flag);
              // The source is arbitrary bytes, so invalid UTF-8 is replaced rather than raised.
              return decode_replacing(s.map.get_line(n));
            },
            get_line_doc.c_str(), py::arg("line_num"))
        .def(
            "get_snippet",
            [](PySourceMap& s, py::handle start, py::handle end, py::handle context) {
              // Separate statements fix the order of conversion, so the first bad argument from
              // the left is the one reported.
              const uint64_t from = u64_arg(start, "start_byte");
              const uint64_t to = u64_arg(end, "end_byte");
              const uint64_t lines = u64_arg(context, "context_lines");
              Access use = Access::exclusive(s.flag);
              return decode_replacing(s.map.get_snippet(from, to, lines));
            },
            get_snippet_doc.c_str(), py::arg("start_byte"), py::arg("end_byte"), py::arg("context_lines") = 0)
        .def(
            "line_to_offset",
            [](PySourceMap& s, py::handle line) -> py::object {
              const uint64_t n = u64_arg(line, "line");
              Access use = Access::exclusive(s.flag);
              const std::optional<uint64_t> offset = s.map.line_to_offset(n);
              // An absent offset becomes None, which keeps it distinct from offset 0. Both
              // branches are wrapped as py::object because the conditional needs one common type.
              return offset ? py::object(py::int_(*offset)) : py::object(py::none());
            },
            line_to_offset_doc.c_str(), py::arg("line"))
        .def(
            "byte_to_line_col",
            [](PySourceMap& s, py::handle offset) {
              const uint64_t n = u64_arg(offset, "byte_offset");
              Access use = Access::exclusive(s.flag);
              // The pair is unpacked and returned as a (line, col) tuple, the same lookup that
              // fills the position of a pause event.
              const auto [line, col] = s.map.byte_to_line_col(n);
              return py::make_tuple(line, col);
            },
            byte_to_line_col_doc.c_str(), py::arg("byte_offset"))
        .def(
            "line_count",
            [](PySourceMap& s) {
              // Counting takes exclusive access although it returns a plain number, because it may
              // have to build the line table first.
              Access use = Access::exclusive(s.flag);
              return s.map.line_count();
            },
            line_count_doc.c_str())
        .def("__repr__", [](PySourceMap& s) {
          Access use = Access::shared(s.flag);
          // The size shown is in bytes, not characters: a source of one "é" in UTF-8 counts as 2.
          return fmt::format(msg::kSourceMapRepr, quoted_text(s.map.filename()), s.map.source().size());
        });
  });
  use_bare_class_name(m, "SourceMap");
  no_class_doc(m, "SourceMap");
}

// The module functions: arguments bound by position or name, errors as Python exceptions.
template <class Body>
PyObject* run_function(Body&& body) {
  // CPython calls these functions through C frames, which no C++ exception may cross. Each failure
  // becomes a pending Python exception plus a null result, and a success hands its reference to
  // the interpreter. The specific handlers stand before std::exception, since they would otherwise
  // be caught there and lose their Python type.
  try {
    return body().release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

PyObject* parse_debug_command_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[1] = {nullptr};
  // A failed binding returns at once with null, which tells CPython that an exception is set; the
  // conversions below therefore run only on bound arguments.
  if (!embedding::bind_call_args("parse_debug_command", {"input"}, 1, args, nargs, kwnames, bound)) return nullptr;
  // Conversion happens inside the body so that its py::error_already_set is caught by
  // run_function. A non-str input raises TypeError with a note naming "input".
  return run_function([&] { return py::cast(PyParsedDebugCommand{parse_debug_command(str_arg(bound[0], "input"))}); });
}

PyObject* format_debug_help_fn(PyObject*, PyObject*) {
  return run_function([] { return py::str(format_debug_help()); });
}

PyObject* format_debug_header_fn(PyObject*, PyObject*) {
  return run_function([] { return py::str(format_debug_header()); });
}

PyObject* format_debug_pause_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[3] = {nullptr, nullptr, nullptr};
  if (!embedding::bind_call_args("format_debug_pause", {"line", "col", "snippet"}, 3, args, nargs, kwnames, bound))
    return nullptr;
  return run_function([&] {
    // Converted one at a time from left to right, so a call with a bad line and a bad col reports
    // the line. A negative value raises OverflowError.
    const uint32_t line = u32_arg(bound[0], "line");
    const uint32_t col = u32_arg(bound[1], "col");
    const std::string snippet = str_arg(bound[2], "snippet");
    return py::str(format_debug_pause(line, col, snippet));
  });
}

PyObject* format_debug_vars_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[1] = {nullptr};
  if (!embedding::bind_call_args("format_debug_vars", {"vars"}, 1, args, nargs, kwnames, bound)) return nullptr;
  // Expects a sequence of (name, text) tuples, both str, such as [("x", "1")]; another shape
  // raises TypeError.
  return run_function([&] { return py::str(format_debug_vars(text_pairs_arg(bound[0], "vars"))); });
}

PyObject* format_debug_backtrace_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[1] = {nullptr};
  if (!embedding::bind_call_args("format_debug_backtrace", {"frames"}, 1, args, nargs, kwnames, bound)) return nullptr;
  // Each frame must be a tuple of exactly two items, such as ("main", 3). This is stricter than
  // the pause callback, which accepts longer tuples.
  return run_function([&] { return py::str(format_debug_backtrace(line_pairs_arg(bound[0], "frames"))); });
}

PyObject* format_debug_unknown_command_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[1] = {nullptr};
  if (!embedding::bind_call_args("format_debug_unknown_command", {"cmd"}, 1, args, nargs, kwnames, bound))
    return nullptr;
  return run_function([&] { return py::str(format_debug_unknown_command(str_arg(bound[0], "cmd"))); });
}

// The table must have static storage, because the function objects CPython makes keep pointers
// into it. The null entry at the end marks where it stops. The docstrings have the same signature
// layout as method_doc builds, with no text after it.
PyMethodDef command_functions[] = {
    {"parse_debug_command", module_fastcall(parse_debug_command_fn), kModuleFastCall,
     "parse_debug_command(input)\n--\n\n"},
    {"format_debug_help", format_debug_help_fn, METH_NOARGS, "format_debug_help()\n--\n\n"},
    {"format_debug_header", format_debug_header_fn, METH_NOARGS, "format_debug_header()\n--\n\n"},
    {"format_debug_pause", module_fastcall(format_debug_pause_fn), kModuleFastCall,
     "format_debug_pause(line, col, snippet)\n--\n\n"},
    {"format_debug_vars", module_fastcall(format_debug_vars_fn), kModuleFastCall, "format_debug_vars(vars)\n--\n\n"},
    {"format_debug_backtrace", module_fastcall(format_debug_backtrace_fn), kModuleFastCall,
     "format_debug_backtrace(frames)\n--\n\n"},
    {"format_debug_unknown_command", module_fastcall(format_debug_unknown_command_fn), kModuleFastCall,
     "format_debug_unknown_command(cmd)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  // Decoding first lets the loop work on whole characters, so a multi-byte character is judged
  // once and broken bytes appear as U+FFFD.
  py::str decoded = decode_replacing(text);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(decoded.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(decoded.ptr(), i);
    // Each continue belongs to the for loop and skips the plain append below. A tab is thus
    // written as a backslash and a t, and a quote inside the text cannot end the quoted form
    // early.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (!Py_UNICODE_ISPRINTABLE(c)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<uint32_t>(c));
      continue;
    }
    unicode::append_utf8(out, static_cast<char32_t>(c));
  }
  out += '"';
  return out;
}

// The class must already be in the module, so callers register it first. None replaces whatever
// docstring the class had.
void no_class_doc(py::module_& m, const char* name) { m.attr(name).attr("__doc__") = py::none(); }

void register_debug_commands(py::module_& m) {
  py::options options;
  // Stops pybind11 from putting its own generated signatures into docstrings. The setting ends
  // when options is destroyed on return.
  options.disable_function_signatures();
  register_command_classes(m);
  register_source_map(m);
  add_module_functions(m, command_functions);
}

}  // namespace velmor::debugger
