// VMFunction.__call__: a Velmor function called from Python runs on a fresh VM of its own, never
// on a VM that may be in the middle of a run, so Python can call back into Velmor code from
// anywhere (a callback of a Python builtin, an ND lambda, another thread). The fresh VM sees the
// caller's functions, interned names and enums (copied), its struct instances (a child copy of
// the caller's registry, merged back when the call is over), and a host around the caller's
// globals when the thread has them. Installed as the class's call by the module initialiser
// (install_vm_function_calls).
#include <Python.h>
#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/host/vm_host.h"
#include "runtime/structs/struct_registry.h"
#include "runtime/structs/velmor_struct.h"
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
#include "runtime/vm/closure_sweep.h"
#include "runtime/vm/vm.h"
#include "runtime/value/vm_context.h"
#include "runtime/frames/vm_function.h"
#include "runtime/vm/vm_function_call.h"

namespace velmor::vm {
namespace {

// The thread's table pointers around the call: the fresh VM forgets its tables on the thread
// when it goes.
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

// Spare VMs of this thread. Building a VM (and dropping it) is most of what a call from
// Python would cost, so a VM whose call is over is emptied of everything its call left
// (reset_for_reuse) and kept for the next call on the thread: to the code it runs it is as
// fresh as a new one. Nested calls each take their own. The list belongs to one interpreter.
// When the thread ends (a pool thread of a parallel operation), its VMs wait in a process-wide
// list until a thread holding the interpreter lock of their interpreter drops them at its next
// call; what is left when the process ends is left to it, since dropping those would release
// Python references. An ending thread never waits for the interpreter lock: while the
// interpreter shuts down, a thread that takes the lock is ended on the spot, which the
// destructor it runs in cannot survive.
constexpr std::size_t kSpareVmLimit = 4;
constexpr const char* kSpareVmOwnerKey = "velmor.spare_vm_owner";

struct EndedThreadVms {
  std::mutex lock;
  std::vector<std::pair<long long, VM*>> vms;  // (owner, VM)
  std::atomic<bool> any{false};
};

// Never destroyed: threads may end after the process has begun to exit.
EndedThreadVms& ended_thread_vms() {
  static auto* list = new EndedThreadVms;
  return *list;
}

struct SpareVms {
  std::vector<VM*> vms;
  long long owner = -1;  // the interpreter the VMs' Python references belong to
  ~SpareVms() {
    if (vms.empty() || owner < 0) return;
    EndedThreadVms& ended = ended_thread_vms();
    std::lock_guard<std::mutex> held(ended.lock);
    for (VM* vm : vms) ended.vms.emplace_back(owner, vm);
    ended.any.store(true, std::memory_order_release);
  }
};
thread_local SpareVms t_spare_vms;

// Drops the VMs of ended threads that belong to the interpreter `mark` (its lock held).
void drop_ended_thread_vms(long long mark) {
  EndedThreadVms& ended = ended_thread_vms();
  std::vector<VM*> mine;
  {
    std::lock_guard<std::mutex> held(ended.lock);
    std::erase_if(ended.vms, [&](const std::pair<long long, VM*>& entry) {
      if (entry.first != mark) return false;
      mine.push_back(entry.second);
      return true;
    });
    ended.any.store(!ended.vms.empty(), std::memory_order_release);
  }
  for (VM* vm : mine) delete vm;
}

// The interpreter's mark, made once per interpreter from a process counter.
long long interpreter_mark() {
  static std::atomic<long long> next{1};
  PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (!state) return 0;
  if (PyObject* mark = PyDict_GetItemString(state, kSpareVmOwnerKey)) return PyLong_AsLongLong(mark);
  const long long made = next.fetch_add(1);
  PyRef value = PyRef::steal(PyLong_FromLongLong(made));
  if (!value || PyDict_SetItemString(state, kSpareVmOwnerKey, value.get()) < 0) {
    PyErr_Clear();
    return 0;
  }
  return made;
}

SpareVms* spare_vms() {
  const long long mark = interpreter_mark();
  if (mark == 0) return nullptr;
  if (ended_thread_vms().any.load(std::memory_order_acquire)) drop_ended_thread_vms(mark);
  SpareVms& spare = t_spare_vms;
  if (spare.owner != mark) {
    spare.vms.clear();  // another interpreter's: left as they are
    spare.owner = mark;
  }
  return &spare;
}

std::unique_ptr<VM> take_vm() {
  SpareVms* spare = spare_vms();
  if (!spare || spare->vms.empty()) return std::make_unique<VM>();
  std::unique_ptr<VM> vm(spare->vms.back());
  spare->vms.pop_back();
  return vm;
}

// Back to the state of a new VM, everything the call left given back. False when the VM is
// in a state that only dropping it undoes (a frame still suspended).
bool reset_for_reuse(VM& vm) {
  if (!vm.frames.empty() || !vm.globals.empty()) return false;
  adopt_orphan_closures(take_escaped_closures(vm));
  if (vm.hooks.jit_enabled) disable_jit(vm);
  vm.globals_written_above.clear();
  vm.capture_candidates.clear();
  vm.context = PyRef{};
  vm.current_code_id = 0;
  vm.pending_trace_header.reset();
  vm.guard_failed_header.reset();
  vm.traced_function_key.reset();
  vm.pending_function_trace.reset();
  vm.recording_frame_depth = 0;
  vm.pending_scope_load.reset();
  vm.call_stack.clear();
  vm.last_error.reset();
  vm.debug_callback = PyRef{};
  vm.debug_breakpoints.clear();
  vm.debug_paused = 0;
  vm.debug_pause_start_byte = 0;
  vm.step_depth = 0;
  forget_vm_tables(vm.struct_registry.get(), &vm.functions, &vm.interned_names, &vm.enum_registry);
  vm.functions.reset();
  vm.struct_registry = structs::StructRegistry::create();
  vm.struct_type_ids.clear();
  vm.trait_registry = traits::TraitRegistry{};
  vm.enum_registry = enums::EnumRegistry{};
  vm.interned_names = enums::EnumSymbolTable{};
  vm.enum_type_ids.clear();
  vm.variant_methods = VariantMethodRegistry{};
  vm.block_name_lists.clear();
  if (vm.interrupt.use_count() == 1) vm.interrupt->store(false);
  else vm.interrupt = std::make_shared<std::atomic<bool>>(false);
  vm.warm_started_loops.clear();
  vm.pending_struct_bindings.clear();
  vm.closure_sweep_threshold = kClosureSweepThreshold;
  vm.recorded_loop_header = 0;
  vm.recorded_function_depth = 0;
  vm.recording_depth = 0;
  vm.memory_limit = kDefaultMemoryLimit;
  vm.stack_check_prev_len = 0;
  vm.stack_check_prev_depth = 0;
  vm.stack_check_prev_op = 0;
  vm.stack_check_prev_start_byte = 0;
  vm.capture_watermark = 0;
  // The stack check stays as the environment set it when the VM was built.
  const uint8_t stack_check = vm.hooks.stack_check_enabled;
  vm.hooks = HookSwitches{};
  vm.hooks.stack_check_enabled = stack_check;
  return true;
}

void give_back_vm(std::unique_ptr<VM> vm) {
  SpareVms* spare = spare_vms();
  if (!spare || spare->vms.size() >= kSpareVmLimit || !reset_for_reuse(*vm)) return;  // dropped here
  spare->vms.push_back(vm.release());
}

// An argument that names an instance of the caller's is passed as a copy of its own.
void copy_inherited_arguments(VM& vm, std::vector<Value>& arguments) {
  structs::StructRegistry& registry = *vm.struct_registry;
  std::unordered_map<uint32_t, uint32_t> memo;
  for (Value& v : arguments) {
    if (!v.is(Tag::Struct) || !registry.instance_is_inherited(v.index())) continue;
    const uint32_t copy = registry.deep_copy_instance(v.index(), memo);
    registry.release_struct_handle(v.index());
    v = structs::struct_value(copy);
  }
}

// What the fresh VM still holds goes before its registry is merged, so that every reference
// it gives back is counted where it belongs.
void release_vm_bindings(VM& vm) {
  if (vm.globals.empty()) return;
  VmGlobals taken = std::exchange(vm.globals, VmGlobals{});
  for (auto& [name, v] : taken) release_vm_value(vm, v);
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
  // An ND lambda's marker belongs to this call only: the call then runs as a parallel
  // callback, for which the instances that exist now are read-only.
  const bool nd_callback = take_nd_call_marker();
  const uint64_t watermark = nd_callback ? structs::current_struct_serial() : 0;
  // Proxies of instances older than the callback refuse writes for its duration.
  struct GuardScope {
    structs::NdCallbackGuard saved;
    bool set;
    ~GuardScope() {
      if (set) structs::set_nd_callback_guard(saved);
    }
  } guard{nd_callback ? structs::set_nd_callback_guard({true, watermark}) : structs::NdCallbackGuard{}, nd_callback};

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

  std::unique_ptr<VM> machine = take_vm();
  inherit_caller_tables(*machine);
  // The caller's instances are seen through a child copy of its registry, merged back after
  // the call (whether it succeeds or fails: what the call did to the caller's instances and
  // globals stays done either way).
  std::shared_ptr<structs::StructRegistry> parent;
  if (structs::StructRegistry* current = current_struct_registry()) {
    parent = current->shared_from_this();
    machine->struct_registry->clone_from_parent(*parent);
  }
  machine->hooks.read_only_capture = nd_callback ? 1 : 0;
  machine->capture_watermark = watermark;

  PyObject* answer = nullptr;
  std::optional<uint32_t> inherited_result;
  std::optional<VMError> failure;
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
      if (converted && parent) copy_inherited_arguments(*machine, arguments);
    }
    if (converted) {
      RunResult result = call_code(*machine, code, arguments, host->handle(), scope, kwargs);
      if (result) {
        VmContextScope inside(machine->run_context());
        if (parent && result->is(Tag::Struct) && machine->struct_registry->instance_is_inherited(result->index())) {
          // The caller's own instance: its proxy is made up there, after the merge.
          inherited_result = result->index();
        } else {
          PyRef object = to_pyobject(*result);
          release_vm_value(*machine, *result);
          answer = object.release();
        }
      } else {
        failure = std::move(result.error());
      }
    }
  }
  if (created_globals) release_created_globals(*machine, *host);
  if (parent) {
    release_vm_bindings(*machine);
    machine->struct_registry->merge_child_registry(*parent, !nd_callback);
    if (inherited_result) {
      if (parent->is_live(*inherited_result)) {
        StructRegistryScope in_parent(parent.get());
        PyRef object = to_pyobject(structs::struct_value(*inherited_result));
        answer = object.release();
      }
      parent->release_struct_handle(*inherited_result);
      if (!answer && !PyErr_Occurred()) answer = Py_NewRef(Py_None);
    }
    parent->collect_struct_cycles();
  }
  if (failure) raise_call_error(std::move(*failure));
  // The VM goes (or is emptied) before the host: its frames and globals may hold what the
  // host's map binds.
  give_back_vm(std::move(machine));
  host.reset();
  return answer;
}

}  // namespace

void install_vm_function_calls() { install_vm_function_call(&call_vm_function); }

}  // namespace velmor::vm
