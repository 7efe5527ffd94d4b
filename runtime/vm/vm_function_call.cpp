// VMFunction.__call__: a Velmor function called from Python runs on a fresh VM of its own, never
// on a VM that may be in the middle of a run, so Python can call back into Velmor code from
// anywhere (a callback of a Python builtin, an ND lambda, another thread). The fresh VM sees the
// caller's functions, interned names and enums (copied) and its struct instances (the caller's
// registry is shared for the call), and a host around the caller's globals when the thread has
// them. Installed as the class's call by the module initialiser (install_vm_function_calls).
#include <Python.h>
#include <fmt/format.h>

#include <memory>
#include <utility>
#include <vector>

#include "runtime/host/vm_host.h"
#include "runtime/structs/struct_registry.h"
#include "runtime/vm/execution.h"
#include "runtime/frames/function_table.h"
#include "runtime/frames/native_scope.h"
#include "runtime/vm/nested_run_guard.h"
#include "runtime/value/py_dict_items.h"
#include "runtime/code/py_borrow.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_error.h"
#include "runtime/value/py_error_mapping.h"
#include "runtime/vm/construction_messages.h"
#include "runtime/vm/vm.h"
#include "runtime/value/vm_context.h"
#include "runtime/frames/vm_function.h"
#include "runtime/vm/vm_function_call.h"

namespace velmor::vm {
namespace {

// The thread's table pointers around the call: the fresh VM forgets its tables on the thread
// when it goes, and the struct registry it shares is the caller's.
class ThreadTablesGuard {
 public:
  ThreadTablesGuard() : saved_(context_detail::t_tables) {}
  ~ThreadTablesGuard() {
    context_detail::ThreadTables& t = context_detail::t_tables;
    t.struct_registry = saved_.struct_registry;
    t.function_table = saved_.function_table;
    t.enum_symbols = saved_.enum_symbols;
    t.enum_registry = saved_.enum_registry;
  }
  ThreadTablesGuard(const ThreadTablesGuard&) = delete;
  ThreadTablesGuard& operator=(const ThreadTablesGuard&) = delete;

 private:
  context_detail::ThreadTables saved_;
};

// The thread's current host globals are out of their slot for the call and go back after it.
class HostGlobalsLoan {
 public:
  HostGlobalsLoan() : taken_(take_current_host_globals()) {}
  ~HostGlobalsLoan() { set_current_host_globals(std::move(taken_)); }
  HostGlobalsLoan(const HostGlobalsLoan&) = delete;
  HostGlobalsLoan& operator=(const HostGlobalsLoan&) = delete;
  const host::GlobalsRef& globals() const { return taken_; }

 private:
  host::GlobalsRef taken_;
};

// A globals map of the context's `globals` dict: string keys whose values convert.
host::GlobalsRef globals_from_context(PyObject* context) {
  host::GlobalsRef globals = host::GlobalsRef::make();
  PyRef dict = PyRef::steal(PyObject_GetAttrString(context, "globals"));
  if (!dict || !PyDict_Check(dict.get())) {
    PyErr_Clear();
    return globals;
  }
  host::Globals::Writer writer = globals->write();
  for_each_str_item(dict.get(), [&](std::string_view name, PyObject* value) {
    PyRef held = PyRef::borrow(value);
    tl::expected<Value, PyError> converted = from_pyobject(held.get());
    if (!converted) return;
    if (std::optional<Value> old = writer.bind(name, *converted)) release_value(current_struct_registry(), *old);
  });
  return globals;
}

// The host of the call, with `created` telling whether its globals were made for it.
tl::expected<std::unique_ptr<host::VMHost>, PyError> host_for_call(const host::GlobalsRef& current, PyObject* context,
                                                                   bool& created) {
  created = !current;
  tl::expected<std::unique_ptr<host::VMHost>, PyError> built =
      current ? host::host_around_globals(current)
      : context ? host::host_around_globals(globals_from_context(context))
                : host::build_host_builtins(nullptr, 0);
  if (built && context) (*built)->context = PyRef::borrow(context);
  return built;
}

void release_created_globals(VM& vm, host::VMHost& host) {
  if (!host.globals) return;
  std::optional<host::Globals::Writer> writer = host.globals->try_write();
  if (!writer) return;
  host::Globals::Map taken = writer->take_all();
  writer.reset();
  for (auto& [name, v] : taken) release_vm_value(vm, v);
}

// Copies of the caller's tables, so that function words and enum symbols mean the same inside.
void inherit_caller_tables(VM& vm) {
  if (FunctionTable* functions = current_function_table()) {
    for (uint32_t i = 0; i < functions->size(); ++i) {
      const FunctionEntry* entry = functions->find(i);
      vm.functions.add(FunctionEntry{entry->code, entry->scope, entry->context.clone()});
    }
  }
  if (structs::StructRegistry* registry = current_struct_registry()) vm.struct_registry = registry->shared_from_this();
  if (enums::EnumSymbolTable* names = current_enum_symbols()) vm.interned_names = *names;
  if (enums::EnumRegistry* enums = current_enum_registry()) vm.enum_registry = *enums;
}

// Keyword arguments name parameters: each must be a parameter (the variadic one excepted) that
// no positional argument fills. Anything else is the TypeError a Python function raises, so a
// keyword is never dropped in silence.
bool check_keywords(const CodeObject& code, Py_ssize_t npos, PyObject* kwargs) {
  if (!kwargs || PyDict_GET_SIZE(kwargs) == 0) return true;
  const std::size_t positional = code.vararg_idx >= 0 ? static_cast<std::size_t>(code.vararg_idx) : code.nargs;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) {
      set_error_text(PyExc_TypeError, fmt::format(msg::kKeywordsMustBeStrings, code.name));
      return false;
    }
    const char* name = PyUnicode_AsUTF8(key);
    if (!name) return false;
    auto it = code.slotmap.find(std::string_view(name));
    if (it == code.slotmap.end() || it->second >= positional) {
      set_error_text(PyExc_TypeError, fmt::format(msg::kUnexpectedKeywordArgument, code.name, name));
      return false;
    }
    if (static_cast<Py_ssize_t>(it->second) < npos) {
      set_error_text(PyExc_TypeError, fmt::format(msg::kMultipleValuesForArgument, code.name, name));
      return false;
    }
  }
  return true;
}

PyObject* raise_call_error(VMError error) {
  vm_error_to_pyerr(std::move(error)).restore();
  return nullptr;
}

PyObject* call_vm_function(PyObject* self, PyObject* args, PyObject* kwargs) {
  CodeRef code;
  NativeScopeRef scope;
  PyRef context;
  {
    std::optional<PyBorrow> borrow = PyBorrow::shared(as_vm_function(self)->borrow);
    if (!borrow) return nullptr;
    VMFunctionObject* f = as_vm_function(self);
    code = f->code;
    scope = f->scope;
    context = f->context.clone();
  }
  if (code && !check_keywords(*code, PyTuple_GET_SIZE(args), kwargs)) return nullptr;
  // A call from Python inside a run is one more nested run: refused with RecursionError before
  // anything is built for it when the thread is too deep.
  NestedRunGuard depth;
  if (!depth.entered()) return nullptr;
  // An ND lambda's marker belongs to this call only.
  take_nd_call_marker();

  ThreadTablesGuard tables;
  HostGlobalsLoan loan;
  bool created_globals = false;
  tl::expected<std::unique_ptr<host::VMHost>, PyError> built = host_for_call(loan.globals(), context.get(), created_globals);
  if (!built) {
    // Too deep to build a host (it compiles Python code) is the recursion error it is.
    if (built.error().matches(PyExc_RecursionError)) std::move(built.error()).restore();
    else set_error_text(PyExc_RuntimeError, pyerr_display(built.error()));
    return nullptr;
  }
  std::unique_ptr<host::VMHost> host = std::move(*built);

  auto machine = std::make_unique<VM>();
  inherit_caller_tables(*machine);

  PyObject* answer = nullptr;
  {
    std::vector<Value> arguments;
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    arguments.reserve(static_cast<std::size_t>(n));
    bool converted = true;
    {
      VmContextScope inside(machine->run_context());
      for (Py_ssize_t i = 0; i < n; ++i) {
        tl::expected<Value, PyError> v = from_pyobject(PyTuple_GET_ITEM(args, i));
        if (!v) {
          for (Value done : arguments) release_vm_value(*machine, done);
          std::move(v.error()).restore();
          converted = false;
          break;
        }
        arguments.push_back(*v);
      }
    }
    if (converted) {
      RunResult result = call_code(*machine, code, arguments, host->handle(), scope, kwargs);
      if (result) {
        VmContextScope inside(machine->run_context());
        PyRef object = to_pyobject(*result);
        release_vm_value(*machine, *result);
        answer = object.release();
      } else {
        raise_call_error(std::move(result.error()));
      }
    }
  }
  if (created_globals) release_created_globals(*machine, *host);
  // The VM goes before the host: its frames and globals may hold what the host's map binds.
  machine.reset();
  host.reset();
  return answer;
}

}  // namespace

void install_vm_function_calls() { install_vm_function_call(&call_vm_function); }

}  // namespace velmor::vm
