// The operations the VM hands to its host when an attribute access, an index operation or a
// membership test meets a value it does not handle natively (typically a handle to an
// arbitrary Python object). Both hosts share this code; only the containment callable differs.
//
// Every Value argument is borrowed and stays usable by the caller whatever happens; every
// Python reference made here is released before returning; results are new Values.
#pragma once

#include <Python.h>

#include <string_view>

#include "runtime/host/host_ops.h"

namespace velmor::host {

// Plugin objects answer through their plugin first; an AttributeError gets a did-you-mean hint.
HostResult<vm::Value> fallback_getattr(vm::Value object, std::string_view name);
HostResult<void> fallback_setattr(vm::Value object, std::string_view name, vm::Value value);
HostResult<vm::Value> fallback_getitem(vm::Value container, vm::Value key);
HostResult<void> fallback_setitem(vm::Value container, vm::Value key, vm::Value value);
// contains_fn(container, item), then its truth value as a bool Value.
HostResult<vm::Value> fallback_contains(PyObject* contains_fn, vm::Value item, vm::Value container);

}  // namespace velmor::host
