// The globals exchange between Python and a pipeline's host: reading and writing single names,
// copying whole dicts in and out, restricting the builtins to a Python context, and the
// module globals guard. Values cross with the pipeline's VM context current, so struct
// proxies, functions and enum variants resolve to this pipeline's tables.
//
// Errors come back as the Python exception type and its text; the binding raises them.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "runtime/pipeline/pipeline.h"
#include "runtime/value/py_ref.h"

namespace velmor::pipeline {

struct GlobalsError {
  PyObject* type;  // a borrowed exception class; null: the exception is pending already
  std::string text;
};

template <class T = void>
using GlobalsResult = tl::expected<T, GlobalsError>;

// Executor, current struct registry and host, as globals(), set_global and inject_globals need.
GlobalsResult<PipelineExecutor*> executor_with_host(PipelineRecord& p);

GlobalsResult<vm::PyRef> pipeline_globals_proxy(PipelineRecord& p);
// None (an empty reference with no error) when there is no host or no such name.
GlobalsResult<vm::PyRef> pipeline_get_global(PipelineRecord& p, std::string_view name);
GlobalsResult<> pipeline_set_global(PipelineRecord& p, std::string_view name, PyObject* value);
GlobalsResult<> export_globals_to_dict(PipelineRecord& p, PyObject* dict);
GlobalsResult<> inject_globals_from_dict(PipelineRecord& p, PyObject* dict);
GlobalsResult<> pipeline_set_context(PipelineRecord& p, PyObject* context);
// None when there is no host; else a guard holding the globals and the escaped closures.
GlobalsResult<vm::PyRef> pipeline_module_globals_guard(PipelineRecord& p);

}  // namespace velmor::pipeline
