// The Python side of the configuration editor's writes and reads: the value rule's Python
// object, one configuration change written through velmor._vorn.set_config_value, the report
// of a configuration manager, and the "{Type}: {message}" text of a pending exception. Every
// function here needs the interpreter lock; GilHold takes it for a scope.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "repl/config_editor_model.h"

namespace velmor::repl {

class ConfigGilHold {
 public:
  ConfigGilHold() : state_(PyGILState_Ensure()) {}
  ~ConfigGilHold() { PyGILState_Release(state_); }
  ConfigGilHold(const ConfigGilHold&) = delete;
  ConfigGilHold& operator=(const ConfigGilHold&) = delete;

 private:
  PyGILState_STATE state_;
};

// A new reference, or nullptr with the Python error pending.
PyObject* parse_config_value(std::string_view text);

// The pending exception (taken and cleared) as its type's name, ": " and its message.
std::string pending_python_error();

// set_config_value(name, parse_config_value(value)); the error is pending_python_error().
tl::expected<void, std::string> write_config_value(std::string_view name, std::string_view value);

// The name a change is written under ("format." before a format key) and the panel's
// message after writing it: "{key} = {value} (saved)" or "Error: {Type}: {message}".
std::string config_change_name(const ConfigChange& change);
EditorMessage write_config_change(const ConfigChange& change);

// debug_report() of a configuration manager as text lines.
tl::expected<std::vector<std::string>, std::string> report_lines_of(PyObject* manager);

// str(velmor.config.get_config_path()), or "velmor.toml" when that fails.
std::string shown_config_path();

}  // namespace velmor::repl
