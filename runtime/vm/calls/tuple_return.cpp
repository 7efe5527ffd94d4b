// The return of a tuple of numbers straight into the caller's unpacking
// (runtime/vm/calls/tuple_return.h).
#include "runtime/vm/calls/tuple_return.h"

#include <cmath>

#include "core/vm/instruction_args.h"
#include "runtime/value/object_table.h"
#include "runtime/value/operand_visit.h"
#include "runtime/value/table_trace.h"
#include "runtime/vm/calls/call_instructions.h"

namespace velmor::vm {
namespace {

// A word that a tuple round trip gives back unchanged and that owns nothing: a small int, a
// float that is not NaN (a NaN keeps its Python object on the way back), a bool, nil.
bool passes_as_returned_word(Value w) {
  if (w.is_float()) return !std::isnan(w.as_float());
  return w.is_int() || w.is_bool() || w.is_nil();
}

constexpr ReturnedTuple kNotHere{nullptr, 0};

// Locals of the returning frame looked at for the words it returns, at most.
constexpr std::size_t kMovedLocalsMax = 16;

// Whether the words from `first` on, the first of them not a number, bool or nil, are each such
// a word or a handle of a str, list, tuple or dict: the unpack would store that same object
// again, so the word itself can go across, its reference with it. Not while the table trace is
// armed, whose events keep the build's and the unpack's order. Where they pass, a returned word
// that one of the frame's first locals also holds (`tuple(b, a)` of parameters) gives back the
// local's reference in this visit, the count being above one, and the local is left nil for the
// frame's release to pass over: one visit instead of one table operation more per local. Out of
// line (tuples of numbers, the commonest, never come here) and flattened: the visit's steps go
// into the one step.
[[gnu::noinline, gnu::flatten]] bool objects_pass_as_returned(const Value* items, uint32_t first, uint32_t count,
                                                              Value* locals, std::size_t local_count) {
  if (table_trace_armed()) return false;
  ObjectTable::Visit visit(object_table());
  for (uint32_t i = first; i < count; ++i) {
    if (passes_as_returned_word(items[i])) continue;
    if (!items[i].is(Tag::Handle)) return false;
    PyObject* object = visit.borrow(items[i].index());
    if (!object || !is_plain_handle_object(object)) return false;
  }
  const std::size_t looked_at = local_count < kMovedLocalsMax ? local_count : kMovedLocalsMax;
  for (uint32_t i = first; i < count; ++i) {
    if (!items[i].is(Tag::Handle)) continue;
    for (std::size_t k = 0; k < looked_at; ++k) {
      if (locals[k] != items[i]) continue;
      visit.release(items[i].index());
      locals[k] = kNil;
      break;
    }
  }
  return true;
}

// return_tuple_into_unpack past its first test.
[[gnu::noinline]] ReturnedTuple pass_returned_words(VM& vm, Frame& frame, const Instruction* pc, uint32_t count,
                                                    int64_t budget) {
  OperandStack& stack = frame.stack;
  if (count == 0 || count > kReturnedWordsMax || stack.size() < count) return kNotHere;
  uint32_t pops = 0;
  while (pc[pops].op == OpCode::PopBlock && pc[pops].arg != args::kPopBlockModuleLevel) ++pops;
  const int64_t steps = int64_t{pops} + 2;
  if (pc[pops].op != OpCode::Return || pops > frame.bare_blocks || budget <= steps || frame.has_handlers() ||
      frame.discard_result != 0 || !vm.pending_nd_stores.empty())
    return kNotHere;
  const Value* items = stack.end() - count;
  Value words[kReturnedWordsMax];
  for (uint32_t i = 0; i < count; ++i) {
    if (!passes_as_returned_word(items[i])) {
      if (!objects_pass_as_returned(items, i, count, frame.locals.data(), frame.locals.size())) return kNotHere;
      break;
    }
  }
  for (uint32_t i = 0; i < count; ++i) words[i] = items[i];
  for (uint32_t i = 0; i < count; ++i) stack.pop_back();
  Frame& caller = *call_detail::resume_caller_inline(vm, frame);
  // The unpack leaves the first item on top; written in place where the caller's stack has room.
  OperandStack& into = caller.stack;
  if (static_cast<std::size_t>(into.limit() - into.end()) >= count) [[likely]] {
    Value* const top = into.end();
    for (uint32_t i = 0; i < count; ++i) top[i] = words[count - 1 - i];
    into.cut_to(top + count);
  } else {
    for (uint32_t i = count; i > 0; --i) into.push_back(words[i - 1]);
  }
  ++caller.ip;
  if (vm.frames.empty() && !vm.globals_written_above.empty()) [[unlikely]]
    call_detail::refresh_module_locals(vm, caller);
  return {&caller, steps};
}

}  // namespace

ReturnedTuple return_tuple_into_unpack(VM& vm, Frame& frame, const Instruction* pc, uint32_t count, int64_t budget,
                                       InlineCache& entry) {
  // The caller's next instruction first, in a step of its own that saves no registers: most
  // tuples returned are kept.
  const Frame* waiting = vm.frames.empty() ? nullptr : &vm.frames.back();
  const CodeObject* caller_code = waiting ? waiting->code.get() : nullptr;
  const Instruction* caller_run = caller_code ? caller_code->run_bytecode.get() : nullptr;
  if (caller_run && waiting->ip < caller_code->bytecode.size() && caller_run[waiting->ip].op == OpCode::UnpackSequence &&
      caller_run[waiting->ip].arg == count) {
    if (const ReturnedTuple returned = pass_returned_words(vm, frame, pc, count, budget); returned.caller)
      return returned;
  }
  entry.wait();
  return kNotHere;
}

}  // namespace velmor::vm
