// The thread's VM context: which StructRegistry, FunctionTable, EnumSymbolTable, EnumRegistry
// and VariantMethodRegistry give struct, function and enum words their meaning on this thread.
// A VM installs its own when it starts running on a thread and puts the previous ones back
// when it stops (VmContextScope), so nested and interleaved VMs each see theirs.
//
// The tables are owned by their VM; the thread only points at them while the VM runs. The
// variant-method map is the exception: the thread holds a reference of its own.
#pragma once

#include "runtime/vm/variant_method_registry.h"

namespace velmor::structs {
class StructRegistry;
}
namespace velmor::enums {
class EnumSymbolTable;
class EnumRegistry;
}  // namespace velmor::enums

namespace velmor::vm {

class FunctionTable;

struct VmContext {
  structs::StructRegistry* struct_registry = nullptr;
  FunctionTable* function_table = nullptr;
  enums::EnumSymbolTable* enum_symbols = nullptr;
  enums::EnumRegistry* enum_registry = nullptr;
  VariantMethodRegistry variant_methods;
};

// Installs `next` on the calling thread and returns what was installed before.
VmContext enter_vm_context(VmContext next);

class VmContextScope {
 public:
  explicit VmContextScope(VmContext next) : saved_(enter_vm_context(std::move(next))) {}
  ~VmContextScope() { enter_vm_context(std::move(saved_)); }
  VmContextScope(const VmContextScope&) = delete;
  VmContextScope& operator=(const VmContextScope&) = delete;

 private:
  VmContext saved_;
};

namespace context_detail {
struct ThreadTables {
  structs::StructRegistry* struct_registry = nullptr;
  FunctionTable* function_table = nullptr;
  enums::EnumSymbolTable* enum_symbols = nullptr;
  enums::EnumRegistry* enum_registry = nullptr;
};
// Plain pointers, so reading them costs a TLS load and no initialisation check.
extern thread_local constinit ThreadTables t_tables;
}  // namespace context_detail

inline structs::StructRegistry* current_struct_registry() { return context_detail::t_tables.struct_registry; }
inline FunctionTable* current_function_table() { return context_detail::t_tables.function_table; }
inline enums::EnumSymbolTable* current_enum_symbols() { return context_detail::t_tables.enum_symbols; }
inline enums::EnumRegistry* current_enum_registry() { return context_detail::t_tables.enum_registry; }

// Makes `registry` the thread's current StructRegistry until the scope ends (the rest of the
// context stays).
class StructRegistryScope {
 public:
  explicit StructRegistryScope(structs::StructRegistry* registry)
      : saved_(context_detail::t_tables.struct_registry) {
    context_detail::t_tables.struct_registry = registry;
  }
  ~StructRegistryScope() { context_detail::t_tables.struct_registry = saved_; }
  StructRegistryScope(const StructRegistryScope&) = delete;
  StructRegistryScope& operator=(const StructRegistryScope&) = delete;

 private:
  structs::StructRegistry* saved_;
};

}  // namespace velmor::vm
