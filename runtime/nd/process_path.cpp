// The process path of process-mode ND operations over a collection: the lambda, its captures,
// the module globals and one seed per element are frozen into a worker batch; anything that
// cannot go to a worker sends the work back to thread mode, with the fallback warning.
#include "runtime/nd/process_path.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/ir/ir_binary.h"
#include "core/semantic/ir_visitors.h"
#include "runtime/frames/vm_function.h"
#include "runtime/freeze/vm_frozen.h"
#include "runtime/freeze/worker_struct_defs.h"
#include "runtime/host/nd_counters.h"
#include "runtime/host/nd_host_ops.h"
#include "runtime/host/nd_scheduler.h"
#include "runtime/host/vm_host.h"
#include "runtime/nd/nd_messages.h"
#include "runtime/nd/worker_pool.h"
#include "runtime/structs/struct_registry.h"
#include "runtime/structs/struct_type_object.h"
#include "runtime/value/object_table.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_error_mapping.h"
#include "runtime/value/vm_context.h"

namespace velmor::nd {
namespace {

using vm::PyRef;
using Outcome = std::optional<host::HostResult<PyRef>>;

// The names the body refers to; none when the code cannot be decoded (every name counts).
std::optional<std::unordered_set<std::string>> referenced_names(const std::vector<uint8_t>& payload) {
  ir::ByteCursor in(payload);
  auto count = ir::decode_varint(in);
  // The payload opens with a varint that must be at least 1, and the body follows it. With no set
  // returned, run_batch counts every global as referenced.
  if (!count || *count < 1) return std::nullopt;
  auto body = ir::ir_read_binary(in);
  if (!body) return std::nullopt;
  std::unordered_set<std::string> names;
  semantic::visit_ref_names(*body, [&](std::string_view name) { names.insert(std::string(name)); });
  return names;
}

// The VM value made here is released whether or not it froze. An empty result may leave a Python
// error pending, which the caller clears.
std::optional<engine::FrozenValue> freeze_python(PyObject* object) {
  tl::expected<vm::Value, vm::PyError> value = vm::from_pyobject(object);
  if (!value) return std::nullopt;
  std::optional<engine::FrozenValue> frozen = freeze::vm_value_to_frozen(*value);
  vm::release_value(vm::current_struct_registry(), *value);
  return frozen;
}

// Whether the host's global `name` is the struct type object of that name (a script that
// rebinds the name leaves the worker nothing to bind it to).
bool bound_as_type(host::VMHost& host, const std::string& name) {
  if (!host.globals) return false;
  PyRef object;
  {
    // The reader lives in this inner block only, so the globals are free again before the type
    // checks. `object` carries the result out of it.
    auto reader = host.globals->try_read();
    if (!reader) return false;
    std::optional<vm::Value> found = reader->lookup(name);
    if (!found || !found->is(vm::Tag::Handle)) return false;
    object = vm::object_table_get(found->index());
  }
  if (!object) {
    PyErr_Clear();
    return false;
  }
  // Both tests are needed: after a script runs `A = B` with two struct types, the global A holds a
  // type object whose own name is "B", so the answer for "A" is false.
  return structs::is_struct_type_object(object.get()) && structs::as_struct_type_object(object.get())->data.name == name;
}

// Every way back to thread mode says why, with the ND fallback warning; a warning that raises
// (warnings as errors) is the result instead.
Outcome fall_back(std::string_view reason) {
  // An Outcome has three forms: empty sends the work to thread mode, an error is raised to the
  // caller, and a value is the finished result.
  if (host::nd_warn_fallback(msg::kProcessMode, reason) < 0)
    return host::HostResult<PyRef>(tl::unexpected(vm::pyerr_to_vm_error(vm::PyError::fetch())));
  return std::nullopt;
}

// Everything is frozen while the GIL is held, and the workers then get plain data. `elements` must
// be a list, because the unchecked list macros read it.
Outcome run_batch(host::VMHost& host, PyObject* lambda, bool /*is_map*/, PyObject* elements, bool as_tuple) {
  if (!vm::is_vm_function(lambda)) return fall_back(msg::kNotVelmorFunction);
  vm::VMFunctionObject* function = vm::as_vm_function(lambda);
  if (!function->code || !function->code->ir_payload) return fall_back(msg::kNotVelmorFunction);
  const vm::CodeObject& code = *function->code;
  WorkerTask shared;
  shared.code = code.ir_payload.to_vector();
  // Takes the leading parameter names: with nargs 2 and varnames x, y, tmp the worker gets x and
  // y. The second bound guards against a shorter varnames.
  for (std::size_t i = 0; i < code.nargs && i < code.varnames.size(); ++i) shared.names.push_back(code.varnames[i]);
  if (function->scope) {
    auto captures = freeze::frozen_named_values(*function->scope);
    if (!captures) return fall_back(msg::kCaptureNotFrozen);
    shared.captures = std::move(*captures);
  }
  std::vector<engine::FrozenValue> seeds;
  const Py_ssize_t n = PyList_GET_SIZE(elements);
  seeds.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef element = PyRef::borrow(PyList_GET_ITEM(elements, i));
    std::optional<engine::FrozenValue> seed = freeze_python(element.get());
    if (!seed) {
      // The failure is reported as a warning, so the exception behind it must not stay pending.
      PyErr_Clear();
      return fall_back(fmt::format(msg::kElementNotFrozen, i));
    }
    seeds.push_back(std::move(*seed));
  }
  const auto referenced = referenced_names(shared.code);
  PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
  if (!builtins) PyErr_Clear();
  std::vector<std::string> global_names;
  if (host.globals) {
    // Gives up instead of waiting when the globals are in use.
    auto reader = host.globals->try_read();
    if (!reader) return fall_back(msg::kGlobalsBusy);
    for (const auto& [name, value] : *reader) {
      global_names.push_back(name);
      std::optional<engine::FrozenValue> frozen = freeze::vm_value_to_frozen(value);
      const bool is_referenced = !referenced || referenced->count(name) > 0;
      // A global that cannot be frozen is normally just left out. If the code refers to it and it
      // hides a builtin, leaving it out would change the meaning: with `len` rebound to an
      // unfreezable object, the batch would lack the replacement. A global that is the builtin
      // itself passes as `same`.
      if (builtins && is_referenced && PyObject_HasAttrString(builtins.get(), name.c_str())) {
        PyRef builtin = PyRef::steal(PyObject_GetAttrString(builtins.get(), name.c_str()));
        const bool same = value.is(vm::Tag::Handle) && builtin &&
                          vm::object_table_get(value.index()).get() == builtin.get();
        PyErr_Clear();
        if (!same && !frozen) return fall_back(fmt::format(msg::kShadowedBuiltin, name));
      }
      if (frozen) shared.globals.emplace_back(name, std::move(*frozen));
    }
  }
  // The struct types go along when the code names one or some value holds an instance.
  structs::StructRegistry* registry = vm::current_struct_registry();
  bool names_struct = false;
  if (registry) {
    auto registered = [&](const std::string& name) { return registry->type_id_by_name(name).has_value(); };
    // With an undecodable body the names of all globals stand in for the names it refers to.
    names_struct = referenced ? std::any_of(referenced->begin(), referenced->end(), registered)
                              : std::any_of(global_names.begin(), global_names.end(), registered);
  }
  bool holds_struct = false;
  // Values are searched as well, because a body such as `p.x` over struct instances names no
  // struct type. This has to come before dispatch, which moves the seeds away.
  for (const auto& seed : seeds) holds_struct = holds_struct || engine::frozen_contains_struct(seed);
  for (const auto& [name, v] : shared.captures) holds_struct = holds_struct || engine::frozen_contains_struct(v);
  for (const auto& [name, v] : shared.globals) holds_struct = holds_struct || engine::frozen_contains_struct(v);
  if (names_struct || holds_struct) {
    if (!registry) return fall_back(msg::kNoStructRegistry);
    shared.struct_defs = freeze::collect_worker_struct_defs(*registry);
    // Can only turn is_current off. It reads the globals again, which works because the reader
    // above has gone out of scope.
    for (freeze::WorkerStructDef& def : shared.struct_defs)
      if (def.is_current) def.is_current = bound_as_type(host, def.name);
  }

  // Counted before the pool is made, so an attempt that falls back later still counts, while the
  // fallbacks above do not.
  host::g_nd_native_batch_attempts.fetch_add(1);
  if (!host.worker_pool) {
    // A configured count wins; 0 asks the hardware, which may also answer 0 when it cannot tell,
    // and then 4 is used. The pool is kept on the host, so a later change of nd_workers does not
    // resize it here.
    std::size_t count = host.nd_workers;
    if (count == 0) count = std::thread::hardware_concurrency();
    if (count == 0) count = 4;
    tl::expected<std::unique_ptr<WorkerPool>, std::string> pool;
    // The macro pair opens and closes a block, which is why `pool` is declared before it.
    Py_BEGIN_ALLOW_THREADS
    pool = WorkerPool::create(count);
    Py_END_ALLOW_THREADS
    if (!pool) return fall_back(pool.error());
    host.worker_pool = std::shared_ptr<WorkerPool>(std::move(*pool));
  }
  // The local shared pointer keeps the pool alive during the dispatch, even if the host's field
  // changes while the GIL is released.
  std::shared_ptr<WorkerPool> pool = std::static_pointer_cast<WorkerPool>(host.worker_pool);
  tl::expected<std::vector<engine::FrozenValue>, std::string> results;
  Py_BEGIN_ALLOW_THREADS
  results = pool->dispatch(shared, std::move(seeds));
  Py_END_ALLOW_THREADS
  if (!results) return fall_back(results.error());
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return host::HostResult<PyRef>(tl::unexpected(vm::pyerr_to_vm_error(vm::PyError::fetch())));
  for (std::size_t i = 0; i < results->size(); ++i) {
    tl::expected<vm::Value, std::string> value = freeze::frozen_to_vm_value((*results)[i]);
    // One result that cannot be taken back discards the partial list and sends the entire batch to
    // thread mode.
    if (!value) return fall_back(fmt::format(msg::kResultNotThawed, i, value.error()));
    PyRef object = vm::to_pyobject(*value);
    // Released before the check, so the success and error paths both drop the VM value.
    vm::release_value(vm::current_struct_registry(), *value);
    if (!object || PyList_Append(list.get(), object.get()) < 0)
      return host::HostResult<PyRef>(tl::unexpected(vm::pyerr_to_vm_error(vm::PyError::fetch())));
  }
  return host::HostResult<PyRef>(host::shape_nd_result(std::move(list), as_tuple));
}

}  // namespace

// run_batch is local to this file and is reached through this hook, so this must run before
// process mode can use it.
void install_process_path() { host::set_nd_process_batch(run_batch); }

}  // namespace velmor::nd
