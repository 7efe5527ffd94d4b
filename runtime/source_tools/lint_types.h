// The linter's Python classes in _vorn: Severity (four shared values), Diagnostic (made only by
// lint_code) and LintConfig (the settings). Hand-built type objects, each made on its first use.
#pragma once

#include <Python.h>

#include "tools/linter/lint_diagnostic.h"

namespace velmor::source_tools {

PyTypeObject* severity_type_object();
PyTypeObject* diagnostic_type_object();
PyTypeObject* lint_config_type_object();

// The one Severity object of the value (borrowed); null with the error set on failure.
PyObject* severity_object(lint::Severity severity);
// A new Diagnostic that takes the record over; null with the error set.
PyObject* new_diagnostic(lint::Diagnostic&& record);
// The settings of a LintConfig object (which must be one).
lint::LintOptions lint_options_of(PyObject* config);

}  // namespace velmor::source_tools
