// Method calls that adapt to struct instances (core/vm/adaptive_forms.h). A CallMethod of the
// VM's copy that has met a struct instance a few times looks the name up once in the
// instance's type and, when it names a method written in the language and no field of the type
// has the name, becomes CallMethodStruct: the entry keeps the registry's key and types version,
// the type id and the method's index in the type's method table, and the dispatch loop then
// enters the method's frame with the receiver and the arguments where they stand on the operand
// stack while all three match (the table, and so the index, change only with the types version).
// Outside a child registry the entry keeps the method itself in place of the key
// (kMethodRemembered), which spares the call the look-up of the type and of its table.
// A site that adapts gives its receiver's load back its plain opcode in the copy, as a built-in
// site does (runtime/vm/adaptive/receiver_load_marks.h): the fused `d.get(k)` read's mark is of
// no use for an instance.
// A name that is a field, a static method or a Python callable keeps the generic instruction
// (and the entry waits before it looks again). Nothing here changes what a call does or
// reports: a guard that fails runs the generic CallMethod.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "runtime/code/code_object.h"
#include "runtime/structs/struct_registry.h"
#include "runtime/value/value.h"
#include "runtime/vm/vm.h"

namespace velmor::vm::adaptive {

// The entry's flag of a method whose code reads `super`: its frame needs the proxy prepared.
inline constexpr uint16_t kMethodReadsSuper = 1;
// The entry's flag of a method remembered itself, in `key`, in a registry that is not a child
// (whose types may be its parent's): the types version alone guards it, as no two registries,
// nor one registry before and after a change of its types, show the same version, and a
// type's method table changes only with the version.
inline constexpr uint16_t kMethodRemembered = 2;

// The generic CallMethod at index `at` of the copy of `code` met the struct word `receiver` for
// the name `name_index`: counts it and adapts the instruction when its turn has come.
void adapt_struct_method(VM& vm, const CodeObject& code, std::size_t at, uint32_t name_index, Value receiver);

// The method at `index` of the table of the type `type_id`, which the guard of the entry that
// remembered it keeps valid: the registry's key and types version unchanged.
inline PyObject* adapted_struct_method(const structs::StructRegistry& registry, uint32_t type_id, uint32_t index) {
  const structs::StructType* type = registry.type(type_id);
  if (!type || index >= type->methods.size()) [[unlikely]]
    return nullptr;
  return type->methods.nth(index)->second.get();
}

}  // namespace velmor::vm::adaptive
