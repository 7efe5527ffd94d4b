// The variable of a for loop, shared by both compilers: when the name already has a live local
// slot before the loop, its value is copied to a "<for save N>" slot (N the variable's slot)
// before the loop and copied back after it, so the loop's own values do not outlive it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/vm/compiler_core.h"

namespace velmor::vm {

struct LoopVariableSave {
  uint64_t variable = 0;  // the loop variable's slot
  uint64_t saved = 0;     // where its value waits during the loop
};

// Emits the copy into the save slot, when the name has a live slot.
template <ConstantTraits Traits>
std::optional<LoopVariableSave> save_loop_variable(CompilerState<Traits>& s, std::optional<std::string_view> name) {
  if (!name) return std::nullopt;
  const std::optional<uint64_t> variable = find_live_slot(s, *name);
  if (!variable) return std::nullopt;
  const uint64_t saved = declare_local(s, "<for save " + std::to_string(*variable) + ">");
  emit(s, OpCode::LoadLocal, slot_arg(*variable));
  emit(s, OpCode::StoreLocal, slot_arg(saved));
  return LoopVariableSave{*variable, saved};
}

// Emits the copy back after the loop.
template <ConstantTraits Traits>
void restore_loop_variable(CompilerState<Traits>& s, const std::optional<LoopVariableSave>& save) {
  if (!save) return;
  emit(s, OpCode::LoadLocal, slot_arg(save->saved));
  emit(s, OpCode::StoreLocal, slot_arg(save->variable));
}

}  // namespace velmor::vm
