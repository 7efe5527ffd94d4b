// The adaptation of calls of struct types; the form itself is an arm of the dispatch loop
// (arm_CallStruct), which calls construct_adapted_struct.
#include "runtime/vm/adaptive/struct_construction_sites.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/vm/adaptive_forms.h"
#include "runtime/structs/struct_type_object.h"
#include "runtime/value/object_table.h"
#include "runtime/vm/calls/call_instructions.h"
#include "runtime/vm/calls/construction_messages.h"
#include "runtime/vm/calls/method_calls.h"

namespace velmor::vm::adaptive {
namespace {

// The most fields a form counts in its entry's flags (the required count above them).
constexpr std::size_t kMostFields = 0xFF;

// A type whose construction is the fields alone: no `init` to run, nothing abstract to refuse,
// no field whose value is checked or converted.
bool built_from_fields(const structs::StructType& type) {
  if (!type.abstract_members.empty() || type.fields.size() > kMostFields) return false;
  if (type.methods.find(std::string(msg::kInitMethod)) != type.methods.end()) return false;
  return std::all_of(type.fields.begin(), type.fields.end(),
                     [](const structs::StructField& f) { return f.check.kind == AnnotationKind::Unknown; });
}

}  // namespace

void adapt_struct_call(VM& vm, const CodeObject& code, std::size_t at, Value callee, uint32_t argc) {
  InlineCache* caches = code.run_bytecode.caches();
  structs::StructRegistry* registry = vm.struct_registry.get();
  // Only the generic instruction counts: a form's entry counts its guard's failures.
  if (!caches || !registry || at >= code.bytecode.size() || code.run_bytecode.get()[at].op != OpCode::Call) return;
  // The count goes first: a site that calls anything but a struct type (a builtin, a function
  // of Python's) then waits out its backoff instead of reading the object table on every call.
  InlineCache& entry = caches[at];
  if (!entry.count_down()) return;
  PyObject* object = object_table().borrow(callee.index());
  if (argc == 1 && native_builtin_callee(object)) {
    entry.adapted();
    code.run_bytecode.rewrite(at, adaptive_opcode(AdaptiveForm::CallNative));
    return;
  }
  if (!object || !structs::is_struct_type_object(object)) {
    entry.wait();
    return;
  }
  const std::optional<uint32_t> type_id = struct_type_of_pyobject(vm, object);
  const structs::StructType* type = type_id ? registry->type(*type_id) : nullptr;
  if (!type || !built_from_fields(*type) || structs::as_struct_type_object(object)->signature != type->shape_signature) {
    entry.wait();
    return;
  }
  std::size_t required = 0;
  for (const structs::StructField& f : type->fields) required += f.has_default ? 0 : 1;
  entry.key = reinterpret_cast<uintptr_t>(object);
  entry.version = registry->types_version();
  entry.kind = *type_id;
  entry.slot = callee.index();
  entry.flags = static_cast<uint16_t>(required << 8 | type->fields.size());
  entry.adapted();
  code.run_bytecode.rewrite(at, adaptive_opcode(AdaptiveForm::CallStruct));
}

bool construct_adapted_struct(structs::StructRegistry& registry, const InlineCache& entry, OperandStack& stack,
                              uint32_t argc, Value& callee) {
  if (stack.size() <= argc || registry.types_version() != entry.version) return false;
  Value* const base = stack.end() - argc - 1;
  const Value word = *base;
  if (!word.is(Tag::Handle) || word.index() != entry.slot) return false;
  PyObject* const object = object_table().borrow(entry.slot);
  const structs::StructType* const type = registry.type(entry.kind);
  // The same object in the same slot: a type object made since at the address of one gone
  // would have to carry the same digest too.
  if (object != reinterpret_cast<PyObject*>(static_cast<uintptr_t>(entry.key)) || !type ||
      !structs::is_struct_type_object(object) || structs::as_struct_type_object(object)->signature != type->shape_signature)
    return false;
  const std::size_t field_count = entry.flags & kMostFields;
  if (argc < (entry.flags >> 8) || argc > field_count || type->fields.size() != field_count) return false;
  std::vector<Value> values = registry.field_storage(field_count);
  values.assign(base + 1, base + 1 + argc);
  for (std::size_t i = argc; i < field_count; ++i) values.push_back(clone_value(type->fields[i].default_value));
  stack.cut_to(base);
  callee = word;
  stack.push_back(registry.alloc_instance(entry.kind, std::move(values)));
  return true;
}

}  // namespace velmor::vm::adaptive
