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
// Raise 1 are. The finally body is compiled once per path, each time with its own region (and
// everything inside it) off the protected-region stack.
#include <fmt/format.h>

#include "core/vm/instruction_args.h"
#include "engine/compiler/compiler_messages.h"
#include "runtime/compiler/control_constructs.h"
#include "runtime/ir/py_face_support.h"

namespace velmor::compiler {

using ir::IR;
using ir::IRKind;
using vm::OpCode;
using vm::PyRef;
using RegionKind = UnifiedFinallyContext::Kind;

namespace exceptions_detail {

bool is_none_node(const NodeRef& node) { return node.is_ir() ? node.ir().is(IRKind::None) : node.py() == Py_None; }

bool is_handler_sequence(const NodeRef& node) {
  if (node.is_ir()) return node.ir().is(IRKind::List) || node.ir().is(IRKind::Tuple);
  return PyList_Check(node.py()) || PyTuple_Check(node.py());
}

Status compile_finally_body(UnifiedState& s, const NodeRef& body) {
  if (auto compiled = compile_valued(s, body); !compiled) return compiled;
  vm::emit(s, OpCode::PopTop, 0);
  return {};
}

// The elements of a handler entry: an IR list, tuple, set, program or Op node, or a Python
// sequence, with at least three elements. None for any other entry, which is skipped; a Python
// sequence whose length cannot be taken is an error.
Read<std::optional<std::vector<NodeRef>>> handler_entry(const NodeRef& node) {
  using Entry = std::optional<std::vector<NodeRef>>;
  if (!node.is_ir() && !PySequence_Check(node.py())) return Entry();
  auto items = node_children(node);
  if (!items) return tl::unexpected(std::move(items.error()));
  if (items->size() < 3) return Entry();
  return Entry(std::move(*items));
}

// The name a handler binds the exception to: an IR String node or a Python str.
Read<std::optional<std::string>> handler_name(const NodeRef& node) {
  using Name = std::optional<std::string>;
  if (node.is_ir()) return node.ir().is(IRKind::String) ? Name(node.ir().text()) : Name();
  if (!PyUnicode_Check(node.py())) return Name();
  auto text = ir::utf8_text(node.py());
  if (!text) return tl::unexpected(vm::PyError::fetch());
  return Name(std::move(*text));
}

std::uint32_t type_name_constant(UnifiedState& s, const std::string& name) {
  PyRef text = PyRef::steal(ir::new_text(name));
  if (!text) {
    PyErr_Clear();
    return vm::nil_constant(s);
  }
  return intern_py_constant(s, text.get());
}

}  // namespace exceptions_detail

using namespace exceptions_detail;

Status compile_try(UnifiedState& s, const std::vector<NodeRef>& operands) {
  if (operands.size() < 3)
    return compile_error(PyExc_SyntaxError, fmt::format(engine::msg::kMalformedOperands, "OpTry", 3, operands.size()));
  const NodeRef& body = operands[0];
  std::vector<NodeRef> handlers;
  if (is_handler_sequence(operands[1])) {
    auto read = node_children(operands[1]);
    if (!read) return tl::unexpected(std::move(read.error()));
    handlers = std::move(*read);
  }
  const bool has_handlers = !handlers.empty();
  std::shared_ptr<const NodeRef> finally;
  if (!is_none_node(operands[2])) finally = std::make_shared<const NodeRef>(operands[2].clone());

  std::uint64_t setup_finally = 0;
  std::uint64_t setup_except = 0;
  if (finally) {
    setup_finally = vm::emit(s, OpCode::SetupFinally, 0);
    s.finally_stack.push_back(UnifiedFinallyContext::finally(finally));
  }
  if (has_handlers) {
    setup_except = vm::emit(s, OpCode::SetupExcept, 0);
    s.finally_stack.push_back(UnifiedFinallyContext::except_marker());
  }
  if (auto compiled = compile_valued(s, body); !compiled) return compiled;
  if (has_handlers) {
    vm::emit(s, OpCode::PopHandler, 0);
    s.finally_stack.pop_back();
  }
  if (finally) {
    s.finally_stack.pop_back();
    vm::emit(s, OpCode::PopHandler, 0);
    if (auto compiled = compile_finally_body(s, *finally); !compiled) return compiled;
  }
  std::vector<std::uint64_t> to_end{vm::emit(s, OpCode::Jump, 0)};

  if (has_handlers) {
    vm::patch_jump(s, setup_except);
    if (finally) {
      // Leaving a handler early also clears the exception it caught.
      UnifiedFinallyContext in_handler = UnifiedFinallyContext::finally(finally);
      in_handler.in_handler = true;
      s.finally_stack.push_back(std::move(in_handler));
    }
    for (const NodeRef& node : handlers) {
      auto entry = handler_entry(node);
      if (!entry) return tl::unexpected(std::move(entry.error()));
      if (!*entry) continue;
      const NodeRef& types = (**entry)[0];
      std::vector<NodeRef> type_names;
      if (is_handler_sequence(types)) {
        auto read = node_children(types);
        if (!read) return tl::unexpected(std::move(read.error()));
        type_names = std::move(*read);
      }
      const bool typed = !type_names.empty();
      std::uint64_t to_next = 0;
      if (typed) {
        std::vector<std::uint64_t> to_bind;
        for (const NodeRef& type : type_names) {
          auto name = node_string(type);
          if (!name) return tl::unexpected(std::move(name.error()));
          vm::emit(s, OpCode::CheckExcMatch, type_name_constant(s, *name));
          to_bind.push_back(vm::emit(s, OpCode::JumpIfTrue, 0));
        }
        to_next = vm::emit(s, OpCode::Jump, 0);
        for (std::uint64_t j : to_bind) vm::patch_jump(s, j);
      }
      auto bound = handler_name((**entry)[1]);
      if (!bound) return tl::unexpected(std::move(bound.error()));
      if (*bound) {
        vm::emit(s, OpCode::LoadException, vm::args::kLoadExceptionMessage);
        vm::emit(s, OpCode::StoreLocal, vm::slot_arg(vm::declare_local(s, **bound)));
      }
      // Without a finally clause nothing else would clear the caught exception when the handler
      // is left by return, break or continue.
      if (!finally) s.finally_stack.push_back(UnifiedFinallyContext::handler());
      if (auto compiled = compile_valued(s, (**entry)[2]); !compiled) return compiled;
      if (!finally) s.finally_stack.pop_back();
      vm::emit(s, OpCode::ClearException, 0);
      if (finally) {
        vm::emit(s, OpCode::PopHandler, 0);
        UnifiedFinallyContext own = std::move(s.finally_stack.back());
        s.finally_stack.pop_back();
        if (auto compiled = compile_finally_body(s, *finally); !compiled) return compiled;
        s.finally_stack.push_back(std::move(own));
      }
      to_end.push_back(vm::emit(s, OpCode::Jump, 0));
      if (typed) vm::patch_jump(s, to_next);
    }
    if (finally) s.finally_stack.pop_back();
    vm::emit(s, OpCode::Raise, vm::args::kRaiseReraise);
  }

  if (finally) {
    vm::patch_jump(s, setup_finally);
    if (auto compiled = compile_finally_body(s, *finally); !compiled) return compiled;
    vm::emit(s, OpCode::ResumeUnwind, 0);
  }
  for (std::uint64_t j : to_end) vm::patch_jump(s, j);
  return {};
}

Status compile_raise(UnifiedState& s, const std::vector<NodeRef>& operands) {
  if (operands.empty()) {
    vm::emit(s, OpCode::Raise, vm::args::kRaiseReraise);
    return {};
  }
  if (auto compiled = compile_node(s, operands[0]); !compiled) return compiled;
  vm::emit(s, OpCode::Raise, vm::args::kRaiseValue);
  return {};
}

Status emit_finally_unwind(UnifiedState& s, std::size_t depth) {
  const std::vector<UnifiedFinallyContext> saved = s.finally_stack;
  Status result;
  for (std::size_t j = saved.size(); j-- > depth;) {
    // The entry being unwound, and everything inside it, is off the stack while its finally
    // body compiles.
    s.finally_stack.resize(j);
    const UnifiedFinallyContext& entry = saved[j];
    switch (entry.kind) {
      case RegionKind::ExceptMarker: vm::emit(s, OpCode::PopHandler, 0); break;
      case RegionKind::Handler: vm::emit(s, OpCode::ClearException, 0); break;
      case RegionKind::Finally:
        if (entry.in_handler) vm::emit(s, OpCode::ClearException, 0);
        vm::emit(s, OpCode::PopHandler, 0);
        result = compile_finally_body(s, *entry.body);
        break;
    }
    if (!result) break;
  }
  s.finally_stack = saved;
  return result;
}

}  // namespace velmor::compiler
