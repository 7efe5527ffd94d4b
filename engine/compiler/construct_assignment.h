// Assignment (SetLocals), written once for both compilers (construct_ops.h), once its target,
// values and unpack flag are read. The stores go through store_name, so module variables are
// kept both in their slot and in the module scope (or deferred by a loop). A target that needs
// a pattern is destructured: one value matched against the target's pattern, whose captures
// are written to the module scope right away, also inside a deferring loop. Every other target
// is a list of names.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "core/vm/compiler_core.h"
#include "engine/compiler/construct_flow.h"
#include "engine/compiler/construct_ops.h"
#include "engine/compiler/construct_patterns.h"

namespace velmor::engine::constructs {

// `name = value` with one name and one value: a lambda value takes the name (and pure(lambda)
// the purity flag), the value is stored, and a stored lambda is patched into its block.
template <class C, class Name>
StatusOf<C> compile_named_value(C& c, const Name& name, const NodeOf<C>& value, bool used) {
  auto& s = Ops<C>::state(c);
  const bool is_lambda = Ops<C>::is_op(value, ir::IROpCode::OpLambda);
  vm::prefetch_store(s, name, is_lambda);
  if (is_lambda) s.pending_lambda_name = std::string(name);
  auto pure_value = Ops<C>::pure_lambda_value(value);
  if (pure_value) s.pure_lambda = true;
  auto r = compile_valued(c, pure_value ? node_of(*pure_value) : value);
  s.pending_lambda_name.reset();
  s.pure_lambda = false;
  if (!r) return r;
  if (used) vm::emit(s, vm::OpCode::DupTop);
  vm::store_name(s, name);
  if (is_lambda) vm::patch_block_closures(s, name);
  return {};
}

// The destructuring form: MatchAssignPatternVM against the target's pattern, then BindMatch; at
// module level (or for a name the enclosing functions read from the scope) each bound name is
// written to the scope too.
template <class C>
StatusOf<C> compile_destructuring(C& c, const NodeOf<C>& given_target, const NodeOf<C>& value, bool unused) {
  using vm::OpCode;
  auto& s = Ops<C>::state(c);
  auto unwrapped = Ops<C>::pattern_target(given_target);
  if (!unwrapped) return pass(std::move(unwrapped.error()));
  const auto& target = node_of(*unwrapped);
  auto pattern = compile_assign_pattern(c, target);
  if (!pattern) return pass(std::move(pattern.error()));
  if (!*pattern) return Ops<C>::unsupported_assign_pattern();
  s.patterns.push_back(std::move(**pattern));
  const auto k = static_cast<uint32_t>(s.patterns.size() - 1);
  if (auto r = compile_valued(c, value); !r) return r;
  vm::emit(s, OpCode::DupTop);
  vm::emit(s, OpCode::MatchAssignPatternVM, k);
  vm::emit(s, OpCode::BindMatch);
  auto names = Ops<C>::assignment_names(target);
  if (!names) return pass(std::move(names.error()));
  for (const auto& name : *names) {
    if (s.depth != 0 && !s.scope_read_names.contains(name)) continue;
    auto slot = vm::find_live_slot(s, name);
    if (!slot) continue;
    vm::emit(s, OpCode::LoadLocal, vm::slot_arg(*slot));
    vm::emit(s, OpCode::StoreScope, vm::intern_name(s, name));
  }
  if (unused) vm::emit(s, OpCode::PopTop);
  return {};
}

// target: none when the SetLocals names nothing (its value is nil). values: the values in
// order; unpack: one value is unpacked even into one name.
template <class C, class Values>
StatusOf<C> compile_assignment(C& c, const NodeOf<C>* target, const Values& values, bool unpack) {
  auto& s = Ops<C>::state(c);
  const bool unused = std::exchange(s.value_unused, false);
  auto nil_result = [&]() -> StatusOf<C> {
    // Nothing to store; the construct's value is nil, unless nobody takes it.
    if (!unused) emit_nil(c);
    return {};
  };
  if (!target) return nil_result();
  if (values.size() == 1) {
    auto needs = Ops<C>::needs_destructuring(*target);
    if (!needs) return pass(std::move(needs.error()));
    if (*needs) return compile_destructuring(c, *target, values[0], unused);
  }
  auto names = Ops<C>::assignment_names(*target);
  if (!names) return pass(std::move(names.error()));
  if (names->empty()) return nil_result();
  if (names->size() == 1 && values.size() == 1 && !unpack) return compile_named_value(c, (*names)[0], values[0], !unused);

  if (values.size() != 1) {
    // Parallel assignment: value i to name i; names beyond the values take the last value again.
    for (size_t i = 0; i < names->size(); ++i) {
      if (values.size() == 0) {
        emit_nil(c);
      } else if (auto r = compile_valued(c, values[std::min(i, values.size() - 1)]); !r) {
        return r;
      }
      if (i + 1 == names->size() && !unused) vm::emit(s, vm::OpCode::DupTop);
      vm::store_name(s, (*names)[i]);
    }
    return {};
  }

  // One value unpacked into the names.
  if (auto r = compile_valued(c, values[0]); !r) return r;
  vm::emit(s, vm::OpCode::UnpackSequence, static_cast<uint32_t>(names->size()));
  for (size_t i = 0; i < names->size(); ++i) {
    if (i + 1 == names->size() && !unused) vm::emit(s, vm::OpCode::DupTop);
    vm::store_name(s, (*names)[i]);
  }
  return {};
}

}  // namespace velmor::engine::constructs
