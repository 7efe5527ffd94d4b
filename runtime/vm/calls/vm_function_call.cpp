// VMFunction.__call__: a Velmor function called from Python runs on a fresh VM of its own, never
// on a VM that may be in the middle of a run, so Python can call back into Velmor code from
// anywhere (a callback of a Python builtin, an ND lambda, another thread). The one exception
// is the callback road (call_on_running_vm): a call made while the thread's innermost run is
// in a call into Python, which runs nested on that run's VM where it would do what a
// fresh VM does. The fresh VM sees the
// caller's functions, interned names and enums (copied), its struct instances (a child copy of
// the caller's registry, merged back when the call is over), and a host around the caller's
// globals when the thread has them. Installed as the class's call by the module initialiser
// (install_vm_function_calls).
#include <Python.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/code/py_borrow.h"
#include "runtime/frames/function_table.h"
#include "runtime/frames/native_scope.h"
#include "runtime/frames/vm_function.h"
#include "runtime/host/vm_host.h"
#include "runtime/structs/struct_registry.h"
#include "runtime/structs/struct_registry_map.h"
#include "runtime/structs/velmor_struct.h"
#include "runtime/value/object_table.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_dict_items.h"
#include "runtime/value/py_error.h"
#include "runtime/value/py_error_mapping.h"
#include "runtime/value/vm_context.h"
#include "runtime/vm/calls/closure_sweep.h"
#include "runtime/vm/calls/construction_messages.h"
#include "runtime/vm/calls/vm_function_call.h"
#include "runtime/vm/execution.h"
#include "runtime/vm/instructions/type_checks.h"
#include "runtime/vm/nested_run_guard.h"
#include "runtime/vm/vm.h"

namespace velmor::vm {
namespace {

// The thread's table pointers around the call: the fresh VM forgets its tables on the thread
// when it goes. `thread` is the thread's slot, reached once per call and passed along (every
// reach of a thread-local costs a call in this dynamically loaded library).
// The four table pointers of the thread's slot.
struct CallerTables {
  structs::StructRegistry* struct_registry;
  FunctionTable* function_table;
  enums::EnumSymbolTable* enum_symbols;
  enums::EnumRegistry* enum_registry;
};

class ThreadTablesGuard {
 public:
  explicit ThreadTablesGuard(context_detail::ThreadTables& thread)
      : thread_(thread),
        saved_{thread.struct_registry, thread.function_table, thread.enum_symbols, thread.enum_registry} {}
  ~ThreadTablesGuard() { put_back(); }
  ThreadTablesGuard(const ThreadTablesGuard&) = delete;
  ThreadTablesGuard& operator=(const ThreadTablesGuard&) = delete;

  // The caller's tables, as they were when the call began.
  const CallerTables& saved() const { return saved_; }
  context_detail::ThreadTables& thread() const { return thread_; }

  void put_back() const {
    thread_.struct_registry = saved_.struct_registry;
    thread_.function_table = saved_.function_table;
    thread_.enum_symbols = saved_.enum_symbols;
    thread_.enum_registry = saved_.enum_registry;
  }

 private:
  context_detail::ThreadTables& thread_;
  CallerTables saved_;
};

// The new VM's tables as the thread's until the scope ends (the variant-method map stays);
// then the caller's again.
class TablesInstalled {
 public:
  TablesInstalled(const ThreadTablesGuard& caller, VM& vm) : caller_(caller) {
    context_detail::ThreadTables& t = caller.thread();
    t.struct_registry = vm.struct_registry.get();
    t.function_table = &vm.functions;
    t.enum_symbols = &vm.interned_names;
    t.enum_registry = &vm.enum_registry;
  }
  ~TablesInstalled() { caller_.put_back(); }
  TablesInstalled(const TablesInstalled&) = delete;
  TablesInstalled& operator=(const TablesInstalled&) = delete;

 private:
  const ThreadTablesGuard& caller_;
};

// The thread's current host globals are out of their slot for the call and go back after it.
class HostGlobalsLoan {
 public:
  explicit HostGlobalsLoan(context_detail::ThreadTables& thread)
      : thread_(thread), taken_(take_current_host_globals(thread)) {}
  ~HostGlobalsLoan() { set_current_host_globals(thread_, std::move(taken_)); }
  HostGlobalsLoan(const HostGlobalsLoan&) = delete;
  HostGlobalsLoan& operator=(const HostGlobalsLoan&) = delete;
  const host::GlobalsRef& globals() const { return taken_; }
  // The reference itself goes to the host of the call (a host keeps its map for its life)
  // and comes back from it when the call is over.
  host::GlobalsRef lend() { return std::move(taken_); }
  void take_back(host::GlobalsRef globals) { taken_ = std::move(globals); }

 private:
  context_detail::ThreadTables& thread_;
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

void release_created_globals(VM& vm, host::VMHost& host) {
  if (!host.globals) return;
  std::optional<host::Globals::Writer> writer = host.globals->try_write();
  if (!writer) return;
  host::Globals::Map taken = writer->take_all();
  writer.reset();
  for (auto& [name, v] : taken) release_vm_value(vm, v);
}

// Copies of the caller's tables, so that function words and enum symbols mean the same inside.
// The VM comes empty (new or emptied for reuse): empty tables need no copy.
void inherit_caller_tables(VM& vm, const CallerTables& caller) {
  if (FunctionTable* functions = caller.function_table) {
    for (uint32_t i = 0; i < functions->size(); ++i) {
      const FunctionEntry* entry = functions->find(i);
      vm.functions.add(FunctionEntry{entry->code, entry->scope, entry->context.clone()});
    }
  }
  if (enums::EnumSymbolTable* names = caller.enum_symbols; names && !names->empty()) vm.interned_names = *names;
  if (enums::EnumRegistry* enums = caller.enum_registry; enums && enums->size() != 0) vm.enum_registry = *enums;
}

// Keyword arguments name parameters: each must be a parameter (the variadic one excepted) that
// no positional argument fills. Anything else is the TypeError a Python function raises, so a
// keyword is never dropped in silence. `kwnames` is the vectorcall tuple of names.
bool check_keywords(const CodeObject& code, Py_ssize_t npos, PyObject* kwnames) {
  const std::size_t positional = code.vararg_idx >= 0 ? static_cast<std::size_t>(code.vararg_idx) : code.nargs;
  const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, i);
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

// The keyword arguments of a vectorcall as the dict the binding reads; null when none.
tl::expected<PyRef, bool> keyword_dict(PyObject* const* args, Py_ssize_t npos, PyObject* kwnames) {
  if (!kwnames || PyTuple_GET_SIZE(kwnames) == 0) return PyRef{};
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return tl::unexpected(false);
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
    if (PyDict_SetItem(dict.get(), PyTuple_GET_ITEM(kwnames, i), args[npos + i]) < 0) return tl::unexpected(false);
  return dict;
}

PyObject* raise_call_error(VMError error) {
  vm_error_to_pyerr(std::move(error)).restore();
  return nullptr;
}

// What this thread keeps between calls from Python: spare VMs, spare hosts around existing
// globals, and the builtins-only host of calls made outside any run. Building a VM (and
// dropping it), a host, or the builtins map is most of what a call would cost otherwise, so
// what a call used is emptied of everything the call left and kept for the next call on the
// thread: to the code it runs it is as fresh as a new one. Nested calls each take their own.
//
// Everything here holds Python references of one interpreter, so it belongs to the thread's
// Python thread state: it lives in that state's dictionary and goes when the state is cleared
// (with the interpreter lock held, before the thread ends), never in a destructor that would
// have to take the lock at thread exit while the interpreter may be finalizing.
constexpr std::size_t kSpareLimit = 4;
constexpr const char* kSparesKey = "velmor.call_spares";
constexpr const char* kSparesCapsule = "velmor.call_spares";

struct ThreadSpares {
  std::vector<VM*> vms;
  std::vector<host::VMHost*> hosts;
  host::VMHost* builtins = nullptr;
  // The builtins map's words as built: a call that leaves them so leaves the host reusable.
  std::vector<Value> builtins_words;
  // The VM that checks the declared types of fields written through proxies.
  VM* checker = nullptr;

  ThreadSpares() = default;
  ThreadSpares(const ThreadSpares&) = delete;
  ThreadSpares& operator=(const ThreadSpares&) = delete;
  ~ThreadSpares() {
    for (VM* vm : vms) delete vm;
    for (host::VMHost* h : hosts) delete h;
    delete builtins;
    delete checker;
  }
};

// The thread's slot remembers the spares of the thread state that last called here on this
// thread (spares_state, spares).

void release_spares(PyObject* capsule) {
  auto* spares = static_cast<ThreadSpares*>(PyCapsule_GetPointer(capsule, kSparesCapsule));
  if (!spares) {
    PyErr_Clear();
    return;
  }
  context_detail::ThreadTables& thread = context_detail::thread_tables();
  if (thread.spares == spares) {
    thread.spares_state = nullptr;
    thread.spares = nullptr;
  }
  delete spares;
}

// The spares of the thread state `state`, made and kept in its dictionary on first use.
[[gnu::noinline]] ThreadSpares* made_spares(context_detail::ThreadTables& thread, PyThreadState* state) {
  PyObject* dict = PyThreadState_GetDict();  // borrowed
  if (!dict) return nullptr;
  auto made = std::make_unique<ThreadSpares>();
  PyRef capsule = PyRef::steal(PyCapsule_New(made.get(), kSparesCapsule, &release_spares));
  if (!capsule) {
    PyErr_Clear();
    return nullptr;
  }
  ThreadSpares* spare = made.release();  // the capsule's now
  if (PyDict_SetItemString(dict, kSparesKey, capsule.get()) < 0) {
    PyErr_Clear();
    return nullptr;
  }
  thread.spares_state = state;
  thread.spares = spare;
  return spare;
}

// This thread's spares, or null when none can be kept.
inline ThreadSpares* spares(context_detail::ThreadTables& thread) {
  PyThreadState* state = PyThreadState_Get();
  if (thread.spares_state == state && thread.spares) return static_cast<ThreadSpares*>(thread.spares);
  return made_spares(thread, state);
}

std::unique_ptr<VM> take_vm(ThreadSpares* spare) {
  if (!spare || spare->vms.empty()) return std::make_unique<VM>();
  std::unique_ptr<VM> vm(spare->vms.back());
  spare->vms.pop_back();
  return vm;
}

// Back to the state of a new VM, everything the call left given back. False when the VM is
// in a state that only dropping it undoes (a frame still suspended).
//
// The thread's tables already point at the caller's again (the call put them back), so none
// of them is this VM's to forget.
bool reset_for_reuse(VM& vm) {
  if (!vm.frames.empty() || !vm.globals.empty()) return false;
  // The run is over, and any ND worker that noted a closure in it was joined before the run
  // went on, so the list is looked at without its lock first: most calls leave it empty.
  if (!vm.escaped_closures.closures.empty()) adopt_orphan_closures(take_escaped_closures(vm));
  if (vm.hooks.jit_enabled) disable_jit(vm);
  clear_if_used(vm.globals_written_above);
  clear_if_used(vm.capture_candidates);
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
  clear_if_used(vm.debug_breakpoints);
  vm.debug_paused = 0;
  vm.debug_pause_start_byte = 0;
  vm.step_depth = 0;
  vm.functions.reset();
  if (vm.struct_registry.use_count() != 1) vm.struct_registry = structs::StructRegistry::create();
  else if (vm.struct_registry->quiet_child()) vm.struct_registry->reset_quiet_child();
  else vm.struct_registry->reset_for_reuse(/*installed=*/false);
  clear_if_used(vm.struct_type_ids);
  if (!vm.trait_registry.empty()) vm.trait_registry = traits::TraitRegistry{};
  if (vm.enum_registry.size() != 0) vm.enum_registry = enums::EnumRegistry{};
  if (!vm.interned_names.empty()) vm.interned_names = enums::EnumSymbolTable{};
  clear_if_used(vm.enum_type_ids);
  if (vm.variant_methods) vm.variant_methods = VariantMethodRegistry{};
  clear_if_used(vm.block_name_lists);
  if (vm.interrupt.use_count() == 1) vm.interrupt->store(false);
  else vm.interrupt = std::make_shared<std::atomic<bool>>(false);
  clear_if_used(vm.warm_started_loops);
  clear_if_used(vm.pending_struct_bindings);
  clear_if_used(vm.reachable_scratch);
  vm.closure_sweep_threshold = kClosureSweepThreshold;
  vm.recorded_loop_header = 0;
  vm.recorded_function_depth = 0;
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

void give_back_vm(ThreadSpares* spare, std::unique_ptr<VM> vm) {
  if (!spare || spare->vms.size() >= kSpareLimit || !reset_for_reuse(*vm)) return;  // dropped here
  spare->vms.push_back(vm.release());
}

// A host around the thread's current globals, its operator callables bound.
tl::expected<std::unique_ptr<host::VMHost>, PyError> take_host(ThreadSpares* spare, HostGlobalsLoan& loan) {
  if (spare && !spare->hosts.empty()) {
    std::unique_ptr<host::VMHost> host(spare->hosts.back());
    spare->hosts.pop_back();
    host->globals = loan.lend();
    return host;
  }
  // A host being built may fail: the loan keeps its own reference until then.
  return host::host_around_globals(loan.globals());
}

// The builtins-only host, built once per interpreter and thread; `words` receives its map's
// words as built.
tl::expected<std::unique_ptr<host::VMHost>, PyError> take_builtins_host(ThreadSpares* spare,
                                                                        std::vector<Value>& words) {
  if (spare && spare->builtins) {
    words = std::move(spare->builtins_words);
    return std::unique_ptr<host::VMHost>(std::exchange(spare->builtins, nullptr));
  }
  tl::expected<std::unique_ptr<host::VMHost>, PyError> built = host::build_host_builtins(nullptr, 0);
  if (built)
    for (const auto& [name, v] : (*built)->globals->read()) words.push_back(v);
  return built;
}

// True when the call left the builtins map exactly as built (same names in the same places,
// same values) and nothing but the host holds it: then it serves the next call as it is.
bool builtins_untouched(const std::vector<Value>& words, host::VMHost& host) {
  if (!host.globals || host.globals->ref_count() != 1 || host.context) return false;
  std::optional<host::Globals::Reader> entries = host.globals->try_read();
  if (!entries || entries->size() != words.size()) return false;
  std::size_t i = 0;
  for (const auto& [name, v] : *entries)
    if (v != words[i++]) return false;
  return true;
}

// An argument that names an instance of the caller's is passed as a copy of its own.
void copy_inherited_arguments(VM& vm, std::span<Value> arguments) {
  structs::StructRegistry& registry = *vm.struct_registry;
  std::optional<std::unordered_map<uint32_t, uint32_t>> memo;
  for (Value& v : arguments) {
    if (!v.is(Tag::Struct) || !registry.instance_is_inherited(v.index())) continue;
    if (!memo) memo.emplace();
    const uint32_t copy = registry.deep_copy_instance(v.index(), *memo);
    registry.release_struct_handle(v.index());
    v = structs::struct_value(copy);
  }
}

// What the fresh VM still holds goes before its registry is merged, so that every reference
// it gives back is counted where it belongs.
void release_vm_bindings(VM& vm) {
  if (vm.globals.empty()) return;
  VmGlobals taken = std::exchange(vm.globals, VmGlobals{});
  host::note_names_changed();
  for (auto& [name, v] : taken) release_vm_value(vm, v);
}

// The byte of the JIT's switch in the switches read as one word (hook_detail::byte_mask).
constexpr unsigned kJitEnabledByte = offsetof(HookSwitches, jit_enabled);

// Whether every value is what the steps of a field reader (reads_fields_only) compute with
// running no one else's code: a number, bool or nil, a big integer or complex cell, or an exact
// str, bytes, int or float object.
bool inert_values(std::span<const Value> values) {
  bool objects = false;
  for (Value v : values) {
    if (!value_detail::owns_reference(v) || v.is(Tag::BigInt) || v.is(Tag::Complex)) continue;
    if (!v.is(Tag::Handle)) return false;
    objects = true;
  }
  if (!objects) return true;
  // One visit for all the objects, their types compared where they stand.
  ObjectTable::Visit visit(object_table());
  for (Value v : values) {
    if (!v.is(Tag::Handle)) continue;
    PyObject* o = visit.borrow(v.index());
    if (!o) return false;
    if (const PyTypeObject* type = Py_TYPE(o);
        type != &PyUnicode_Type && type != &PyLong_Type && type != &PyFloat_Type && type != &PyBytes_Type)
      return false;
  }
  return true;
}

// The same of an argument as Python passes it: one that converts to an inert value running no
// code (an exact int, float, str or bytes, a bool, None).
bool inert_object(PyObject* o) {
  return PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyUnicode_CheckExact(o) || PyBytes_CheckExact(o) ||
         PyBool_Check(o) || o == Py_None;
}

// Whether `code`, given an instance of `type` as its parameter `param` and inert values
// (inert_values, inert_object) as its other parameters and the instance's fields, cannot tell
// the instance from the copy a fresh VM would pass: it only reads fields of that parameter
// (each load of it straight before a GetAttr naming one of the type's fields, never a store to
// it), and nothing but its own steps runs before its last read. Besides the reads it loads constants and its
// other locals, computes and compares, jumps forward and returns, and builds a tuple or list
// only after the last read (an allocation may run Python's collector, and with it a
// finaliser). Its operands are then inert values and constants, which run no one else's code,
// and no reference to the instance outlives the call. Short code only: the verdict is found
// again whenever the type's registry version moves.
constexpr std::size_t kFieldReaderLimit = 64;
// What such code may do besides its reads: load constants and locals, compute and compare,
// shuffle the operand stack, enter and leave blocks, return.
constexpr OpCode kPlainSteps[] = {
    OpCode::Add,      OpCode::Sub,      OpCode::Mul,      OpCode::FloorDiv, OpCode::Mod,      OpCode::Pow,
    OpCode::Neg,      OpCode::Pos,      OpCode::Eq,       OpCode::Ne,       OpCode::Lt,       OpCode::Le,
    OpCode::Gt,       OpCode::Ge,       OpCode::Not,      OpCode::BAnd,     OpCode::BOr,      OpCode::BXor,
    OpCode::BNot,     OpCode::LShift,   OpCode::RShift,   OpCode::Div,      OpCode::AddInt,   OpCode::AddFloat,
    OpCode::SubInt,   OpCode::SubFloat, OpCode::MulInt,   OpCode::MulFloat, OpCode::DivFloat, OpCode::Is,
    OpCode::IsNot,    OpCode::ToBool,   OpCode::LoadConst, OpCode::PopTop,  OpCode::DupTop,   OpCode::RotTwo,
    OpCode::Nop,      OpCode::PushBlock, OpCode::PopBlock, OpCode::Return,
};
constexpr bool is_plain_step(OpCode op) { return std::ranges::find(kPlainSteps, op) != std::end(kPlainSteps); }
bool reads_fields_only(const CodeObject& code, const structs::StructType& type, uint32_t param) {
  const std::vector<Instruction>& ins = code.bytecode;
  if (param >= code.nargs || code.vararg_idx >= 0 || ins.size() > kFieldReaderLimit) return false;
  const auto names_field = [&](uint32_t name) {
    return name < code.names.size() && std::any_of(type.fields.begin(), type.fields.end(), [&](const auto& field) {
             return field.name == code.names[name];
           });
  };
  std::size_t last_read = 0;
  std::size_t first_built = ins.size();
  for (std::size_t i = 0; i < ins.size(); ++i) {
    switch (ins[i].op) {
      case OpCode::LoadLocal:
        if (ins[i].arg != param) break;
        if (i + 1 == ins.size() || ins[i + 1].op != OpCode::GetAttr || !names_field(ins[i + 1].arg)) return false;
        last_read = ++i;
        break;
      case OpCode::StoreLocal:
        if (ins[i].arg == param) return false;
        break;
      case OpCode::Jump:
      case OpCode::JumpIfFalse:
      case OpCode::JumpIfTrue:
      case OpCode::JumpIfFalseOrPop:
      case OpCode::JumpIfTrueOrPop:
        // Forward only (no loop, so no interrupt check), and never into a read.
        if (ins[i].arg <= i || ins[i].arg >= ins.size() || ins[ins[i].arg].op == OpCode::GetAttr) return false;
        break;
      case OpCode::BuildTuple:
      case OpCode::BuildList:
        first_built = std::min(first_built, i);
        break;
      default:
        if (!is_plain_step(ins[i].op)) return false;
    }
  }
  return first_built > last_read;
}

// The verdict of reads_fields_only for the function's code, the instance's type and its place
// among the parameters, kept on the function object while the registry's types version stays.
bool passes_instance_itself(VMFunctionObject* f, const structs::StructRegistry& registry, uint32_t type_id,
                            uint32_t param) {
  const uint64_t version = registry.types_version();
  if (f->reads_fields_known && f->reads_fields_version == version && f->reads_fields_type == type_id &&
      f->reads_fields_param == param)
    return f->reads_fields;
  const structs::StructType* type = registry.type(type_id);
  const bool verdict = type && f->code && reads_fields_only(*f->code, *type, param);
  f->reads_fields_known = true;
  f->reads_fields = verdict;
  f->reads_fields_type = type_id;
  f->reads_fields_param = param;
  f->reads_fields_version = version;
  return verdict;
}

// An argument that is a proxy of an instance of the running VM's registry, as the general road
// passes it: a copy of the instance (the fresh VM copies what it inherits), made here in the
// running registry itself. The only instance among inert arguments (inert_object) goes as
// itself, as parameter `at`, where the function cannot tell it from its copy (`reader` given:
// passes_instance_itself); the only argument (`alone`), when its fields hold no instance, is
// copied field by field; else the deep copy shares one copy of an instance among the call's
// arguments and fields (`memo`), as the general road's does. False, with nothing done, for
// any other proxy.
using CopyMemo = std::optional<std::unordered_map<uint32_t, uint32_t>>;
bool copied_instance_argument(VM& vm, const context_detail::ThreadTables& thread, PyObject* proxy,
                              VMFunctionObject* reader, uint32_t at, bool alone, CopyMemo& memo, Value& out) {
  structs::StructRegistry* registry = vm.struct_registry.get();
  if (!registry || registry != thread.struct_registry) return false;
  const std::optional<Value> word = structs::anchored_struct_word(proxy, *registry);
  if (!word) return false;
  const structs::InstanceSlot& source = *registry->live_slot(word->index());
  if (reader && passes_instance_itself(reader, *registry, source.type_id, at) && inert_values(source.fields)) {
    out = *word;  // the reference anchored_struct_word took
    return true;
  }
  const bool flat = std::none_of(source.fields.begin(), source.fields.end(),
                                 [](Value field) { return field.is(Tag::Struct); });
  if (flat && alone) {
    std::vector<Value> fields(source.fields);
    for (Value field : fields) (void)clone_value(field);
    const uint32_t type_id = source.type_id;
    const bool hashed = source.hashed;
    out = registry->alloc_instance(type_id, std::move(fields));
    if (hashed) registry->live_slot(out.index())->hashed = true;
  } else {
    if (!memo) memo.emplace();
    out = structs::struct_value(registry->deep_copy_instance(word->index(), *memo));
  }
  registry->release_struct_handle(word->index());
  return true;
}

// The commonest instance arguments: the only argument of a key function that reads its fields,
// or the receiver of a bound method that does, first among arguments that are otherwise small
// ints (`key=r.rank`): the instance itself where copied_instance_argument would pass it so,
// and the ints from their digits, found without the general conversion's memo and loops. False,
// with nothing owned (the words written own nothing), for anything else (a child registry
// among them, whose look-ups may copy an instance in), which that conversion takes.
[[gnu::noinline]] bool lone_read_instance(VM& vm, const context_detail::ThreadTables& thread, VMFunctionObject* f,
                                          PyObject* const* args, Py_ssize_t n, Value* out) {
  for (Py_ssize_t i = 1; i < n; ++i)
    if (!exact_small_int_word(args[i], out[i])) return false;
  structs::StructRegistry* registry = vm.struct_registry.get();
  if (!registry || registry != thread.struct_registry || registry->is_child()) return false;
  const structs::VelmorStructObject* s = structs::as_velmor_struct(args[0]);
  if (!s->slot || s->hashed || !registry->has_key(s->registry_id)) return false;
  const uint32_t slot = *s->slot;
  const structs::InstanceSlot* source = registry->live_slot(slot);
  if (!source || !passes_instance_itself(f, *registry, source->type_id, 0) || !inert_values(source->fields) ||
      !registry->incref_if_live(slot))
    return false;
  out[0] = structs::struct_value(slot);
  return true;
}

// The arguments from `from` on, the one there an instance's proxy, converted for the callback
// road as its loop converts them (out of it, so that the common call makes no memo). False,
// with what it converted given back, where the general road must take the call.
[[gnu::noinline]] bool converted_arguments_with_instances(VM& vm, const context_detail::ThreadTables& thread,
                                                          VMFunctionObject* f, PyObject* const* args, Py_ssize_t n,
                                                          Py_ssize_t from, Value* arguments) {
  // The arguments before `from` converted as inert values do; the instance there, the only
  // one, may go to a field reader as itself.
  const auto others_inert = [&] {
    for (Py_ssize_t i = 0; i < n; ++i)
      if (i != from && !inert_object(args[i])) return false;
    return true;
  };
  VMFunctionObject* const reader = others_inert() ? f : nullptr;
  CopyMemo memo;
  for (Py_ssize_t i = from; i < n; ++i) {
    if (exact_small_int_word(args[i], arguments[i])) continue;
    bool taken = false;
    if (structs::is_velmor_struct(args[i])) {
      taken = copied_instance_argument(vm, thread, args[i], i == from ? reader : nullptr, static_cast<uint32_t>(i),
                                       n == 1, memo, arguments[i]);
    } else if (tl::expected<Value, PyError> v = from_pyobject(args[i]); v && !v->is(Tag::Struct)) {
      arguments[i] = *v;
      taken = true;
    } else if (v) {
      release_vm_value(vm, *v);
    } else {
      PyErr_Clear();
    }
    if (!taken) {
      for (Py_ssize_t k = from; k < i; ++k) release_vm_value(vm, arguments[k]);
      return false;
    }
  }
  return true;
}

// An exact int of no more than one digit, the commonest argument of a callback (map over a
// range), read in place: exact_small_int_word, out of line here, would cost a call for it.
inline bool one_digit_int_word(PyObject* exact_int, Value& out) {
#if PY_VERSION_HEX < 0x030C0000
  const Py_ssize_t size = Py_SIZE(exact_int);
  if (size < -1 || size > 1) return false;
  out = small_int(size * static_cast<int64_t>(reinterpret_cast<PyLongObject*>(exact_int)->ob_digit[0]));
  return true;
#else
  (void)exact_int;
  (void)out;
  return false;
#endif
}

// The callback road: Python calls the function back from inside a call the thread's innermost
// run made into Python (a callback of map, sorted, a key function). Such a call runs on that
// run's VM, as a run nested in the instruction that called Python (its frames and call stack
// its own, the VM's tables, globals and host those of the run), with none of what a fresh VM
// needs: no copied tables, no child registry, no host built. Where what the fresh VM would do
// could differ (another host or context, keywords, a parallel callback, hooks, a recording
// of the JIT, an instance passed in that is not one of the run's own) the call returns
// nullopt having done nothing, and goes the general road; an instance of the run's own is
// passed as the copy a fresh VM would make of it. With the JIT on, the
// callback runs with it off, as on a fresh VM, whose switches all start off.
std::optional<PyObject*> call_on_running_vm(context_detail::ThreadTables& thread, VMFunctionObject* f,
                                            PyObject* const* args, Py_ssize_t n, PyObject* kwnames) {
  VM* vm = static_cast<VM*>(thread.running_vm);
  if (!vm || !vm->python_call_host) return std::nullopt;
  const host::HostHandle& host = *vm->python_call_host;
  if (host.ops != &host::VMHost::kOps || (kwnames && PyTuple_GET_SIZE(kwnames) != 0)) return std::nullopt;
  uint64_t hooks;
  std::memcpy(&hooks, &vm->hooks, sizeof hooks);
  if ((hooks & ~hook_detail::byte_mask(kJitEnabledByte)) != 0 || thread.nd.call_marker || thread.nd.parallel)
    return std::nullopt;
  // Where the stack is short or its bounds unknown the general road refuses a deep call.
  if (const std::size_t room = native_stack_room(thread); room < 2 * kNestedRunStackReserve || room == SIZE_MAX)
    return std::nullopt;
  const auto* on = static_cast<const host::VMHost*>(host.self);
  const host::GlobalsRef* current = context_detail::host_globals_slot(thread);
  if (!current || !current->get() || current->get() != on->globals.get()) return std::nullopt;
  // The fields are read with no Python code running in between, so a shared borrow taken and
  // given back around the reads comes down to a test that no writer holds the function; one
  // that does makes the general road raise its error.
  if (f->borrow.state == PyBorrowFlag::kWriter) return std::nullopt;
  // Exactly the positional parameters, decided when the function was made (callback_arity).
  if (n != f->callback_arity || f->context.get() != on->context.get()) return std::nullopt;
  // The function's code and scope are set when it is made and never replaced, and its caller
  // holds it for the call: the run borrows them uncounted.
  const CodeRef& code = f->code;
  const NativeScopeRef& scope = f->scope;
  Value arguments[kCallbackArguments];
  for (Py_ssize_t i = 0; i < n; ++i) {
    // A small int, the commonest argument (map over a range), is read from its digits.
    if (PyLong_CheckExact(args[i])) {
      if (one_digit_int_word(args[i], arguments[i]) || exact_small_int_word(args[i], arguments[i])) continue;
    } else if (always_a_handle(args[i])) {
      // A str, list, tuple or dict (a record sorted by a field) goes straight into a table slot.
      arguments[i] = handle_from_pyobject(PyRef::borrow(args[i]));
      continue;
    }
    if (structs::is_velmor_struct(args[i])) {
      if (i == 0 && lone_read_instance(*vm, thread, f, args, n, arguments)) break;
      if (converted_arguments_with_instances(*vm, thread, f, args, n, i, arguments)) break;
      for (Py_ssize_t k = 0; k < i; ++k) release_vm_value(*vm, arguments[k]);
      return std::nullopt;
    }
    tl::expected<Value, PyError> v = from_pyobject(args[i]);
    if (!v || v->is(Tag::Struct)) {
      for (Py_ssize_t k = 0; k < i; ++k) release_vm_value(*vm, arguments[k]);
      if (v) release_vm_value(*vm, *v);
      else PyErr_Clear();
      return std::nullopt;
    }
    arguments[i] = *v;
  }
  const uint32_t start_byte = vm->current_start_byte;
  vm->python_call_host = nullptr;
  const uint8_t jit = std::exchange(vm->hooks.jit_enabled, 0);
  // The run's outcome is held where its destructor is not run on the common road: a value
  // (a word, trivially destroyed) needs none, and only a failure's error is destroyed, by hand.
  union Outcome {
    RunResult result;
    Outcome() {}
    ~Outcome() {}
  } outcome;
  ::new (static_cast<void*>(&outcome.result)) RunResult(call_code_nested(
      *vm, thread, code, std::span<Value>(arguments, static_cast<std::size_t>(n)), host, scope));
  vm->hooks.jit_enabled = jit;
  vm->python_call_host = &host;
  vm->current_start_byte = start_byte;
  vm->last_error.reset();
  if (!outcome.result) [[unlikely]] {
    VMError error = std::move(outcome.result.error());
    outcome.result.~RunResult();
    return raise_call_error(std::move(error));
  }
  const Value* const result = &*outcome.result;
  static_assert(std::is_trivially_destructible_v<Value>);
  // A table object (a str, a tuple, a dict) comes out of its slot in one visit: the slot's own
  // reference where the result held its last one, else one more on the object.
  if (result->is(Tag::Handle)) return object_table().take(result->index()).release();
  // The commonest results (numbers, bools, nil) own nothing: made without the general
  // conversion's dispatch, and nothing to give back.
  if (!value_detail::owns_reference(*result))
    if (PyObject* made = immediate_pyobject(*result)) [[likely]]
      return made;
  PyRef object = to_pyobject(*result);
  if (value_detail::owns_reference(*result)) release_vm_value(*vm, *result);
  return object.release();
}

// The general road: the call runs on a VM of its own.
[[gnu::noinline]] PyObject* call_on_fresh_vm(context_detail::ThreadTables& thread, PyObject* self,
                                             PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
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
  const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
  if (code && kwnames && !check_keywords(*code, n, kwnames)) return nullptr;
  tl::expected<PyRef, bool> keywords = keyword_dict(args, n, kwnames);
  if (!keywords) return nullptr;
  PyObject* kwargs = keywords->get();
  // A call from Python inside a run is one more nested run: refused with RecursionError before
  // anything is built for it when the thread is too deep. The run checks the depth again
  // (call_code), so the full check is needed here only where the stack is short or unknown.
  std::optional<NestedRunGuard> depth;
  if (const std::size_t room = native_stack_room(thread); room < 2 * kNestedRunStackReserve || room == SIZE_MAX) {
    depth.emplace(thread);
    if (!depth->entered()) return nullptr;
  }
  // An ND lambda's marker belongs to this call only: the call then runs as a parallel
  // callback, for which the instances that exist now are read-only.
  const bool nd_callback = std::exchange(thread.nd.call_marker, false);
  const uint64_t watermark = nd_callback ? structs::current_struct_serial() : 0;
  // Proxies of instances older than the callback refuse writes for its duration.
  struct GuardScope {
    structs::NdCallbackGuard saved;
    bool set;
    ~GuardScope() {
      if (set) structs::set_nd_callback_guard(saved);
    }
  } guard{nd_callback ? structs::set_nd_callback_guard({true, watermark}) : structs::NdCallbackGuard{}, nd_callback};

  ThreadTablesGuard tables(thread);
  HostGlobalsLoan loan(thread);
  ThreadSpares* spare = spares(thread);
  std::vector<Value> builtins_words;
  // The host of the call: around the thread's globals when it has them, else around a map
  // made from the context's globals, else the builtins only.
  enum class HostKind { AroundCurrent, FromContext, Builtins };
  const HostKind host_kind = loan.globals() ? HostKind::AroundCurrent
                             : context      ? HostKind::FromContext
                                            : HostKind::Builtins;
  tl::expected<std::unique_ptr<host::VMHost>, PyError> built =
      host_kind == HostKind::AroundCurrent ? take_host(spare, loan)
      : host_kind == HostKind::FromContext ? host::host_around_globals(globals_from_context(context.get()))
                                           : take_builtins_host(spare, builtins_words);
  if (!built) {
    // Too deep to build a host (it compiles Python code) is the recursion error it is.
    if (built.error().matches(PyExc_RecursionError)) std::move(built.error()).restore();
    else set_error_text(PyExc_RuntimeError, pyerr_display(built.error()));
    return nullptr;
  }
  std::unique_ptr<host::VMHost> host = std::move(*built);
  if (context) host->context = PyRef::borrow(context.get());

  std::unique_ptr<VM> machine = take_vm(spare);
  inherit_caller_tables(*machine, tables.saved());
  // The caller's instances are seen through a child copy of its registry, merged back after
  // the call (whether it succeeds or fails: what the call did to the caller's instances and
  // globals stays done either way).
  // The child keeps its parent alive until it is emptied, which is after the last use here.
  structs::StructRegistry* parent = tables.saved().struct_registry;
  if (parent) machine->struct_registry->clone_from_parent(*parent);
  machine->hooks.read_only_capture = nd_callback ? 1 : 0;
  machine->capture_watermark = watermark;

  PyObject* answer = nullptr;
  std::optional<uint32_t> inherited_result;
  std::optional<VMError> failure;
  {
    // The arguments and the result are converted with the new VM's tables installed (the run
    // installs them again, with its variant methods).
    TablesInstalled inside(tables, *machine);
    Value small[4];
    std::vector<Value> more;
    Value* arguments = small;
    if (n > 4) {
      more.resize(static_cast<std::size_t>(n));
      arguments = more.data();
    }
    bool converted = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
      tl::expected<Value, PyError> v = from_pyobject(args[i]);
      if (!v) {
        for (Py_ssize_t k = 0; k < i; ++k) release_vm_value(*machine, arguments[k]);
        std::move(v.error()).restore();
        converted = false;
        break;
      }
      arguments[i] = *v;
    }
    std::span<Value> passed(arguments, static_cast<std::size_t>(n));
    if (converted && parent) copy_inherited_arguments(*machine, passed);
    if (converted) {
      RunResult result =
          call_code(*machine, thread, std::move(code), passed, host->handle(), std::move(scope), kwargs);
      if (result) {
        if (parent && result->is(Tag::Struct) && machine->struct_registry->instance_is_inherited(result->index())) {
          // The caller's own instance: its proxy is made up there, after the merge.
          inherited_result = result->index();
        } else {
          std::optional<VmContextScope> with_variants;
          if (machine->variant_methods) with_variants.emplace(thread, machine->run_context());
          PyRef object = to_pyobject(*result);
          release_vm_value(*machine, *result);
          answer = object.release();
        }
      } else {
        failure = std::move(result.error());
      }
    }
  }
  bool keep_host = false;
  if (host_kind == HostKind::Builtins)
    keep_host = spare && !spare->builtins && builtins_untouched(builtins_words, *host);
  if (host_kind != HostKind::AroundCurrent && !keep_host) release_created_globals(*machine, *host);
  if (parent) {
    release_vm_bindings(*machine);
    machine->struct_registry->merge_into_parent(*parent, !nd_callback);
    if (inherited_result) {
      if (parent->is_live(*inherited_result)) {
        StructRegistryScope in_parent(parent);
        PyRef object = to_pyobject(structs::struct_value(*inherited_result));
        answer = object.release();
      }
      parent->release_struct_handle(*inherited_result);
      if (!answer && !PyErr_Occurred()) answer = Py_NewRef(Py_None);
    }
    if (parent->cycle_candidate_count() >= parent->cycle_threshold()) parent->collect_struct_cycles();
  }
  if (failure) raise_call_error(std::move(*failure));
  // The VM goes (or is emptied) before the host: its frames and globals may hold what the
  // host's map binds.
  give_back_vm(spare, std::move(machine));
  if (host_kind == HostKind::AroundCurrent) loan.take_back(std::move(host->globals));
  if (keep_host) {
    spare->builtins = host.release();
    spare->builtins_words = std::move(builtins_words);
  } else if (host_kind == HostKind::AroundCurrent && spare && spare->hosts.size() < kSpareLimit) {
    host->context = PyRef{};
    host->worker_pool.reset();
    spare->hosts.push_back(host.release());
  }
  host.reset();
  return answer;
}

// The callback road where it applies, else the general one: the general road's frame, far
// larger, is not set up for a callback.
PyObject* call_vm_function(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  context_detail::ThreadTables& thread = context_detail::thread_tables();
  if (thread.running_vm) {
    if (std::optional<PyObject*> answer =
            call_on_running_vm(thread, as_vm_function(self), args, PyVectorcall_NARGS(nargsf), kwnames))
      return *answer;
  }
  return call_on_fresh_vm(thread, self, args, nargsf, kwnames);
}

// A field written through a proxy is checked against its declared type as SetAttr checks it,
// by a VM of this thread kept for that, looking at the proxy's registry.
std::optional<std::string> check_proxy_field(structs::StructRegistry& registry, uint32_t type_id, uint32_t field,
                                             Value& value) {
  const structs::StructType* type = registry.type(type_id);
  if (!type || field >= type->fields.size() || type->fields[field].check.kind == AnnotationKind::Unknown)
    return std::nullopt;
  std::unique_ptr<VM> owned;
  VM* vm = nullptr;
  if (ThreadSpares* spare = spares(context_detail::thread_tables())) {
    if (!spare->checker) spare->checker = new VM();
    vm = spare->checker;
  } else {
    owned = std::make_unique<VM>();
    vm = owned.get();
  }
  std::shared_ptr<structs::StructRegistry> saved = std::exchange(vm->struct_registry, registry.shared_from_this());
  CheckResult checked =
      check_field_value(*vm, type->name, type->fields[field].name, type->fields[field].check, value);
  vm->struct_registry = std::move(saved);
  if (checked) return std::nullopt;
  return checked.error().text();
}

}  // namespace

void install_vm_function_calls() {
  install_vm_function_call(&call_vm_function);
  structs::set_proxy_field_check(&check_proxy_field);
}

}  // namespace velmor::vm
