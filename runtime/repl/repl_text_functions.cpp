// The REPL's text functions of module _vorn: the exit message, the split of a slash command, the
// multi-line preprocessing and the continuation test. Each takes one str, by position or by
// keyword, and touches no REPL state.
#include <Python.h>

#include <string>
#include <string_view>

#include "runtime/context/call_args.h"
#include "runtime/context/native_guard.h"
#include "runtime/module_registration.h"
#include "runtime/repl/exit_lines.h"
#include "runtime/repl/repl_command.h"
#include "runtime/repl/repl_text_docs.h"
#include "tools/indentation/continuation.h"

namespace velmor {
namespace repl_text_detail {

// The length is passed explicitly, so the view needs no terminating NUL. Bytes that are not valid
// UTF-8 give null with UnicodeDecodeError set.
PyObject* new_str(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// The one str argument `param` of `function`; false with the error set.
bool text_argument(const char* function, const char* param, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, std::string_view* text) {
  // One slot for the one parameter. Binding comes first and the type check second, and either one
  // leaves its own error set, so callers just return null.
  PyObject* bound[1] = {nullptr};
  if (!embedding::bind_call_args(function, {param}, 1, args, nargs, kwnames, bound)) return false;
  return embedding::str_argument(function, param, bound[0], text);
}

// Needs no guarded wrapper around the pick: the line is a view of a static table, and choosing it
// allocates nothing.
PyObject* repl_exit_message(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string_view reason;
  if (!text_argument("repl_exit_message", "reason", args, nargs, kwnames, &reason)) return nullptr;
  return new_str(repl::exit_message_for_reason(reason));
}

// Returns a pair in every successful case: "/Help me" gives ("help", "me"), "/help" gives ("help",
// None), and a text that is no command gives (None, None).
PyObject* parse_repl_command(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string_view text;
  if (!text_argument("parse_repl_command", "command", args, nargs, kwnames, &text)) return nullptr;
  // The parser builds std::strings and may throw; the guard keeps a C++ exception from running
  // into the interpreter's C frames and returns null instead.
  return embedding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const std::optional<repl::ReplCommand> command = repl::parse_repl_command(text);
    if (!command) return Py_BuildValue("(OO)", Py_None, Py_None);
    PyObject* name = new_str(command->name);
    if (!name) return nullptr;
    PyObject* rest = command->args ? new_str(*command->args) : Py_NewRef(Py_None);
    if (!rest) {
      Py_DECREF(name);
      return nullptr;
    }
    // PyTuple_Pack takes its own references, so both are released here whether or not the tuple
    // was made.
    PyObject* pair = PyTuple_Pack(2, name, rest);
    Py_DECREF(name);
    Py_DECREF(rest);
    return pair;
  });
}

PyObject* preprocess_multiline(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string_view code;
  if (!text_argument("preprocess_multiline", "code", args, nargs, kwnames, &code)) return nullptr;
  return embedding::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // The joined text must stay alive until new_str has copied it into the Python object.
    const std::string joined = indentation::preprocess_multiline(code);
    return new_str(joined);
  });
}

// Only the test itself runs under the guard; argument errors have already returned null above.
PyObject* should_continue_multiline(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string_view text;
  if (!text_argument("should_continue_multiline", "text", args, nargs, kwnames, &text)) return nullptr;
  return embedding::guarded<PyObject*>(
      nullptr, [&] { return PyBool_FromLong(indentation::should_continue_multiline(text) ? 1 : 0); });
}

// The names here are the Python names and must agree with those given to text_argument, which
// appear in the error messages. The null entry ends the table.
PyMethodDef repl_text_functions[] = {
    {"should_continue_multiline", module_fastcall(should_continue_multiline), kModuleFastCall,
     repl::doc::kShouldContinueMultiline},
    {"preprocess_multiline", module_fastcall(preprocess_multiline), kModuleFastCall, repl::doc::kPreprocessMultiline},
    {"parse_repl_command", module_fastcall(parse_repl_command), kModuleFastCall, repl::doc::kParseReplCommand},
    {"repl_exit_message", module_fastcall(repl_exit_message), kModuleFastCall, repl::doc::kReplExitMessage},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace repl_text_detail

using namespace repl_text_detail;

// The table is static, as it has to be: the function objects CPython makes from it keep pointing
// at its entries.
void register_repl_text(pybind11::module_& m) { add_module_functions(m, repl_text_functions); }

}  // namespace velmor
