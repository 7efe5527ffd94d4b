// Container building and unpacking. Operands taken from the stack are converted to Python and
// released at once, so a failure later on leaves nothing of them owned here. A build asking for
// more operands than the stack holds is malformed code and fails before anything is allocated
// for it; unpacking collects at most kMaxUnpackItems items.
#include "runtime/vm/instructions/collection_instructions.h"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "runtime/value/object_table.h"
#include "runtime/value/operand_visit.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_error.h"
#include "runtime/value/py_error_mapping.h"
#include "runtime/value/py_ref.h"
#include "runtime/vm/adaptive/list_store_sites.h"
#include "runtime/vm/adaptive/spare_float_sequences.h"
#include "runtime/vm/instructions/instruction_messages.h"
#include "runtime/vm/instructions/item_instructions.h"
#include "runtime/vm/instructions/number_format.h"

namespace velmor::vm {
namespace {

using Objects = std::vector<PyRef>;

VMError collection_python_failure() { return pyerr_to_vm_error(PyError::fetch()); }

// The operand word as a Python object, its reference given back (a handle's in the same visit
// to the table that reads it).
PyRef take_word_object(VM& vm, Value v) {
  PyRef object = to_pyobject_taking_handle(v);
  if (!v.is(Tag::Handle) && value_detail::owns_reference(v)) release_vm_value(vm, v);
  return object;
}

// The top operand as a Python object; nil when the stack is empty.
PyRef take_top_object(VM& vm, OperandStack& stack) {
  if (stack.empty()) return to_pyobject(kNil);
  Value v = stack.back();
  stack.pop_back();
  return take_word_object(vm, v);
}

// The top n operands as Python objects, deepest first; the words are released. The caller
// has checked that the stack holds n.
tl::expected<Objects, VMError> take_operand_objects(VM& vm, OperandStack& stack, std::size_t n) {
  Objects objects;
  objects.reserve(n);
  const std::size_t base = stack.size() - n;
  // Every word is converted before any other is released, as a struct instance's fields may
  // go with its last word.
  for (std::size_t i = base; i < stack.size(); ++i) objects.push_back(to_pyobject_taking_handle(stack[i]));
  for (std::size_t i = base; i < stack.size(); ++i)
    if (!stack[i].is(Tag::Handle) && value_detail::owns_reference(stack[i])) release_vm_value(vm, stack[i]);
  stack.resize(base);
  for (const PyRef& o : objects)
    if (!o) return tl::unexpected(collection_python_failure());
  return objects;
}

constexpr std::size_t kDirectBuildItems = 16;

// BuildList, BuildTuple whose operands are all small ints, floats, bools or nil (what arithmetic
// leaves): each made straight into the new object by its own kind's call (they convert without
// the table), which is stored in one visit; there is nothing to give back. Empty, with the stack
// untouched, when an operand is any other word or an object cannot be made (the general road
// then meets the failure and reports it).
std::optional<StackResult> build_sequence_of_immediates(OperandStack& stack, std::size_t n, bool tuple) {
  const Value* const items = stack.end() - n;
  for (std::size_t i = 0; i < n; ++i) {
    const Value w = items[i];
    if (!(w.is_int() || w.is_float() || w.is_bool() || w.is_nil())) return std::nullopt;
  }
  const auto size = static_cast<Py_ssize_t>(n);
  PyObject* const sequence = tuple ? PyTuple_New(size) : PyList_New(size);
  if (!sequence) {
    PyErr_Clear();
    return std::nullopt;
  }
  PyObject** const slots = PySequence_Fast_ITEMS(sequence);
  for (std::size_t i = 0; i < n; ++i) {
    const Value w = items[i];
    PyObject* const item = w.is_int()     ? PyLong_FromLongLong(w.as_int())
                           : w.is_float() ? PyFloat_FromDouble(w.as_float())
                                          : Py_NewRef(w.is_nil() ? Py_None : (w.as_bool() ? Py_True : Py_False));
    if (!item) [[unlikely]] {
      // The items made so far go with the sequence, whose empty places it skips.
      PyErr_Clear();
      Py_DECREF(sequence);
      return std::nullopt;
    }
    slots[i] = item;
  }
  const Value built = handle_value(object_table().insert(PyRef::steal(sequence)));
  stack.resize(stack.size() - n);
  stack.push_back(built);
  return StackResult{};
}

// BuildList, BuildTuple of at most 16 operands that are handles (a record of strs) and small ints,
// floats, bools or nil: the numbers made straight into the new object, then one visit moves the
// handles' references into it (a temporary's slot handing over its own) and stores it. No operand
// owns anything after that, so nothing is given back. False, with the stack untouched, when there
// is no handle (build_sequence_of_immediates' case), an operand is any other word or an object
// cannot be made (the general road then meets the failure and reports it; the items made so far
// go with the sequence, whose empty places it skips).
[[gnu::noinline]] bool build_sequence_of_words(OperandStack& stack, std::size_t n, bool tuple) {
  if (n > kDirectBuildItems || n > stack.size()) return false;
  const Value* const items = stack.end() - n;
  uint32_t handles = 0;  // the operands that are handles, as bits
  for (std::size_t i = 0; i < n; ++i) {
    const Value w = items[i];
    if (w.is(Tag::Handle)) handles |= 1u << i;
    else if (!(w.is_int() || w.is_float() || w.is_bool() || w.is_nil())) return false;
  }
  if (handles == 0) return false;
  const auto size = static_cast<Py_ssize_t>(n);
  PyObject* const sequence = tuple ? PyTuple_New(size) : PyList_New(size);
  if (!sequence) {
    PyErr_Clear();
    return false;
  }
  PyObject** const slots = PySequence_Fast_ITEMS(sequence);
  for (std::size_t i = 0; i < n; ++i) {
    if (handles >> i & 1) continue;  // its place stays empty until the visit
    if (!(slots[i] = immediate_item(items[i]))) [[unlikely]] {
      Py_DECREF(sequence);
      return false;
    }
  }
  Value built = kNil;
  {
    ObjectTable::Visit visit(object_table());
    for (uint32_t left = handles; left != 0; left &= left - 1) {
      const int i = std::countr_zero(left);
      slots[i] = visit.take(items[i].index());
    }
    built = handle_value(visit.insert(PyRef::steal(sequence)));
  }
  stack.resize(stack.size() - n);
  stack.push_back(built);
  return true;
}

// BuildList, BuildTuple with all n operands on the stack: the items go straight into the new
// object, with no list of objects on the side. Words other than handles are converted first;
// then one visit to the table takes the handles' objects, gives their words back and stores the
// new object. Always inline into build_instruction, its one caller: in a larger unit GCC called
// it, at about forty instructions a literal.
[[gnu::always_inline]] inline StackResult build_sequence(VM& vm, OperandStack& stack, std::size_t n, bool tuple) {
  // A literal that starts with a handle (a record with its name first) most often holds no
  // number alone: the step for handles first, without the other's scan.
  const bool handle_first = n != 0 && stack.end()[-static_cast<std::ptrdiff_t>(n)].is(Tag::Handle);
  if (handle_first && build_sequence_of_words(stack, n, tuple)) return {};
  if (std::optional<StackResult> built = build_sequence_of_immediates(stack, n, tuple)) return std::move(*built);
  if (!handle_first && build_sequence_of_words(stack, n, tuple)) return {};
  const std::size_t base = stack.size() - n;
  const auto size = static_cast<Py_ssize_t>(n);
  PyRef sequence = PyRef::steal(tuple ? PyTuple_New(size) : PyList_New(size));
  if (!sequence) {
    StackResult failed = tl::unexpected(collection_python_failure());
    for (std::size_t i = base; i < stack.size(); ++i) release_vm_value(vm, stack[i]);
    stack.resize(base);
    return failed;
  }
  auto set_item = [&](std::size_t i, PyObject* item) {
    // A null item is allowed until the object is dropped.
    if (tuple) PyTuple_SET_ITEM(sequence.get(), static_cast<Py_ssize_t>(i), item);
    else PyList_SET_ITEM(sequence.get(), static_cast<Py_ssize_t>(i), item);
  };
  bool converted = true;
  for (std::size_t i = 0; i < n; ++i) {
    const Value w = stack[base + i];
    if (w.is(Tag::Handle)) continue;
    PyObject* item = to_pyobject(w).release();
    if (!item) converted = false;
    set_item(i, item);
  }
  Value built = kNil;
  {
    ObjectTable::Visit visit(object_table());
    for (std::size_t i = 0; i < n; ++i) {
      const Value w = stack[base + i];
      if (!w.is(Tag::Handle)) continue;
      // A temporary's slot hands its own reference over.
      set_item(i, visit.take(w.index()));
    }
    if (converted) built = handle_value(visit.insert(std::move(sequence)));
  }
  // Released only once all are converted, as a struct instance's fields may go with its last
  // word.
  for (std::size_t i = base; i < stack.size(); ++i)
    if (!stack[i].is(Tag::Handle) && value_detail::owns_reference(stack[i])) release_vm_value(vm, stack[i]);
  stack.resize(base);
  if (!converted) return tl::unexpected(collection_python_failure());
  stack.push_back(built);
  return {};
}

PyRef collection_list_of(Objects& objects, std::size_t from, std::size_t to) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(to - from)));
  if (!list) return list;
  for (std::size_t i = from; i < to; ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i - from), objects[i].release());
  return list;
}

StackResult push_collection_object(OperandStack& stack, PyRef object) {
  if (!object) return tl::unexpected(collection_python_failure());
  stack.push_back(handle_from_pyobject(std::move(object)));
  return {};
}

PyObject* cached_builtin_set(VM& vm) {
  if (!vm.builtin_set_cache) {
    PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
    if (!builtins) return nullptr;
    vm.builtin_set_cache = PyRef::steal(PyObject_GetAttrString(builtins.get(), "set"));
  }
  return vm.builtin_set_cache.get();
}

// The pairs go straight into the new dict, with no list of objects on the side. The first
// failure is kept while the remaining operands are still taken off, so that every path leaves
// nothing owned here.
StackResult build_dict_object_slowly(VM& vm, OperandStack& stack, std::size_t pairs) {
  const std::size_t base = stack.size() - pairs * 2;
  PyRef dict = PyRef::steal(PyDict_New());
  std::optional<VMError> failure;
  if (!dict) failure = collection_python_failure();
  for (std::size_t i = base; i < stack.size(); i += 2) {
    PyRef key = to_pyobject_taking_handle(stack[i]);
    PyRef value = to_pyobject_taking_handle(stack[i + 1]);
    if (failure) continue;
    if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) failure = collection_python_failure();
  }
  // Released only once all are converted, as a struct instance's fields may go with its last
  // word.
  for (std::size_t i = base; i < stack.size(); ++i)
    if (!stack[i].is(Tag::Handle) && value_detail::owns_reference(stack[i])) release_vm_value(vm, stack[i]);
  stack.resize(base);
  if (failure) return tl::unexpected(std::move(*failure));
  return push_collection_object(stack, std::move(dict));
}

constexpr std::size_t kDirectDictPairs = 8;

// BuildDict of up to 8 pairs (every dict literal of a record): the words other than handles
// converted and the dict made at its size first; then one visit to the table takes the handles'
// objects and gives their words back, in stack order, as the pairwise path does, and stores the
// dict, which is filled outside the table (nothing else can see it yet). A failing fill gives
// the dict's slot back. While the table trace is armed the dict is stored only once filled, so
// that a failing build records no event for it.
StackResult build_dict_object(VM& vm, OperandStack& stack, std::size_t pairs) {
  if (pairs > kDirectDictPairs) return build_dict_object_slowly(vm, stack, pairs);
  const std::size_t n = pairs * 2;
  const std::size_t base = stack.size() - n;
  std::array<PyObject*, kDirectDictPairs * 2> objects;  // owned references, the first n set below
  bool converted = true;
  for (std::size_t i = 0; i < n; ++i) {
    const Value w = stack[base + i];
    objects[i] = nullptr;
    if (w.is(Tag::Handle)) continue;
    objects[i] = to_pyobject(w).release();
    converted = converted && objects[i];
  }
  PyRef dict = converted ? PyRef::steal(_PyDict_NewPresized(static_cast<Py_ssize_t>(pairs))) : PyRef();
  PyObject* const filling = dict.get();  // owned by its slot once stored
  const bool store_first = filling && !table_trace_armed();
  Value built = kNil;
  {
    ObjectTable::Visit visit(object_table());
    for (std::size_t i = 0; i < n; ++i) {
      const Value w = stack[base + i];
      if (!w.is(Tag::Handle)) continue;
      objects[i] = Py_NewRef(visit.borrow(w.index()));
      visit.release(w.index());
    }
    if (store_first) built = handle_value(visit.insert(std::move(dict)));
  }
  // Released only once all are converted, as a struct instance's fields may go with its last
  // word.
  for (std::size_t i = base; i < stack.size(); ++i)
    if (!stack[i].is(Tag::Handle) && value_detail::owns_reference(stack[i])) release_vm_value(vm, stack[i]);
  stack.resize(base);
  bool filled = filling != nullptr;
  for (std::size_t i = 0; filled && i < n; i += 2) filled = PyDict_SetItem(filling, objects[i], objects[i + 1]) == 0;
  StackResult result;
  if (!filled) result = tl::unexpected(collection_python_failure());
  for (std::size_t i = 0; i < n; ++i) Py_XDECREF(objects[i]);
  if (store_first) {
    if (result) stack.push_back(built);
    else object_table().release(built.index());  // the dict goes once the table is left
    return result;
  }
  if (!result) return result;
  return push_collection_object(stack, std::move(dict));
}

// The fragments when every one is an exact str of ASCII text: joined by copying bytes, the result
// being the str the general path would decode. Nothing for any other mix.
PyRef join_ascii_fragments(const Objects& fragments) {
  Py_ssize_t total = 0;
  for (const PyRef& o : fragments) {
    if (!PyUnicode_Check(o.get())) continue;
    if (!PyUnicode_CheckExact(o.get())) return PyRef();
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(o.get()) < 0) return PyRef();
#endif
    if (!PyUnicode_IS_ASCII(o.get())) return PyRef();
    total += PyUnicode_GET_LENGTH(o.get());
  }
  PyRef joined = PyRef::steal(PyUnicode_New(total, 127));
  if (!joined) return joined;
  Py_UCS1* out = PyUnicode_1BYTE_DATA(joined.get());
  for (const PyRef& o : fragments) {
    if (!PyUnicode_Check(o.get())) continue;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(o.get());
    std::memcpy(out, PyUnicode_1BYTE_DATA(o.get()), static_cast<std::size_t>(length));
    out += length;
  }
  return joined;
}

constexpr std::size_t kDirectJoinFragments = 16;

// BuildString of up to 16 fragments that are all handles of exact ASCII str objects (what
// f-strings of plain text and formatted values make): the fragments read in one visit to the table,
// joined by copying bytes, the result stored and the fragments given back in one more, with no list
// of objects on the side. Empty (the stack untouched) for anything else.
std::optional<StackResult> join_ascii_handles(OperandStack& stack, std::size_t n) {
  if (n > kDirectJoinFragments) return std::nullopt;
  const std::size_t base = stack.size() - n;
  for (std::size_t i = base; i < stack.size(); ++i)
    if (!stack[i].is(Tag::Handle)) return std::nullopt;
  std::array<PyObject*, kDirectJoinFragments> fragments{};
  {
    ObjectTable::Visit visit(object_table());
    for (std::size_t i = 0; i < n; ++i) fragments[i] = visit.borrow(stack[base + i].index());
  }
  // The words are still held, and so are their objects.
  Py_ssize_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* fragment = fragments[i];
    if (!PyUnicode_CheckExact(fragment)) return std::nullopt;
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(fragment) < 0) {
      PyErr_Clear();
      return std::nullopt;
    }
#endif
    if (!PyUnicode_IS_ASCII(fragment)) return std::nullopt;
    total += PyUnicode_GET_LENGTH(fragment);
  }
  PyRef joined = PyRef::steal(PyUnicode_New(total, 127));
  if (joined) {
    Py_UCS1* out = PyUnicode_1BYTE_DATA(joined.get());
    for (std::size_t i = 0; i < n; ++i) {
      const Py_ssize_t length = PyUnicode_GET_LENGTH(fragments[i]);
      std::memcpy(out, PyUnicode_1BYTE_DATA(fragments[i]), static_cast<std::size_t>(length));
      out += length;
    }
  }
  StackResult result;
  Value built = kNil;
  if (!joined) result = tl::unexpected(collection_python_failure());
  {
    ObjectTable::Visit visit(object_table());
    if (joined) built = handle_value(visit.insert(std::move(joined)));
    for (std::size_t i = base; i < stack.size(); ++i) visit.release(stack[i].index());
  }
  stack.resize(base);
  if (result) stack.push_back(built);
  return result;
}

StackResult build_joined_string(VM& vm, OperandStack& stack, std::size_t n) {
  if (std::optional<StackResult> joined = join_ascii_handles(stack, n)) return std::move(*joined);
  tl::expected<Objects, VMError> objects = take_operand_objects(vm, stack, n);
  if (!objects) return tl::unexpected(std::move(objects.error()));
  if (PyRef joined = join_ascii_fragments(*objects)) return push_collection_object(stack, std::move(joined));
  if (PyErr_Occurred()) return tl::unexpected(collection_python_failure());
  std::string text;
  for (const PyRef& o : *objects) {
    if (!PyUnicode_Check(o.get())) continue;  // only string fragments contribute
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(o.get(), &size);
    if (!utf8) return tl::unexpected(collection_python_failure());
    text.append(utf8, static_cast<std::size_t>(size));
  }
  return push_collection_object(stack, PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))));
}

std::string unpack_type_name(PyObject* object) {
  PyObject* name = PyType_GetName(Py_TYPE(object));
  const char* text = name ? PyUnicode_AsUTF8(name) : nullptr;
  std::string out = text ? text : std::string(msg::kUnnamedValue);
  Py_XDECREF(name);
  PyErr_Clear();
  return out;
}

VMError too_many_unpack_items() {
  return VMError::memory_limit_exceeded(fmt::format(msg::kUnpackTooLong, kMaxUnpackItems));
}

// Pops the iterable and collects its items, at most kMaxUnpackItems. With `keep` set, items
// after the first `keep` are counted and not kept (the count is all an error needs).
tl::expected<Objects, VMError> take_unpack_items(VM& vm, OperandStack& stack, std::size_t& count,
                                                 std::optional<std::size_t> keep = std::nullopt) {
  Value v = kNil;
  if (!stack.empty()) {
    v = stack.back();
    stack.pop_back();
  }
  PyRef object = to_pyobject(v);
  release_vm_value(vm, v);
  if (!object) return tl::unexpected(collection_python_failure());
  PyRef iterator = PyRef::steal(PyObject_GetIter(object.get()));
  if (!iterator) {
    PyErr_Clear();
    return tl::unexpected(VMError::type_error(
        fmt::format(msg::kNotIterable, unpack_type_name(object.get()))));
  }
  Objects items;
  count = 0;
  while (PyObject* item = PyIter_Next(iterator.get())) {
    if (count == kMaxUnpackItems) {
      Py_DECREF(item);
      return tl::unexpected(too_many_unpack_items());
    }
    ++count;
    if (!keep || items.size() < *keep) items.push_back(PyRef::steal(item));
    else Py_DECREF(item);
    // An endless iterator can still be stopped by Ctrl-C.
    if ((count & 0xFFF) == 0 && PyErr_CheckSignals() < 0) return tl::unexpected(collection_python_failure());
  }
  if (PyErr_Occurred()) return tl::unexpected(collection_python_failure());
  return items;
}

// Converts items[from, to) and pushes them last first, so that items[from] ends on top. On a
// conversion failure the words pushed so far are taken back.
StackResult push_unpacked_items(VM& vm, OperandStack& stack, const Objects& items, std::size_t from,
                                std::size_t to) {
  const std::size_t base = stack.size();
  for (std::size_t i = to; i > from; --i) {
    tl::expected<Value, PyError> v = from_pyobject(items[i - 1].get());
    if (!v) {
      while (stack.size() > base) {
        release_vm_value(vm, stack.back());
        stack.pop_back();
      }
      return tl::unexpected(pyerr_to_vm_error(std::move(v.error())));
    }
    stack.push_back(*v);
  }
  return {};
}

// Whether the top `count` operands are all floats (a point, a state of floats); decided before
// build_float_sequence is called, so that other operands pay no more than this loop.
bool float_operands(const OperandStack& stack, uint32_t count) {
  if (count == 0 || count > stack.size()) return false;
  const Value* const items = stack.end() - count;
  for (uint32_t i = 0; i < count; ++i)
    if (!items[i].is_float()) return false;
  return true;
}

// BuildTuple, BuildList of `count` floats (float_operands): the floats made straight into the
// new object, which is stored in one visit, with nothing to give back. False, the stack
// untouched, when an object cannot be made (the general road then meets the failure and
// reports it). Flattened: the table's insert goes into the one step.
[[gnu::flatten, gnu::noinline]] bool build_float_sequence(OperandStack& stack, uint32_t count, bool tuple) {
  const Value* const items = stack.end() - count;
  PyObject* sequence = adaptive::take_spare_float_sequence(items, count, tuple);
  if (!sequence) {
    const auto size = static_cast<Py_ssize_t>(count);
    sequence = tuple ? PyTuple_New(size) : PyList_New(size);
    if (!sequence) {
      PyErr_Clear();
      return false;
    }
    PyObject** const slots = PySequence_Fast_ITEMS(sequence);
    for (uint32_t i = 0; i < count; ++i) {
      PyObject* const item = PyFloat_FromDouble(items[i].as_float());
      if (!item) [[unlikely]] {
        // The items made so far go with the sequence, whose empty places it skips.
        PyErr_Clear();
        Py_DECREF(sequence);
        return false;
      }
      slots[i] = item;
    }
  }
  const Value built = handle_value(object_table().insert(PyRef::steal(sequence)));
  stack.resize(stack.size() - count);
  stack.push_back(built);
  return true;
}

}  // namespace

StackResult build_instruction(VM& vm, OperandStack& stack, OpCode op, uint32_t arg) {
  // A point or a state of floats, the commonest literal built in a loop, before anything else.
  if ((op == OpCode::BuildTuple || op == OpCode::BuildList) && float_operands(stack, arg) &&
      build_float_sequence(stack, arg, op == OpCode::BuildTuple))
    return {};
  const uint64_t operands = op == OpCode::BuildDict ? uint64_t{arg} * 2 : uint64_t{arg};
  if (operands > stack.size())
    return tl::unexpected(VMError::runtime_error(
        fmt::format(msg::kBuildStackShort, opcode_name(op), operands, stack.size())));
  switch (op) {
    case OpCode::BuildDict:
      return build_dict_object(vm, stack, arg);
    case OpCode::BuildString:
      return build_joined_string(vm, stack, arg);
    default:
      break;
  }
  if (op == OpCode::BuildList || op == OpCode::BuildTuple) return build_sequence(vm, stack, arg, op == OpCode::BuildTuple);
  tl::expected<Objects, VMError> objects = take_operand_objects(vm, stack, arg);
  if (!objects) return tl::unexpected(std::move(objects.error()));
  Objects& o = *objects;
  switch (op) {
    case OpCode::BuildTuple: {
      PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(o.size())));
      if (tuple)
        for (std::size_t i = 0; i < o.size(); ++i) PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), o[i].release());
      return push_collection_object(stack, std::move(tuple));
    }
    case OpCode::BuildSet: {
      PyRef list = collection_list_of(o, 0, o.size());
      if (!list) return tl::unexpected(collection_python_failure());
      PyObject* set = cached_builtin_set(vm);
      if (!set) return tl::unexpected(collection_python_failure());
      return push_collection_object(stack, PyRef::steal(PyObject_CallOneArg(set, list.get())));
    }
    case OpCode::BuildSlice:
      if (o.size() == 3) return push_collection_object(stack, PyRef::steal(PySlice_New(o[0].get(), o[1].get(), o[2].get())));
      if (o.size() == 2) return push_collection_object(stack, PyRef::steal(PySlice_New(o[0].get(), o[1].get(), nullptr)));
      return tl::unexpected(VMError::runtime_error(fmt::format(msg::kBuildSliceArgs, o.size())));
    default:
      return push_collection_object(stack, collection_list_of(o, 0, o.size()));
  }
}

StackResult format_value_instruction(VM& vm, OperandStack& stack, uint32_t flags) {
  if (std::optional<StackResult> formatted = format_field_natively(stack, flags)) return std::move(*formatted);
  PyRef spec;
  if (flags & 1) {
    spec = take_top_object(vm, stack);
    if (!spec) return tl::unexpected(collection_python_failure());
  }
  PyRef object = take_top_object(vm, stack);
  if (!object) return tl::unexpected(collection_python_failure());
  switch ((flags >> 1) & 3) {
    case 1:
      object = PyRef::steal(PyObject_Str(object.get()));
      break;
    case 2:
      object = PyRef::steal(PyObject_Repr(object.get()));
      break;
    case 3:
      object = PyRef::steal(PyObject_ASCII(object.get()));
      break;
    default:
      break;
  }
  if (!object) return tl::unexpected(collection_python_failure());
  // Python's format(): an absent spec is the empty string.
  return push_collection_object(stack, PyRef::steal(PyObject_Format(object.get(), spec.get())));
}

namespace {

constexpr std::size_t kDirectUnpackItems = 16;

// UnpackSequence of an exact tuple or list of exactly `count` items (at most 16): the items are
// read in place, without an iterator or a list of them on the side. Items that need more than
// the table (numbers and the like) are converted first; then one visit stores the plain objects
// (str, list, tuple, dict) and gives the word back; the words are pushed last first, as the
// general path does. Empty when the operand is anything else, which then takes the general path
// untouched.
// Whether unpacking `count` items of this exact tuple or list needs nothing outside one visit to
// the table: every item a plain handle object, None, a small exact int or an exact float that is
// not NaN. The numbers, None and the characters' pinned strs are decided into `words`; the other
// plain objects are left for the caller to store, and `objects` tells which items they are (bit
// i for item i).
bool items_within_visit(PyObject* sequence, uint32_t count, std::array<Value, kDirectUnpackItems>& words,
                        uint32_t& objects) {
  if (!(PyTuple_CheckExact(sequence) || PyList_CheckExact(sequence)) ||
      PySequence_Fast_GET_SIZE(sequence) != static_cast<Py_ssize_t>(count))
    return false;
  PyObject** items = PySequence_Fast_ITEMS(sequence);
  objects = 0;
  for (uint32_t i = 0; i < count; ++i) {
    PyObject* item = items[i];
    // An exact float is its word, read straight out of the object (a NaN keeps its object).
    if (PyFloat_CheckExact(item) && !std::isnan(PyFloat_AS_DOUBLE(item))) {
      words[i] = value_from_float(PyFloat_AS_DOUBLE(item));
      continue;
    }
    if (is_plain_handle_object(item)) {
      // A character's shared str is its pinned word: no slot taken, nothing counted.
      if (const uint32_t pinned = object_table().pinned_index_of(item)) {
        words[i] = handle_value(pinned);
        continue;
      }
      objects |= 1u << i;
      continue;
    }
    if (item == Py_None) {
      words[i] = kNil;
      continue;
    }
    if (!exact_small_int_word(item, words[i])) return false;
  }
  return true;
}

std::optional<StackResult> unpack_exact_sequence(VM& vm, OperandStack& stack, uint32_t count) {
  if (stack.empty() || count > kDirectUnpackItems) return std::nullopt;
  const Value word = stack.back();
  if (!word.is(Tag::Handle)) return std::nullopt;
  {
    // The commonest case in a single visit: the items' words made and the sequence given back.
    std::array<Value, kDirectUnpackItems> words{};
    uint32_t objects = 0;
    ObjectTable::Visit visit(object_table());
    PyObject* sequence = visit.borrow(word.index());
    if (items_within_visit(sequence, count, words, objects)) {
      PyObject** items = PySequence_Fast_ITEMS(sequence);
      for (uint32_t i = count; i > 0; --i)
        if (objects >> (i - 1) & 1) words[i - 1] = handle_value(visit.insert(PyRef::borrow(items[i - 1])));
      visit.release(word.index());
      visit.end();
      stack.pop_back();
      for (uint32_t i = count; i > 0; --i) stack.push_back(words[i - 1]);
      return StackResult{};
    }
  }
  PyObject* sequence = object_table().borrow(word.index());
  if (!(PyTuple_CheckExact(sequence) || PyList_CheckExact(sequence)) ||
      PySequence_Fast_GET_SIZE(sequence) != static_cast<Py_ssize_t>(count))
    return std::nullopt;
  std::array<PyObject*, kDirectUnpackItems> items{};
  PyObject** source = PySequence_Fast_ITEMS(sequence);
  for (uint32_t i = 0; i < count; ++i) items[i] = Py_NewRef(source[i]);
  stack.pop_back();
  std::array<Value, kDirectUnpackItems> words{};
  StackResult result;
  uint32_t done = 0;  // items converted outside the table, from the last one down
  for (uint32_t i = count; i > 0; --i, ++done) {
    if (is_plain_handle_object(items[i - 1])) continue;
    tl::expected<Value, PyError> v = from_pyobject(items[i - 1]);
    if (!v) {
      result = tl::unexpected(pyerr_to_vm_error(std::move(v.error())));
      break;
    }
    words[i - 1] = *v;
  }
  if (result) {
    ObjectTable::Visit visit(object_table());
    for (uint32_t i = count; i > 0; --i)
      if (is_plain_handle_object(items[i - 1])) words[i - 1] = handle_value(visit.insert(PyRef::borrow(items[i - 1])));
    visit.release(word.index());
    visit.end();
    for (uint32_t i = count; i > 0; --i) stack.push_back(words[i - 1]);
  } else {
    for (uint32_t i = count; i > count - done; --i) release_vm_value(vm, words[i - 1]);
    release_vm_value(vm, word);
  }
  for (uint32_t i = 0; i < count; ++i) Py_DECREF(items[i]);
  return result;
}

}  // namespace

bool unpack_held_sequence(OperandStack& stack, Value word, uint32_t count) {
  if (!word.is(Tag::Handle) || count > kDirectUnpackItems) return false;
  std::array<Value, kDirectUnpackItems> words{};
  uint32_t objects = 0;
  {
    ObjectTable::Visit visit(object_table());
    PyObject* sequence = visit.borrow(word.index());
    if (!items_within_visit(sequence, count, words, objects)) return false;
    PyObject** items = PySequence_Fast_ITEMS(sequence);
    for (uint32_t i = count; i > 0; --i)
      if (objects >> (i - 1) & 1) words[i - 1] = handle_value(visit.insert(PyRef::borrow(items[i - 1])));
  }
  for (uint32_t i = count; i > 0; --i) stack.push_back(words[i - 1]);
  return true;
}

// Flattened: the visit's steps go into the one step.
[[gnu::flatten]] uint32_t unpack_into_stored_locals(Frame& frame, std::size_t ip, uint32_t count, int64_t budget) {
  OperandStack& stack = frame.stack;
  if (stack.empty() || count > item_detail::kUnpackIntoLocals || table_trace_armed()) return 0;
  const Value word = stack.back();
  const CodeObject& code = *frame.code.get();
  InlineCache* const caches = code.run_bytecode.caches();
  if (!word.is(Tag::Handle) || !caches || ip >= code.bytecode.size()) return 0;
  InlineCache& entry = caches[ip];
  if (entry.flags & item_detail::kUnpackTargetsRefused) return 0;
  if (!(entry.flags & item_detail::kUnpackTargetsRead) &&
      !item_detail::read_unpack_targets(code.bytecode.data(), code.bytecode.size(), ip, count, frame.locals.size(),
                                        entry))
    return 0;
  const uint32_t ran = entry.kind;  // the UnpackSequence and what its stores stand for
  if (budget <= ran || entry.slot > frame.locals.size()) return 0;
  Value* const locals = frame.locals.data();
  uint64_t target = entry.key;
  for (uint32_t k = 0; k < count; ++k, target >>= 8) {
    const Value old = locals[target & 0xFF];
    if (value_detail::owns_reference(old) && !old.is(Tag::Handle)) return 0;
  }
  std::array<Value, kDirectUnpackItems> words;
  // Objects whose slots took an item in their place, dropped once the visit is over.
  std::array<PyObject*, item_detail::kUnpackIntoLocals + 1> replaced;
  uint32_t replacements = 0;
  // At most one reference given back per target and one for the sequence: an object held more
  // often than that outlives them all.
  const Py_ssize_t given_back = static_cast<Py_ssize_t>(count) + 1;
  {
    ObjectTable::Visit visit(object_table());
    PyObject* sequence = visit.borrow(word.index());
    uint32_t objects = 0;
    if (!sequence || !items_within_visit(sequence, count, words, objects)) return 0;
    target = entry.key;
    for (uint32_t k = 0; k < count; ++k, target >>= 8) {
      const Value old = locals[target & 0xFF];
      // A pinned word (a character's str) counts nothing: giving it back frees nothing.
      if (!old.is(Tag::Handle) || ObjectTable::pinned(old.index())) continue;
      PyObject* held = visit.borrow(old.index());
      if (!held || !(PyUnicode_CheckExact(held) || PyLong_CheckExact(held) || PyFloat_CheckExact(held) ||
                     Py_REFCNT(held) > given_back))
        return 0;
    }
    // From here on nothing fails. The sequence's items, kept by the new words, outlive it: its
    // own reference, when it is the last, drops numbers at most. An object item takes the slot
    // its target's old word gives up, or else the sequence's when that goes now (a temporary's),
    // rather than a slot freed and another taken; the objects they held go after the visit.
    PyObject** items = PySequence_Fast_ITEMS(sequence);
    bool sequence_slot_taken = false;
    target = entry.key;
    for (uint32_t k = 0; k < count; ++k, target >>= 8) {
      Value& local = locals[target & 0xFF];
      const Value old = local;
      if (objects >> k & 1) {
        if (old.is(Tag::Handle)) {
          if (PyObject* gone = visit.reuse(old.index(), items[k])) {
            replaced[replacements++] = gone;
            local = handle_value(old.index());
            continue;
          }
        }
        if (PyObject* gone = sequence_slot_taken ? nullptr : visit.reuse(word.index(), items[k])) {
          replaced[replacements++] = gone;
          sequence_slot_taken = true;
          words[k] = handle_value(word.index());
        } else {
          words[k] = handle_value(visit.insert(PyRef::borrow(items[k])));
        }
      }
      // An object freed with its last word is dropped as the visit ends.
      if (old.is(Tag::Handle)) visit.release(old.index());
      local = words[k];
    }
    if (!sequence_slot_taken) visit.release(word.index());
  }
  for (uint32_t i = 0; i < replacements; ++i) Py_DECREF(replaced[i]);
  stack.pop_back();
  return ran - 1;
}

bool append_item_to_local_list(OperandStack& stack) {
  if (stack.size() < 2) return false;
  const Value list = stack.end()[-2];
  const Value item = stack.end()[-1];
  if (!list.is(Tag::Handle) || table_trace_armed()) return false;
  if (item.is(Tag::Handle)) {
    // Two handle references to the list: the local's and the operand's.
    if (!object_table().append_item_to_sole_list(list.index(), 2, object_table().borrow(item.index()))) return false;
    drop_value(item);  // the list holds the item now: never its last reference
  } else {
    if (value_detail::owns_reference(item)) return false;
    PyRef object = to_pyobject(item);  // an immediate: only memory can fail it
    if (!object) {
      PyErr_Clear();
      return false;
    }
    if (!object_table().append_item_to_sole_list(list.index(), 2, object.get())) return false;
  }
  stack.pop_back();
  stack.pop_back();
  return true;
}

PyObject* new_sequence_of_numbers(const Value* items, uint32_t count, bool tuple) {
  if (count > kDirectBuildItems) return nullptr;
  bool floats = true;
  for (uint32_t i = 0; i < count; ++i) {
    const Value w = items[i];
    floats = floats && w.is_float();
    if (!(w.is_int() || w.is_float() || w.is_bool() || w.is_nil())) return nullptr;
  }
  if (floats)
    if (PyObject* spare = adaptive::take_spare_float_sequence(items, count, tuple)) return spare;
  const auto size = static_cast<Py_ssize_t>(count);
  PyObject* const sequence = tuple ? PyTuple_New(size) : PyList_New(size);
  if (!sequence) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject** const slots = PySequence_Fast_ITEMS(sequence);
  for (uint32_t i = 0; i < count; ++i) {
    if (!(slots[i] = immediate_item(items[i]))) [[unlikely]] {
      // The items made so far go with the sequence, whose empty places it skips.
      Py_DECREF(sequence);
      return nullptr;
    }
  }
  return sequence;
}

PyObject* new_sequence_of_words(const Value* items, uint32_t count, bool tuple) {
  if (count > kDirectBuildItems) return nullptr;
  uint32_t handles = 0;  // the words that are handles, as bits
  for (uint32_t i = 0; i < count; ++i) {
    const Value w = items[i];
    if (w.is(Tag::Handle)) handles |= 1u << i;
    else if (!(w.is_int() || w.is_float() || w.is_bool() || w.is_nil())) return nullptr;
  }
  if (handles == 0 || table_trace_armed()) return handles == 0 ? new_sequence_of_numbers(items, count, tuple) : nullptr;
  // A record a store replaced, kept for the next of its size, takes the words itself.
  if (PyObject* const spare = adaptive::take_spare_record(items, count, tuple)) return spare;
  const auto size = static_cast<Py_ssize_t>(count);
  PyObject* const sequence = tuple ? PyTuple_New(size) : PyList_New(size);
  if (!sequence) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject** const slots = PySequence_Fast_ITEMS(sequence);
  for (uint32_t i = 0; i < count; ++i) {
    if (handles >> i & 1) continue;  // its place stays empty until the visit
    if (!(slots[i] = immediate_item(items[i]))) [[unlikely]] {
      Py_DECREF(sequence);
      return nullptr;
    }
  }
  ObjectTable::Visit visit(object_table());
  for (uint32_t left = handles; left != 0; left &= left - 1) {
    const int i = std::countr_zero(left);
    slots[i] = visit.take(items[i].index());
  }
  return sequence;
}

StackResult unpack_sequence_instruction(VM& vm, OperandStack& stack, uint32_t count) {
  if (std::optional<StackResult> direct = unpack_exact_sequence(vm, stack, count)) return std::move(*direct);
  std::size_t found = 0;
  tl::expected<Objects, VMError> items = take_unpack_items(vm, stack, found, std::size_t{count});
  if (!items) return tl::unexpected(std::move(items.error()));
  if (found != count)
    return tl::unexpected(VMError::runtime_error(
        fmt::format(msg::kCountMismatch, found, count)));
  return push_unpacked_items(vm, stack, *items, 0, items->size());
}

StackResult unpack_ex_instruction(VM& vm, OperandStack& stack, uint32_t counts) {
  const std::size_t after = counts & 0xFF;
  const std::size_t before = (counts >> 8) & 0xFF;
  std::size_t found = 0;
  tl::expected<Objects, VMError> items = take_unpack_items(vm, stack, found);
  if (!items) return tl::unexpected(std::move(items.error()));
  const std::size_t m = items->size();
  if (m < after + before)
    return tl::unexpected(VMError::runtime_error(
        fmt::format(msg::kNotEnoughValues, after + before, m)));
  const std::size_t base = stack.size();
  if (auto pushed = push_unpacked_items(vm, stack, *items, m - after, m); !pushed) return pushed;
  PyRef middle = collection_list_of(*items, before, m - after);
  if (!middle) {
    StackResult failed = tl::unexpected(collection_python_failure());
    while (stack.size() > base) {
      release_vm_value(vm, stack.back());
      stack.pop_back();
    }
    return failed;
  }
  stack.push_back(handle_from_pyobject(std::move(middle)));
  if (auto pushed = push_unpacked_items(vm, stack, *items, 0, before); !pushed) {
    while (stack.size() > base) {
      release_vm_value(vm, stack.back());
      stack.pop_back();
    }
    return pushed;
  }
  return {};
}

ListItemBuild build_into_list_item(OperandStack& stack, uint32_t count, bool tuple, PyObject*& replaced,
                                   PyObject*& freed) {
  if (count == 0 || stack.size() < std::size_t{count} + 2u) return ListItemBuild::Untouched;
  const Value* const items = stack.end() - count;
  if (!items[-2].is(Tag::Handle) || !items[-1].is_int()) return ListItemBuild::Untouched;
  // A literal of numbers alone keeps its own road (a spare record of floats among them).
  bool handle = false;
  for (uint32_t i = 0; i < count; ++i) handle |= items[i].is(Tag::Handle);
  if (!handle) return ListItemBuild::Untouched;
  PyObject* const sequence = new_sequence_of_words(items, count, tuple);
  if (!sequence) return ListItemBuild::Untouched;
  stack.resize(stack.size() - count);  // spent, or numbers that own nothing
  if (adaptive::store_new_list_item(stack.end()[-2], stack.end()[-1], sequence, replaced, freed)) [[likely]] {
    stack.pop_back();  // a small int
    stack.pop_back();  // given back in the store's visit
    return ListItemBuild::Stored;
  }
  stack.push_back(handle_from_pyobject(PyRef::steal(sequence)));
  return ListItemBuild::Pushed;
}

}  // namespace velmor::vm
