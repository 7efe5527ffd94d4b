#include "runtime/structs/struct_registry_map.h"

#include <unordered_map>

#include "runtime/value/py_convert.h"
#include "runtime/value/vm_context.h"

namespace velmor::structs {
namespace {

// Proxies may die during thread exit, after the map: the flag says the map is gone.
thread_local constinit bool t_registry_map_destroyed = false;
struct ThreadRegistryMap;
// The thread's map once it is made: a word with no initialiser to run, so that reaching it takes
// neither the map's own initialisation check nor a call (every proxy made and released finds
// its registry here). Null before the first use and after the map is gone.
thread_local constinit ThreadRegistryMap* t_registry_map_at = nullptr;

struct ThreadRegistryMap {
  std::unordered_map<uint64_t, std::weak_ptr<StructRegistry>> entries;
  // The entry met last, again without hashing: proxies of one registry come in runs (made
  // by one conversion, released together). A zero key when there is none.
  uint64_t last_key = 0;
  std::weak_ptr<StructRegistry> last;
  const StructRegistry* last_raw = nullptr;  // what `last` names while it lives
  void remember(uint64_t key, const std::weak_ptr<StructRegistry>& registry) {
    last_key = key;
    last = registry;
    std::shared_ptr<StructRegistry> alive = registry.lock();
    last_raw = alive.get();
  }
  // The registry is the live entry met last under the key.
  bool is_last(uint64_t key, const StructRegistry* registry) const {
    return key == last_key && registry == last_raw && !last.expired();
  }
  ~ThreadRegistryMap() {
    t_registry_map_destroyed = true;
    t_registry_map_at = nullptr;
  }
};
thread_local ThreadRegistryMap t_registry_map;

// The thread's map, made on first use; null once it is gone (thread exit).
[[gnu::noinline]] ThreadRegistryMap* made_registry_map() {
  if (t_registry_map_destroyed) return nullptr;
  t_registry_map_at = &t_registry_map;
  return t_registry_map_at;
}
inline ThreadRegistryMap* registry_map() {
  if (ThreadRegistryMap* map = t_registry_map_at) [[likely]]
    return map;
  return made_registry_map();
}

InstanceSlot* slot_of(const std::shared_ptr<StructRegistry>& registry, uint32_t slot) {
  return registry ? registry->live_slot(slot) : nullptr;
}

}  // namespace

void register_struct_registry(uint64_t key, const std::shared_ptr<StructRegistry>& registry) {
  if (key == 0 || !registry) return;
  ThreadRegistryMap* at = registry_map();
  if (!at) return;
  registry->note_in_registry_map();
  ThreadRegistryMap& map = *at;
  if (map.is_last(key, registry.get())) return;
  auto& entries = map.entries;
  map.remember(key, registry);
  auto it = entries.find(key);
  if (it != entries.end()) {
    it->second = registry;
    return;
  }
  // Keys are never reused, so entries of registries that are gone only take room: sweep them
  // whenever the map is about to grow past a power of two.
  if (entries.size() >= 8 && (entries.size() & (entries.size() - 1)) == 0)
    std::erase_if(entries, [](const auto& e) { return e.second.expired(); });
  entries.emplace(key, registry);
}

void register_struct_registry(StructRegistry& registry) {
  ThreadRegistryMap* map = registry_map();
  if (!map || map->is_last(registry.key(), &registry)) return;
  if (std::shared_ptr<StructRegistry> shared = registry.weak_from_this().lock())
    register_struct_registry(registry.key(), shared);
}

std::shared_ptr<StructRegistry> find_struct_registry(uint64_t key) {
  ThreadRegistryMap* at = key != 0 ? registry_map() : nullptr;
  if (!at) return nullptr;
  ThreadRegistryMap& map = *at;
  std::shared_ptr<StructRegistry> registry;
  if (key == map.last_key) {
    registry = map.last.lock();
  } else {
    auto it = map.entries.find(key);
    if (it == map.entries.end()) return nullptr;
    map.remember(key, it->second);
    registry = it->second.lock();
  }
  // Moved out, not copied (as a conditional expression would): no count taken and given back.
  if (!registry || !registry->has_key(key)) return nullptr;
  return registry;
}

void forget_struct_registry(uint64_t key) {
  ThreadRegistryMap* at = key != 0 ? registry_map() : nullptr;
  if (!at) return;
  ThreadRegistryMap& map = *at;
  if (key == map.last_key) {
    map.last_key = 0;
    map.last.reset();
    map.last_raw = nullptr;
  }
  map.entries.erase(key);
}

void release_struct_in_registry(uint64_t key, uint32_t slot) {
  std::shared_ptr<StructRegistry> registry = find_struct_registry(key);
  InstanceSlot* at = slot_of(registry, slot);
  if (!at) return;
  if (auto fields = registry->decref_found_instance(*at, slot)) registry->release_field_values(std::move(*fields));
}

void mark_struct_hashed(uint64_t key, uint32_t slot) {
  if (InstanceSlot* s = slot_of(find_struct_registry(key), slot)) s->hashed = true;
}

bool is_struct_hashed(uint64_t key, uint32_t slot) {
  InstanceSlot* s = slot_of(find_struct_registry(key), slot);
  return s && s->hashed;
}

bool is_struct_inherited(uint64_t key, uint32_t slot) {
  InstanceSlot* s = slot_of(find_struct_registry(key), slot);
  return s && s->inherited;
}

std::optional<vm::Value> get_struct_field_raw(uint64_t key, uint32_t slot, uint32_t field) {
  InstanceSlot* s = slot_of(find_struct_registry(key), slot);
  if (!s || field >= s->fields.size()) return std::nullopt;
  return s->fields[field];
}

namespace {
ProxyFieldCheck g_proxy_field_check = nullptr;
}  // namespace

void set_proxy_field_check(ProxyFieldCheck check) { g_proxy_field_check = check; }

bool set_struct_field_from_py(uint64_t key, uint32_t slot, uint32_t field, PyObject* value) {
  std::shared_ptr<StructRegistry> registry = find_struct_registry(key);
  StructRegistry* target = registry ? registry.get() : vm::current_struct_registry();
  tl::expected<vm::Value, vm::PyError> converted = [&] {
    vm::StructRegistryScope scope(target);
    return vm::from_pyobject(value);
  }();
  if (!converted) return false;  // the Python error goes with it
  if (registry && g_proxy_field_check) {
    if (std::optional<uint32_t> type_id = registry->instance_type_id(slot)) {
      if (std::optional<std::string> refused = g_proxy_field_check(*registry, *type_id, field, *converted)) {
        vm::release_value(target, *converted);
        PyErr_SetString(PyExc_TypeError, refused->c_str());
        return false;
      }
    }
  }
  std::optional<vm::Value> old =
      registry ? registry->set_instance_field(slot, field, *converted) : std::optional<vm::Value>{};
  if (!old) {
    vm::release_value(target, *converted);
    return false;
  }
  vm::release_value(registry.get(), *old);
  // A child copies written inherited instances back to its parent when it is merged.
  if (registry->is_child() && registry->instance_is_inherited(slot)) registry->mark_instance_dirty(slot);
  if (converted->is(vm::Tag::Struct)) registry->note_cycle_candidate(slot);
  return true;
}

}  // namespace velmor::structs
