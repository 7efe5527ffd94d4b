// Field values are compared on copies of the instances' field lists, each word retained for
// the comparison: a field comparison that reaches Python may write to either instance (or free
// it), and must not pull a word out from under the loop.
#include "runtime/user_types/struct_equality.h"

#include <optional>
#include <vector>

#include "runtime/structs/struct_registry.h"
#include "runtime/structs/struct_type.h"
#include "runtime/value/compare.h"

namespace velmor::vm {
namespace {

// The snapshot's words with one reference each, taken in the registry they belong to.
std::vector<Value> retained_fields(structs::StructRegistry& registry, std::vector<Value> fields) {
  for (Value v : fields) {
    if (v.is(Tag::Struct)) registry.incref_instance(v.index());
    else clone_value(v);
  }
  return fields;
}

}  // namespace

tl::expected<bool, VMError> struct_instances_equal(VM& vm, Value left, Value right) {
  structs::StructRegistry* registry = vm.struct_registry.get();
  if (!registry) return false;
  std::optional<structs::InstanceSnapshot> a = registry->instance_snapshot(left.index());
  std::optional<structs::InstanceSnapshot> b = registry->instance_snapshot(right.index());
  if (!a || !b) return false;
  if (a->type_id != b->type_id) {
    const structs::StructType* ta = registry->type(a->type_id);
    const structs::StructType* tb = registry->type(b->type_id);
    if (!ta || !tb || !structs::struct_types_equal(*ta, *tb)) return false;
  }
  std::vector<Value> x = retained_fields(*registry, std::move(a->fields));
  std::vector<Value> y = retained_fields(*registry, std::move(b->fields));
  tl::expected<bool, VMError> result = true;
  const std::size_t n = x.size() < y.size() ? x.size() : y.size();
  for (std::size_t i = 0; i < n; ++i) {
    tl::expected<Value, VMError> same = values_eq(x[i], y[i]);
    if (!same) {
      result = tl::unexpected(std::move(same.error()));
      break;
    }
    if (*same != kTrue) {
      result = false;
      break;
    }
  }
  for (Value v : x) release_vm_value(vm, v);
  for (Value v : y) release_vm_value(vm, v);
  return result;
}

}  // namespace velmor::vm
