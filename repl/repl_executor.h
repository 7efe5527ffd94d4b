// ReplExecutor: runs one input of the terminal REPL from source text to a printable result.
// It owns the REPL's one VM, a semantic analyzer and a parser for the language, and the
// Python-side state (the context object of the host package and a PragmaContext), made at the
// first input that needs it and then kept, so that bindings, user types, functions and pragma
// settings carry over from input to input.
//
// The executor never prints and never raises into Python: every failure comes back as one
// message. It is used from one thread. `execute` takes the interpreter lock itself after the
// Python-free front end (parse, transform, analysis); the views and the dump take it too, so
// a caller may hold it or not.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <tl/expected.hpp>
#include <tree_sitter/api.h>

#include "core/ir/ir.h"
#include "core/semantic/semantic_analyzer.h"
#include "runtime/pipeline/pipeline.h"
#include "runtime/value/py_ref.h"
#include "runtime/vm/vm.h"

namespace velmor::repl {

// The colour class of a result (the REPL's printer chooses by it).
enum class ResultKind : uint8_t { None = 0, Int = 1, Float = 2, Bool = 3, String = 4, Other = 5 };

struct ExecSuccess {
  std::string text;  // the display text; empty for nil
  ResultKind kind = ResultKind::None;
};

// Success, or one failure message (several lines for syntax reports). A message of at least
// five bytes starting "exit(" is the program's exit request.
using ExecOutcome = tl::expected<ExecSuccess, std::string>;

// One row of variable_rows.
struct VariableRow {
  std::string name;
  std::string type_name;
  std::string value_text;
};

class ReplExecutor {
 public:
  // Fails only when the parsing runtime refuses the language's grammar. Any thread; the
  // destructor takes the interpreter lock itself.
  static tl::expected<std::unique_ptr<ReplExecutor>, std::string> create();
  ~ReplExecutor();
  ReplExecutor(const ReplExecutor&) = delete;
  ReplExecutor& operator=(const ReplExecutor&) = delete;

  // Runs one input (callers join continuation lines beforehand where they want that).
  ExecOutcome execute(std::string_view source);

  // The front end of `execute` alone: parse, syntax-error search, transforms and analysis, to
  // the analysed IR or the failure message. Python-free: no interpreter lock needed.
  tl::expected<ir::IR, std::string> analyse(std::string_view source);

  // Creates the context and the pragma context when absent; false with the Python error
  // pending when the set-up fails (the next call starts again). Needs the interpreter lock.
  bool ensure_context();

  // Applies a `pragma(...)` statement to the pragma context (any other node: nothing). Needs
  // the interpreter lock and a set-up context.
  tl::expected<void, std::string> apply_pragma_statement(const ir::IR& statement);
  // Copies the pragma context's runtime switches onto the context. Needs the interpreter lock.
  tl::expected<void, std::string> sync_pragma_switches();

  // The listing of analysed IR compiled statement by statement, or a failure message.
  tl::expected<std::string, std::string> bytecode_dump(const ir::IR& program);

  // Names the user bound: without the set-up's names and names starting with "_", sorted.
  std::vector<std::string> user_names();
  // (name, type name, repr cut to 57 bytes and "..." past 60) under the same filters, by name.
  std::vector<VariableRow> variable_rows();
  // "{name}: {type} = {repr}", or nothing when the name is unbound or bound to None.
  std::optional<std::string> variable_detail(std::string_view name);

  // The VM's interrupt flag, set from the terminal's interrupt signal while a run goes on.
  std::shared_ptr<std::atomic<bool>> interrupt_flag() const { return vm_->interrupt; }

  // The context object (borrowed; null until set up).
  PyObject* context() const { return context_.get(); }

 private:
  ReplExecutor() = default;

  ExecOutcome run_program(const ir::IR& program);
  tl::expected<vm::Value, std::string> run_unit(const ir::IR& unit);
  void write_globals_back();

  std::unique_ptr<vm::VM> vm_ = std::make_unique<vm::VM>();
  semantic::SemanticAnalyzer analyzer_ = semantic::new_semantic_analyzer();
  pipeline::ParserRef parser_;
  std::unordered_set<std::string> baseline_names_;
  vm::PyRef context_;
  vm::PyRef pragma_context_;
};

// The report of the first ERROR or MISSING node below `node` (depth first, pre-order): the
// message and position, the error row with its neighbours, and a caret under the column.
std::optional<std::string> find_syntax_error(TSNode node, std::string_view source);

// "KeyboardInterrupt", "exit({})" or the error's display text.
std::string vm_error_text(const vm::VMError& error);

// The display text of a finite or non-finite double as the REPL shows results.
std::string float_display(double value);

}  // namespace velmor::repl
