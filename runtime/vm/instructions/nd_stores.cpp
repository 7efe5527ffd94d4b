/*
 * Settles the records in `pending_nd_stores`, last one first, lowering each handle's depth count
 * whether the frame returned, was unwound or the run ended.
 */
#include "runtime/vm/instructions/nd_stores.h"

#include "runtime/host/nd_recur.h"
#include "runtime/value/py_convert.h"
#include "runtime/vm/vm.h"

namespace velmor::vm {
namespace {

void lower_depth(const PendingNdStore& record) {
  host::NdVmRecurFields fields{};
  // A count already at zero stays there.
  if (record.handle && host::nd_vm_recur_fields(record.handle.get(), fields) && *fields.depth > 0) --*fields.depth;
}

}  // namespace

void complete_nd_store(VM& vm, Value value) {
  if (vm.pending_nd_stores.empty() || vm.pending_nd_stores.back().frame_depth != vm.frames.size()) return;
  // Moved out first, so the key and handle stay owned here while `PyDict_SetItem` may run Python
  // code.
  PendingNdStore record = std::move(vm.pending_nd_stores.back());
  vm.pending_nd_stores.pop_back();
  lower_depth(record);
  if (!record.store) return;
  host::NdVmRecurFields fields{};
  if (!host::nd_vm_recur_fields(record.handle.get(), fields)) return;
  PyRef object = to_pyobject(value);
  // A failed memo write is only cleared; the call's result still stands.
  if (!object || PyDict_SetItem(fields.cache, record.key.get(), object.get()) < 0) PyErr_Clear();
}

void abandon_nd_stores(VM& vm) {
  // With two frames left, records at depth 2 or 3 go and one at 1 stays.
  while (!vm.pending_nd_stores.empty() && vm.pending_nd_stores.back().frame_depth >= vm.frames.size()) {
    lower_depth(vm.pending_nd_stores.back());
    vm.pending_nd_stores.pop_back();
  }
}

void release_nd_stores(VM& vm) {
  while (!vm.pending_nd_stores.empty()) {
    lower_depth(vm.pending_nd_stores.back());
    vm.pending_nd_stores.pop_back();
  }
}

}  // namespace velmor::vm
