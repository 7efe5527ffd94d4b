// After a pipeline run nested inside another VM's run on the same thread (a module imported by
// a running script, Python code called back from a run that executes Velmor code), the values
// the nested run leaves behind must keep their meaning in the enclosing VM: its enum variants
// are re-interned in the enclosing symbol table and its functions appended to the enclosing
// function table, with every function index it handed out rebased.
#pragma once

#include <Python.h>

#include <cstdint>
#include <unordered_set>

#include "runtime/frames/function_table.h"

namespace velmor::structs {
class StructRegistry;
}

namespace velmor::pipeline {

struct PipelineExecutor;

// Applies when the thread's current enum tables exist and are not the executor VM's own.
void merge_nested_enums(PipelineExecutor& executor);
// Appends the VM's function entries to `enclosing` (unless it is the VM's own table), rebases
// the indices bound in the host's globals, and installs `enclosing` as the thread's table.
void merge_nested_functions(PipelineExecutor& executor, vm::FunctionTable& enclosing);

struct RebaseVisits {
  std::unordered_set<PyObject*> objects;
  std::unordered_set<uint32_t> slots;
};

// Function indices below `bound` move up by `offset` and now name `table_id`'s entries.
void rebase_struct_function_slots(structs::StructRegistry& registry, uint32_t slot, uint32_t offset, uint32_t bound,
                                  uint64_t table_id, RebaseVisits& visits);
void rebase_pyobject_function_slots(PyObject* object, uint32_t offset, uint32_t bound, uint64_t table_id,
                                    RebaseVisits& visits);

}  // namespace velmor::pipeline
