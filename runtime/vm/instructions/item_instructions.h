// GetItem (plain and slice form), SetItem, In and NotIn, Is and IsNot. Lists, tuples, dicts and
// sets held as handles are served directly from the Python C API when the key is a small int
// or a handle (no key object is made, no str is hashed again: Python caches a str's hash);
// everything else goes through the host's item and containment operations. A struct container
// answers In and NotIn through its op_in and op_not_in methods, entered like any operator
// method. Every popped operand is released exactly once, unless handed to a method's frame.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include <tl/expected.hpp>

#include "core/vm/inline_cache.h"
#include "core/vm/instruction_args.h"
#include "core/vm/opcode.h"
#include "core/vm/peephole.h"
#include "runtime/frames/frame.h"
#include "runtime/host/host_ops.h"
#include "runtime/value/object_table.h"
#include "runtime/value/operand_visit.h"
#include "runtime/value/value.h"
#include "runtime/value/vm_error.h"
#include "runtime/vm/calls/builtin_len.h"
#include "runtime/vm/calls/call_instructions.h"
#include "runtime/vm/instructions/global_refresh.h"
#include "runtime/vm/scope_write_generation.h"
#include "runtime/vm/vm.h"

namespace velmor::vm {

using ItemResult = tl::expected<void, VMError>;

// Argument 1: pops step, stop, start and the container; any other: the key and the container.
ItemResult get_item_instruction(VM& vm, OperandStack& stack, const host::HostHandle& host, uint32_t arg);
// Pops the value, the key and the container.
ItemResult set_item_instruction(VM& vm, OperandStack& stack, const host::HostHandle& host);
// In, NotIn: pops the container, then the item; pushes a bool, or enters the operator method.
CallResult membership_instruction(VM& vm, Frame& frame, const host::HostHandle& host, OpCode op);

// ItemOfLocal, ItemOfLocalIndexed, LocalInLocal (see mark_fused_local_reads), while nothing
// observes instructions: the load and the instructions after it (the key's loads, the key's
// arithmetic, the GetItem, In or NotIn, and a ToBool right after In or NotIn) run in one step
// when the operands allow it, read straight from the frame's locals and constants without
// taking references. Returns how many
// instructions after the load it ran (counted, and `frame.ip` past them), or 0 when it ran
// nothing: the load then runs as the LoadLocal it stands for, and the rest one by one. The
// one step covers exact lists and tuples indexed by a small int in range and exact dicts,
// sets and frozensets at a Python object key; a failure in it (a dict key's own `__eq__` or
// `__hash__`) is the GetItem's or the In's, at its position. ItemOfLocal also stands for
// `d.get(k)` and `d.get(k, default)` with the key and default loaded right after the dict: one
// step for an exact dict, a handle or int key and a default that is its own answer.
tl::expected<uint32_t, VMError> fused_local_read(VM& vm, Frame& frame, const host::HostHandle& host, Instruction ins,
                                                 std::size_t ip);

// The commonest fused reads, decided inline in their dispatch arm before fused_local_read is
// asked: xs[k] and xs[i op n] on an exact list or tuple at a small int in range, d[s] on an exact
// dict at an exact str key, and s in c / s not in c (with the ToBool after it) on an exact dict,
// set or frozenset, d.get(s) / d.get(s, default) on an exact dict, and x.name read from a member
// slot; len(c[k]) of the first two forms on the builtin len with the Call too. Nothing runs when `ran` is 0
// (the arm goes on to fused_local_read). Else the step ran `ran` instructions after the load and
// its result is `word`, or a pending Python error (Failed: a missing key, a failing comparison),
// or an item to convert outside (Convert: a new reference to a float, a big int or another
// object whose word is more than the table's), or nothing (Stored: an unpack whose stores into
// locals ran with it; Replaced: the StoreLocal after an item read ran with it, and `item` is
// the local's old object to drop, or null when nothing else is to go). A step that may run Python code (a dict or set
// lookup: a key whose hash equals the str's is compared by its own __eq__) first calls
// `sync(n)`, which moves the loop past the step's first n instructions and writes its position
// and count out, as fused_local_read leaves them; a step that runs none leaves them to the loop.
struct InPlaceRead {
  enum class Left : uint8_t { Word, Failed, Convert, Stored, Replaced };
  // Sixteen bytes, so that the answer comes back in two registers. A step runs fewer than 256
  // instructions (an index run is at most kMaxIndexLength).
  uint8_t ran = 0;
  // Of those, the instructions the step entered through `sync` (the loop's position and count
  // made current) before it ran a lookup that may run Python code; 0 for a step that runs none.
  uint8_t synced = 0;
  Left left = Left::Word;
  union {
    Value word;      // Word: the result, owned
    PyObject* item;  // Convert: the item, a new reference; Replaced: the old object, or null
  };
  InPlaceRead() : word(kNil) {}
};
static_assert(sizeof(InPlaceRead) == 16 && std::is_trivially_copyable_v<InPlaceRead>);

namespace item_detail {

// Whether a method name is `get`, looked at once per fused step: three bytes compared in place
// (the string's operator== against a literal measured its length and called memcmp).
inline bool is_get_name(const std::string& name) {
  return name.size() == 3 && name[0] == 'g' && name[1] == 'e' && name[2] == 't';
}

// `i op n` on two small ints as the arithmetic arms make it (Mod takes the divisor's sign);
// false when either is not a small int, n is 0 for Mod, or the result leaves the small ints.
inline bool small_int_step(Value i, Value n, OpCode op, Value& out) {
  if (!i.is_int() || !n.is_int()) return false;
  const int64_t x = i.as_int(), y = n.as_int();
  int64_t r = 0;
  switch (op) {
    case OpCode::Add: r = x + y; break;
    case OpCode::Sub: r = x - y; break;
    case OpCode::Mul:
      if (__builtin_mul_overflow(x, y, &r)) return false;
      break;
    case OpCode::Mod:
      if (y == 0) return false;
      r = x % y;
      if (r != 0 && ((r < 0) != (y < 0))) r += y;
      break;
    default:
      return false;
  }
  if (!word::fits_small_int(r)) return false;
  out = small_int(r);
  return true;
}

// The word a LoadLocal or LoadConst pushes, without its reference; false for anything else.
inline bool load_in_place(const Frame& frame, Instruction load, Value& out) {
  if (load.op == OpCode::LoadLocal) {
    out = load.arg < frame.locals.size() ? frame.locals[load.arg] : kNil;
    return true;
  }
  if (load.op != OpCode::LoadConst) return false;
  const auto& constants = frame.code->constants;
  out = load.arg < constants.size() ? constants[load.arg].get() : kNil;
  return true;
}

// The word of an object found in a container, decided without leaving the thread's hands: a
// bool, None or small int as an immediate; anything else left to convert (a new reference).
// A plain handle object is not decided here (it takes a visit).
inline bool immediate_word(PyObject* found, Value& word) {
  if (found == Py_None) word = kNil;
  else if (found == Py_True || found == Py_False) word = value_from_bool(found == Py_True);
  else return exact_small_int_word(found, word);
  return true;
}
inline void found_word(PyObject* found, InPlaceRead& read) {
  if (found == Py_None) {
    read.word = kNil;
  } else if (found == Py_True || found == Py_False) {
    read.word = value_from_bool(found == Py_True);
  } else if (Value small; exact_small_int_word(found, small)) {
    read.word = small;
  } else {
    read.left = InPlaceRead::Left::Convert;
    read.item = Py_NewRef(found);
  }
}

// The local that the StoreLocal right after an item read names (`k = keys[i]`), when the read
// may store into it itself; `locals` is null for none.
struct LocalStore {
  LocalSlots* locals = nullptr;
  const Instruction* next = nullptr;  // the instruction after the read, if the fetch reaches it
};

// Whether the local can take the read's word in the read's own visit: its old word is a handle
// (given back in that visit) or owns nothing, and nothing traces the table.
inline bool store_target_ready(LocalStore target) {
  if (!target.next || target.next->op != OpCode::StoreLocal || target.next->arg >= target.locals->size()) return false;
  const Value old = (*target.locals)[target.next->arg];
  return (old.is(Tag::Handle) || !value_detail::owns_reference(old)) && !table_trace_armed();
}

// The StoreLocal after the read, in the visit that makes the word of `found` (borrowed; held by
// its container): the old word's slot is given back before the new one is taken, so that a
// local overwritten each time round a loop keeps one slot (the free list hands back the slot
// just freed). The old object, when that was its last handle reference, is left for the caller
// to drop outside the table. False, with nothing done, for a target that is not ready and an
// item whose word needs more than the visit (a float, a big int).
inline bool store_into_local(ObjectTable::Visit& visit, LocalStore target, PyObject* found, InPlaceRead& read) {
  if (!visit.plain() || !store_target_ready(target)) return false;
  Value word = kNil;
  const bool object = is_plain_handle_object(found);
  if (!object && !immediate_word(found, word)) return false;
  Value& local = (*target.locals)[target.next->arg];
  const Value old = local;
  if (object && old.is(Tag::Handle)) {
    if (PyObject* replaced = visit.reuse(old.index(), found)) {
      local = handle_value(old.index());  // a plain object: never a NaN float
      read.item = replaced;
      read.left = InPlaceRead::Left::Replaced;
      read.ran += 1;
      return true;
    }
  }
  read.item = old.is(Tag::Handle) ? visit.release_keeping(old.index()) : nullptr;
  if (object) word = handle_value(visit.insert(PyRef::borrow(found)));
  local = word;
  read.left = InPlaceRead::Left::Replaced;
  read.ran += 1;
  return true;
}

// `len(c[k])`: whether the word under the item (the callee of the `Call 1` after the GetItem)
// is the builtin len.
inline bool len_callee(ObjectTable::Visit& visit, const OperandStack& stack, PyObject* len) {
  if (stack.empty()) return false;
  const Value callee = stack.back();
  return callee.is(Tag::Handle) && visit.borrow(callee.index()) == len;
}

// The call of len answered in the step: the size is the result, and the callee's word is given
// back and taken off.
inline void give_back_len(ObjectTable::Visit& visit, OperandStack& stack, Py_ssize_t size, InPlaceRead& read) {
  visit.release(stack.back().index());
  stack.pop_back();
  read.word = small_int(size);
  read.ran += 1;
}

// `len(c[k])` with the item of an exact list or tuple: answered here when the callee is the
// builtin len and the item a builtin container (whose size runs no Python code).
inline bool len_of_item(ObjectTable::Visit& visit, OperandStack& stack, PyObject* len, PyObject* item,
                        InPlaceRead& read) {
  Py_ssize_t size = 0;
  if (!exact_container_size(item, size) || !word::fits_small_int(size) || !len_callee(visit, stack, len)) return false;
  give_back_len(visit, stack, size, read);
  return true;
}

// A missing key of an exact dict: Python's own KeyError, made as the dict makes it.
[[gnu::noinline]] void set_missing_key_error(PyObject* key);

// PyDict_GetItemWithError of an exact dict at an exact str key, by the key's known hash
// (dict_key_hash.h). Out of line, as the call it replaces: the reads inlined into the dispatch
// loop keep their registers.
[[gnu::noinline]] PyObject* str_key_item(PyObject* dict, PyObject* key);

// The item of the exact dict `dict` at the small int `n`, where its table holds the
// interpreter's own object of n (a dict filled at small int keys), borrowed; null for anything
// else. Runs no Python code.
[[gnu::noinline]] PyObject* dict_int_item_held(PyObject* dict, int64_t n);

// `c[key]` of read_item_in_place (`ran` instructions after the load; `len(c[key])` with the Call
// too where `len` is the builtin len, known before, and `len_stack` its stack) on an exact dict at an exact str key that the dict's table
// holds itself (a record read at a constant key), answered in one visit: nothing runs, and so
// the read needs no reference of its own to the dict or the key nor the loop's position written
// out. Nothing run (`ran` 0) for anything else, which the general read then takes. Out of line:
// the dispatch loop keeps its registers.
[[gnu::noinline]] InPlaceRead dict_str_read_held(uint32_t ran, Value container, Value key, PyObject* len,
                                               OperandStack* len_stack);

// `s[i]` of read_item_in_place on the exact str `s`, which its container's word holds, `ran`
// instructions after the load, with `at` the instruction after the GetItem and `budget` the
// instructions left before the fetch stops from there: with `s[i] == t`, `s[i] != t`, `s[i] in t`
// or `s[i] not in t` right after (t a local or a constant that is an exact str), the test's
// bool, the two counted with the read, with no str made for the character; else the
// character's word (the Latin-1
// ones Python's own shared strs). Nothing run for an index out of range or a str that is not
// ready (the plain read reports what it finds). Runs no Python code. Out of line, in a visit of
// its own: the dispatch loop inlines the reads around it and keeps its registers.

[[gnu::noinline]] InPlaceRead str_character_in_place(PyObject* s, int64_t index, uint32_t ran, const Frame& frame,
                                                     const Instruction* at, int64_t budget);

// `c[key]` on the container word `c`, `ran` instructions after the load; `character(s, i)` reads
// `s[i]` of an exact str (str_character_in_place), worked out only there.
template <class Character, class Sync>
[[gnu::always_inline]] inline InPlaceRead read_item_in_place(uint32_t ran, Value container, Value key,
                                                            OperandStack* len_stack, LocalStore target,
                                                            Character&& character, Sync&& sync) {
  InPlaceRead read;
  if (!container.is(Tag::Handle)) return read;
  // Known before the table is entered: its first use looks the builtin up.
  PyObject* const len = len_stack ? builtin_len_function() : nullptr;
  if (key.is_int()) {
    ObjectTable::Visit visit(object_table());
    PyObject* c = visit.borrow(container.index());
    PyObject* item = nullptr;
    if (PyList_CheckExact(c)) {
      int64_t i = key.as_int();
      const Py_ssize_t size = PyList_GET_SIZE(c);
      if (i < 0) i += size;
      if (i >= 0 && i < size) item = PyList_GET_ITEM(c, i);
    } else if (PyTuple_CheckExact(c)) {
      int64_t i = key.as_int();
      const Py_ssize_t size = PyTuple_GET_SIZE(c);
      if (i < 0) i += size;
      if (i >= 0 && i < size) item = PyTuple_GET_ITEM(c, i);
    } else if (PyDict_CheckExact(c)) {
      item = dict_int_item_held(c, key.as_int());
    } else if (PyUnicode_CheckExact(c)) {
      visit.end();
      return character(c, key.as_int());
    }
    if (!item) return read;
    read.ran = static_cast<uint8_t>(ran);
    if (len && len_of_item(visit, *len_stack, len, item, read)) return read;
    // The item's word is made while the container holds it.
    if (target.next && store_into_local(visit, target, item, read)) return read;
    if (is_plain_handle_object(item)) read.word = handle_value(visit.insert(PyRef::borrow(item)));
    else found_word(item, read);
    return read;
  }
  if (!key.is(Tag::Handle)) return read;
  if (const InPlaceRead held = dict_str_read_held(ran, container, key, len, len_stack); held.ran != 0) return held;
  PyObject* c = nullptr;
  PyObject* k = nullptr;
  bool len_call = false;
  {
    ObjectTable::Visit visit(object_table());
    c = visit.borrow(container.index());
    if (!PyDict_CheckExact(c)) return read;
    k = visit.borrow(key.index());
    if (!PyUnicode_CheckExact(k)) return read;
    len_call = len && len_callee(visit, *len_stack, len);
  }
  // Held while the lookup runs: a key of the dict whose hash equals the str's is compared by its
  // own __eq__, which may run Python code (and drop the frame's words of the dict or the key).
  Py_INCREF(c);
  Py_INCREF(k);
  sync(ran);
  read.ran = read.synced = static_cast<uint8_t>(ran);
  PyObject* found = str_key_item(c, k);  // borrowed
  if (!found) {
    if (!PyErr_Occurred()) set_missing_key_error(k);
    read.left = InPlaceRead::Left::Failed;
  } else if (Py_ssize_t size = 0; len_call && exact_container_size(found, size) && word::fits_small_int(size)) {
    ObjectTable::Visit visit(object_table());
    give_back_len(visit, *len_stack, size, read);
  } else if (is_plain_handle_object(found)) {
    Py_INCREF(found);
    ObjectTable::Visit visit(object_table());
    read.word = handle_value(visit.insert(PyRef::steal(found)));
  } else {
    found_word(found, read);
  }
  Py_DECREF(k);
  Py_DECREF(c);
  return read;
}

// The instruction after a read of `ran` instructions after its load (`ip` past the load), for
// a StoreLocal there to run with the read, when the fetch would reach it before it stops
// (`budget` instructions left).
inline LocalStore local_store_after(Frame& frame, const Instruction* bytecode, std::size_t size, std::size_t ip,
                                    uint32_t ran, int64_t budget) {
  if (ip + ran >= size || budget <= static_cast<int64_t>(ran) + 1) return {};
  return {&frame.locals, bytecode + ip + ran};
}

// `item in c` of an exact dict, set, frozenset, list or tuple, as Python's `in` answers it: 1 or
// 0, -1 with the error set. The items' __eq__ may run Python code: the caller holds both objects.
// Out of line, as the calls it replaces: the reads inlined into the dispatch loop keep their
// registers.
[[gnu::noinline]] int exact_contains(PyObject* c, PyObject* item);

// `item in container` (negated for NotIn) at an exact str item in an exact dict, set, frozenset,
// list or tuple; `ran` is 2, or 3 with the ToBool after the test (which leaves the bool as it is).
template <class Sync>
[[gnu::always_inline]] inline InPlaceRead contains_in_place(uint32_t ran, Value item, Value container, bool negate,
                                                           Sync&& sync) {
  InPlaceRead read;
  if (!container.is(Tag::Handle) || !item.is(Tag::Handle)) return read;
  PyObject* c = nullptr;
  PyObject* i = nullptr;
  {
    ObjectTable::Visit visit(object_table());
    c = visit.borrow(container.index());
    if (!PyDict_CheckExact(c) && !PyAnySet_CheckExact(c) && !PyList_CheckExact(c) && !PyTuple_CheckExact(c))
      return read;
    i = visit.borrow(item.index());
    if (!PyUnicode_CheckExact(i)) return read;
  }
  Py_INCREF(c);
  Py_INCREF(i);
  sync(2);  // a failure is the test's, not the ToBool's
  read.ran = static_cast<uint8_t>(ran);
  read.synced = 2;
  const int found = PyDict_CheckExact(c) ? PyDict_Contains(c, i) : exact_contains(c, i);
  Py_DECREF(i);
  Py_DECREF(c);
  if (found < 0) {
    read.left = InPlaceRead::Left::Failed;
    return read;
  }
  read.word = value_from_bool((found == 1) != negate);
  return read;
}

}  // namespace item_detail

namespace item_detail {

// The key of a longer <int index> run (see mark_fused_local_reads) from `ip` to its GetItem,
// every load a small int and every step kept within the small ints, and the instructions it
// holds with the GetItem; 0 for anything else.
inline uint32_t small_int_index_in_place(const Frame& frame, const Instruction* bytecode, std::size_t size,
                                         std::size_t ip, Value& key) {
  Value stack[peephole_detail::kMaxIndexLength];
  std::size_t depth = 0;
  for (std::size_t k = ip; k < size && k - ip < peephole_detail::kMaxIndexLength; ++k) {
    const Instruction ins = bytecode[k];
    Value v = kNil;
    if (load_in_place(frame, ins, v)) {
      if (!v.is_int()) return 0;
      stack[depth++] = v;
      continue;
    }
    if (ins.op == OpCode::GetItem) {
      if (depth != 1 || ins.arg != args::kGetItemKey) return 0;
      key = stack[0];
      return static_cast<uint32_t>(k - ip + 1);
    }
    if (depth < 2 || !small_int_step(stack[depth - 2], stack[depth - 1], ins.op, v)) return 0;
    stack[--depth - 1] = v;
  }
  return 0;
}

// `d.get(s)` and `d.get(s, default)` on an exact dict at an exact str key, the key and the
// default loaded from locals or constants right after the dict, the default a word that is its
// own answer (as fused_dict_get takes it); `call` is the CallMethod's index.
template <class Sync>
[[gnu::always_inline]] inline InPlaceRead dict_get_in_place(VM& vm, Frame& frame, const host::HostHandle& host,
                                                           const Instruction* bytecode, std::size_t ip,
                                                           std::size_t call, Value receiver, Sync&& sync) {
  InPlaceRead read;
  const uint32_t argc = static_cast<uint32_t>(call - ip);
  const std::vector<std::string>& names = frame.code->names;
  const uint32_t name_index = args::call_method_name(bytecode[call].arg);
  if (args::call_method_positional(bytecode[call].arg) != argc || name_index >= names.size() ||
      !is_get_name(names[name_index]))
    return read;
  Value key = kNil, fallback = kNil;
  load_in_place(frame, bytecode[ip], key);
  if (argc == 2) load_in_place(frame, bytecode[ip + 1], fallback);
  const bool reusable =
      fallback.is(Tag::Handle) || !fallback.is_tagged() || fallback.is_int() || fallback.is_bool() || fallback.is_nil();
  if (!receiver.is(Tag::Handle) || !key.is(Tag::Handle) || !reusable) return read;
  // Found where the table holds the key itself: no key's __eq__ runs, and the default goes unused.
  if (const InPlaceRead held = dict_str_read_held(argc + 1, receiver, key, nullptr, nullptr); held.ran != 0) return held;
  PyObject* dict = nullptr;
  PyObject* k = nullptr;
  {
    ObjectTable::Visit visit(object_table());
    dict = visit.borrow(receiver.index());
    if (!PyDict_CheckExact(dict)) return read;
    k = visit.borrow(key.index());
    if (!PyUnicode_CheckExact(k)) return read;
    if (fallback.is(Tag::Handle)) visit.retain(fallback.index());
  }
  // Held while the lookup runs, as for an item read; a key's own __eq__ counts as a call into
  // Python for the frame's globals.
  Py_INCREF(dict);
  Py_INCREF(k);
  sync(argc + 1);
  read.ran = read.synced = static_cast<uint8_t>(argc + 1);
  const uint64_t generation = read_scope_write_generation();
  PyObject* found = str_key_item(dict, k);  // borrowed
  Py_XINCREF(found);
  Py_DECREF(k);
  Py_DECREF(dict);
  if (read_scope_write_generation() != generation) [[unlikely]]
    refresh_locals_from_globals(vm, frame, host, generation);
  if (!found) {
    if (PyErr_Occurred()) {
      if (fallback.is(Tag::Handle)) release_vm_value(vm, fallback);
      read.left = InPlaceRead::Left::Failed;
      return read;
    }
    read.word = fallback;
    return read;
  }
  if (fallback.is(Tag::Handle)) release_vm_value(vm, fallback);
  if (is_plain_handle_object(found)) {
    ObjectTable::Visit visit(object_table());
    read.word = handle_value(visit.insert(PyRef::steal(found)));
    return read;
  }
  found_word(found, read);
  Py_DECREF(found);
  return read;
}

// `x.name` on a Python object in a local whose type keeps the attribute in a member slot that an
// earlier read of this name found (AttributeNameCache::member_of): read there, in the visit that
// borrows the object.
[[gnu::always_inline]] inline InPlaceRead member_in_place(VM& vm, const Frame& frame, uint32_t name_index,
                                                         Value receiver) {
  InPlaceRead read;
  if (!receiver.is(Tag::Handle)) return read;
  ObjectTable::Visit visit(object_table());
  PyObject* object = visit.borrow(receiver.index());
  PyObject* member = vm.attribute_names.member_of(frame.code->serial.value(), name_index, object);
  if (!member) return read;
  read.ran = 1;
  // The word is made while the object holds the member.
  if (is_plain_handle_object(member)) read.word = handle_value(visit.insert(PyRef::borrow(member)));
  else found_word(member, read);
  return read;
}

inline constexpr uint32_t kUnpackIntoLocals = 8;

// What the entry of an UnpackSequence (core/vm/inline_cache.h; the instruction never adapts, so
// its entry is free) remembers of the stores after it, which the code as compiled fixes: the
// targets were read (one local a byte of `key`, the instructions they stand for in `kind`, the
// highest target plus one in `slot`), or they are no run of distinct StoreLocals.
inline constexpr uint16_t kUnpackTargetsRead = 1;
inline constexpr uint16_t kUnpackTargetsRefused = 2;

// The targets of `count` items unpacked at `ip` (the UnpackSequence), read from the code into
// `entry`: the StoreLocals after it (the last one between a DupTop and a PopTop where the
// assignment's own value is dropped), distinct locals below 64 and below `nlocals`. False, the
// entry marked refused, for any other code.
inline bool read_unpack_targets(const Instruction* bytecode, std::size_t size, std::size_t ip, uint32_t count,
                                std::size_t nlocals, InlineCache& entry) {
  uint64_t targets = 0;
  uint64_t stored = 0;  // the targets seen, as bits (a local past the 64th takes the plain way)
  uint32_t ran = count + 1;
  uint32_t highest = 0;
  bool run = count != 0 && count <= kUnpackIntoLocals && ip + count < size;
  for (uint32_t k = 0; run && k < count; ++k) {
    std::size_t at = ip + 1 + k;
    if (k + 1 == count && bytecode[at].op == OpCode::DupTop) {
      if (at + 2 >= size || bytecode[at + 2].op != OpCode::PopTop) {
        run = false;
        break;
      }
      ++at;
      ran = count + 3;
    }
    const Instruction store = bytecode[at];
    if (store.op != OpCode::StoreLocal || store.arg >= nlocals || store.arg >= 64 || (stored >> store.arg & 1)) {
      run = false;
      break;
    }
    stored |= uint64_t{1} << store.arg;
    targets |= uint64_t{store.arg} << (8 * k);
    highest = std::max(highest, store.arg + 1);
  }
  if (!run) {
    entry.flags = kUnpackTargetsRefused;
    return false;
  }
  entry.key = targets;
  entry.kind = ran;
  entry.slot = highest;
  entry.flags = kUnpackTargetsRead;
  return true;
}

// `(a, b) = p` with p in a local: UnpackSequence of `count` and the `count` StoreLocals after it
// (read_unpack_targets, remembered in the UnpackSequence's `entry` after the first time),
// on an exact tuple or list of that many items that are plain handle objects, None, bools,
// small ints or exact floats that are not NaN (read straight out of the object; a NaN keeps its
// object), into locals (not p) whose words own nothing (there is nothing to give back, so no
// Python code can run), in one visit.
[[gnu::always_inline]] inline InPlaceRead unpack_into_locals(Frame& frame, const Instruction* bytecode,
                                                            std::size_t size, std::size_t ip, uint32_t count,
                                                            int64_t budget, Value sequence_word, InlineCache& entry) {
  InPlaceRead read;
  if (!sequence_word.is(Tag::Handle) || (entry.flags & kUnpackTargetsRefused)) return read;
  if (!(entry.flags & kUnpackTargetsRead) && !read_unpack_targets(bytecode, size, ip, count, frame.locals.size(), entry))
    return read;
  const uint32_t ran = entry.kind;
  const uint64_t packed = entry.key;
  if (budget <= ran || entry.slot > frame.locals.size() || count > kUnpackIntoLocals) return read;
  Value* const locals = frame.locals.data();
  ObjectTable::Visit visit(object_table());
  PyObject* sequence = visit.borrow(sequence_word.index());
  if (!sequence || !(PyTuple_CheckExact(sequence) || PyList_CheckExact(sequence)) ||
      PySequence_Fast_GET_SIZE(sequence) != static_cast<Py_ssize_t>(count))
    return read;
  PyObject** items = PySequence_Fast_ITEMS(sequence);
  uint32_t objects = 0;  // the items that are plain handle objects, as bits
  // One pass reads each item, tests its target and writes a word that owns nothing straight in,
  // the target's old word (which owns nothing either) kept: a pass that gives up puts those back,
  // as the general unpack that then runs may fail converting an item before any store. The
  // records this serves most are of floats, tested first on the item's type read once.
  Value before[kUnpackIntoLocals];
  uint64_t target = packed;
  uint32_t k = 0;
  for (; k < count; ++k, target >>= 8) {
    Value& local = locals[target & 0xFF];
    if (value_detail::owns_reference(before[k] = local)) break;
    PyObject* const item = items[k];
    PyTypeObject* const type = Py_TYPE(item);
    if (type == &PyFloat_Type) {
      const double number = PyFloat_AS_DOUBLE(item);
      if (std::isnan(number)) break;  // a NaN keeps its object
      local = value_from_float(number);
    } else if (type == &PyLong_Type) {
      if (!exact_small_int_word(item, local)) break;
    } else if (item == Py_None) {
      local = kNil;
    } else if (item == Py_True || item == Py_False) {
      local = value_from_bool(item == Py_True);
    } else if (!is_plain_handle_object(item)) {
      break;
    } else {
      objects |= 1u << k;
    }
  }
  if (k != count) [[unlikely]] {
    for (uint32_t j = 0; j < k; ++j) locals[(packed >> (8 * j)) & 0xFF] = before[j];
    return read;
  }
  // The objects last, once nothing can give up: each takes a handle of its own.
  for (uint32_t k = 0; objects != 0; ++k, objects >>= 1)
    if (objects & 1) locals[(packed >> (8 * k)) & 0xFF] = handle_value(visit.insert(PyRef::borrow(items[k])));
  read.ran = static_cast<uint8_t>(ran);
  read.left = InPlaceRead::Left::Stored;
  return read;
}

}  // namespace item_detail

// ItemOfLocal, ItemOfLocalIndexed and LocalInLocal at `ins` (the load), `ip` past it in `bytecode`
// (the code as compiled, not the run copy whose fused marks stand for its loads), with
// `budget` instructions left before the fetch stops: the forms above, else nothing run.
//
// Inlined into the dispatch loop where the compiler optimizes; out of line where it does not (a
// debug or address-sanitizer build gives every local of an inlined step its own place in the
// loop's frame, which every nested run stacks).
#if defined(__OPTIMIZE__) && !defined(__SANITIZE_ADDRESS__)
#define VELMOR_READ_IN_PLACE_INLINE [[gnu::always_inline]]
#else
#define VELMOR_READ_IN_PLACE_INLINE [[gnu::noinline]]
#endif
template <class Sync>
VELMOR_READ_IN_PLACE_INLINE inline InPlaceRead fused_read_in_place(VM& vm, Frame& frame, const host::HostHandle& host,
                                                             const Instruction* bytecode, std::size_t size,
                                                             std::size_t ip, Instruction ins, int64_t budget,
                                                             Sync&& sync) {
  const Value first = ins.arg < frame.locals.size() ? frame.locals[ins.arg] : kNil;
  Value key = kNil;
  if (ip + 1 >= size) return {};
  switch (ins.op) {
    case OpCode::ItemOfLocal: {
      const Instruction after = bytecode[ip + 1];
      if (after.op == OpCode::GetItem) {
        if (after.arg != args::kGetItemKey || budget <= 2 || !item_detail::load_in_place(frame, bytecode[ip], key))
          return {};
        // `len(c[k])`: the Call may run with the read.
        const bool then_call = budget > 3 && ip + 2 < size && bytecode[ip + 2].op == OpCode::Call && bytecode[ip + 2].arg == 1;
        return item_detail::read_item_in_place(2, first, key, then_call ? &frame.stack : nullptr,
                                               item_detail::local_store_after(frame, bytecode, size, ip, 2, budget),
                                               [&](PyObject* s, int64_t i) {
                                                 return item_detail::str_character_in_place(s, i, 2, frame,
                                                                                            bytecode + ip + 2,
                                                                                            budget - 2);
                                               },
                                               sync);
      }
      const OpCode load = bytecode[ip].op;
      if (load == OpCode::GetAttr) return item_detail::member_in_place(vm, frame, bytecode[ip].arg, first);
      if (load == OpCode::UnpackSequence)
        return item_detail::unpack_into_locals(frame, bytecode, size, ip, bytecode[ip].arg, budget, first,
                                               frame.code->run_bytecode.caches()[ip]);
      if (load != OpCode::LoadLocal && load != OpCode::LoadConst) return {};
      const std::size_t call = after.op == OpCode::CallMethod ? ip + 1 : ip + 2;
      if (call >= size || bytecode[call].op != OpCode::CallMethod || budget <= static_cast<int64_t>(call - ip + 1))
        return {};
      if (call == ip + 2 && after.op != OpCode::LoadLocal && after.op != OpCode::LoadConst) return {};
      return item_detail::dict_get_in_place(vm, frame, host, bytecode, ip, call, first, sync);
    }
    case OpCode::ItemOfLocalIndexed: {
      uint32_t ran = 0;
      if (ip + 3 < size && bytecode[ip].op == OpCode::LoadLocal && bytecode[ip + 1].op == OpCode::LoadConst &&
          bytecode[ip + 3].op == OpCode::GetItem && bytecode[ip + 3].arg == args::kGetItemKey) {
        Value i = kNil, n = kNil;
        item_detail::load_in_place(frame, bytecode[ip], i);
        item_detail::load_in_place(frame, bytecode[ip + 1], n);
        if (!item_detail::small_int_step(i, n, bytecode[ip + 2].op, key)) return {};
        ran = 4;
      } else {
        ran = item_detail::small_int_index_in_place(frame, bytecode, size, ip, key);
      }
      if (ran == 0 || budget <= ran) return {};
      return item_detail::read_item_in_place(ran, first, key, nullptr,
                                             item_detail::local_store_after(frame, bytecode, size, ip, ran, budget),
                                             [&](PyObject* s, int64_t i) {
                                               return item_detail::str_character_in_place(s, i, ran, frame,
                                                                                          bytecode + ip + ran,
                                                                                          budget - ran);
                                             },
                                             sync);
    }
    case OpCode::LocalInLocal: {
      if (bytecode[ip].op != OpCode::LoadLocal ||
          (bytecode[ip + 1].op != OpCode::In && bytecode[ip + 1].op != OpCode::NotIn))
        return {};
      const uint32_t ran = ip + 2 < size && bytecode[ip + 2].op == OpCode::ToBool ? 3 : 2;
      if (budget <= ran) return {};
      item_detail::load_in_place(frame, bytecode[ip], key);
      return item_detail::contains_in_place(ran, first, key, bytecode[ip + 1].op == OpCode::NotIn, sync);
    }
    default:
      return {};
  }
}

// kStoreItemOfLocalsOp (core/vm/item_store_marks.h): `d[k] = <value>`, or an item update at a
// key worked out (`c[key] = c[key] + v` of a list or a dict), in one step, while
// nothing observes instructions, entered with the frame's position (`ip`, past the mark: the key's run)
// and the VM's count current and `budget` instructions left before the fetch stops. `next` is
// the instruction the loop goes on at, 0 when the step ran nothing (the mark then runs as its
// LoadLocal). Else the instructions before `next` ran, counted in the VM's count with the frame
// past them (or at the failing one), and the step left:
//   Stored   the store ran (nothing pushed);
//   Failed   a read or the store failed: the Python error is pending, and what the instructions
//            before the failing one would have left is on the stack, as on the plain road;
//   Partial  the step stopped before `next`: the words of d and k and of the values worked out
//            so far are on the stack, as the instructions before it would have left them, and
//            `item` (a new reference) is a read's item for the loop to convert and push, or null.
// kCountIntoTopOp (the key's LoadLocal, `ip` the dict's second read) is taken here as well, with
// the same outcomes: its dict's word is on the stack already, and a stored counter takes it off.
// Out of line, so that the dispatch loop stays the size it was.
struct InPlaceStore {
  enum class Left : uint8_t { Stored, Failed, Partial };
  std::size_t next = 0;
  PyObject* item = nullptr;
  Left left = Left::Stored;
};
InPlaceStore store_item_of_locals(VM& vm, Frame& frame, const host::HostHandle& host, Instruction ins,
                                  std::size_t ip, int64_t budget);

// The pending Python error of a read in place that failed, taken.
VMError read_in_place_failure();
// The word of the item a read in place left to convert; the reference is given back.
tl::expected<Value, VMError> read_in_place_word(PyObject* item);


// `item in container` of the In and NotIn arms, tried before membership_instruction: a str in
// an exact str (no Python code runs), and a handle or small int item in an exact dict, set,
// frozenset, list or tuple (a key's or an element's __eq__ may run Python code: the arms are
// entered with their position and count written out). 1 or 0 with both words given back; 2
// with both given back and the test's Python error pending; -1, with nothing done, for anything
// else (a struct container, whose op_in decides; another container; the table trace armed for a
// container's test).
[[gnu::noinline]] int membership_first_try(Value item, Value container);

// Is, IsNot: pops right, then left; pushes the identity (negated for IsNot).
inline void identity_instruction(VM& vm, OperandStack& stack, bool negate) {
  const Value right = stack.empty() ? kNil : stack.back();
  if (!stack.empty()) stack.pop_back();
  const Value left = stack.empty() ? kNil : stack.back();
  if (!stack.empty()) stack.pop_back();
  const bool same = value_is(left, right);
  if (value_detail::owns_reference(left)) release_vm_value(vm, left);
  if (value_detail::owns_reference(right)) release_vm_value(vm, right);
  stack.push_back(value_from_bool(same != negate));
}

}  // namespace velmor::vm
