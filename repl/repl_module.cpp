// Initialiser of module _repl, which lives in the same shared library as _vorn: a multi-phase
// definition whose execution slot adds run_repl and run_config_editor.
#include <Python.h>

#include <fmt/format.h>

#include "repl/config_editor_texts.h"
#include "repl/config_screen.h"
#include "repl/config_value.h"
#include "repl/repl_executor.h"
#include "repl/repl_loop.h"
#include "repl/repl_texts.h"
#include "runtime/value/deferred_decref.h"
#include "runtime/value/py_ref.h"

namespace {

using velmor::repl::ReplExecutor;
namespace msg = velmor::repl::msg;

// Connects Python calls to the two native terminal screens. Each entry point checks its arguments
// by hand and raises TypeError for wrong ones, does its preparation under the interpreter lock,
// then releases the lock while the screen runs inside a TableSharing scope. Native failures travel
// back as text and become RuntimeError once the lock is held again. The configuration screen's
// report is fetched through Python beforehand, because that step needs the lock.
void raise_runtime_error(const std::string& text) { PyErr_SetString(PyExc_RuntimeError, text.c_str()); }

// The argument error of the binding layer: the type mismatch, with a note naming the argument.
void raise_not_bool(PyObject* got) {
  const std::string text = fmt::format("'{}' object is not an instance of 'bool'", Py_TYPE(got)->tp_name);
  PyErr_SetString(PyExc_TypeError, text.c_str());
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // A fetched value may still be the bare message; normalising makes it an exception instance,
  // which add_note needs.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value) {
    PyObject* added = PyObject_CallMethod(value, "add_note", "s", "while processing 'verbose'");
    // Where add_note is missing or fails, its error is dropped and the type error goes out without
    // the note.
    if (!added) PyErr_Clear();
    Py_XDECREF(added);
  }
  // This takes over all three references, so none of them is released here.
  PyErr_Restore(type, value, traceback);
}

PyObject* run_repl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* verbose = nullptr;
  if (nargs > 1) {
    PyErr_Format(PyExc_TypeError, "run_repl() takes at most 1 positional argument (%zd given)", nargs);
    return nullptr;
  }
  if (nargs == 1) verbose = args[0];
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t i = 0; i < nkw; ++i) {
    PyObject* name = PyTuple_GET_ITEM(kwnames, i);
    if (PyUnicode_CompareWithASCIIString(name, "verbose") != 0) {
      PyErr_Format(PyExc_TypeError, "run_repl() got an unexpected keyword argument '%U'", name);
      return nullptr;
    }
    // Catches run_repl(True, verbose=False), where the positional value already filled the slot.
    if (verbose) {
      PyErr_SetString(PyExc_TypeError, "run_repl() got multiple values for argument 'verbose'");
      return nullptr;
    }
    // Keyword values follow the positional ones in args, in the order of kwnames: for
    // run_repl(verbose=True) nargs is 0 and the value is args[0].
    verbose = args[nargs + i];
  }
  if (verbose && !PyBool_Check(verbose)) {
    raise_not_bool(verbose);
    return nullptr;
  }
  auto executor = ReplExecutor::create();
  if (!executor) {
    raise_runtime_error(fmt::format(msg::kFailedToSetLanguage, executor.error()));
    return nullptr;
  }
  // Declared outside because the macros below open and close a block of their own, and the result
  // is read after it.
  tl::expected<int, std::string> result;
  {
    // The session runs without the interpreter lock and takes it to run each entry; the
    // executor's values may go on either side of it.
    velmor::vm::TableSharing sharing;
    // Code up to the closing macro must take the lock itself before touching Python objects, and
    // must not return early, or the lock would not be taken back. The sharing object is made
    // before the release and ends after the lock is back.
    Py_BEGIN_ALLOW_THREADS
    result = velmor::repl::run_repl_loop(std::move(*executor));
    Py_END_ALLOW_THREADS
  }
  if (!result) {
    raise_runtime_error(result.error());
    return nullptr;
  }
  return PyLong_FromLong(*result);
}

// The configuration manager's report as velmor.config loads it, or the failure's text.
tl::expected<std::vector<std::string>, std::string> load_config_report(PyObject* config_path) {
  using velmor::vm::PyRef;
  using velmor::repl::pending_python_error;
  PyRef config = PyRef::steal(PyImport_ImportModule("velmor.config"));
  if (!config) return tl::unexpected(pending_python_error());
  PyRef manager = PyRef::steal(PyObject_CallMethod(config.get(), "ConfigManager", nullptr));
  if (!manager) return tl::unexpected(pending_python_error());
  // With no path given, load_file still runs and receives None.
  PyRef argument = PyRef::steal(Py_NewRef(Py_None));
  if (config_path != Py_None) {
    PyRef pathlib = PyRef::steal(PyImport_ImportModule("pathlib"));
    // A failed import gives an empty reference, so the one check below covers both the import and
    // the Path call.
    argument = pathlib ? PyRef::steal(PyObject_CallMethod(pathlib.get(), "Path", "O", config_path)) : PyRef();
    if (!argument) return tl::unexpected(pending_python_error());
  }
  PyRef loaded = PyRef::steal(PyObject_CallMethod(manager.get(), "load_file", "O", argument.get()));
  if (!loaded) return tl::unexpected(pending_python_error());
  PyRef env = PyRef::steal(PyObject_CallMethod(manager.get(), "load_env", nullptr));
  if (!env) return tl::unexpected(pending_python_error());
  // The report is taken last, after both the file and the environment have loaded without error.
  return velmor::repl::report_lines_of(manager.get());
}

PyObject* run_config_editor(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* config_path = nullptr;
  if (nargs > 1) {
    PyErr_Format(PyExc_TypeError, "run_config_editor() takes at most 1 positional argument (%zd given)", nargs);
    return nullptr;
  }
  if (nargs == 1) config_path = args[0];
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t i = 0; i < nkw; ++i) {
    PyObject* name = PyTuple_GET_ITEM(kwnames, i);
    if (PyUnicode_CompareWithASCIIString(name, "config_path") != 0) {
      PyErr_Format(PyExc_TypeError, "run_config_editor() got an unexpected keyword argument '%U'", name);
      return nullptr;
    }
    if (config_path) {
      PyErr_SetString(PyExc_TypeError, "run_config_editor() got multiple values for argument 'config_path'");
      return nullptr;
    }
    config_path = args[nargs + i];
  }
  // None means "not given" only from here on; in the loop above a positional None already fills
  // the slot, so naming the argument as well is still an error.
  if (!config_path) config_path = Py_None;
  // Only str and its subclasses pass; a pathlib.Path object is refused with a TypeError.
  if (config_path != Py_None && !PyUnicode_Check(config_path)) {
    PyErr_SetString(PyExc_TypeError, fmt::format(velmor::repl::msg::kConfigPathType, Py_TYPE(config_path)->tp_name).c_str());
    return nullptr;
  }
  tl::expected<std::vector<std::string>, std::string> report = load_config_report(config_path);
  if (!report) {
    raise_runtime_error(report.error());
    return nullptr;
  }
  std::string path;
  if (config_path != Py_None) {
    // Lone surrogates of the str are shown as "?".
    velmor::vm::PyRef bytes = velmor::vm::PyRef::steal(PyUnicode_AsEncodedString(config_path, "utf-8", "replace"));
    if (bytes) path.assign(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
    // A failed encoding leaves the path empty. Its error must not stay pending, because returning
    // a value with an exception set makes Python raise SystemError.
    PyErr_Clear();
  } else {
    path = velmor::repl::shown_config_path();
  }
  velmor::repl::ConfigEditor editor;
  tl::expected<void, std::string> result;
  {
    velmor::vm::TableSharing sharing;  // the screen takes the interpreter lock for its values
    Py_BEGIN_ALLOW_THREADS
    velmor::repl::load_items(editor, velmor::repl::parse_report_lines(*report), {});
    // The path was built as a plain C++ string under the lock, so it can be moved here without it.
    editor.path = std::move(path);
    result = velmor::repl::run_config_screen(editor);
    Py_END_ALLOW_THREADS
  }
  if (!result) {
    raise_runtime_error(result.error());
    return nullptr;
  }
  Py_RETURN_NONE;
}

// The flags must match the four-parameter signatures, since the casts hide the real types from the
// compiler. The table needs static storage because the function objects keep pointers into it, and
// the null row ends it.
PyMethodDef repl_functions[] = {
    {"run_repl", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run_repl)), METH_FASTCALL | METH_KEYWORDS,
     msg::kRunReplDoc},
    {"run_config_editor", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run_config_editor)),
     METH_FASTCALL | METH_KEYWORDS, velmor::repl::msg::kRunConfigEditorDocText},
    {nullptr, nullptr, 0, nullptr},
};

// Runs while the module is being imported; -1 with an exception set makes the import fail.
int repl_exec(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyModule'", Py_TYPE(module)->tp_name);
    return -1;
  }
  return PyModule_AddFunctions(module, repl_functions);
}

// The Py_mod_gil slot exists from Python 3.13 on. Without it, importing the module into a
// free-threaded build would switch the interpreter lock back on. The zero entry ends the list.
PyModuleDef_Slot repl_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(repl_exec)},
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// The size 0 means no per-module state; multi-phase set-up does not accept a negative size.
PyModuleDef repl_module = {
    PyModuleDef_HEAD_INIT, "_repl", "", 0, nullptr, repl_slots, nullptr, nullptr, nullptr,
};

}  // namespace

// Returns the definition, not a finished module: the import system creates the module from it and
// then runs the slots, so the functions appear only after repl_exec.
PyMODINIT_FUNC PyInit__repl(void) { return PyModuleDef_Init(&repl_module); }
