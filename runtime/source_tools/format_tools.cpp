// The formatter's Python face: the class Formatter and the module function format_code. Both
// copy the three settings of a FormatConfig at the call (or take 4, 120 and True), run the
// formatter on the calling thread with the interpreter lock held, and turn its error message
// into RuntimeError.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include "runtime/config/config_docs.h"
#include "runtime/config/format_config.h"
#include "runtime/context/call_args.h"
#include "runtime/module_registration.h"
#include "runtime/source_tools/format_docs.h"
#include "tools/pretty/messages.h"
#include "tools/pretty/mod.h"

namespace py = pybind11;

namespace velmor::source_tools {

namespace format_detail {

// Holds the settings by value, so it keeps no reference to the Python config object.
struct PyFormatter {
  config::PyFormatConfig settings;
};

// The settings of `config` (a FormatConfig or None); TypeError naming the argument otherwise.
config::PyFormatConfig settings_of(const char* function, PyObject* config) {
  // A null pointer means the argument was not given; it and an explicit None both yield the
  // default settings.
  if (config == nullptr || config == Py_None) return {};
  py::handle handle(config);
  if (!py::isinstance<config::PyFormatConfig>(handle)) {
    embedding::raise_argument_type(function, "config", msg::kFormatConfigOrNone, config);
    throw py::error_already_set();
  }
  return handle.cast<const config::PyFormatConfig&>();
}

// The view points into the UTF-8 form cached inside the str, so it is valid only while source is
// alive. A str with lone surrogates has no such form and raises UnicodeEncodeError.
std::string_view source_text(const char* function, PyObject* source) {
  if (!PyUnicode_Check(source)) {
    embedding::raise_argument_type(function, "source", "str", source);
    throw py::error_already_set();
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(source, &size);
  if (!data) throw py::error_already_set();
  return {data, static_cast<size_t>(size)};
}

// The Python error must be set before the throw, since error_already_set picks up the pending
// error when it is constructed.
[[noreturn]] void raise_runtime(const std::string& message) {
  PyErr_SetString(PyExc_RuntimeError, message.c_str());
  throw py::error_already_set();
}

// Shared by Formatter.format and format_code. It reports failure only by throwing, so a caller
// outside pybind11 has to turn the exception back into a Python error.
py::str run(std::string_view source, const config::PyFormatConfig& settings) {
  // The indent is bounded before it narrows to the entry's 32 bits.
  if (settings.indent_size > 64) raise_runtime(fmt::format(pretty::msg::kIndentOutOfRange, settings.indent_size));
  pretty::FormatOptions options;
  // Sizes above 64 have already raised, so no large value is cut down to a small one here.
  options.indent_size = static_cast<std::uint32_t>(settings.indent_size);
  options.line_length = settings.line_length;
  options.align = settings.align;
  tl::expected<std::string, std::string> result = pretty::format_code(source, options);
  if (!result) raise_runtime(result.error());
  return py::str(*result);
}

// Called directly by CPython, not through pybind11, so the C++ exceptions of the helpers are
// caught here.
PyObject* format_code_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The second slot stays null when config is omitted, which settings_of accepts.
  PyObject* bound[2] = {nullptr, nullptr};
  if (!embedding::bind_call_args("format_code", {"source", "config"}, 1, args, nargs, kwnames, bound)) return nullptr;
  try {
    std::string_view source = source_text("format_code", bound[0]);
    config::PyFormatConfig settings = settings_of("format_code", bound[1]);
    // release() gives up ownership without dropping the reference, which passes to the
    // interpreter; otherwise the temporary str would be destroyed on return.
    return run(source, settings).release().ptr();
  } catch (py::error_already_set& error) {
    // The exception object took the error out of the interpreter, so it is put back before null is
    // returned.
    error.restore();
    return nullptr;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

PyMethodDef format_functions[] = {
    {"format_code", module_fastcall(format_code_function), kModuleFastCall, doc::kFormatCode},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace format_detail

}  // namespace velmor::source_tools

namespace velmor {

void register_format_tools(py::module_& m) {
  using namespace source_tools;
  using namespace source_tools::format_detail;
  py::options options;
  options.disable_function_signatures();
  py::class_<PyFormatter> formatter_class(m, "Formatter", doc::kFormatter);
  // The plus sign turns the lambda into a plain function pointer, which is possible only while it
  // captures nothing.
  define_members_on_first_use(formatter_class, +[](py::class_<PyFormatter>& cls) {
    cls.def(py::init([](const py::args& args, const py::kwargs& kwargs) {
              // Borrowed from args or kwargs, which outlive its use; null means that no config has
              // been seen yet.
              PyObject* config = nullptr;
              if (args.size() > 1) {
                PyErr_Format(PyExc_TypeError, "Formatter() takes at most 1 argument (%zd given)", args.size());
                throw py::error_already_set();
              }
              if (args.size() == 1) config = args[0].ptr();
              for (auto [key, value] : kwargs) {
                const std::string name = py::cast<std::string>(key);
                if (name != "config") {
                  PyErr_Format(PyExc_TypeError, "Formatter() got an unexpected keyword argument '%s'", name.c_str());
                  throw py::error_already_set();
                }
                // Formatter(None, config=c) is rejected here too, because an explicit None is a
                // non-null pointer. Formatter(config=c) passes, as config is still null when the
                // loop reaches it.
                if (config) {
                  PyErr_SetString(PyExc_TypeError, "Formatter() got multiple values for argument 'config'");
                  throw py::error_already_set();
                }
                config = value.ptr();
              }
              // The settings are copied out here, while the borrowed config is still held by the
              // arguments.
              return PyFormatter{settings_of("Formatter", config)};
            }))
        .def(
            "format",
            [](const PyFormatter& self, py::handle source) {
              // Formats with the copy made at construction; errors thrown by either helper reach
              // Python through pybind11.
              return run(source_text("format", source.ptr()), self.settings);
            },
            py::arg("source"), doc::kFormat);
  });
  use_bare_class_name(m, "Formatter");
  add_module_functions(m, format_functions);
}

}  // namespace velmor
