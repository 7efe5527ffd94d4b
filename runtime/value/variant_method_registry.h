// VariantMethodRegistry: per thread, the method tables of enum-like variants by qualified name
// ("Shape.Empty" → the methods of Shape), so that a variant word converted to Python reaches
// its union's methods. The map is shared copy-on-write: a VM hands its map to the threads it
// runs on and to parallel workers; each thread holds one reference, and a writer copies the
// map while anyone else holds it. Method tables themselves are shared, never copied.
//
// Using it after the thread's storage has been torn down (a destructor at thread exit) is a
// fatal error rather than undefined behaviour.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <tsl/ordered_map.h>

#include "core/vm/name_hash.h"
#include "core/vm/arc.h"
#include "runtime/value/py_ref.h"

namespace velmor::vm {

// Method name → Python callable, in definition order.
using MethodTable = tsl::ordered_map<std::string, PyRef>;
using SharedMethodTable = std::shared_ptr<MethodTable>;

using VariantMethodMap =
    std::unordered_map<std::string, SharedMethodTable, NameHash, std::equal_to<>>;
using VariantMethodRegistry = Arc<VariantMethodMap>;

// Replaces the thread's map (its reference to the old one is dropped).
void set_type_registry(VariantMethodRegistry map);
// The thread's map (a new reference; empty when the thread has none).
VariantMethodRegistry current_type_registry();
// A new reference to the method table registered under the qualified name.
SharedMethodTable lookup_named_type(std::string_view qualified_name);
// Inserts or replaces, copying the thread's map first when it is shared.
void register_named_type(std::string_view qualified_name, SharedMethodTable table);

}  // namespace velmor::vm
