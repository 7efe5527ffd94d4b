// The REPL executor. The front end (parse, syntax-error search, transforms, analysis) runs
// without the interpreter lock; everything from the context set-up on runs under it. Each
// statement of an input compiles and runs on its own, so that the statements before a failing
// one keep their effects. No failure escapes as an exception or a Python error.
#include "repl/repl_executor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "core/config/text_rules.h"
#include "core/ir/float_text.h"
#include "core/parser/error_position.h"
#include "core/parser/parse_memory.h"
#include "core/parser/transform.h"
#include "core/pipeline/semantic/semantic_driver.h"
#include "core/pragma/pragma_kind.h"
#include "core/semantic/unicode_lower.h"
#include "core/vm/opcode.h"
#include "repl/repl_messages.h"
#include "runtime/compiler/unified_compiler.h"
#include "runtime/pragma/pragma_context.h"
#include "runtime/pragma/pragma_object.h"
#include "runtime/pragma/pragma_type.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/vm_context.h"
#include "runtime/vm/execution.h"
#include "runtime/vm/vm_error_records.h"
#include "tools/errors/syntax_error_report.h"

namespace velmor::repl {

namespace executor_detail {

using vm::PyRef;
using vm::Value;

// Holds the interpreter lock for a scope, whether or not the caller already held it.
class GilHold {
 public:
  // Holds may nest. Each one keeps the state its own Ensure call returned and gives exactly that
  // back, so they must end in reverse order, which scopes provide.
  GilHold() : state_(PyGILState_Ensure()) {}
  ~GilHold() { PyGILState_Release(state_); }
  // A copy would release the same state twice.
  GilHold(const GilHold&) = delete;
  GilHold& operator=(const GilHold&) = delete;

 private:
  PyGILState_STATE state_;
};

// Expects a str. One without a UTF-8 form, such as a str with a lone surrogate, makes the
// conversion fail; the error is cleared and the caller gets kUnknownText.
std::string utf8_of(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (!data) {
    PyErr_Clear();
    return std::string(msg::kUnknownText);
  }
  return std::string(data, static_cast<size_t>(size));
}

// The error's text: its type's qualified name, ": " and str() of the exception.
std::string error_text(const vm::PyError& error) {
  // Stands in until the type yields a readable __qualname__, so a failed lookup still leaves a
  // usable message.
  std::string type = "Exception";
  if (PyObject* t = error.type()) {
    PyRef name = PyRef::steal(PyObject_GetAttrString(t, "__qualname__"));
    if (name && PyUnicode_Check(name.get())) type = utf8_of(name.get());
    else PyErr_Clear();
  }
  std::string message;
  // An error without a value gets an empty message, while a str() call that raises gives
  // kStrFailed.
  PyRef text = error.value() ? PyRef::steal(PyObject_Str(error.value())) : PyRef::steal(PyUnicode_FromString(""));
  if (text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (data) message.assign(data, static_cast<size_t>(size));
    else message = std::string(msg::kStrFailed);
  } else {
    message = std::string(msg::kStrFailed);
  }
  // Building the text can itself raise, for example in a user's __str__ or in the UTF-8
  // conversion. That second error must not stay pending, or later Python calls would run with an
  // unrelated error set.
  if (PyErr_Occurred()) PyErr_Clear();
  return fmt::format(msg::kErrorText, type, message);
}

// Takes the error a failed Python call has just left pending, so it must run before any other
// Python call that could replace or clear it.
std::string pending_error_text() { return error_text(vm::PyError::fetch()); }

// A transform or analysis error without its position marker; a syntax error without its
// prefix and trimmed.
std::string cleaned_message(std::string_view text) {
  std::string_view rest = parser::split_error_position(text).rest;
  // The prefix is tested on what remains after the position split. Only a message that carries it
  // is trimmed; others pass with their white space.
  if (rest.starts_with(msg::kSyntaxErrorPrefix))
    return std::string(config::trim_white_space(rest.substr(msg::kSyntaxErrorPrefix.size())));
  return std::string(rest);
}

// A new str, or null with the error pending.
PyRef new_str(std::string_view text) {
  return PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// A literal pragma argument as a Python object; None for anything that is not one.
PyRef literal_object(const ir::IR& node) {
  // New objects are stolen, the shared True, False and None are borrowed. A failed creation gives
  // null with the error pending, which apply_pragma_statement() tests for.
  switch (node.kind()) {
    case ir::IRKind::Int: return PyRef::steal(PyLong_FromLongLong(node.int_value()));
    case ir::IRKind::Float: return PyRef::steal(PyFloat_FromDouble(node.float_value()));
    case ir::IRKind::String: return new_str(node.text());
    case ir::IRKind::Bool: return PyRef::borrow(node.bool_value() ? Py_True : Py_False);
    default: return PyRef::borrow(Py_None);
  }
}

// Null means that the import or the attribute lookup failed, with the Python error still pending:
// ensure_context() passes it on, is_decimal() clears it.
PyRef import_attribute(const char* module, const char* name) {
  PyRef imported = PyRef::steal(PyImport_ImportModule(module));
  if (!imported) return {};
  return PyRef::steal(PyObject_GetAttrString(imported.get(), name));
}

// The display of a str()/repr() call; failure is the formatted message with the error's text.
tl::expected<std::string, std::string> text_of(PyObject* object, bool repr, std::string_view failure) {
  PyRef text = PyRef::steal(repr ? PyObject_Repr(object) : PyObject_Str(object));
  // The format string is an argument, so it can't be checked at compile time and needs
  // fmt::runtime. It takes one value, the error's text.
  if (!text) return tl::unexpected(fmt::format(fmt::runtime(failure), pending_error_text()));
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (!data) return tl::unexpected(fmt::format(fmt::runtime(failure), pending_error_text()));
  return std::string(data, static_cast<size_t>(size));
}

bool is_decimal(PyObject* object) {
  PyRef decimal = import_attribute("decimal", "Decimal");
  // If the class can't be had, the answer is no, and the value is displayed like any other object.
  if (!decimal) {
    PyErr_Clear();
    return false;
  }
  // The answer is 1, 0 or, when the check itself raises, -1; the last counts as no once its error
  // is cleared.
  const int answer = PyObject_IsInstance(object, decimal.get());
  if (answer < 0) PyErr_Clear();
  return answer == 1;
}

// The display text and kind of a result; the VM's tables are installed on the thread.
ExecOutcome display_of(Value v) {
  // Floats are settled before the switch, which has no case for them.
  if (v.is_float()) return ExecSuccess{float_display(v.as_float()), ResultKind::Float};
  switch (v.tag()) {
    // Nil has an empty text, for which load_source_file() prints nothing; the default case below
    // has the same kind but does print a word.
    case vm::Tag::Nil: return ExecSuccess{"", ResultKind::None};
    case vm::Tag::Int: return ExecSuccess{std::to_string(v.as_int()), ResultKind::Int};
    case vm::Tag::Bool: return ExecSuccess{v.as_bool() ? "True" : "False", ResultKind::Bool};
    case vm::Tag::BigInt: {
      PyRef object = vm::to_pyobject(v);
      // A big integer gets its digits from str() of its Python object but keeps the Int kind, so
      // print_result() colours it like a small one.
      auto text = text_of(object.get(), false, msg::kFormatBigint);
      if (!text) return tl::unexpected(std::move(text.error()));
      return ExecSuccess{std::move(*text), ResultKind::Int};
    }
    case vm::Tag::Struct: {
      PyRef object = vm::to_pyobject(v);
      auto text = text_of(object.get(), true, msg::kStructRepr);
      if (!text) return tl::unexpected(std::move(text.error()));
      return ExecSuccess{std::move(*text), ResultKind::Other};
    }
    case vm::Tag::Handle: {
      // This NaN is recognised from a payload bit alone, so it has to be answered before the
      // conversion and the Decimal test.
      if (v.payload() & vm::kNaNHandleBit) return ExecSuccess{"NaN", ResultKind::Float};
      PyRef object = vm::to_pyobject(v);
      if (is_decimal(object.get())) {
        auto text = text_of(object.get(), false, msg::kGetStr);
        if (!text) return tl::unexpected(std::move(text.error()));
        // str() plus a suffix: Decimal("1.50") is shown as 1.50d, where repr() would give
        // Decimal('1.50').
        return ExecSuccess{*text + "d", ResultKind::Float};
      }
      auto text = text_of(object.get(), true, msg::kGetRepr);
      if (!text) return tl::unexpected(std::move(text.error()));
      // The text is the repr(), so a string result appears in quotes; only its kind differs from
      // that of other objects.
      const ResultKind kind = PyUnicode_Check(object.get()) ? ResultKind::String : ResultKind::Other;
      return ExecSuccess{std::move(*text), kind};
    }
    default: return ExecSuccess{"None", ResultKind::None};
  }
}

// Text of a Python object for the variable views: "?" when it fails.
std::string shown_or_unknown(PyObject* object, bool repr) {
  auto text = text_of(object, repr, "{}");
  return text ? std::move(*text) : std::string(msg::kUnknownText);
}

std::string type_name_of(PyObject* object) {
  PyRef type = PyRef::borrow(reinterpret_cast<PyObject*>(Py_TYPE(object)));
  PyRef name = PyRef::steal(PyObject_GetAttrString(type.get(), "__name__"));
  if (!name || !PyUnicode_Check(name.get())) {
    // Reached with an error pending or, when the name is not a str, with none; clearing does
    // nothing in the second case.
    PyErr_Clear();
    return std::string(msg::kUnknownText);
  }
  return utf8_of(name.get());
}

// At most `limit` bytes of UTF-8 text, cut at a character boundary.
std::string_view cut_at_boundary(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  // Bytes of the form 10xxxxxx continue a character, so the cut moves back to a byte that starts
  // one. With limit 57 and a three-byte character at bytes 56 to 58, byte 57 is a continuation and
  // byte 56 is not, so 56 bytes remain. Reading text[limit] is in range because the text is longer
  // than the limit.
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Both limits count bytes, not characters. A repr of 60 bytes is shown whole; one of 61 is cut to
// at most 57 and gets kCutMark.
constexpr size_t kReprLimit = 60;
constexpr size_t kReprCut = 57;

// The names of `globals` (a mapping) as UTF-8 texts; str keys only.
std::optional<std::vector<std::pair<std::string, PyRef>>> mapping_items(PyObject* mapping) {
  // The items are a new list, so the mapping may change while it is walked. No value means that
  // the mapping could not be listed, which differs from an empty vector: user_names() falls back
  // to the context's locals only in the first case.
  PyRef items = PyRef::steal(PyMapping_Items(mapping));
  if (!items) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::vector<std::pair<std::string, PyRef>> out;
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    // A mapping that is not a dict supplies its own items, so the shape is checked before the
    // tuple macros, which check nothing, read the pair.
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) continue;
    PyObject* key = PyTuple_GET_ITEM(pair, 0);
    if (!PyUnicode_Check(key)) continue;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(key, &size);
    if (!data) {
      PyErr_Clear();
      continue;
    }
    // Each value gets its own PyRef, because the list and the pairs that hold it go away on
    // return.
    out.emplace_back(std::string(data, static_cast<size_t>(size)), PyRef::borrow(PyTuple_GET_ITEM(pair, 1)));
  }
  return out;
}

// The context's `globals`, or null (no error left pending).
PyRef globals_of(PyObject* context) {
  PyRef globals = PyRef::steal(PyObject_GetAttrString(context, "globals"));
  if (!globals) PyErr_Clear();
  return globals;
}

bool is_pragma_op(const ir::IR& node) {
  return node.is(ir::IRKind::Op) && node.op().opcode == ir::IROpCode::Pragma;
}

// An empty list or program does not count: run_program() and bytecode_dump() then handle it as one
// single unit.
bool is_statement_list(const ir::IR& node) {
  return (node.is(ir::IRKind::List) || node.is(ir::IRKind::Program)) && !node.list().empty();
}

// The listing of one compiled unit.
void append_listing(std::string& out, const vm::CodeObject& code, bool blank_line_after) {
  out += msg::kInstructionsHeader;
  for (size_t i = 0; i < code.bytecode.size(); ++i)
    out += fmt::format(msg::kInstructionRow, i, vm::format_instruction(code.bytecode[i]));
  out += fmt::format(msg::kConstantsRow, code.constants.size());
  // Names are quoted and joined with commas, as in "x", "y"; a unit without names gives an empty
  // list.
  std::string names;
  for (size_t i = 0; i < code.names.size(); ++i) {
    if (i > 0) names += ", ";
    names += fmt::format("\"{}\"", code.names[i]);
  }
  out += fmt::format(msg::kNamesRow, names);
  if (blank_line_after) out += '\n';
}

// Each unit gets a new compiler, so no compiler state passes from one statement to the next.
tl::expected<vm::CodeRef, std::string> compile_unit(const ir::IR& unit) {
  compiler::UnifiedCompiler unified = compiler::new_unified_compiler();
  auto code = compiler::compile_program(unified, unit);
  if (!code) return tl::unexpected(fmt::format(msg::kCompilationError, error_text(code.error())));
  return std::move(*code);
}

}  // namespace executor_detail

using namespace executor_detail;

// Special values get fixed words, whole numbers below 1e10 in size get one decimal, and the rest
// are written out from their shortest digits, never in exponent form.
std::string float_display(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // 3.0 shows as "3.0"; 1e10 misses the bound and is written from its digits below.
  if (std::fabs(value) < 1e10 && value == std::trunc(value)) return fmt::format("{:.1f}", value);
  const ir::ShortestDigits d = ir::shortest_digits(value);
  std::string out = d.negative ? "-" : "";
  const std::string_view digits(d.digits, static_cast<size_t>(d.count));
  // The exponent is the power of ten of the first digit. For 0.00012 the digits are 12 and the
  // exponent is -4, so three zeros go between "0." and the digits.
  if (d.exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.exponent - 1), '0');
    out += digits;
  } else if (static_cast<size_t>(d.exponent) + 1 >= digits.size()) {
    // For 1e10 the digit is 1 and the exponent 10: ten zeros follow, and no decimal point is
    // written.
    out += digits;
    out.append(static_cast<size_t>(d.exponent) + 1 - digits.size(), '0');
  } else {
    // For 12.5 the digits are 125 and the exponent 1, so the point comes after two digits.
    out += digits.substr(0, static_cast<size_t>(d.exponent) + 1);
    out += '.';
    out += digits.substr(static_cast<size_t>(d.exponent) + 1);
  }
  return out;
}

std::string vm_error_text(const vm::VMError& error) {
  // An interrupt and an exit have texts of their own; every other kind goes to the VM's formatter.
  if (error.kind() == vm::VMErrorKind::Interrupted) return std::string(msg::kKeyboardInterrupt);
  if (error.kind() == vm::VMErrorKind::Exit) return fmt::format(msg::kExit, error.exit_code());
  return vm::fmt_vm_error(error);
}

std::optional<std::string> find_syntax_error(TSNode node, std::string_view source) {
  if (ts_node_is_null(node)) return std::nullopt;
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  const bool found = tools::goto_first_syntax_error(cursor);
  // The node is read before the cursor is deleted. It refers to the tree, not to the cursor, and
  // so stays valid while the caller keeps the tree.
  TSNode hit = ts_tree_cursor_current_node(&cursor);
  ts_tree_cursor_delete(&cursor);
  if (!found) return std::nullopt;

  // A missing node is one the parser inserted to recover, so its type names what was expected at
  // that place.
  const std::string message = ts_node_is_missing(hit) ? fmt::format(msg::kMissing, ts_node_type(hit))
                                                      : std::string(msg::kSyntaxError);
  // Tree-sitter counts rows and columns from zero; the report counts them from one.
  const TSPoint at = ts_node_start_point(hit);
  std::string report = fmt::format(msg::kReportHead, message, at.row + 1, at.column + 1);

  std::vector<std::string_view> lines;
  // A line is pushed before the end is tested, so a source that ends in a line feed has an empty
  // last line here, unlike in split_lines(). An error at the very end can lie on that row. It also
  // means there is at least one line, so lines.size() - 1 can't wrap.
  for (size_t start = 0;;) {
    const size_t newline = source.find('\n', start);
    std::string_view line = source.substr(start, newline == std::string_view::npos ? std::string_view::npos : newline - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (newline == std::string_view::npos) break;
    start = newline + 1;
  }
  const size_t row = at.row;
  // The report shows the failing row and one neighbour on each side, as far as they exist. For row
  // 2 of three lines, first is 1 and last is min(3, 2) = 2, so the lines numbered 2 and 3 are
  // printed.
  const size_t first = row == 0 ? 0 : row - 1;
  const size_t last = std::min(row + 1, lines.size() - 1);
  for (size_t r = first; r <= last; ++r) {
    report += fmt::format(msg::kReportRow, r + 1, lines[r]);
    if (r == row) {
      report += msg::kReportCaretLead;
      report.append(at.column, ' ');
      report += "^\n";
    }
  }
  return report;
}

// Only the parser is prepared here. The Python context waits for ensure_context() at the first
// input or dump, so a failed set-up is reported there.
tl::expected<std::unique_ptr<ReplExecutor>, std::string> ReplExecutor::create() {
  auto parser = pipeline::new_language_parser();
  if (!parser) return tl::unexpected(std::move(parser.error()));
  std::unique_ptr<ReplExecutor> executor(new ReplExecutor());
  executor->parser_ = std::move(*parser);
  return executor;
}

ReplExecutor::~ReplExecutor() {
  // Dropping Python references needs the interpreter lock, and it is held until vm_ is gone too.
  GilHold gil;
  {
    // The VM's tables stay installed while the values are released. The inner block ends this
    // scope before vm_, which supplied the run context, is destroyed.
    vm::VmContextScope tables(vm_->run_context());
    vm_->context.reset();
    pragma_context_.reset();
    context_.reset();
    vm::release_vm_functions(*vm_);
  }
  vm_.reset();  // its values hold Python references: released under the lock
}

// Builds the Python side once, and must be called with the interpreter lock held. On false the
// Python error is still pending for the caller to report. context_ is set only after every step of
// its set-up has worked, so after a failure the next call starts again with a new context.
bool ReplExecutor::ensure_context() {
  if (!context_) {
    PyRef context_class = import_attribute("velmor.context", "Context");
    if (!context_class) return false;
    PyRef context = PyRef::steal(PyObject_CallNoArgs(context_class.get()));
    if (!context) return false;
    PyRef registry_class = import_attribute("velmor._vorn", "Registry");
    if (!registry_class) return false;
    PyRef registry = PyRef::steal(PyObject_CallOneArg(registry_class.get(), context.get()));
    // The registry is constructed from the context, so the context has to exist first and receives
    // the registry afterwards.
    if (!registry || PyObject_SetAttrString(context.get(), "_registry", registry.get()) < 0) return false;
    PyRef globals = PyRef::steal(PyObject_GetAttrString(context.get(), "globals"));
    if (!globals) return false;
    PyRef argv = PyRef::steal(Py_BuildValue("[s]", ""));
    if (!argv || PyObject_SetItem(globals.get(), new_str("argv").get(), argv.get()) < 0) return false;

    PyRef manager_class = import_attribute("velmor._vorn", "ConfigManager");
    if (!manager_class) return false;
    PyRef manager = PyRef::steal(PyObject_CallNoArgs(manager_class.get()));
    if (!manager) return false;
    // The policy and the module list are asked of this manager further down, so its loads come
    // first, the file and then the environment.
    for (const char* step : {"load_file", "load_env"}) {
      PyRef done = PyRef::steal(PyObject_CallMethod(manager.get(), step, nullptr));
      if (!done) return false;
    }
    PyRef policy = PyRef::steal(PyObject_CallMethod(manager.get(), "get_module_policy", nullptr));
    if (!policy) return false;
    // None means no policy, and the attribute is then left untouched.
    if (policy.get() != Py_None && PyObject_SetAttrString(context.get(), "module_policy", policy.get()) < 0)
      return false;
    PyRef modules = PyRef::steal(PyObject_CallMethod(manager.get(), "get_auto_modules", "s", "repl"));
    if (!modules) return false;
    // A str is itself a sequence of str and would pass the check of the items: "math" would be
    // taken as the four modules m, a, t and h.
    if (PyUnicode_Check(modules.get()) || !PySequence_Check(modules.get())) {
      PyErr_SetString(PyExc_TypeError, msg::kAutoModulesNotStrings);
      return false;
    }
    const Py_ssize_t count = PySequence_Size(modules.get());
    if (count < 0) return false;
    // All items are checked before the loader is made, so one bad entry means that no module is
    // loaded.
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyRef item = PyRef::steal(PySequence_GetItem(modules.get(), i));
      if (!item) return false;
      if (!PyUnicode_Check(item.get())) {
        PyErr_SetString(PyExc_TypeError, msg::kAutoModulesNotStrings);
        return false;
      }
    }
    if (count > 0) {
      PyRef loader_class = import_attribute("velmor.loader", "ModuleLoader");
      if (!loader_class) return false;
      PyRef loader = PyRef::steal(PyObject_CallOneArg(loader_class.get(), context.get()));
      if (!loader) return false;
      PyRef list = PyRef::steal(PySequence_List(modules.get()));
      if (!list) return false;
      PyRef loaded = PyRef::steal(PyObject_CallMethod(loader.get(), "load_modules", "O", list.get()));
      if (!loaded) return false;
    }
    // Taken after the modules are loaded, so that user_names() and variable_rows() leave out
    // everything the set-up put into the globals. If the globals can't be listed, the set stays
    // empty.
    baseline_names_.clear();
    if (auto items = mapping_items(globals.get()))
      for (auto& [name, value] : *items) baseline_names_.insert(name);
    context_ = std::move(context);
  }
  // Tested apart from context_: if only this step fails, the finished context is kept and the next
  // call retries just this.
  if (!pragma_context_) {
    PyRef made = PyRef::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(pragma::pragma_context_type_object())));
    if (!made) return false;
    pragma_context_ = std::move(made);
  }
  return true;
}

tl::expected<void, std::string> ReplExecutor::apply_pragma_statement(const ir::IR& statement) {
  if (!is_pragma_op(statement)) return {};
  const ir::OpNode& op = statement.op();
  if (op.args.size() < 2) return tl::unexpected(std::string(msg::kPragmaArgumentCount));
  if (!op.args[0].is(ir::IRKind::String)) return tl::unexpected(std::string(msg::kPragmaDirectiveNotString));
  const std::string& directive = op.args[0].text();
  const uint8_t type = pragma::pragma_type_from_name(semantic::unicode_lower(directive));
  if (type == 0) return tl::unexpected(fmt::format(msg::kUnknownPragma, directive, msg::kKnownPragmas));
  PyRef value = literal_object(op.args[1]);
  PyRef options = PyRef::steal(PyDict_New());
  if (!value || !options) return tl::unexpected(fmt::format(msg::kPragmaOption, pending_error_text()));
  for (const auto& [name, node] : op.kwargs) {
    PyRef option = literal_object(node);
    PyRef key = new_str(name);
    if (!option || !key || PyDict_SetItem(options.get(), key.get(), option.get()) < 0)
      return tl::unexpected(fmt::format(msg::kPragmaOption, pending_error_text()));
  }
  PyRef variant = PyRef::steal(pragma::pragma_variant_object(type));
  PyRef text = new_str(directive);
  // Stays null when the variant or the text could not be made, so those failures and a failed call
  // share one check. In the call, Py_None is the last real argument and nullptr ends the list.
  PyRef pragma;
  if (variant && text)
    pragma = PyRef::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(pragma::pragma_type_object()),
                                                       variant.get(), text.get(), value.get(), options.get(),
                                                       Py_None, nullptr));
  if (!pragma) return tl::unexpected(fmt::format(msg::kPragmaCreate, pending_error_text()));
  PyRef applied = PyRef::steal(PyObject_CallMethod(pragma_context_.get(), "add", "O", pragma.get()));
  if (!applied) {
    vm::PyError error = vm::PyError::fetch();
    PyRef shown = error.value() ? PyRef::steal(PyObject_Str(error.value())) : PyRef();
    std::string message = shown ? utf8_of(shown.get()) : std::string(msg::kStrFailed);
    if (PyErr_Occurred()) PyErr_Clear();
    return tl::unexpected(std::move(message));
  }
  return {};
}

tl::expected<void, std::string> ReplExecutor::sync_pragma_switches() {
  if (!context_ || !pragma_context_) return {};
  bool jit_enabled = false;
  for (const char* name : {"tco_enabled", "jit_enabled", "jit_all", "nd_mode", "nd_workers", "nd_memoize",
                           "nd_batch_size"}) {
    PyRef value = PyRef::steal(PyObject_GetAttrString(pragma_context_.get(), name));
    if (!value || PyObject_SetAttrString(context_.get(), name, value.get()) < 0)
      return tl::unexpected(fmt::format(msg::kSetSwitch, name, pending_error_text()));
    // Compared by identity: only True itself starts the JIT, not another true value such as 1.
    if (std::strcmp(name, "jit_enabled") == 0) jit_enabled = value.get() == Py_True;
  }
  if (jit_enabled) {
    PyRef ignored = PyRef::steal(PyObject_CallMethod(context_.get(), "_init_jit", nullptr));
    // A failed JIT start is dropped, so the input still succeeds.
    if (!ignored) PyErr_Clear();
  }
  return {};
}

// After a statement ran: the VM's own globals, converted, into the context's `globals`, so
// that the views and the next inputs see every binding. Failures are dropped.
void ReplExecutor::write_globals_back() {
  PyRef globals = globals_of(context_.get());
  if (!globals) return;
  // Each binding is converted and stored on its own, so one that fails does not keep the others
  // from the context.
  for (const auto& [name, v] : vm_->globals) {
    PyRef key = new_str(name);
    PyRef value = vm::to_pyobject(v);
    if (!key || !value || PyObject_SetItem(globals.get(), key.get(), value.get()) < 0) PyErr_Clear();
  }
}

// Compiles and runs one unit. The value returned belongs to the caller, who must give it to
// release_vm_value(). A compile error returns before anything has run, so there is nothing to
// write back.
tl::expected<Value, std::string> ReplExecutor::run_unit(const ir::IR& unit) {
  auto code = compile_unit(unit);
  if (!code) return tl::unexpected(std::move(code.error()));
  vm::RunResult result = vm::execute_code(*vm_, std::move(*code), {}, nullptr);
  if (!result) {
    vm::VmContextScope tables(vm_->run_context());
    // A unit can bind names before it fails, so its globals are written back on this path as well.
    write_globals_back();
    return tl::unexpected(vm_error_text(result.error()));
  }
  vm::VmContextScope tables(vm_->run_context());
  write_globals_back();
  return *result;
}

// Parses, looks for syntax errors, lowers the tree to IR and analyses it; the first step to fail
// supplies the message. The interpreter lock is not held, so nothing called from here may touch
// Python objects.
tl::expected<ir::IR, std::string> ReplExecutor::analyse(std::string_view source) {
  try {
    // The parser takes a 32-bit length; the cast below would shorten a longer source.
    if (source.size() > UINT32_MAX) return tl::unexpected(std::string(msg::kParseFailed));
    parser::ParseMemoryGuard memory(parser_.get(), source.size());
    pipeline::TreeRef tree(
        ts_parser_parse_string(parser_.get(), nullptr, source.data(), static_cast<uint32_t>(source.size())));
    memory.check();
    if (!tree) return tl::unexpected(std::string(msg::kParseFailed));
    // Tree-sitter returns a tree for broken source too, with error or missing nodes in it, so
    // having a tree does not mean that the source is valid.
    if (auto report = find_syntax_error(ts_tree_root_node(tree.get()), source))
      return tl::unexpected(std::move(*report));
    auto lowered = parser::transform_to_ir(ts_tree_root_node(tree.get()), source);
    memory.check();
    if (!lowered) return tl::unexpected(cleaned_message(lowered.error()));
    // The lowered IR no longer needs the tree, which is freed before the analysis uses more
    // memory.
    tree.reset();
    // The analyzer is a member, so whatever state it keeps lasts from one input to the next.
    auto analysed = semantic::analyze(analyzer_, std::move(*lowered));
    if (!analysed) return tl::unexpected(cleaned_message(analysed.error()));
    return std::move(*analysed);
  } catch (const std::bad_alloc&) {
    return tl::unexpected(std::string(msg::kOutOfMemory));
  }
}

ExecOutcome ReplExecutor::execute(std::string_view source) {
  // The front end, without the interpreter lock.
  auto analysed = analyse(source);
  if (!analysed) return tl::unexpected(std::move(analysed.error()));
  const ir::IR program = std::move(*analysed);

  // Taken only once the front end is done, so other Python threads can run during a long parse.
  GilHold gil;
  try {
    return run_program(program);
  } catch (const std::bad_alloc&) {
    // The allocation may fail while a Python error is pending, which must not outlive this input.
    PyErr_Clear();
    return tl::unexpected(std::string(msg::kOutOfMemory));
  }
}

ExecOutcome ReplExecutor::run_program(const ir::IR& program) {
  if (!ensure_context()) return tl::unexpected(fmt::format(msg::kFailedToInitializeContext, pending_error_text()));
  vm_->context = PyRef::borrow(context_.get());

  // Holds at most one live VM value, which this method must release on every path. drop_result()
  // resets it to nil, so it can be called again without releasing a value twice.
  Value result = vm::kNil;
  auto drop_result = [&] {
    vm::VmContextScope tables(vm_->run_context());
    vm::release_vm_value(*vm_, result);
    result = vm::kNil;
  };
  if (is_statement_list(program)) {
    bool pragmas_changed = false;
    bool ran_code = false;
    for (const ir::IR& statement : program.list()) {
      if (statement.is(ir::IRKind::None)) continue;
      if (is_pragma_op(statement)) {
        if (auto applied = apply_pragma_statement(statement); !applied) {
          drop_result();
          return tl::unexpected(std::move(applied.error()));
        }
        pragmas_changed = true;
        continue;
      }
      auto ran = run_unit(statement);
      if (!ran) {
        drop_result();
        return tl::unexpected(std::move(ran.error()));
      }
      // The previous value is released only after the next statement has succeeded. For an input
      // of 1 and then 2, the 1 is dropped here and only 2 is displayed and stored.
      drop_result();
      result = *ran;
      ran_code = true;
    }
    if (pragmas_changed) {
      if (auto synced = sync_pragma_switches(); !synced) {
        drop_result();
        return tl::unexpected(std::move(synced.error()));
      }
    }
    // An input of pragmas alone has no value: `_` keeps the last one.
    if (!ran_code && pragmas_changed) return ExecSuccess{"", ResultKind::None};
  } else if (is_pragma_op(program)) {
    if (auto applied = apply_pragma_statement(program); !applied) return tl::unexpected(std::move(applied.error()));
    if (auto synced = sync_pragma_switches(); !synced) return tl::unexpected(std::move(synced.error()));
    return ExecSuccess{"", ResultKind::None};
  } else {
    auto ran = run_unit(program);
    if (!ran) return tl::unexpected(std::move(ran.error()));
    result = *ran;
  }

  vm::VmContextScope tables(vm_->run_context());
  // `_` is set before the display text is made, so a repr() that fails still leaves the value
  // reachable. A failure to store it is dropped.
  if (PyRef globals = globals_of(context_.get())) {
    PyRef object = vm::to_pyobject(result);
    PyRef key = new_str("_");
    if (!object || !key || PyObject_SetItem(globals.get(), key.get(), object.get()) < 0) PyErr_Clear();
  }
  ExecOutcome shown = display_of(result);
  // The text is complete by now, and the value is released whether or not display_of() succeeded.
  vm::release_vm_value(*vm_, result);
  return shown;
}

// Compiles the program without running it. The first unit that fails to compile replaces the whole
// listing with its error.
tl::expected<std::string, std::string> ReplExecutor::bytecode_dump(const ir::IR& program) {
  GilHold gil;
  if (!ensure_context()) return tl::unexpected(fmt::format(msg::kFailedToInitializeContext, pending_error_text()));
  std::string out(msg::kBytecodeHeader);
  if (is_statement_list(program)) {
    size_t number = 0;
    for (const ir::IR& statement : program.list()) {
      // Counted before empty statements are skipped, so the numbers give places in the input: with
      // an empty second statement, the listing goes from 1 to 3.
      ++number;
      if (statement.is(ir::IRKind::None)) continue;
      out += fmt::format(msg::kStatementNumber, number);
      auto code = compile_unit(statement);
      if (!code) return tl::unexpected(std::move(code.error()));
      append_listing(out, **code, true);
    }
  } else {
    auto code = compile_unit(program);
    if (!code) return tl::unexpected(std::move(code.error()));
    append_listing(out, **code, false);
  }
  return out;
}

std::vector<std::string> ReplExecutor::user_names() {
  GilHold gil;
  std::vector<std::string> names;
  if (!context_) return names;
  std::optional<std::vector<std::pair<std::string, PyRef>>> items;
  if (PyRef globals = globals_of(context_.get())) items = mapping_items(globals.get());
  // Only a globals mapping that is absent or can't be listed leads to the locals; an empty one
  // does not.
  if (!items) {
    PyRef locals = PyRef::steal(PyObject_GetAttrString(context_.get(), "locals"));
    if (!locals) PyErr_Clear();
    else items = mapping_items(locals.get());
  }
  if (!items) return names;
  // Filtering goes by name alone: a set-up name that the user binds again stays hidden, and so
  // does `_`.
  for (auto& [name, value] : *items)
    if (!name.starts_with('_') && !baseline_names_.contains(name)) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<VariableRow> ReplExecutor::variable_rows() {
  GilHold gil;
  std::vector<VariableRow> rows;
  // Before the first input there is no context, and the view is empty instead of starting the
  // set-up.
  if (!context_) return rows;
  PyRef globals = globals_of(context_.get());
  if (!globals) return rows;
  auto items = mapping_items(globals.get());
  if (!items) return rows;
  vm::VmContextScope tables(vm_->run_context());
  for (auto& [name, value] : *items) {
    if (name.starts_with('_') || baseline_names_.contains(name)) continue;
    std::string shown = shown_or_unknown(value.get(), true);
    // The cut comes first and the mark is added after it, so the mark is never cut.
    if (shown.size() > kReprLimit) shown = std::string(cut_at_boundary(shown, kReprCut)) + std::string(msg::kCutMark);
    rows.push_back({name, type_name_of(value.get()), std::move(shown)});
  }
  std::sort(rows.begin(), rows.end(), [](const VariableRow& a, const VariableRow& b) { return a.name < b.name; });
  return rows;
}

std::optional<std::string> ReplExecutor::variable_detail(std::string_view name) {
  GilHold gil;
  if (!context_) return std::nullopt;
  PyRef globals = globals_of(context_.get());
  if (!globals) return std::nullopt;
  PyRef key = new_str(name);
  if (!key) {
    PyErr_Clear();
    return std::nullopt;
  }
  // Unlike the list views, this lookup filters nothing, so `_` and the set-up's names can be asked
  // for.
  PyRef value = PyRef::steal(PyObject_CallMethod(globals.get(), "get", "OO", key.get(), Py_None));
  if (!value) {
    PyErr_Clear();
    return std::nullopt;
  }
  // None is also the default passed to get(), so an unknown name and a variable bound to None give
  // the same answer.
  if (value.get() == Py_None) return std::nullopt;
  vm::VmContextScope tables(vm_->run_context());
  // The repr is shown in full here; the byte limit applies only to variable_rows().
  return fmt::format(msg::kVariableDetail, name, type_name_of(value.get()), shown_or_unknown(value.get(), true));
}

}  // namespace velmor::repl
