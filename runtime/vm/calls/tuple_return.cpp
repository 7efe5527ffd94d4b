// The return of a tuple of numbers straight into the caller's unpacking
// (runtime/vm/calls/tuple_return.h).
#include "runtime/vm/calls/tuple_return.h"

#include <bit>
#include <cmath>
#include <utility>

#include "core/vm/adaptive_forms.h"
#include "core/vm/instruction_args.h"
#include "runtime/value/object_table.h"
#include "runtime/value/operand_visit.h"
#include "runtime/value/py_ref.h"
#include "runtime/value/table_trace.h"
#include "runtime/vm/adaptive/list_store_sites.h"
#include "runtime/vm/adaptive/spare_float_sequences.h"
#include "runtime/vm/calls/call_instructions.h"
#include "runtime/vm/instructions/collection_instructions.h"

namespace velmor::vm {
namespace {

// A word that a tuple round trip gives back unchanged and that owns nothing: a small int, a
// float that is not NaN (a NaN keeps its Python object on the way back), a bool, nil.
bool passes_as_returned_word(Value w) {
  if (w.is_float()) return !std::isnan(w.as_float());
  return w.is_int() || w.is_bool() || w.is_nil();
}

constexpr ReturnedTuple kNotHere{nullptr, 0};

// What the steps come to where the shape holds but the interrupt poll is nearer than they are:
// the site is asked again at once, without waiting, as the shape itself did not fail.
constexpr int64_t kPollTooNear = -2;
constexpr ReturnedTuple kNotNow{nullptr, kPollTooNear};

// Locals of the returning frame looked at for the words it returns, at most.
constexpr std::size_t kMovedLocalsMax = 16;

// Whether the words from `first` on, the first of them not a number, bool or nil, are each such
// a word or a handle of a str, list, tuple or dict: the unpack would store that same object
// again, so the word itself can go across, its reference with it. Not while the table trace is
// armed, whose events keep the build's and the unpack's order. Where they pass, a returned word
// that one of the frame's first locals also holds (`tuple(b, a)` of parameters) gives back the
// local's reference in this visit, the count being above one, and the local is left nil for the
// frame's release to pass over: one visit instead of one table operation more per local (a
// pinned word, which counts nothing, is not looked at). Out of line (tuples of numbers, the
// commonest, never come here) and flattened: the visit's steps go into the one step.
[[gnu::noinline, gnu::flatten]] bool objects_pass_as_returned(const Value* items, uint32_t first, uint32_t count,
                                                              Value* locals, std::size_t local_count) {
  if (table_trace_armed()) return false;
  ObjectTable::Visit visit(object_table());
  for (uint32_t i = first; i < count; ++i) {
    if (passes_as_returned_word(items[i])) continue;
    if (!items[i].is(Tag::Handle)) return false;
    if (ObjectTable::pinned(items[i].index())) continue;  // a character's str, counting nothing
    PyObject* object = visit.borrow(items[i].index());
    if (!object || !is_plain_handle_object(object)) return false;
  }
  const std::size_t looked_at = local_count < kMovedLocalsMax ? local_count : kMovedLocalsMax;
  for (uint32_t i = first; i < count; ++i) {
    if (!items[i].is(Tag::Handle) || ObjectTable::pinned(items[i].index())) continue;
    for (std::size_t k = 0; k < looked_at; ++k) {
      if (locals[k] != items[i]) continue;
      visit.release(items[i].index());
      locals[k] = kNil;
      break;
    }
  }
  return true;
}

// The PopBlocks after the build and the Return they lead to, as the steps they stand for with
// the unpack or the store after the return; -1 where the frame does not simply end there (a
// handler, a block of the module level or one that gives values back, a result that is dropped
// or waited for), kPollTooNear where it does but `budget` does not cover the steps.
// `checked_from`, where given, is the first slot of the nil block checked that way, else the
// number of locals.
int64_t plain_return_steps(const VM& vm, const Frame& frame, const Instruction* pc, int64_t budget,
                           std::size_t* checked_from = nullptr) {
  if (checked_from) *checked_from = frame.locals.size();
  uint32_t pops = 0;
  while (pc[pops].op == OpCode::PopBlock && pc[pops].arg != args::kPopBlockModuleLevel) ++pops;
  const int64_t steps = int64_t{pops} + 2;
  if (pc[pops].op != OpCode::Return || frame.has_handlers() || frame.discard_result != 0 ||
      !vm.pending_nd_stores.empty())
    return -1;
  if (pops > frame.bare_blocks) {
    // The last block closed is then the nil block (a body's names after its parameters), which
    // only sets its slots back to nil: nothing to do where they own nothing, as the frame's
    // release comes next.
    if (pops != frame.bare_blocks + 1 || frame.nil_block == 0 || frame.has_saved_locals()) return -1;
    const Value* const locals = frame.locals.data();
    for (std::size_t i = frame.nil_block - 1u; i < frame.locals.size(); ++i)
      if (value_detail::owns_reference(locals[i])) return -1;
    if (checked_from) *checked_from = frame.nil_block - 1u;
  }
  return budget > steps ? steps : kPollTooNear;
}

// return_tuple_into_unpack past its first test.
[[gnu::noinline]] ReturnedTuple pass_returned_words(VM& vm, Frame& frame, const Instruction* pc, uint32_t count,
                                                    int64_t budget) {
  OperandStack& stack = frame.stack;
  if (count == 0 || count > kReturnedWordsMax || stack.size() < count) return kNotHere;
  const int64_t steps = plain_return_steps(vm, frame, pc, budget);
  if (steps < 0) return steps == kPollTooNear ? kNotNow : kNotHere;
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

// The object a store takes out of a list or a local, to be given back after the store's visit,
// and whether it is a record of floats held by nothing else (its items read once for the
// store's test and for its keeping as a spare).
struct Replaced {
  PyObject* object = nullptr;
  bool float_record = false;
};

// Whether giving back `old`, which a store replaces, surely runs no code; `replaced` learns
// whether it is a sole record of floats, where a literal may want one.
bool drops_replaced(PyObject* old, Replaced& replaced) {
  replaced.float_record = adaptive::spares_wanted() && adaptive::sole_float_record(old);
  return replaced.float_record || adaptive::drops_without_code(old);
}

// `item` (owned) as the item at `key` of the exact list of `container`, a word that something
// else also holds (a local's list), in `visit`, which also gives that word back; the item the
// list held comes back in `replaced`, to be dropped after the visit. False, with nothing done,
// when the container is no such list, the key out of its range or the item replaced one whose
// going might run code; the caller then still owns `item`.
bool store_in_held_list(ObjectTable::Visit& visit, Value container, Value key, PyObject* item, Replaced& replaced) {
  PyObject* const list = visit.borrow(container.index());
  if (!list || !PyList_CheckExact(list) || !visit.shared(container.index())) return false;
  const Py_ssize_t size = PyList_GET_SIZE(list);
  int64_t i = key.as_int();
  if (i < 0) i += size;
  if (i < 0 || i >= size) return false;
  if (!drops_replaced(PyList_GET_ITEM(list, i), replaced)) return false;
  replaced.object = PyList_GET_ITEM(list, i);
  PyList_SET_ITEM(list, i, item);
  visit.release(container.index());  // never its last reference
  return true;
}

// `item` (owned) as the word of `local`, in `visit`: the slot of the local's old handle, where
// that was its last reference, takes it (the old object back in `replaced`, to be dropped after
// the visit, where its going runs no code); a local that owned nothing gets a new slot. False,
// with nothing done, for any other old word; the caller then still owns `item`.
bool store_in_local(ObjectTable::Visit& visit, Value& local, PyObject* item, Replaced& replaced) {
  const Value old = local;
  if (old.is(Tag::Handle)) {
    PyObject* const held = visit.borrow(old.index());
    if (!held || visit.shared(old.index()) || !drops_replaced(held, replaced)) return false;
    if (!(replaced.object = visit.reuse(old.index(), item))) return false;
    Py_DECREF(item);  // the slot holds its own reference now: never the last
    return true;
  }
  if (value_detail::owns_reference(old)) return false;
  local = handle_value(visit.insert(PyRef::steal(item)));
  return true;
}

// The store of the returned tuple into the running caller, in `visit`: into the item of the list
// and index on top of its stack (`xs[i] = f()`), or, `kIntoLocal`, into its local `slot`
// (`p = f()`). False with nothing done.
template <bool kIntoLocal>
bool store_returned(ObjectTable::Visit& visit, Frame& caller, uint32_t slot, PyObject* tuple, Replaced& replaced) {
  if constexpr (kIntoLocal) {
    return store_in_local(visit, caller.locals[slot], tuple, replaced);
  } else {
    const OperandStack& stack = caller.stack;
    return stack.size() >= 2 && stack.end()[-2].is(Tag::Handle) && stack.end()[-1].is_int() &&
           store_in_held_list(visit, stack.end()[-2], stack.end()[-1], tuple, replaced);
  }
}

// The replaced item of a store, if any, after its visit.
void drop_replaced(const Replaced& replaced) {
  if (!replaced.object) return;
  // A record of floats replaced by a new one waits for the next literal of its size.
  if (replaced.float_record) {
    adaptive::keep_sole_float_record(replaced.object);
  } else if (adaptive::spares_wanted()) {
    // Not a record of floats only it held (drops_replaced looked): one of strs and numbers
    // waits for the next returned record of its size.
    adaptive::keep_spare_record(replaced.object);
  } else {
    adaptive::keep_spare_float_sequence(replaced.object);
  }
  Py_DECREF(replaced.object);
}

// Whether giving back `item`, of a record a store replaces, runs no code: a number, a str, a
// bool or nil.
bool drops_as_item(PyObject* item) {
  PyTypeObject* const type = Py_TYPE(item);
  return type == &PyFloat_Type || type == &PyLong_Type || type == &PyUnicode_Type || type == &PyBool_Type ||
         item == Py_None;
}

// refill_replaced past its first pass, where a place takes something else than a float in place:
// every object the words need is made before anything changes (a number or a str replaced runs
// no code as it goes, nor does one made and given back at once).
[[gnu::noinline]] bool refill_replaced_objects(ObjectTable::Visit& visit, PyObject** slots, const Value* items,
                                               uint32_t count, PyObject** dropped, uint32_t& drops) {
  PyObject* made[kReturnedWordsMax];
  uint32_t fresh = 0;  // the places that take a made object, as bits
  uint32_t handles = 0;  // the words that are handles, as bits
  bool fit = true;
  for (uint32_t i = 0; i < count && fit; ++i) {
    const Value w = items[i];
    if (!(fit = drops_as_item(slots[i]))) break;
    if (w.is(Tag::Handle)) {
      handles |= 1u << i;
      fit = visit.borrow(w.index()) != nullptr;
    } else if (!adaptive::number_fits_in_place(slots[i], w)) {
      fit = adaptive::plain_stored_word(w) && (made[i] = immediate_item(w)) != nullptr;
      if (fit) fresh |= 1u << i;
    }
  }
  if (!fit) [[unlikely]] {
    for (uint32_t left = fresh; left != 0; left &= left - 1) Py_DECREF(made[std::countr_zero(left)]);
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (fresh >> i & 1) dropped[drops++] = std::exchange(slots[i], made[i]);
    else if (handles >> i & 1) dropped[drops++] = std::exchange(slots[i], visit.take(items[i].index()));
    else adaptive::replace_number_in_place(slots[i], items[i]);
  }
  return true;
}

// In `visit`: `record`, which only the store's target holds, takes the `count` words of `items`
// itself, as the record built in its place would hold them: where it is of the build's kind (a
// list with no more room than a new one) and size, each float or int that only it holds takes
// its word's number in place and every other place a new object, a handle's reference taken.
// The items replaced come back in `dropped`, to be given back after the visit. False, with
// nothing changed or spent, where the record or an item or word is of another kind or an object
// cannot be made. Nothing can tell the record from a new one: nothing else holds it.
bool refill_replaced(ObjectTable::Visit& visit, PyObject* record, const Value* items, uint32_t count,
                     bool tuple_literal, PyObject** dropped, uint32_t& drops) {
  if (Py_REFCNT(record) != 1 || Py_SIZE(record) != static_cast<Py_ssize_t>(count)) return false;
  if (tuple_literal ? !PyTuple_CheckExact(record)
                    : !PyList_CheckExact(record) ||
                          reinterpret_cast<PyListObject*>(record)->allocated != static_cast<Py_ssize_t>(count))
    return false;
  PyObject** const slots = PySequence_Fast_ITEMS(record);
  // The commonest record, floats over floats that only it holds, is written in one pass more.
  unsigned floats = 1;  // tested without a branch per item
  for (uint32_t i = 0; i < count; ++i)
    floats &= unsigned{items[i].is_float()} & unsigned{Py_TYPE(slots[i]) == &PyFloat_Type} &
              unsigned{Py_REFCNT(slots[i]) == 1};
  if (floats != 0) {
    for (uint32_t i = 0; i < count; ++i) reinterpret_cast<PyFloatObject*>(slots[i])->ob_fval = items[i].as_float();
  } else if (!refill_replaced_objects(visit, slots, items, count, dropped, drops)) {
    return false;
  }
  // A collection may have stopped tracking the tuple: it is tracked as a new one is.
  if (tuple_literal && !adaptive::gc_tracked(record)) PyObject_GC_Track(record);
  return true;
}

// refill_replaced of the record that the store of the returned tuple into the running caller
// replaces, in `visit`: the item of the list and index on top of its stack (whose list word is
// given back, never the last), or, `kIntoLocal`, the object of its local `slot`, where that is
// the local's alone. The store is then done, the record staying where it was.
template <bool kIntoLocal>
bool refill_stored(ObjectTable::Visit& visit, Frame& caller, uint32_t slot, const Value* items, uint32_t count,
                   bool tuple_literal, PyObject** dropped, uint32_t& drops) {
  if constexpr (kIntoLocal) {
    const Value local = caller.locals[slot];
    if (!local.is(Tag::Handle) || visit.shared(local.index())) return false;
    PyObject* const record = visit.borrow(local.index());
    return record && refill_replaced(visit, record, items, count, tuple_literal, dropped, drops);
  } else {
    const Value container = caller.stack.end()[-2];
    PyObject* const list = visit.borrow(container.index());
    if (!list || !PyList_CheckExact(list) || !visit.shared(container.index())) return false;
    const Py_ssize_t size = PyList_GET_SIZE(list);
    int64_t i = caller.stack.end()[-1].as_int();
    if (i < 0) i += size;
    if (i < 0 || i >= size ||
        !refill_replaced(visit, PyList_GET_ITEM(list, i), items, count, tuple_literal, dropped, drops))
      return false;
    visit.release(container.index());  // never its last reference
    return true;
  }
}

// Locals looked at for the one that owns a reference, at most.
constexpr std::size_t kReleasedLocalsMax = 16;

// What sole_handle_local found where it found no handle: no local owning anything, or
// something else.
constexpr int64_t kNoLocalOwns = -2;

// The position of the one local of the frame that owns a reference, when it is a handle and no
// other local owns one (a record passed in and taken apart); kNoLocalOwns when none owns one,
// -1 otherwise. The locals from `end` on (a nil block's that plain_return_steps found owning
// nothing) are not looked at again.
int64_t sole_handle_local(const Frame& frame, std::size_t end) {
  if (end > kReleasedLocalsMax) return -1;
  const Value* const locals = frame.locals.data();
  int64_t found = -1;
  for (std::size_t i = 0; i < end; ++i) {
    if (!value_detail::owns_reference(locals[i])) continue;
    if (found >= 0 || !locals[i].is(Tag::Handle)) return -1;
    found = static_cast<int64_t>(i);
  }
  return found >= 0 ? found : kNoLocalOwns;
}

// `return (a, b)` of numbers and handles into `xs[i] = f()` or `p = f()`: the tuple (a list for
// a list literal), made outside the table, goes straight into the caller's list or local and the
// caller goes on past its store. Where the store does not hold once the frame is released (the
// release may run code), the tuple is pushed as the Return pushes it and the caller runs its
// store itself.
template <bool kIntoLocal>
[[gnu::noinline, gnu::flatten]] ReturnedTuple store_returned_tuple(VM& vm, Frame& frame, const Instruction* pc,
                                                                   uint32_t count, int64_t budget, uint32_t slot,
                                                                   bool tuple_literal) {
  OperandStack& stack = frame.stack;
  if (count == 0 || count > kReturnedWordsMax || stack.size() < count || table_trace_armed()) return kNotHere;
  std::size_t checked_from = 0;
  const int64_t steps = plain_return_steps(vm, frame, pc, budget, &checked_from);
  if (steps < 0) return steps == kPollTooNear ? kNotNow : kNotHere;
  Frame& waiting = vm.frames.back();  // the caller
  if (kIntoLocal ? slot >= waiting.locals.size()
                 : waiting.stack.size() < 2 || !waiting.stack.end()[-2].is(Tag::Handle) ||
                       !waiting.stack.end()[-1].is_int())
    return kNotHere;
  const Value* const items = stack.end() - count;
  // A module's locals may be read again from its globals as the return goes back to it: its
  // local is written only after that.
  const int64_t held = kIntoLocal && vm.frames.size() < 2 ? -1 : sole_handle_local(frame, checked_from);
  // Where no local owns anything once the one handle went (or none owned one), the release
  // skips the locals.
  bool locals_own_nothing = held == kNoLocalOwns;
  if (held != -1) {
    ObjectTable::Visit visit(object_table());
    PyObject* dropped[kReturnedWordsMax];
    uint32_t drops = 0;
    bool refilled = false;
    if (held >= 0) {
      // The frame's one reference (the record passed in), where giving it back runs nothing
      // (another reference remains), goes first, as the frame's release would: the record
      // the store replaces may then be its target's alone.
      Value& local = frame.locals[static_cast<std::size_t>(held)];
      PyObject* const object = visit.borrow(local.index());
      if (object && (visit.shared(local.index()) || Py_REFCNT(object) > 1)) {
        visit.release(local.index());
        local = kNil;
        locals_own_nothing = true;
      } else if (kIntoLocal && object) {
        // Its last holder, where the caller's local gave it up (`p = step(p)`, the load
        // moved): the record takes the words and goes back to that local.
        Value& target = waiting.locals[slot];
        if (!value_detail::owns_reference(target) &&
            refill_replaced(visit, object, items, count, tuple_literal, dropped, drops)) {
          target = std::exchange(local, kNil);
          refilled = locals_own_nothing = true;
        }
      }
    }
    // The record replaced, held by nothing else, takes the words itself: no record is made and
    // none is kept.
    if (refilled || (locals_own_nothing && refill_stored<kIntoLocal>(visit, waiting, slot, items, count,
                                                                     tuple_literal, dropped, drops))) {
      visit.end();
      for (uint32_t i = 0; i < drops; ++i) Py_DECREF(dropped[i]);
      for (uint32_t i = 0; i < count; ++i) stack.pop_back();  // spent, or numbers that own nothing
      Frame& caller = *call_detail::resume_caller_inline(vm, frame, true);
      if (vm.frames.empty() && !vm.globals_written_above.empty()) [[unlikely]]
        call_detail::refresh_module_locals(vm, caller);
      if constexpr (!kIntoLocal) {
        caller.stack.pop_back();  // a small int
        caller.stack.pop_back();  // given back in the visit
      }
      ++caller.ip;
      return {&caller, steps};
    }
  }
  bool floats = true;
  for (uint32_t i = 0; i < count; ++i) floats &= items[i].is_float();
  PyObject* tuple = floats ? adaptive::take_spare_float_sequence(items, count, tuple_literal)
                           : adaptive::take_spare_record(items, count, tuple_literal);
  if (!tuple && !(tuple = new_sequence_of_words(items, count, tuple_literal))) return kNotHere;
  for (uint32_t i = 0; i < count; ++i) stack.pop_back();  // spent, or numbers that own nothing
  Frame& caller = *call_detail::resume_caller_inline(vm, frame, locals_own_nothing);
  if (vm.frames.empty() && !vm.globals_written_above.empty()) [[unlikely]]
    call_detail::refresh_module_locals(vm, caller);
  Replaced replaced;
  bool stored = false;
  {
    ObjectTable::Visit visit(object_table());
    stored = store_returned<kIntoLocal>(visit, caller, slot, tuple, replaced);
  }
  if (stored) [[likely]] {
    drop_replaced(replaced);
    if constexpr (!kIntoLocal) {
      caller.stack.pop_back();  // a small int
      caller.stack.pop_back();  // given back in the store's visit
    }
    ++caller.ip;
    return {&caller, steps};
  }
  caller.stack.push_back(handle_from_pyobject(PyRef::steal(tuple)));
  return {&caller, steps - 1};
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
    if (const ReturnedTuple returned = pass_returned_words(vm, frame, pc, count, budget);
        returned.caller || returned.steps == kPollTooNear)
      return returned;
  } else if (caller_run && waiting->ip < caller_code->bytecode.size()) {
    const Instruction next = caller_run[waiting->ip];
    const bool into_list = next.op == adaptive_opcode(AdaptiveForm::SetItemList) || next.op == OpCode::SetItem;
    if (into_list || next.op == OpCode::StoreLocal) {
      // The build itself: a list literal (`[a, b]`) is stored as a list.
      const bool tuple_literal = pc[-1].op == OpCode::BuildTuple;
      if (const ReturnedTuple returned =
              into_list ? store_returned_tuple<false>(vm, frame, pc, count, budget, 0, tuple_literal)
                        : store_returned_tuple<true>(vm, frame, pc, count, budget, next.arg, tuple_literal);
          returned.caller || returned.steps == kPollTooNear)
        return returned;
    }
  }
  entry.wait();
  return kNotHere;
}

}  // namespace velmor::vm
