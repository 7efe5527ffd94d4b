// try/except/finally, raise and the unwinding of early exits, written once for both compilers
// (construct_ops.h). The regions being compiled are the entries of the compiler's
// finally_stack; every routine here leaves that stack as it found it, on success and on error.
//
// Layout of a try with handlers and a finally clause:
//   SetupFinally → F; SetupExcept → H; body; PopHandler; PopHandler; finally; PopTop; Jump → E
//   H: per handler: [CheckExcMatch t; JumpIfTrue → bind]… Jump → next; bind: [LoadException 0;
//      StoreLocal name]; handler body; ClearException; PopHandler; finally; PopTop; Jump → E
//   Raise 1 (no handler matched)
//   F: finally; PopTop; ResumeUnwind 0
//   E:
// Without a finally clause its parts are absent; without handlers SetupExcept, the handlers and
// Raise 1 are. The finally body is compiled once per path, each time with its own region (and
// everything inside it) off the protected-region stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/vm/compiler_core.h"
#include "core/vm/instruction_args.h"
#include "engine/compiler/compiler_messages.h"
#include "engine/compiler/construct_flow.h"
#include "engine/compiler/construct_ops.h"

namespace velmor::engine::constructs {

// A finally body's value is discarded.
template <class C>
StatusOf<C> compile_finally_body(C& c, const NodeOf<C>& body) {
  if (auto r = compile_valued(c, body); !r) return r;
  vm::emit(Ops<C>::state(c), vm::OpCode::PopTop);
  return {};
}

// Operands: body, handlers (entries [types, name, body]), finally body or None.
template <class C>
StatusOf<C> compile_try(C& c, const NodesOf<C>& operands) {
  using O = Ops<C>;
  using Region = typename std::decay_t<decltype(O::finally_stack(c))>::value_type;
  auto& s = O::state(c);
  auto& stack = O::finally_stack(c);
  if (operands.size() < 3)
    return fail<C>(CompileErrorKind::SyntaxError, msg::kMalformedOperands, "OpTry", 3, operands.size());
  const NodeOf<C>& body = operands[0];
  auto handlers = O::try_handlers(operands[1]);
  if (!handlers) return pass(std::move(handlers.error()));
  const bool has_handlers = *handlers && (**handlers).size() > 0;
  const bool has_finally = !O::is_none(operands[2]);
  const typename O::Body finally = has_finally ? O::finally_body(operands[2]) : typename O::Body{};

  uint64_t setup_finally = 0;
  uint64_t setup_except = 0;
  if (has_finally) {
    setup_finally = vm::emit(s, vm::OpCode::SetupFinally);
    stack.push_back(Region::finally(finally));
  }
  if (has_handlers) {
    setup_except = vm::emit(s, vm::OpCode::SetupExcept);
    stack.push_back(Region::except_marker());
  }
  if (auto r = compile_valued(c, body); !r) return r;
  if (has_handlers) {
    vm::emit(s, vm::OpCode::PopHandler);
    stack.pop_back();
  }
  if (has_finally) {
    stack.pop_back();
    vm::emit(s, vm::OpCode::PopHandler);
    if (auto r = compile_finally_body(c, O::body_node(finally)); !r) return r;
  }
  std::vector<uint64_t> to_end{vm::emit(s, vm::OpCode::Jump)};

  if (has_handlers) {
    vm::patch_jump(s, setup_except);
    if (has_finally) {
      // Leaving a handler early must also clear the exception it caught.
      Region in_handler = Region::finally(finally);
      in_handler.in_handler = true;
      stack.push_back(std::move(in_handler));
    }
    for (const NodeOf<C>& node : **handlers) {
      auto entry = O::handler_entry(node);
      if (!entry) return pass(std::move(entry.error()));
      if (!*entry) continue;
      auto types = O::handler_types((**entry)[0]);
      if (!types) return pass(std::move(types.error()));
      const bool typed = *types && (**types).size() > 0;
      uint64_t to_next = 0;
      if (typed) {
        std::vector<uint64_t> to_bind;
        for (const NodeOf<C>& type : **types) {
          auto k = O::handler_type_constant(c, type);
          if (!k) return pass(std::move(k.error()));
          if (!*k) continue;
          vm::emit(s, vm::OpCode::CheckExcMatch, **k);
          to_bind.push_back(vm::emit(s, vm::OpCode::JumpIfTrue));
        }
        to_next = vm::emit(s, vm::OpCode::Jump);
        for (uint64_t j : to_bind) vm::patch_jump(s, j);
      }
      auto bound = O::handler_name((**entry)[1]);
      if (!bound) return pass(std::move(bound.error()));
      if (*bound) {
        vm::emit(s, vm::OpCode::LoadException, vm::args::kLoadExceptionMessage);
        vm::emit(s, vm::OpCode::StoreLocal, vm::slot_arg(vm::declare_local(s, **bound)));
      }
      // Without a finally clause nothing else would clear the caught exception when the
      // handler is left by return, break or continue.
      if (!has_finally) stack.push_back(Region::handler());
      if (auto r = compile_valued(c, (**entry)[2]); !r) return r;
      if (!has_finally) stack.pop_back();
      vm::emit(s, vm::OpCode::ClearException);
      if (has_finally) {
        vm::emit(s, vm::OpCode::PopHandler);
        Region own = std::move(stack.back());
        stack.pop_back();
        if (auto r = compile_finally_body(c, O::body_node(finally)); !r) return r;
        stack.push_back(std::move(own));
      }
      to_end.push_back(vm::emit(s, vm::OpCode::Jump));
      if (typed) vm::patch_jump(s, to_next);
    }
    if (has_finally) stack.pop_back();
    vm::emit(s, vm::OpCode::Raise, vm::args::kRaiseReraise);
  }

  if (has_finally) {
    vm::patch_jump(s, setup_finally);
    if (auto r = compile_finally_body(c, O::body_node(finally)); !r) return r;
    vm::emit(s, vm::OpCode::ResumeUnwind);
  }
  for (uint64_t j : to_end) vm::patch_jump(s, j);
  return {};
}

template <class C>
StatusOf<C> compile_raise(C& c, const NodesOf<C>& operands) {
  auto& s = Ops<C>::state(c);
  if (operands.size() == 0) {
    vm::emit(s, vm::OpCode::Raise, vm::args::kRaiseReraise);
    return {};
  }
  if (auto r = Ops<C>::compile_node(c, operands[0]); !r) return r;
  vm::emit(s, vm::OpCode::Raise, vm::args::kRaiseValue);
  return {};
}

// Emits the exit code of every finally_stack entry at index >= depth, innermost first; each
// finally body is compiled with its own entry and everything inside it off the stack.
template <class C>
StatusOf<C> emit_finally_unwind(C& c, size_t depth) {
  auto& s = Ops<C>::state(c);
  auto& stack = Ops<C>::finally_stack(c);
  using Region = typename std::decay_t<decltype(stack)>::value_type;
  const std::vector<Region> saved = stack;
  StatusOf<C> result;
  for (size_t j = saved.size(); j-- > depth;) {
    stack.resize(j);
    const Region& entry = saved[j];
    switch (entry.kind) {
      case Region::Kind::ExceptMarker:
        vm::emit(s, vm::OpCode::PopHandler);
        break;
      case Region::Kind::Handler:
        vm::emit(s, vm::OpCode::ClearException);
        break;
      case Region::Kind::Finally:
        if (entry.in_handler) vm::emit(s, vm::OpCode::ClearException);
        vm::emit(s, vm::OpCode::PopHandler);
        result = compile_finally_body(c, Ops<C>::body_node(entry.body));
        break;
    }
    if (!result) break;
  }
  stack = saved;
  return result;
}

}  // namespace velmor::engine::constructs
