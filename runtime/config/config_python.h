// What the configuration classes share at the Python boundary: raising a configuration error
// as its Python exception, path arguments as file-system bytes and back, pathlib.Path results,
// stored values as Python objects, and the Unicode lower-casing the loaders use.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/config_state.h"

namespace velmor::config {

// Sets the Python exception of `error` and throws pybind11::error_already_set.
[[noreturn]] void throw_config_error(const ConfigError& error);

// Sets `type` with UTF-8 text whose undecodable bytes (from paths) are kept as surrogates.
void set_error_text(PyObject* type, std::string_view text);

// A str or path-like argument as file-system bytes; nullopt for None. TypeError naming the
// parameter for anything else.
std::optional<std::string> path_argument(const char* function, const char* param, PyObject* value);

// A str argument as UTF-8; TypeError naming the parameter.
std::string text_argument(const char* function, const char* param, PyObject* value);

// The str of file-system bytes (undecodable bytes kept as surrogates).
pybind11::str fs_text(std::string_view bytes);

// pathlib.Path of a path, or None; the class is imported once.
PyObject* path_or_none(const std::optional<std::filesystem::path>& path);

pybind11::object scalar_object(const ConfigScalar& value);

// str.lower of UTF-8 text (the full Unicode mapping); installed as the loaders' lower-casing.
std::string python_lower(std::string_view text);

}  // namespace velmor::config
