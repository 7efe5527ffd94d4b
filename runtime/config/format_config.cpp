// The Python class FormatConfig: the formatter's settings as the configuration hands them out
// (ConfigManager.get_format_config). Sizes are unsigned 64-bit integers and align a bool; a
// wrong value is refused with the parameter's name and the attribute keeps its old value.
#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include "runtime/config/config_docs.h"
#include "runtime/config/config_objects.h"
#include "runtime/module_registration.h"

namespace py = pybind11;

namespace velmor::config {

namespace {

struct PyFormatConfig {
  uint64_t indent_size = 4;
  uint64_t line_length = 120;
  bool align = true;
};

[[noreturn]] void throw_type(const char* param, std::string_view expected, PyObject* got) {
  const std::string text =
      fmt::format(msg::kArgumentType, "FormatConfig", param, expected, Py_TYPE(got)->tp_name);
  PyErr_SetString(PyExc_TypeError, text.c_str());
  throw py::error_already_set();
}

uint64_t size_value(const char* param, py::handle value) {
  if (!PyLong_Check(value.ptr())) throw_type(param, "int", value.ptr());
  const unsigned long long number = PyLong_AsUnsignedLongLong(value.ptr());
  if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  return number;
}

bool bool_value(const char* param, py::handle value) {
  if (!PyBool_Check(value.ptr())) throw_type(param, "bool", value.ptr());
  return value.ptr() == Py_True;
}

}  // namespace

void register_format_config(py::module_& m) {
  py::class_<PyFormatConfig> format_config_class(m, "FormatConfig", doc::kFormatConfig);
  define_members_on_first_use(format_config_class, +[](py::class_<PyFormatConfig>& cls) {
    cls.def(py::init([](const py::args& args, const py::kwargs& kwargs) {
          // (indent_size, line_length, align), each by position or name; an absent one keeps its
          // default, and None is no default but a wrong value.
          static constexpr const char* kNames[] = {"indent_size", "line_length", "align"};
          py::handle given[3];
          if (args.size() > 3) {
            PyErr_Format(PyExc_TypeError, "FormatConfig() takes at most 3 arguments (%zd given)", args.size());
            throw py::error_already_set();
          }
          for (size_t i = 0; i < args.size(); ++i) given[i] = args[i];
          for (auto [key, value] : kwargs) {
            const std::string name = py::cast<std::string>(key);
            size_t i = 0;
            while (i < 3 && name != kNames[i]) ++i;
            if (i == 3) {
              PyErr_Format(PyExc_TypeError, "FormatConfig() got an unexpected keyword argument '%s'", name.c_str());
              throw py::error_already_set();
            }
            if (given[i]) {
              PyErr_Format(PyExc_TypeError, "FormatConfig() got multiple values for argument '%s'", name.c_str());
              throw py::error_already_set();
            }
            given[i] = value;
          }
          PyFormatConfig config;
          if (given[0]) config.indent_size = size_value("indent_size", given[0]);
          if (given[1]) config.line_length = size_value("line_length", given[1]);
          if (given[2]) config.align = bool_value("align", given[2]);
          return config;
        }))
        .def_property(
            "indent_size", [](const PyFormatConfig& c) { return c.indent_size; },
            [](PyFormatConfig& c, py::handle v) { c.indent_size = size_value("indent_size", v); })
        .def_property(
            "line_length", [](const PyFormatConfig& c) { return c.line_length; },
            [](PyFormatConfig& c, py::handle v) { c.line_length = size_value("line_length", v); })
        .def_property(
            "align", [](const PyFormatConfig& c) { return c.align; },
            [](PyFormatConfig& c, py::handle v) { c.align = bool_value("align", v); });
  });
  use_bare_class_name(m, "FormatConfig");
}

}  // namespace velmor::config
