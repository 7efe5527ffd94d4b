// The per-function state both compilers build code in, and the table operations every construct
// uses: emitting, patching, interning names and constants, local slots, loading and storing
// names, and turning a finished state into a code record. The constant encoding is a template
// parameter; nothing here knows Python or the engine's cells.
//
// Tables are searched linearly and keep first-use order, which is also the order of the indices
// the instructions use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/vm/code_object.h"
#include "core/vm/instruction_args.h"
#include "core/vm/opcode.h"
#include "core/vm/peephole.h"

namespace velmor::vm {

using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;
using SlotSet = std::unordered_set<uint64_t>;

struct LoopRecord {
  std::optional<uint64_t> continue_target;
  std::vector<uint64_t> break_jumps;
  std::vector<uint64_t> continue_jumps;
  uint64_t finally_depth = 0;
  bool has_iterator = false;
};

// One protected region being compiled. `Body` is what the compiler keeps of a finally body
// (a copy of the IR node, or a reference to a Python object). `Handler` marks an except
// handler body of a try without a finally clause: an early exit from it clears the exception
// the handler caught, which would otherwise stay current.
template <class Body>
struct FinallyContext {
  enum class Kind : uint8_t { ExceptMarker, Finally, Handler };
  Kind kind = Kind::ExceptMarker;
  Body body{};
  bool in_handler = false;

  static FinallyContext except_marker() { return {}; }
  static FinallyContext finally(Body b) { return {Kind::Finally, std::move(b), false}; }
  static FinallyContext handler() { return {Kind::Handler, Body{}, true}; }
};

template <ConstantTraits Traits>
struct CompilerState {
  using Constant = OwnedConstant<Traits>;
  using Pattern = BasicVMPattern<Traits>;
  using Word = typename Traits::Word;

  std::vector<Instruction> instructions;
  std::vector<Constant> constants;
  std::vector<std::string> names;
  std::vector<std::string> varnames;
  std::vector<Constant> defaults;
  std::string name{kModuleCodeName};
  std::vector<LoopRecord> loop_stack;
  std::vector<uint32_t> line_table;
  std::vector<Pattern> patterns;
  std::vector<std::vector<TypeAnnotation>> union_members;
  std::vector<TypeAnnotation> composite_annotations;
  std::vector<TypeAnnotation> generic_annotations;
  std::vector<std::pair<std::string, uint64_t>> pending_scope_syncs;
  std::vector<std::vector<std::pair<std::string, uint64_t>>> block_scopes{1};
  std::optional<std::string> pending_lambda_name;
  NameSet scope_read_names;
  SlotSet dead_slots;
  uint64_t nargs = 0;
  uint32_t depth = 0;
  uint32_t current_position = 0;
  bool in_function = false;
  bool value_unused = false;
  bool defer_module_stores = false;
  bool pure_lambda = false;

  uint64_t instruction_count() const { return instructions.size(); }
};

// Appends one instruction with the current source position; the result is its index.
template <ConstantTraits Traits>
uint64_t emit(CompilerState<Traits>& s, OpCode op, uint32_t arg = 0) {
  s.instructions.push_back({op, arg});
  s.line_table.push_back(s.current_position);
  return s.instructions.size() - 1;
}

// Points the jump at index i to the next instruction to be emitted.
template <ConstantTraits Traits>
void patch_jump(CompilerState<Traits>& s, uint64_t i) {
  s.instructions.at(i).arg = static_cast<uint32_t>(s.instructions.size());
}

// ForRangeInt keeps its exit as a 15-bit forward offset; false when the body is too long for it
// (nothing is changed then).
template <ConstantTraits Traits>
[[nodiscard]] bool patch_for_range_int(CompilerState<Traits>& s, uint64_t i) {
  Instruction& ins = s.instructions.at(i);
  uint64_t offset = s.instructions.size() - i;
  if (offset > args::kForRangeIntOffsetMask) return false;
  ins.arg = (ins.arg & ~args::kForRangeIntOffsetMask) | static_cast<uint32_t>(offset);
  return true;
}

template <ConstantTraits Traits>
uint32_t intern_name(CompilerState<Traits>& s, std::string_view text) {
  for (size_t i = 0; i < s.names.size(); ++i)
    if (s.names[i] == text) return static_cast<uint32_t>(i);
  s.names.emplace_back(text);
  return static_cast<uint32_t>(s.names.size() - 1);
}

// Takes the reference in v; an equal entry already in the table is reused and v released.
template <ConstantTraits Traits>
uint32_t intern_constant(CompilerState<Traits>& s, OwnedConstant<Traits> v) {
  for (size_t i = 0; i < s.constants.size(); ++i)
    if (Traits::equal(s.constants[i].get(), v.get())) return static_cast<uint32_t>(i);
  s.constants.push_back(std::move(v));
  return static_cast<uint32_t>(s.constants.size() - 1);
}

// The first nil word in the table, appended when there is none.
template <ConstantTraits Traits>
uint32_t nil_constant(CompilerState<Traits>& s) {
  for (size_t i = 0; i < s.constants.size(); ++i)
    if (Traits::is_nil(s.constants[i].get())) return static_cast<uint32_t>(i);
  s.constants.push_back(OwnedConstant<Traits>::adopt(Traits::nil()));
  return static_cast<uint32_t>(s.constants.size() - 1);
}

// The newest slot of the name when it is still live. An older live slot behind a dead newer one
// is deliberately not found.
template <ConstantTraits Traits>
std::optional<uint64_t> find_live_slot(const CompilerState<Traits>& s, std::string_view text) {
  for (size_t i = s.varnames.size(); i-- > 0;) {
    if (s.varnames[i] != text) continue;
    if (s.dead_slots.contains(i)) return std::nullopt;
    return i;
  }
  return std::nullopt;
}

template <ConstantTraits Traits>
uint64_t declare_local(CompilerState<Traits>& s, std::string_view text) {
  if (auto slot = find_live_slot(s, text)) return *slot;
  s.varnames.emplace_back(text);
  return s.varnames.size() - 1;
}

// Slots are packed into u32 arguments; local tables never come near that size.
inline uint32_t slot_arg(uint64_t slot) { return static_cast<uint32_t>(slot); }

template <ConstantTraits Traits>
void load_name(CompilerState<Traits>& s, std::string_view text) {
  if (auto slot = find_live_slot(s, text)) {
    emit(s, OpCode::LoadLocal, slot_arg(*slot));
    return;
  }
  emit(s, OpCode::LoadScope, intern_name(s, text));
  if (s.in_function) s.scope_read_names.emplace(text);
}

namespace compiler_core_detail {

template <ConstantTraits Traits>
void store_module_level(CompilerState<Traits>& s, std::string_view text, uint64_t slot) {
  if (!s.defer_module_stores) {
    emit(s, OpCode::DupTop);
    emit(s, OpCode::StoreLocal, slot_arg(slot));
    emit(s, OpCode::StoreScope, intern_name(s, text));
    return;
  }
  emit(s, OpCode::StoreLocal, slot_arg(slot));
  for (const auto& [pending, _] : s.pending_scope_syncs)
    if (pending == text) return;
  s.pending_scope_syncs.emplace_back(std::string(text), slot);
}

}  // namespace compiler_core_detail

// Stores the value on top of the stack under the name; every path consumes it. Module code
// keeps a variable both in its slot (fast reads) and in the module scope (seen by functions and
// the host), unless a loop defers the scope write.
template <ConstantTraits Traits>
void store_name(CompilerState<Traits>& s, std::string_view text) {
  if (auto slot = find_live_slot(s, text)) {
    if (*slot < s.nargs) {
      emit(s, OpCode::StoreLocal, slot_arg(*slot));
    } else if (s.depth != 0) {
      if (s.scope_read_names.contains(text)) {
        emit(s, OpCode::DupTop);
        emit(s, OpCode::StoreLocal, slot_arg(*slot));
        emit(s, OpCode::StoreScope, intern_name(s, text));
      } else {
        emit(s, OpCode::StoreLocal, slot_arg(*slot));
      }
    } else {
      compiler_core_detail::store_module_level(s, text, *slot);
    }
    return;
  }
  if (s.depth != 0 && s.scope_read_names.contains(text)) {
    // A function that read the name from its scope chain and then assigns it writes that binding.
    emit(s, OpCode::StoreScope, intern_name(s, text));
    return;
  }
  uint64_t slot = declare_local(s, text);
  if (s.depth != 0) {
    emit(s, OpCode::StoreLocal, slot_arg(slot));
  } else {
    compiler_core_detail::store_module_level(s, text, slot);
  }
}

template <ConstantTraits Traits>
void flush_scope_syncs(CompilerState<Traits>& s) {
  for (const auto& [text, slot] : s.pending_scope_syncs) {
    emit(s, OpCode::LoadLocal, slot_arg(slot));
    emit(s, OpCode::StoreScope, intern_name(s, text));
  }
}

// Builds the code record: slot map, peephole pass, and the tables. Constants, defaults and
// patterns move out (the state is left with empty lists); the rest is copied.
template <ConstantTraits Traits>
CodeRecord<Traits> finish_code_object(CompilerState<Traits>& s) {
  CodeRecord<Traits> c;
  c.slotmap.reserve(s.varnames.size());
  for (size_t i = 0; i < s.varnames.size(); ++i) c.slotmap.insert_or_assign(s.varnames[i], i);
  auto [code, lines] = run_peephole(s.instructions, s.line_table);
  c.bytecode = std::move(code);
  c.line_table = std::move(lines);
  c.constants = std::exchange(s.constants, {});
  c.defaults = std::exchange(s.defaults, {});
  c.patterns = std::exchange(s.patterns, {});
  c.names = s.names;
  c.varnames = s.varnames;
  c.name = s.name;
  c.union_members = s.union_members;
  c.composite_annotations = s.composite_annotations;
  c.generic_annotations = s.generic_annotations;
  c.nlocals = s.varnames.size();
  c.nargs = s.nargs;
  c.complexity = c.bytecode.size();
  return c;
}

}  // namespace velmor::vm
