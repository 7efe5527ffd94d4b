// The adaptation of method calls to struct instances; the form itself is an arm of the dispatch
// loop (arm_CallMethodStruct), which enters the method's frame in place or, where it cannot,
// calls call_adapted_struct_method (runtime/vm/calls/method_calls.h).
#include "runtime/vm/adaptive/struct_method_sites.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/vm/adaptive_forms.h"
#include "core/vm/inline_cache.h"
#include "runtime/frames/vm_function.h"
#include "runtime/vm/adaptive/receiver_load_marks.h"
#include "runtime/vm/vm_messages.h"

namespace velmor::vm::adaptive {

void adapt_struct_method(VM& vm, const CodeObject& code, std::size_t at, uint32_t name_index, Value receiver) {
  InlineCache* caches = code.run_bytecode.caches();
  structs::StructRegistry* registry = vm.struct_registry.get();
  // Only the generic instruction counts: a form's entry counts its guard's failures.
  if (!caches || !registry || at >= code.bytecode.size() || name_index >= code.names.size() ||
      code.run_bytecode.get()[at].op != OpCode::CallMethod)
    return;
  InlineCache& entry = caches[at];
  if (!entry.count_down()) return;
  const structs::InstanceSlot* slot = registry->live_slot(receiver.index());
  const structs::StructType* type = slot ? registry->type(slot->type_id) : nullptr;
  const std::string& name = code.names[name_index];
  // The generic call takes a field of the name first.
  if (!type || std::any_of(type->fields.begin(), type->fields.end(),
                           [&](const structs::StructField& field) { return field.name == name; })) {
    entry.wait();
    return;
  }
  auto it = type->methods.find(name);
  PyObject* method = it == type->methods.end() ? nullptr : it->second.get();
  const VMFunctionObject* function = method && is_vm_function(method) ? as_vm_function(method) : nullptr;
  if (!function || !function->code) {
    entry.wait();
    return;
  }
  const std::vector<std::string>& names = function->code->names;
  const bool reads_super = std::find(names.begin(), names.end(), msg::kSuperName) != names.end();
  // Outside a child registry the method itself is remembered; a child's may be a type it sees
  // through its parent, whose table is the parent's to change: it is looked up by its index.
  const bool own_type = !registry->is_child();
  entry.key = own_type ? static_cast<uint64_t>(reinterpret_cast<uintptr_t>(method)) : registry->key();
  entry.version = registry->types_version();
  entry.kind = slot->type_id;
  entry.slot = static_cast<uint32_t>(it - type->methods.begin());
  entry.flags = static_cast<uint16_t>((reads_super ? kMethodReadsSuper : 0) | (own_type ? kMethodRemembered : 0));
  entry.adapted();
  code.run_bytecode.rewrite(at, adaptive_opcode(AdaptiveForm::CallMethodStruct));
  unmark_receiver_load(code, at, code.bytecode[at].arg & 0xFFFF, name);
}

}  // namespace velmor::vm::adaptive
