// The Python class FormatConfig: the formatter's settings as the configuration hands them out
// (ConfigManager.get_format_config). Sizes are unsigned 64-bit integers and align a bool; a
// wrong value is refused with the parameter's name and the attribute keeps its old value. Its
// static from_toml_section reads a [format] section with a line scanner of its own, which
// knows only the three keys and plain values.
#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "core/unicode_text.h"
#include "runtime/config/config_docs.h"
#include "runtime/config/config_objects.h"
#include "runtime/config/format_config.h"
#include "runtime/module_registration.h"

namespace py = pybind11;

namespace velmor::config {

namespace {

[[noreturn]] void throw_type(const char* function, const char* param, std::string_view expected, PyObject* got) {
  const std::string text = fmt::format(msg::kArgumentType, function, param, expected, Py_TYPE(got)->tp_name);
  PyErr_SetString(PyExc_TypeError, text.c_str());
  throw py::error_already_set();
}

// Accepts int and its subclasses, so True counts as 1. A negative number or one above 64 bits
// leaves as the OverflowError that the conversion sets.
uint64_t size_value(const char* param, py::handle value) {
  if (!PyLong_Check(value.ptr())) throw_type("FormatConfig", param, "int", value.ptr());
  const unsigned long long number = PyLong_AsUnsignedLongLong(value.ptr());
  // The all-ones result is both the error mark and the valid value 18446744073709551615, so only a
  // pending exception tells them apart.
  if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  return number;
}

// Only True and False pass; 0, 1 and None are refused rather than tested for truth.
bool bool_value(const char* param, py::handle value) {
  if (!PyBool_Check(value.ptr())) throw_type("FormatConfig", param, "bool", value.ptr());
  return value.ptr() == Py_True;
}

// An unsigned decimal: an optional "+", then digits only, within 64 bits.
std::optional<uint64_t> unsigned_decimal(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  // Tested after the sign is removed, so a lone "+" is refused just like empty text.
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checks before multiplying, since unsigned arithmetic would wrap silently. With value
    // 1844674407370955161, digit 5 passes and gives 18446744073709551615, the 64-bit maximum;
    // digit 6 lowers the limit to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The result is a view into the caller's buffer, valid only as long as that text is.
std::string_view trimmed(std::string_view text) {
  text.remove_prefix(unicode::leading_space_length(text));
  return unicode::trim_end_space(text);
}

[[noreturn]] void throw_value(std::string_view message) {
  PyErr_SetString(PyExc_ValueError, std::string(message).c_str());
  throw py::error_already_set();
}

// Starts from the defaults and overwrites what the section sets, so a missing section or key keeps
// its default and a repeated key takes its last value. The first bad value throws, and no partly
// filled config is returned.
PyFormatConfig from_toml_section(std::string_view text) {
  PyFormatConfig config;
  bool in_format = false;
  size_t start = 0;
  // Using <= lets the last line be read without a newline. For "a\nb" (size 3) start goes 0, 2,
  // then 4, which ends the loop; text ending in a newline gives one more, empty line, which is
  // skipped.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() + 1 : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trimmed(line);
    if (line.empty() || line[0] == '#') continue;
    // Must come before the general bracket test, which "[format]" would also pass and which would
    // switch the section off.
    if (line == "[format]") {
      in_format = true;
      continue;
    }
    // Any other bracketed header ends the section. A later [format] line switches it on again, and
    // its values overwrite the earlier ones.
    if (line.front() == '[' && line.back() == ']') {
      in_format = false;
      continue;
    }
    const size_t eq = line.find('=');
    // Lines outside the section and lines without "=" are passed over without an error, so the
    // other settings of a whole configuration file do no harm here.
    if (!in_format || eq == std::string_view::npos) continue;
    const std::string_view key = trimmed(line.substr(0, eq));
    // Only the first "=" splits the line; a further one stays in the value, which then fails the
    // checks below.
    const std::string_view value = trimmed(line.substr(eq + 1));
    if (key == "align") {
      if (value == "true") {
        config.align = true;
      } else if (value == "false") {
        config.align = false;
      } else {
        throw_value(fmt::format(msg::kInvalidAlignValue, value));
      }
    } else if (key == "indent_size" || key == "line_length") {
      std::optional<uint64_t> number = unsigned_decimal(value);
      if (!number) {
        throw_value(key == "indent_size" ? fmt::format(msg::kInvalidIndentSize, value)
                                         : fmt::format(msg::kInvalidLineLength, value));
      }
      (key == "indent_size" ? config.indent_size : config.line_length) = *number;
    }
  }
  return config;
}

// Python's property with a deleter that refuses: deleting a setting is a TypeError.
void refuse_delete(py::handle cls, const char* name) {
  // Reads the property object out of the class dictionary, so the property must already be defined
  // when this runs.
  py::object prop = cls.attr("__dict__")[name];
  py::cpp_function deleter([](py::handle) {
    PyErr_SetString(PyExc_TypeError, msg::kCannotDeleteAttribute);
    throw py::error_already_set();
  });
  py::object property = py::module_::import("builtins").attr("property");
  // A Python property cannot be given a deleter in place, so a new one is built from the old
  // getter, setter and docstring and replaces it under the same name.
  py::setattr(cls, name, property(prop.attr("fget"), prop.attr("fset"), deleter, prop.attr("__doc__")));
}

}  // namespace

void register_format_config(py::module_& m) {
  py::class_<PyFormatConfig> format_config_class(m, "FormatConfig", doc::kFormatConfig);
  // The unary plus turns the lambda into a plain function pointer, so it can capture nothing and
  // works only through `cls`.
  define_members_on_first_use(format_config_class, +[](py::class_<PyFormatConfig>& cls) {
    cls.def(py::init([](const py::args& args, const py::kwargs& kwargs) {
          // (indent_size, line_length, align), each by position or name; an absent one keeps its
          // default, and None is no default but a wrong value.
          static constexpr const char* kNames[] = {"indent_size", "line_length", "align"};
          // Null handles mean "not given". They are borrowed references, kept alive by args and
          // kwargs during the call.
          py::handle given[3];
          // This check also keeps the copy loop below inside the three slots.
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
            // A handle tests as true when it is not null, whatever the Python value, so a
            // positional 0 or None still counts as given. FormatConfig(2, indent_size=4) fails
            // here because slot 0 is already filled.
            if (given[i]) {
              PyErr_Format(PyExc_TypeError, "FormatConfig() got multiple values for argument '%s'", name.c_str());
              throw py::error_already_set();
            }
            given[i] = value;
          }
          // FormatConfig(2, line_length=80) fills slots 0 and 1, giving 2, 80 and the default
          // align of true. With several wrong values, the first in this order is the one reported.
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
            [](PyFormatConfig& c, py::handle v) { c.align = bool_value("align", v); })
        .def("__repr__",
             [](const PyFormatConfig& c) {
               return fmt::format(msg::kFormatConfigRepr, c.indent_size, c.line_length, c.align ? "True" : "False");
             })
        .def_static(
            "from_toml_section", [](py::handle text) {
              if (!PyUnicode_Check(text.ptr())) throw_type("from_toml_section", "text", "str", text.ptr());
              Py_ssize_t size = 0;
              const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
              if (!data) throw py::error_already_set();
              // The view points into UTF-8 data held by the str, which the caller keeps alive for
              // the whole call; the returned config holds no part of it.
              return from_toml_section(std::string_view(data, static_cast<size_t>(size)));
            },
            py::arg("text"), doc::kFromTomlSection);
    // Runs after the definitions above because refuse_delete wraps properties that already exist.
    for (const char* name : {"indent_size", "line_length", "align"}) refuse_delete(cls, name);
  });
  use_bare_class_name(m, "FormatConfig");
}

}  // namespace velmor::config
