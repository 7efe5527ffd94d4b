// try/except/finally, raise and the unwinding of early exits.
//
// Layout of a try with handlers and a finally clause:
//   SetupFinally → F; SetupExcept → H; body; PopHandler; PopHandler; finally; PopTop; Jump → E
//   H: per handler: [CheckExcMatch t; JumpIfTrue → bind]… Jump → next; bind: [LoadException 0;
//      StoreLocal name]; handler body; ClearException; PopHandler; finally; PopTop; Jump → E
//   Raise 1 (no handler matched)
//   F: finally; PopTop; ResumeUnwind 0
//   E:
// Without a finally clause its parts are absent; without handlers SetupExcept, the handlers and
// Raise 1 are.
#include "engine/compiler/exceptions.h"

#include <utility>
#include <vector>

#include "core/vm/instruction_args.h"
#include "engine/compiler/compiler_messages.h"
#include "engine/compiler/ir_shapes.h"

namespace velmor::engine {

namespace exc_detail {

using vm::OpCode;
using Kind = PureFinallyContext::Kind;

// A finally body's value is discarded; its own region and everything inside it are off the
// stack while it compiles, so an exit written in it leaves only the regions around the try.
CompileStatus compile_finally_body(PureCompiler& c, const ir::IR& body) {
  if (auto r = pure_compile_valued(c, body); !r) return r;
  vm::emit(c.state, OpCode::PopTop);
  return {};
}

// A handler entry: a Tuple of at least three elements [types, name, body].
const ir::NodeList* handler_entry(const ir::IR& node) {
  return node.is(ir::IRKind::Tuple) && node.list().size() >= 3 ? &node.list() : nullptr;
}

}  // namespace exc_detail

CompileStatus pure_compile_try(PureCompiler& c, const ir::NodeList& operands) {
  using namespace exc_detail;
  auto& s = c.state;
  if (auto r = shapes::require_operands("OpTry", 3, operands.size()); !r) return r;
  const ir::IR& body = operands[0];
  const ir::NodeList* handlers = operands[1].is(ir::IRKind::List) ? &operands[1].list() : nullptr;
  const bool has_handlers = handlers && !handlers->empty();
  const ir::IR* finally = operands[2].is(ir::IRKind::None) ? nullptr : &operands[2];

  uint64_t setup_finally = 0;
  uint64_t setup_except = 0;
  if (finally) {
    setup_finally = vm::emit(s, OpCode::SetupFinally);
    c.finally_stack.push_back(PureFinallyContext::finally(finally));
  }
  if (has_handlers) {
    setup_except = vm::emit(s, OpCode::SetupExcept);
    c.finally_stack.push_back(PureFinallyContext::except_marker());
  }
  if (auto r = pure_compile_valued(c, body); !r) return r;
  if (has_handlers) {
    vm::emit(s, OpCode::PopHandler);
    c.finally_stack.pop_back();
  }
  if (finally) {
    c.finally_stack.pop_back();
    vm::emit(s, OpCode::PopHandler);
    if (auto r = compile_finally_body(c, *finally); !r) return r;
  }
  std::vector<uint64_t> to_end{vm::emit(s, OpCode::Jump)};

  if (has_handlers) {
    vm::patch_jump(s, setup_except);
    if (finally) {
      // Leaving a handler early must also clear the exception it caught.
      PureFinallyContext in_handler = PureFinallyContext::finally(finally);
      in_handler.in_handler = true;
      c.finally_stack.push_back(in_handler);
    }
    for (const ir::IR& node : *handlers) {
      const ir::NodeList* entry = handler_entry(node);
      if (!entry) continue;
      const ir::IR& types = (*entry)[0];
      const bool typed = types.is(ir::IRKind::List) && !types.list().empty();
      uint64_t to_next = 0;
      if (typed) {
        std::vector<uint64_t> to_bind;
        for (const ir::IR& type : types.list()) {
          if (!type.is(ir::IRKind::String)) continue;
          vm::emit(s, OpCode::CheckExcMatch, pure_str_constant(c, type.text()));
          to_bind.push_back(vm::emit(s, OpCode::JumpIfTrue));
        }
        to_next = vm::emit(s, OpCode::Jump);
        for (uint64_t j : to_bind) vm::patch_jump(s, j);
      }
      if ((*entry)[1].is(ir::IRKind::String)) {
        vm::emit(s, OpCode::LoadException, vm::args::kLoadExceptionMessage);
        vm::emit(s, OpCode::StoreLocal, vm::slot_arg(vm::declare_local(s, (*entry)[1].text())));
      }
      // Without a finally clause nothing else would clear the caught exception when the
      // handler is left by return, break or continue.
      if (!finally) c.finally_stack.push_back(PureFinallyContext::handler());
      if (auto r = pure_compile_valued(c, (*entry)[2]); !r) return r;
      if (!finally) c.finally_stack.pop_back();
      vm::emit(s, OpCode::ClearException);
      if (finally) {
        vm::emit(s, OpCode::PopHandler);
        PureFinallyContext own = std::move(c.finally_stack.back());
        c.finally_stack.pop_back();
        if (auto r = compile_finally_body(c, *finally); !r) return r;
        c.finally_stack.push_back(std::move(own));
      }
      to_end.push_back(vm::emit(s, OpCode::Jump));
      if (typed) vm::patch_jump(s, to_next);
    }
    if (finally) c.finally_stack.pop_back();
    vm::emit(s, OpCode::Raise, vm::args::kRaiseReraise);
  }

  if (finally) {
    vm::patch_jump(s, setup_finally);
    if (auto r = compile_finally_body(c, *finally); !r) return r;
    vm::emit(s, OpCode::ResumeUnwind);
  }
  for (uint64_t j : to_end) vm::patch_jump(s, j);
  return {};
}

CompileStatus pure_compile_raise(PureCompiler& c, const ir::NodeList& operands) {
  if (operands.empty()) {
    vm::emit(c.state, vm::OpCode::Raise, vm::args::kRaiseReraise);
    return {};
  }
  if (auto r = pure_compile_node(c, operands[0]); !r) return r;
  vm::emit(c.state, vm::OpCode::Raise, vm::args::kRaiseValue);
  return {};
}

CompileStatus pure_emit_finally_unwind(PureCompiler& c, size_t depth) {
  using namespace exc_detail;
  auto& s = c.state;
  const std::vector<PureFinallyContext> saved = c.finally_stack;
  CompileStatus result;
  for (size_t j = saved.size(); j-- > depth;) {
    c.finally_stack.resize(j);
    const PureFinallyContext& entry = saved[j];
    switch (entry.kind) {
      case Kind::ExceptMarker:
        vm::emit(s, OpCode::PopHandler);
        break;
      case Kind::Handler:
        vm::emit(s, OpCode::ClearException);
        break;
      case Kind::Finally:
        if (entry.in_handler) vm::emit(s, OpCode::ClearException);
        vm::emit(s, OpCode::PopHandler);
        result = compile_finally_body(c, *entry.body);
        break;
    }
    if (!result) break;
  }
  c.finally_stack = saved;
  return result;
}

}  // namespace velmor::engine
