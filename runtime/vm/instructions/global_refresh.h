// refresh_locals_from_globals: after a callback that may have stored into scopes (a Python call,
// a broadcast, an ND operator), the running frame's locals that mirror global names are read
// again from the host, so module code sees what the callback wrote. Costs one counter
// comparison when no scope store happened during the callback.
#pragma once

#include <cstdint>
#include <utility>

#include "runtime/frames/frame.h"
#include "runtime/host/host_ops.h"
#include "runtime/vm/scope_write_generation.h"
#include "runtime/vm/vm.h"

namespace velmor::vm {

// The generation to hand to refresh_locals_from_globals, read before the callback.
inline uint64_t read_scope_write_generation() { return scope_write_generation.load(std::memory_order_relaxed); }

// The reading again itself, once a scope store is known to have happened.
void refresh_locals_after_scope_store(VM& vm, Frame& frame, const host::HostHandle& host);

// Inline, so that the common case (no scope store meanwhile) is the comparison alone, without
// the call and the saved registers of the reading.
inline void refresh_locals_from_globals(VM& vm, Frame& frame, const host::HostHandle& host, uint64_t generation) {
  if (read_scope_write_generation() != generation) [[unlikely]]
    refresh_locals_after_scope_store(vm, frame, host);
}

// The one road of every call the running frame makes into Python (a callable of Call, CallKw
// or TailCall, the host's operator behind an arithmetic or comparison fallback): `call` runs,
// then, when anything stored into a scope meanwhile (a Velmor callback of map, sorted, a key
// function, an operator method written in Python that calls back), the frame's locals that
// mirror globals are read again, whether the call succeeded or failed.
//
// While `call` runs, vm.python_call_host names the host: a Velmor function Python calls back
// then runs on this VM (vm_function_call.cpp).
template <class Call>
auto call_into_python(VM& vm, Frame& frame, const host::HostHandle& host, Call&& call) {
  const uint64_t generation = read_scope_write_generation();
  struct HostNamed {
    VM& vm;
    const host::HostHandle* saved;
    ~HostNamed() { vm.python_call_host = saved; }
  } named{vm, std::exchange(vm.python_call_host, &host)};
  auto result = std::forward<Call>(call)();
  refresh_locals_from_globals(vm, frame, host, generation);
  return result;
}

}  // namespace velmor::vm
