// Attribute reads and writes that adapt to struct instances (core/vm/inline_cache.h). A GetAttr
// or SetAttr of the VM's copy that has met a struct instance a few times looks the name up once
// in the instance's type and, when it names a field, becomes GetAttrStruct or SetAttrStruct:
// the entry keeps the registry's key and types version, the type id and the field's index, and
// the dispatch loop then reads or writes the field straight from the instance's slot while the
// version and the type id match (no two registries show the same version: it names the
// registry too, and the types' layout with it). A name that is a method, a write to a field with a type check, or a registry that
// copies instances from a parent keeps the generic instruction (and the entry waits before it
// looks again). Nothing here changes what an access does or reports: a guard that fails runs
// the generic instruction.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/code/code_object.h"
#include "runtime/value/value.h"
#include "runtime/vm/vm.h"

namespace velmor::vm::adaptive {

// The generic GetAttr (`write` false) or SetAttr at index `at` of the copy of `code` met the
// struct word `receiver` for the name `name_index`: counts it and adapts the instruction when
// its turn has come.
void adapt_struct_attribute(VM& vm, const CodeObject& code, std::size_t at, uint32_t name_index, Value receiver,
                            bool write);

}  // namespace velmor::vm::adaptive
