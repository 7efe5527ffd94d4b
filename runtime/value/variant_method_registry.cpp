// The thread's reference to its variant-method map sits in a thread_local whose destructor
// runs at thread exit; the plain flag beside it stays readable after that, which is how a late
// use is caught.
#include "runtime/value/variant_method_registry.h"

#include "runtime/value/deferred_decref.h"
#include "runtime/value/fatal_error.h"
#include "runtime/value/value_messages.h"
#include "runtime/value/vm_context.h"

namespace velmor::vm {
namespace {

thread_local constinit bool t_variant_registry_destroyed = false;

struct ThreadVariantRegistry {
  VariantMethodRegistry map;
  ~ThreadVariantRegistry() {
    t_variant_registry_destroyed = true;
    context_detail::t_tables.variant_methods = nullptr;
  }
};
thread_local ThreadVariantRegistry t_variant_registry;

VariantMethodRegistry& thread_map() { return context_detail::variant_slot(context_detail::t_tables); }

}  // namespace

namespace context_detail {

VariantMethodRegistry& made_variant_slot(ThreadTables& thread) {
  if (t_variant_registry_destroyed) fatal_error(msg::kTlsDestroyed);
  share_table_until_thread_exit();  // the map's values go at thread exit
  thread.variant_methods = &t_variant_registry.map;
  return t_variant_registry.map;
}

}  // namespace context_detail

void set_type_registry(VariantMethodRegistry map) {
  VariantMethodRegistry& slot = thread_map();
  // The old map goes after the slot is updated: its tables may hold the last reference to a
  // Python callable, and nothing must see the slot half-replaced meanwhile.
  VariantMethodRegistry old = std::exchange(slot, std::move(map));
}

VariantMethodRegistry current_type_registry() { return thread_map(); }

SharedMethodTable lookup_named_type(std::string_view qualified_name) {
  VariantMethodRegistry& map = thread_map();
  if (!map) return nullptr;
  auto it = map->find(qualified_name);
  return it == map->end() ? nullptr : it->second;
}

void register_named_type(std::string_view qualified_name, SharedMethodTable table) {
  VariantMethodRegistry& slot = thread_map();
  VariantMethodMap* map = slot.get_mut();
  if (!map) {
    // Shared, weakly referenced or absent: this thread continues on its own copy.
    slot = slot ? make_arc<VariantMethodMap>(*slot) : make_arc<VariantMethodMap>();
    map = slot.get();
  }
  SharedMethodTable old;
  auto it = map->find(qualified_name);
  if (it == map->end()) {
    map->emplace(std::string(qualified_name), std::move(table));
  } else {
    old = std::exchange(it->second, std::move(table));
  }
}

}  // namespace velmor::vm
