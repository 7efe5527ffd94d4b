/*
 * Carries what a nested run leaves behind over to the enclosing VM. Enum merging re-interns
 * variant names and rewrites the symbol ids held in globals and function scopes; function merging
 * appends entries and shifts the indices that refer to them. Function indices can also sit inside
 * structs and Python containers, so two mutually recursive walks follow those, sharing one
 * RebaseVisits so that no slot or object is shifted twice.
 */
#include "runtime/pipeline/nested_run_merge.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/enums/enum_registry.h"
#include "runtime/frames/native_scope.h"
#include "runtime/frames/vm_function.h"
#include "runtime/pipeline/pipeline_executor.h"
#include "runtime/structs/struct_registry.h"
#include "runtime/structs/velmor_struct.h"
#include "runtime/value/object_table.h"
#include "runtime/value/vm_context.h"

namespace velmor::pipeline {

namespace {

using vm::Tag;
using vm::Value;

Value shifted(Value v, uint32_t offset) { return vm::function_value(v.index() + offset); }

// Handles only values that can contain functions; a function value bound directly in the globals
// is shifted by the caller, which must bind the new value itself.
void rebase_value(PipelineExecutor& executor, Value v, uint32_t offset, uint32_t bound, uint64_t table_id,
                  RebaseVisits& visits) {
  if (v.is(Tag::Handle)) {
    vm::PyRef object = vm::object_table_get(v.index());
    if (object) rebase_pyobject_function_slots(object.get(), offset, bound, table_id, visits);
  } else if (v.is(Tag::Struct)) {
    rebase_struct_function_slots(*executor.vm.struct_registry, v.index(), offset, bound, table_id, visits);
  }
}

}  // namespace

void merge_nested_enums(PipelineExecutor& executor) {
  enums::EnumSymbolTable* symbols = vm::current_enum_symbols();
  enums::EnumRegistry* registry = vm::current_enum_registry();
  vm::VM& machine = executor.vm;
  if (!symbols || !registry || symbols == &machine.interned_names || machine.enum_registry.size() == 0) return;

  // Maps the nested VM's symbol id to the enclosing one, for ids that differ. If a variant is
  // symbol 4 here and its name interns as 9 outside, the map holds 4 to 9 and a value with index 4
  // becomes 9.
  std::unordered_map<uint32_t, uint32_t> remap;
  for (uint32_t id = 0; id < machine.enum_registry.size(); ++id) {
    const enums::EnumType* type = machine.enum_registry.find_by_id(id);
    if (!type) continue;
    std::vector<std::string> variant_names;
    for (const enums::EnumVariant& variant : type->variants) {
      if (const std::string* name = machine.interned_names.name(variant.symbol)) {
        const uint32_t moved = enums::intern_field_name(*symbols, *name);
        if (moved != variant.symbol) remap.emplace(variant.symbol, moved);
      }
      variant_names.push_back(variant.name);
    }
    // A failure here (too many variants) was already refused when the VM defined the enum.
    (void)registry->define_enum(type->name, variant_names, *symbols);
  }
  // An empty map means every re-interned symbol kept its id, so no stored value needs rewriting.
  if (remap.empty()) return;

  if (executor.host && executor.host->globals) {
    auto writer = executor.host->globals->try_write();
    if (writer) {
      // Changes are collected first and bound afterwards, so the map is not modified while it is
      // being iterated.
      std::vector<std::pair<std::string, Value>> rewritten;
      for (const auto& [name, v] : *writer) {
        if (!v.is(Tag::EnumVariant)) continue;
        if (auto found = remap.find(v.index()); found != remap.end())
          rewritten.emplace_back(name, vm::make_value(Tag::EnumVariant, found->second));
      }
      for (const auto& [name, v] : rewritten) (void)writer->bind(name, v);
    }
  }
  for (uint32_t i = 0; i < machine.functions.size(); ++i)
    if (vm::FunctionEntry* entry = machine.functions.find(i); entry && entry->scope)
      vm::scope_remap_enum_ids(*entry->scope, remap);
}

// Appending keeps the order of entries, so one offset fits all: with 5 entries in the enclosing
// table and 3 here, indices 0 to 2 become 5 to 7. The offset must be read before the first add,
// which grows the enclosing table.
void merge_nested_functions(PipelineExecutor& executor, vm::FunctionTable& enclosing) {
  vm::VM& machine = executor.vm;
  if (&enclosing != &machine.functions && machine.functions.size() != 0) {
    const auto offset = static_cast<uint32_t>(enclosing.size());
    const auto bound = static_cast<uint32_t>(machine.functions.size());
    for (uint32_t i = 0; i < bound; ++i) {
      vm::FunctionEntry* entry = machine.functions.find(i);
      if (offset > 0 && entry->scope) {
        vm::NativeScope& scope = *entry->scope;
        for (auto it = scope.bindings.begin(); it != scope.bindings.end(); ++it)
          if (it->second.is(Tag::Function)) it.value() = shifted(it->second, offset);
      }
      enclosing.add(vm::FunctionEntry{entry->code, entry->scope, entry->context.clone()});
    }
    // With offset 0 the appended entries keep their indices, so nothing in the globals needs
    // shifting.
    if (offset > 0 && executor.host && executor.host->globals) {
      // One visit record serves the whole pass over the globals, since two names may lead to the
      // same list or struct.
      RebaseVisits visits;
      std::vector<std::pair<std::string, Value>> entries;
      {
        // The entries are copied out so that the reader is gone before the walks start and before
        // a writer is requested.
        auto reader = executor.host->globals->try_read();
        if (reader)
          for (const auto& [name, v] : *reader) entries.emplace_back(name, v);
      }
      std::vector<std::pair<std::string, Value>> rewritten;
      for (const auto& [name, v] : entries) {
        if (v.is(Tag::Function)) rewritten.emplace_back(name, shifted(v, offset));
        else rebase_value(executor, v, offset, bound, enclosing.id(), visits);
      }
      if (!rewritten.empty()) {
        if (auto writer = executor.host->globals->try_write())
          for (const auto& [name, v] : rewritten) (void)writer->bind(name, v);
      }
    }
  }
  // Runs even when nothing was appended, so the thread ends up on the enclosing table in every
  // case.
  vm::context_detail::t_tables.function_table = &enclosing;
}

void rebase_struct_function_slots(structs::StructRegistry& registry, uint32_t slot, uint32_t offset, uint32_t bound,
                                  uint64_t table_id, RebaseVisits& visits) {
  // Marking the slot before descending ends cycles, such as a struct that refers to itself through
  // a field.
  if (!visits.slots.insert(slot).second) return;
  const structs::InstanceSlot* live = registry.live_slot(slot);
  if (!live) return;
  // Iterates over a copy because set_instance_field changes the live fields during the loop.
  const std::vector<Value> fields = live->fields;
  for (uint32_t i = 0; i < fields.size(); ++i) {
    const Value v = fields[i];
    if (v.is(Tag::Function)) {
      // Only indices below the nested table's size are moved; a larger one cannot name an entry of
      // that table.
      if (v.index() < bound) (void)registry.set_instance_field(slot, i, shifted(v, offset));
    } else if (v.is(Tag::Handle)) {
      vm::PyRef object = vm::object_table_get(v.index());
      if (object) rebase_pyobject_function_slots(object.get(), offset, bound, table_id, visits);
    } else if (v.is(Tag::Struct)) {
      rebase_struct_function_slots(registry, v.index(), offset, bound, table_id, visits);
    }
  }
}

void rebase_pyobject_function_slots(PyObject* object, uint32_t offset, uint32_t bound, uint64_t table_id,
                                    RebaseVisits& visits) {
  // The bound check alone would not stop a second shift: with offset 2 and bound 5, index 1
  // becomes 3, and another visit would make it 5.
  if (!visits.objects.insert(object).second) return;
  if (vm::is_vm_function(object)) {
    vm::VMFunctionObject* function = vm::as_vm_function(object);
    // The function object is changed in place, so every holder of it sees the new index. Index and
    // table id change together, because the index has meaning only within its table.
    if (function->function_index && *function->function_index < bound) {
      *function->function_index += offset;
      function->function_table_id = table_id;
    }
    return;
  }
  auto walk = [&](PyObject* item) { rebase_pyobject_function_slots(item, offset, bound, table_id, visits); };
  if (structs::is_velmor_struct(object)) {
    // A struct proxy is walked through its list of field values; any other result is skipped.
    PyObject* values = structs::proxy_field_values(*structs::as_velmor_struct(object));
    if (values && PyList_Check(values))
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values); ++i) walk(PyList_GET_ITEM(values, i));
    return;
  }
  if (PyList_Check(object)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(object); ++i) walk(PyList_GET_ITEM(object, i));
  } else if (PyTuple_Check(object)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(object); ++i) walk(PyTuple_GET_ITEM(object, i));
  } else if (PyDict_Check(object)) {
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    // PyDict_Next requires that the dict not be resized during the loop; the walk replaces no keys
    // or values, it only updates function objects found beneath them.
    while (PyDict_Next(object, &pos, &key, &value)) {
      walk(key);
      walk(value);
    }
  }
}

}  // namespace velmor::pipeline
