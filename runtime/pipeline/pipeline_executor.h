// PipelineExecutor: the back end of every Pipeline run. It owns the pipeline's VM and, once
// first needed, its VMHost; it records the source for error snippets, runs a compiled module
// on the VM with the host, notes an exit request, turns a VM error into the text the binding
// raises, and, when the run was nested in another VM's run on this thread, merges the enums
// and functions the run defined into the enclosing VM's tables.
//
// Everything here runs on the pipeline's thread with the interpreter lock held. Failures are
// texts; only the Python binding turns them into exceptions.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "runtime/code/code_object.h"
#include "runtime/host/vm_host.h"
#include "runtime/value/py_error.h"
#include "runtime/value/py_ref.h"
#include "runtime/value/value.h"
#include "runtime/vm/vm.h"

namespace velmor::pipeline {

template <class T = void>
using TextResult = tl::expected<T, std::string>;

// Takes the interpreter lock (nested when the caller holds it) for its lifetime.
class InterpreterLock {
 public:
  InterpreterLock() : state_(PyGILState_Ensure()) {}
  ~InterpreterLock() { PyGILState_Release(state_); }
  InterpreterLock(const InterpreterLock&) = delete;
  InterpreterLock& operator=(const InterpreterLock&) = delete;

 private:
  PyGILState_STATE state_;
};

struct SourceInfo {
  std::string text;
  std::string file_name;
};

struct NdSettings {
  uint64_t workers = 0;  // 0: the machine's default
  host::NdMode mode = host::NdMode::Sequential;
  bool memoize = true;
};

struct PipelineExecutor {
  vm::VM vm;
  std::optional<SourceInfo> source_info;
  std::optional<int32_t> pending_exit;
  // An interrupt (Ctrl+C) that stopped the host's set-up: raised as it came, not as the text of
  // a failed set-up. Taken by whoever raises the failure; the next run sets the host up again.
  std::optional<vm::PyError> host_interrupt;
  NdSettings nd;
  std::unique_ptr<host::VMHost> host;
  vm::PyRef host_context;
  // Set when a module globals guard took over the closures: the drop then leaves them alone.
  bool closures_escaped = false;

  PipelineExecutor() = default;
  PipelineExecutor(const PipelineExecutor&) = delete;
  PipelineExecutor& operator=(const PipelineExecutor&) = delete;
  // Drains the global closures and the VM's escaped closures (unless a guard took them), then
  // drops the host before the VM, whose struct registry releases the globals' struct values.
  ~PipelineExecutor();
};

// "TypeName: message" of a Python error, the form every message quotes one in.
std::string py_error_text(const vm::PyError& error);
// Fetches the pending Python error as py_error_text.
std::string pending_py_error_text();

TextResult<> ensure_host(PipelineExecutor& executor);
void set_pipeline_source(PipelineExecutor& executor, std::string_view source, std::string_view file_name);
// Runs module code on the host; the code reference is consumed. Sets pending_exit.
TextResult<vm::Value> run_code_on_host(PipelineExecutor& executor, vm::CodeRef code);
// Releases a value the pipeline owns (struct instances through the VM's registry).
void release_pipeline_value(PipelineExecutor& executor, vm::Value v);

// ND settings go to the executor and to the host's copy when the host exists.
void apply_nd_workers(PipelineExecutor& executor, uint64_t workers);
void apply_nd_mode(PipelineExecutor& executor, host::NdMode mode);
void apply_nd_memoize(PipelineExecutor& executor, bool memoize);
// "thread"/"parallel" → thread, "process" → process, any other text → sequential.
host::NdMode nd_mode_from_text(std::string_view text);

}  // namespace velmor::pipeline
