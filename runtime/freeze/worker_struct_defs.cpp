// Snapshot of the shippable struct types of a registry for process workers.
#include "runtime/freeze/worker_struct_defs.h"

#include "runtime/frames/native_scope.h"
#include "runtime/frames/vm_function.h"
#include "runtime/freeze/vm_frozen.h"
#include "runtime/structs/struct_registry.h"

namespace velmor::freeze {

namespace {

// Selects the struct types that can be rebuilt from plain data and copies out their fields,
// defaults and methods. Selection is all or nothing for a type: one unsuitable base, default or
// method leaves it out, and the walk goes on with the next id. Defaults pass through the VM value
// freezing, so its needs, such as the interpreter lock for handles, hold here too.
bool is_root_type(const structs::StructType& type) {
  return type.bases.empty() && type.traits.empty() && type.abstract_members.empty() && type.mro.size() == 1 &&
         type.mro[0] == type.name;
}

// A compiled function without captured bindings whose code carries its IR body.
std::optional<WorkerStructMethod> shippable_method(const std::string& name, PyObject* function, bool is_static) {
  if (!function || !PyObject_TypeCheck(function, vm::vm_function_type_object())) return std::nullopt;
  const vm::VMFunctionObject* f = vm::as_vm_function(function);
  // A missing scope and an empty one both count as capturing nothing.
  if (f->scope && !vm::scope_bindings(*f->scope).empty()) return std::nullopt;
  if (!f->code || !f->code->ir_payload) return std::nullopt;
  const auto& code = *f->code;
  WorkerStructMethod method{name, code.ir_payload.to_vector(), {}, is_static};
  // The parameters are the first names in varnames: nargs 2 with self, x, total gives self, x. The
  // minimum keeps the range inside the list.
  const size_t nargs = std::min<size_t>(code.nargs, code.varnames.size());
  method.params.assign(code.varnames.begin(), code.varnames.begin() + static_cast<std::ptrdiff_t>(nargs));
  return method;
}

std::optional<WorkerStructDef> shippable_type(const structs::StructRegistry& registry, uint32_t id) {
  const structs::StructType* type = registry.type(id);
  if (!type || !is_root_type(*type)) return std::nullopt;
  WorkerStructDef def{type->name, {}, {}, false};
  for (const structs::StructField& field : type->fields) {
    // A field without a default gets a frozen nil as filler; has_default tells it from a real nil
    // default.
    auto frozen = vm_value_to_frozen(field.has_default ? field.default_value : vm::kNil);
    if (!frozen || engine::frozen_contains_struct(*frozen)) return std::nullopt;
    def.fields.push_back({field.name, field.has_default, std::move(*frozen), vm::clone_type_annotation(field.check)});
  }
  // Instance methods come first, then static ones, each marked with its sort.
  for (bool is_static : {false, true}) {
    for (const auto& [name, function] : is_static ? type->static_methods : type->methods) {
      auto method = shippable_method(name, function.get(), is_static);
      if (!method) return std::nullopt;
      def.methods.push_back(std::move(*method));
    }
  }
  // A type whose name now finds another id is still collected, but marked as not current.
  def.is_current = registry.type_id_by_name(type->name) == id;
  return def;
}

}  // namespace

std::vector<WorkerStructDef> collect_worker_struct_defs(const structs::StructRegistry& registry) {
  std::vector<WorkerStructDef> out;
  const auto count = static_cast<uint32_t>(registry.type_count());
  for (uint32_t id = 0; id < count; ++id) {
    if (auto def = shippable_type(registry, id)) out.push_back(std::move(*def));
  }
  return out;
}

}  // namespace velmor::freeze
