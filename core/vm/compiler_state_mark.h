// Resetting a compiler state, and taking back what a stretch of compilation added to it; shared
// by both compilers, each of which adds the fields of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/vm/compiler_core.h"

namespace velmor::vm {

// Empties every table and sets every field to what a new module's code starts with, except
// `pending_lambda_name` and `pure_lambda`, which the caller decides about.
template <ConstantTraits Traits>
void reset_compiler_tables(CompilerState<Traits>& s) {
  s.constants.clear();
  s.defaults.clear();
  s.instructions.clear();
  s.names.clear();
  s.varnames.clear();
  s.patterns.clear();
  s.line_table.clear();
  s.loop_stack.clear();
  s.open_blocks.clear();
  s.union_members.clear();
  s.composite_annotations.clear();
  s.generic_annotations.clear();
  s.name = kModuleCodeName;
  s.nargs = 0;
  s.depth = 0;
  s.current_position = 0;
  s.in_function = false;
  s.value_unused = false;
  s.defer_module_stores = false;
  s.pending_scope_syncs.clear();
  s.scope_read_names.clear();
  s.dead_slots.clear();
  s.block_scopes.resize(1);
  s.block_scopes.front().clear();
  s.closure_reads.clear();
  s.last_function_reads.clear();
}

// Everything a stretch of compilation (a loop body) can add to a state, so that a range loop
// whose packed arguments turn out too small can be taken back and compiled again as a general
// loop. Tables only grow meanwhile, so their sizes suffice.
struct CompilerStateMark {
  std::size_t instructions = 0;
  std::size_t constants = 0;
  std::size_t names = 0;
  std::size_t varnames = 0;
  std::size_t patterns = 0;
  std::size_t union_members = 0;
  std::size_t composite_annotations = 0;
  std::size_t generic_annotations = 0;
  std::size_t loops = 0;
  std::size_t open_blocks = 0;
  std::vector<std::pair<std::size_t, std::size_t>> loop_jumps;  // break and continue jumps per open loop
  NameSet scope_read_names;
  PendingClosures block_scope;
  std::optional<std::string> pending_lambda_name;
  bool pure_lambda = false;
  uint32_t current_position = 0;
};

template <ConstantTraits Traits>
CompilerStateMark mark_compiler_state(const CompilerState<Traits>& s) {
  CompilerStateMark m;
  m.instructions = s.instructions.size();
  m.constants = s.constants.size();
  m.names = s.names.size();
  m.varnames = s.varnames.size();
  m.patterns = s.patterns.size();
  m.union_members = s.union_members.size();
  m.composite_annotations = s.composite_annotations.size();
  m.generic_annotations = s.generic_annotations.size();
  m.loops = s.loop_stack.size();
  m.open_blocks = s.open_blocks.size();
  for (const LoopRecord& r : s.loop_stack) m.loop_jumps.emplace_back(r.break_jumps.size(), r.continue_jumps.size());
  m.scope_read_names = s.scope_read_names;
  m.block_scope = s.block_scopes.back();
  m.pending_lambda_name = s.pending_lambda_name;
  m.pure_lambda = s.pure_lambda;
  m.current_position = s.current_position;
  return m;
}

// Takes the state back to the mark (which is used up).
template <ConstantTraits Traits>
void rewind_compiler_state(CompilerState<Traits>& s, CompilerStateMark& m) {
  s.instructions.resize(m.instructions);
  s.line_table.resize(m.instructions);
  while (s.constants.size() > m.constants) s.constants.pop_back();
  s.names.resize(m.names);
  // Dead slots all lie below the size of varnames: the rewind takes back those from the mark on.
  s.dead_slots.erase_from(m.varnames);
  s.varnames.resize(m.varnames);
  while (s.patterns.size() > m.patterns) s.patterns.pop_back();
  s.union_members.resize(m.union_members);
  s.composite_annotations.resize(m.composite_annotations);
  s.generic_annotations.resize(m.generic_annotations);
  s.loop_stack.resize(m.loops);
  s.open_blocks.resize(m.open_blocks);
  for (std::size_t i = 0; i < m.loops; ++i) {
    s.loop_stack[i].break_jumps.resize(m.loop_jumps[i].first);
    s.loop_stack[i].continue_jumps.resize(m.loop_jumps[i].second);
  }
  s.scope_read_names = std::move(m.scope_read_names);
  s.block_scopes.back() = std::move(m.block_scope);
  s.pending_lambda_name = std::move(m.pending_lambda_name);
  s.pure_lambda = m.pure_lambda;
  s.current_position = m.current_position;
}

}  // namespace velmor::vm
