#include "runtime/pipeline/pipeline_executor.h"

#include <fmt/format.h>

#include <charconv>
#include <string_view>
#include <utility>

#include "runtime/host/globals_teardown.h"
#include "runtime/pipeline/nested_run_merge.h"
#include "runtime/pipeline/pipeline_messages.h"
#include "runtime/structs/struct_registry_map.h"
#include "runtime/value/vm_context.h"
#include "runtime/vm/calls/closure_sweep.h"
#include "runtime/vm/execution.h"
#include "runtime/vm/memory_reserve.h"
#include "runtime/vm/vm_error_records.h"
#include "tools/sourcemap/source_map.h"

namespace velmor::pipeline {

namespace {

std::string_view short_type_name(PyObject* type) {
  std::string_view name = reinterpret_cast<PyTypeObject*>(type)->tp_name;
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  return name;
}


}  // namespace

std::string py_error_text(const vm::PyError& error) {
  std::string_view type = error.type() ? short_type_name(error.type()) : std::string_view("Exception");
  std::string message;
  if (PyObject* value = error.value()) {
    vm::PyRef text = vm::PyRef::steal(PyObject_Str(value));
    if (text) {
      Py_ssize_t size = 0;
      if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size))
        message.assign(utf8, static_cast<std::size_t>(size));
    }
    if (PyErr_Occurred()) PyErr_Clear();
  }
  return fmt::format(msg::kPythonErrorText, type, message);
}

std::string pending_py_error_text() { return py_error_text(vm::PyError::fetch()); }

PipelineExecutor::~PipelineExecutor() {
  // Values of the globals may be struct instances of this VM's registry.
  vm::StructRegistryScope registry(vm.struct_registry.get());
  if (!closures_escaped) {
    if (host && host->globals) host::drain_global_closures(*host->globals);
    vm::adopt_orphan_closures(vm::take_escaped_closures(vm));
  }
  host.reset();
  host_context.reset();
}

TextResult<> ensure_host(PipelineExecutor& executor) {
  if (executor.host) return {};
  executor.host_interrupt.reset();
  structs::register_struct_registry(executor.vm.struct_registry->key(), executor.vm.struct_registry);
  auto built = host::build_host_builtins(executor.host_context.get(), executor.vm.struct_registry->key());
  if (!built) {
    std::string text = fmt::format(msg::kFailedToInitializeHost, py_error_text(built.error()));
    if (built.error().matches(PyExc_KeyboardInterrupt)) executor.host_interrupt = std::move(built.error());
    return tl::unexpected(std::move(text));
  }
  executor.host = std::move(*built);
  executor.host->nd_workers = executor.nd.workers;
  executor.host->nd_mode = executor.nd.mode;
  executor.host->nd_memoize = executor.nd.memoize;
  return {};
}

void set_pipeline_source(PipelineExecutor& executor, std::string_view source, std::string_view file_name) {
  executor.source_info = SourceInfo{std::string(source), std::string(file_name)};
  executor.vm.source = std::string(source);
  executor.vm.source_name = std::string(file_name);
}

namespace {

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

std::string repeated_line(uint64_t times) { return fmt::format(msg::kSnippetRepeated, times, times == 1 ? "" : "s"); }

// The count of a "[Previous line repeated N more time(s)]" line, or 0 for any other line.
uint64_t repeat_count(std::string_view line) {
  if (line.substr(0, msg::kSnippetRepeatedLead.size()) != msg::kSnippetRepeatedLead) return 0;
  line.remove_prefix(msg::kSnippetRepeatedLead.size());
  uint64_t times = 0;
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), times);
  if (error != std::errc() || line.substr(static_cast<std::size_t>(end - line.data())) != fmt::format(
                                  " more time{}]", times == 1 ? "" : "s"))
    return 0;
  return times;
}

// `text` with `snippet` below it. Nested runs each add the snippet of their failing position,
// so a run that nests itself would show one line per level: a snippet the text already ends
// with is counted instead, on one line below the first showing.
std::string with_snippet(std::string text, const std::string& snippet) {
  const std::string below = "\n" + snippet;
  if (const std::size_t last = text.rfind('\n'); last != std::string::npos) {
    const uint64_t times = repeat_count(std::string_view(text).substr(last + 1));
    if (times > 0 && ends_with(std::string_view(text).substr(0, last), below)) {
      text.resize(last + 1);
      return text + repeated_line(times + 1);
    }
  }
  if (ends_with(text, below)) return fmt::format(msg::kErrorWithSnippet, text, repeated_line(1));
  return fmt::format(msg::kErrorWithSnippet, text, snippet);
}

// The failure text with the one-line snippet of the failing position, when both the position
// and the source are known. A failure at offset 0 that speaks of parsing has no position.
std::string decorate_error(const PipelineExecutor& executor, std::string text) {
  if (!executor.vm.last_error || !executor.source_info) return text;
  const uint32_t start = executor.vm.last_error->start_byte;
  if (start == 0 && text.find(msg::kParseWord) != std::string::npos) return text;
  tools::SourceMap map(executor.source_info->text, executor.source_info->file_name);
  return with_snippet(std::move(text), map.get_snippet(start, start + 1, 0));
}

}  // namespace

TextResult<vm::Value> run_code_on_host(PipelineExecutor& executor, vm::CodeRef code) {
  std::optional<int32_t> exit_code;
  TextResult<vm::Value> outcome;
  {
    InterpreterLock lock;
    if (auto host = ensure_host(executor); !host) return tl::unexpected(std::move(host.error()));
    vm::arm_memory_reserve();
    vm::FunctionTable* enclosing = vm::current_run_nesting() > 0 ? vm::current_function_table() : nullptr;
    vm::set_current_host_globals(executor.host->globals);
    vm::RunResult result = vm::call_code(executor.vm, std::move(code), {}, executor.host->handle(), nullptr);
    if (result) {
      outcome = *result;
    } else {
      // The run may have failed for want of memory (an allocation of Python's as much as one
      // of ours): the reserve goes before the error is described, and the next run maps it again.
      vm::release_memory_reserve();
      if (result.error().kind() == vm::VMErrorKind::Exit) exit_code = result.error().exit_code();
      outcome = tl::unexpected(vm::fmt_vm_error(result.error()));
    }
    merge_nested_enums(executor);
    if (enclosing) merge_nested_functions(executor, *enclosing);
    vm::set_current_host_globals(host::GlobalsRef());
  }
  executor.pending_exit = exit_code;
  if (!outcome) return tl::unexpected(decorate_error(executor, std::move(outcome.error())));
  return outcome;
}

void release_pipeline_value(PipelineExecutor& executor, vm::Value v) {
  vm::release_value(executor.vm.struct_registry.get(), v);
}

void apply_nd_workers(PipelineExecutor& executor, uint64_t workers) {
  executor.nd.workers = workers;
  if (executor.host) executor.host->nd_workers = workers;
}

void apply_nd_mode(PipelineExecutor& executor, host::NdMode mode) {
  executor.nd.mode = mode;
  if (executor.host) executor.host->nd_mode = mode;
}

void apply_nd_memoize(PipelineExecutor& executor, bool memoize) {
  executor.nd.memoize = memoize;
  if (executor.host) executor.host->nd_memoize = memoize;
}

host::NdMode nd_mode_from_text(std::string_view text) {
  if (text == msg::kNdThread || text == msg::kNdParallel) return host::NdMode::Thread;
  if (text == msg::kNdProcess) return host::NdMode::Process;
  return host::NdMode::Sequential;
}

}  // namespace velmor::pipeline
