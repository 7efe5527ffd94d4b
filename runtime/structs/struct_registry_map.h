// StructRegistryMap: per thread, which StructRegistry a registry key names. Struct proxies
// carry a key rather than a registry, so everything they do to their instance (release it,
// mark it hashed, read or write a field) goes through these accessors. A missing key, a
// registry that is gone, or a slot that is free means there is nothing to do: the accessors
// answer false, absent or no-op, never fail.
//
// The map holds registries weakly: the VM or pipeline that owns a registry decides its life.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtime/structs/struct_registry.h"

namespace velmor::structs {

// Enters the registry under the key (replacing an earlier entry); a zero key or a null
// registry does nothing.
void register_struct_registry(uint64_t key, const std::shared_ptr<StructRegistry>& registry);
// The same under the registry's own key, when it is owned by a shared pointer; cheap when it
// is the entry met last.
void register_struct_registry(StructRegistry& registry);
std::shared_ptr<StructRegistry> find_struct_registry(uint64_t key);
// Removes the key's entry: proxies naming it find nothing from now on.
void forget_struct_registry(uint64_t key);

// Decref of the slot in the key's registry, releasing the fields when the instance frees.
void release_struct_in_registry(uint64_t key, uint32_t slot);
void mark_struct_hashed(uint64_t key, uint32_t slot);
bool is_struct_hashed(uint64_t key, uint32_t slot);
bool is_struct_inherited(uint64_t key, uint32_t slot);
// The stored word itself (not cloned).
std::optional<vm::Value> get_struct_field_raw(uint64_t key, uint32_t slot, uint32_t field);
// Converts the object with the key's registry current and stores it in the field, releasing
// the old value. False when the conversion fails (the error is discarded) or the registry,
// slot or field is missing; the new value is then released.
bool set_struct_field_from_py(uint64_t key, uint32_t slot, uint32_t field, PyObject* value);

// The declared-type check of a field written through a proxy (the VM's own check, installed by
// the VM at module start): none when the value may be stored (it may have been converted to
// the field's kind), else the TypeError text.
using ProxyFieldCheck = std::optional<std::string> (*)(StructRegistry& registry, uint32_t type_id, uint32_t field,
                                                       vm::Value& value);
void set_proxy_field_check(ProxyFieldCheck check);

}  // namespace velmor::structs
