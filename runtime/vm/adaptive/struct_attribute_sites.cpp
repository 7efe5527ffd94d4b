// The adaptation of attribute reads and writes to struct instances; the forms themselves are
// arms of the dispatch loop (arm_GetAttrStruct, arm_SetAttrStruct).
#include "runtime/vm/adaptive/struct_attribute_sites.h"

#include "core/vm/adaptive_forms.h"
#include "core/vm/inline_cache.h"
#include "runtime/structs/struct_registry.h"

namespace velmor::vm::adaptive {

void adapt_struct_attribute(VM& vm, const CodeObject& code, std::size_t at, uint32_t name_index, Value receiver,
                            bool write) {
  InlineCache* caches = code.run_bytecode.caches();
  structs::StructRegistry* registry = vm.struct_registry.get();
  // Only the generic instruction counts: a form's entry counts its guard's failures, which run
  // the generic instruction too.
  if (!caches || !registry || at >= code.bytecode.size() || name_index >= code.names.size() ||
      code.run_bytecode.get()[at].op != (write ? OpCode::SetAttr : OpCode::GetAttr))
    return;
  InlineCache& entry = caches[at];
  if (!entry.count_down()) return;
  const structs::InstanceSlot* slot = registry->live_slot(receiver.index());
  const structs::StructType* type = slot ? registry->type(slot->type_id) : nullptr;
  // A child registry copies what it writes back to its parent: its writes take the generic road.
  if (!type || (write && registry->is_child())) {
    entry.wait();
    return;
  }
  // The first field of the name, as the generic lookup finds it.
  const std::string& name = code.names[name_index];
  std::size_t field = 0;
  while (field < type->fields.size() && type->fields[field].name != name) ++field;
  if (field == type->fields.size() || (write && type->fields[field].check.kind != AnnotationKind::Unknown)) {
    entry.wait();
    return;
  }
  entry.key = registry->key();
  entry.version = registry->types_version();
  entry.kind = slot->type_id;
  entry.slot = static_cast<uint32_t>(field);
  entry.adapted();
  code.run_bytecode.rewrite(at, adaptive_opcode(write ? AdaptiveForm::SetAttrStruct : AdaptiveForm::GetAttrStruct));
}

}  // namespace velmor::vm::adaptive
