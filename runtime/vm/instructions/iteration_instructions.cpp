// Iterators of the general for loop. A SeqIter holds its sequence, the next index and the
// length seen when it was made, so a list that grows inside the loop is walked only over its
// original items, while one that shrinks fails at the first missing index.
#include "runtime/vm/instructions/iteration_instructions.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "runtime/value/numeric.h"
#include "runtime/value/object_table.h"
#include "runtime/value/operand_visit.h"
#include "runtime/value/ordered_compare.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_error.h"
#include "runtime/value/py_error_mapping.h"
#include "runtime/vm/instructions/instruction_messages.h"
#include "runtime/vm/instructions/item_instructions.h"

namespace velmor::vm {
namespace {

using iteration_detail::SeqIterObject;

// The iterator type of an ASCII str, which CPython does not export (a static type: it lives as
// long as the interpreter), noted at the first GetIter of one; null before, when it matches no
// iterator (one made elsewhere takes the general step until then).
const PyTypeObject* ascii_str_iterator = nullptr;

// Whether the probe saw each iterator give a character's pinned str (the object table's, the
// one CPython shares for the life of the interpreter) for that character of two strs made apart:
// the step then gives the pinned word itself, where the iterator would give that str; else the
// general step asks the iterator.
bool characters_pinned = false;

// One SeqIter its dealloc kept back for the next loop, untracked, holding no sequence and still
// holding its reference to the type: a loop started on every step of another (over a list
// literal) makes and frees no object.
SeqIterObject* spare_seq_iter = nullptr;

void seq_iter_dealloc(PyObject* self) {
  auto* it = reinterpret_cast<SeqIterObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  Py_CLEAR(it->sequence);  // may run code that makes and frees other iterators
  if (!spare_seq_iter && type == iteration_detail::made_seq_iter_type) {
    spare_seq_iter = it;
    return;
  }
  type->tp_free(self);
  Py_DECREF(type);
}

int seq_iter_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(reinterpret_cast<SeqIterObject*>(self)->sequence);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int seq_iter_clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<SeqIterObject*>(self)->sequence);
  return 0;
}

// A new reference to the next element, or null: exhausted with no error set, or failed.
PyObject* seq_iter_fetch(SeqIterObject* it) {
  if (it->index >= it->length || !it->sequence) return nullptr;
  PyObject* item = it->is_list ? PyList_GetItem(it->sequence, it->index) : PyTuple_GetItem(it->sequence, it->index);
  if (!item) {
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_IndexError, std::string(msg::kSequenceIndex).c_str());
    return nullptr;
  }
  ++it->index;
  Py_INCREF(item);
  return item;
}

PyObject* seq_iter_next(PyObject* self) { return seq_iter_fetch(reinterpret_cast<SeqIterObject*>(self)); }

PyType_Slot kSeqIterSlots[] = {
    {Py_tp_doc, const_cast<char*>("Iterator over list/tuple values without Python-level `next()` calls.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(seq_iter_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(seq_iter_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(seq_iter_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(seq_iter_next)},
    {0, nullptr},
};

PyType_Spec kSeqIterSpec = {
    "velmor._vorn.SeqIter",
    sizeof(SeqIterObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE,
    kSeqIterSlots,
};

// The character at `index` of `probe`'s iterator `iterator`, read as StrIterObject lays it out,
// where the step moves the index and gives the character's str; null otherwise.
PyRef probed_character(PyObject* probe, PyObject* iterator, Py_ssize_t index, Py_UCS4 code) {
  using iteration_detail::StrIterObject;
  const auto* view = reinterpret_cast<const StrIterObject*>(iterator);
  if (view->index != index || view->str != probe) return PyRef();
  PyRef character = PyRef::steal(Py_TYPE(iterator)->tp_iternext(iterator));
  if (!character) PyErr_Clear();
  if (!character || view->index != index + 1 || view->str != probe || !PyUnicode_CheckExact(character.get()) ||
      PyUnicode_GET_LENGTH(character.get()) != 1 || PyUnicode_READ_CHAR(character.get(), 0) != code)
    return PyRef();
  return character;
}

// The iterator of `text` (UTF-8) where its type's size is StrIterObject's, else null.
PyRef probe_iterator(PyRef& probe, const char* text) {
  probe = PyRef::steal(PyUnicode_FromString(text));
  PyRef iterator = probe ? PyRef::steal(PyObject_GetIter(probe.get())) : PyRef();
  if (!iterator) {
    PyErr_Clear();
    return PyRef();
  }
  const PyTypeObject* const type = Py_TYPE(iterator.get());
  if (type->tp_basicsize != static_cast<Py_ssize_t>(sizeof(iteration_detail::StrIterObject)) || !type->tp_iternext)
    return PyRef();
  return iterator;
}

// Notes ascii_str_iterator from the iterator of a str made for the purpose (nothing where that
// failed: the general step serves).
// A layout is read straight only where a probe's iterator shows StrIterObject's: the size, the
// str and index it starts with, and the index and character after each step. The general
// iterator is probed on a str of Latin-1 beyond ASCII.
[[gnu::cold]] void note_ascii_str_iterator() {
  PyRef ascii;
  PyRef ascii_iterator = probe_iterator(ascii, "ab");
  if (ascii) {
    PyRef any = PyRef::steal(PyObject_GetIter(ascii.get()));
    if (any) ascii_str_iterator = Py_TYPE(any.get());
  }
  PyRef first = ascii_iterator ? probed_character(ascii.get(), ascii_iterator.get(), 0, 'a') : PyRef();
  if (first) iteration_detail::read_ascii_str_iterator = Py_TYPE(ascii_iterator.get());
  PyRef latin;
  PyRef latin_iterator = probe_iterator(latin, "\xc3\xa9" "a");  // U+00E9, then "a"
  PyRef accented = latin_iterator ? probed_character(latin.get(), latin_iterator.get(), 0, 0xE9) : PyRef();
  PyRef plain = accented ? probed_character(latin.get(), latin_iterator.get(), 1, 'a') : PyRef();
  if (plain) iteration_detail::read_str_iterator = Py_TYPE(latin_iterator.get());
  // The same characters of other strs, made apart: the same strs as the first's when the
  // iterators share their characters.
  PyRef other = first ? PyRef::steal(PyUnicode_FromStringAndSize("ba", 2)) : PyRef();
  PyRef other_iterator = other ? PyRef::steal(PyObject_GetIter(other.get())) : PyRef();
  PyRef skipped = other_iterator ? PyRef::steal(PyIter_Next(other_iterator.get())) : PyRef();
  PyRef second = skipped ? PyRef::steal(PyIter_Next(other_iterator.get())) : PyRef();
  ObjectTable& table = object_table();
  table.pin_characters();
  const auto pinned = [&](Py_UCS4 code) { return table.pinned_object(ObjectTable::kPinnedBase + code); };
  characters_pinned = second && second.get() == first.get() && first.get() == pinned('a');
  if (iteration_detail::read_str_iterator) {
    PyRef other_latin = PyRef::steal(PyUnicode_FromString("a\xc3\xa9"));
    PyRef latin_other_iterator = other_latin ? PyRef::steal(PyObject_GetIter(other_latin.get())) : PyRef();
    PyRef ahead = latin_other_iterator ? PyRef::steal(PyIter_Next(latin_other_iterator.get())) : PyRef();
    PyRef again = ahead ? PyRef::steal(PyIter_Next(latin_other_iterator.get())) : PyRef();
    characters_pinned = characters_pinned && again.get() == accented.get() && accented.get() == pinned(0xE9) &&
                        plain.get() == first.get();
  }
  // The step reads no str: every character of Latin-1 must have its pinned one.
  for (Py_UCS4 code = 0; code < ObjectTable::kCharacters; ++code)
    characters_pinned = characters_pinned && pinned(code);
  if (PyErr_Occurred()) PyErr_Clear();
}

// The character at `index` of `str`, a compact ASCII str (checked by the caller).
Py_UCS1 ascii_byte(PyObject* str, Py_ssize_t index) {
  return reinterpret_cast<const Py_UCS1*>(reinterpret_cast<PyASCIIObject*>(str) + 1)[index];
}

// The code point at `index` of `str`, a str an iterator walks (ready: the iterator made it so).
// A compact ASCII str's characters follow its header, one byte each.
[[gnu::always_inline]] inline Py_UCS4 code_point(PyObject* str, Py_ssize_t index) {
  if (PyUnicode_IS_COMPACT_ASCII(str)) [[likely]]
    return ascii_byte(str, index);
  return PyUnicode_READ(PyUnicode_KIND(str), PyUnicode_DATA(str), index);
}

}  // namespace

// A character of Latin-1 is its pinned word: the step takes nothing from the table and calls
// nothing, so that it saves no registers.
bool iteration_detail::str_character_step(PyObject* iterator, std::optional<Value>& next) {
  auto* it = reinterpret_cast<StrIterObject*>(iterator);
  if (!it->str || it->index >= PyUnicode_GET_LENGTH(it->str) || !characters_pinned) return false;
  const Py_UCS4 code = code_point(it->str, it->index);
  if (code >= ObjectTable::kCharacters) return false;
  ++it->index;
  next = handle_value(ObjectTable::kPinnedBase + code);
  return true;
}

namespace {

PyRef make_seq_iter(PyObject* sequence, bool is_list) {
  PyTypeObject* type = seq_iter_type();
  if (!type) return PyRef();
  SeqIterObject* it = std::exchange(spare_seq_iter, nullptr);
  if (it) {
    _Py_NewReference(reinterpret_cast<PyObject*>(it));
  } else {
    it = PyObject_GC_New(SeqIterObject, type);
    if (!it) return PyRef();
  }
  Py_INCREF(sequence);
  it->sequence = sequence;
  it->index = 0;
  it->length = is_list ? PyList_GET_SIZE(sequence) : PyTuple_GET_SIZE(sequence);
  it->is_list = is_list ? 1 : 0;
  PyObject_GC_Track(it);
  return PyRef::steal(reinterpret_cast<PyObject*>(it));
}

VMError iteration_python_failure() { return pyerr_to_vm_error(PyError::fetch()); }

std::string iterator_type_name(PyTypeObject* type) {
  PyObject* name = PyType_GetName(type);
  if (!name) {
    PyErr_Clear();
    return std::string(msg::kUnknownTypeMark);
  }
  const char* text = PyUnicode_AsUTF8(name);
  std::string out = text ? text : std::string(msg::kUnknownTypeMark);
  if (!text) PyErr_Clear();
  Py_DECREF(name);
  return out;
}

// "Type: message" of a pending exception, which is cleared.
std::string iterator_exception_text() {
  PyError error = PyError::fetch();
  std::string type = "?";
  if (PyObject* qualname = error.type() ? PyType_GetQualName(reinterpret_cast<PyTypeObject*>(error.type())) : nullptr) {
    if (const char* text = PyUnicode_AsUTF8(qualname)) type = text;
    Py_DECREF(qualname);
  }
  std::string message;
  if (PyObject* str = error.value() ? PyObject_Str(error.value()) : nullptr) {
    if (const char* text = PyUnicode_AsUTF8(str)) message = text;
    Py_DECREF(str);
  }
  PyErr_Clear();
  return fmt::format(msg::kExceptionText, type, message);
}

tl::expected<std::optional<Value>, VMError> converted_iterator_item(PyRef item) {
  tl::expected<Value, PyError> v = from_pyobject(item.get());
  if (!v) return tl::unexpected(pyerr_to_vm_error(std::move(v.error())));
  return std::optional<Value>(*v);
}

// The end of an iterator whose next step gave no item: exhausted, or the failure it raised.
tl::expected<std::optional<Value>, VMError> iterator_ended() {
  if (!PyErr_Occurred()) return std::optional<Value>();
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyErr_Clear();
    return std::optional<Value>();
  }
  return tl::unexpected(VMError::runtime_error(iterator_exception_text()));
}

}  // namespace

PyTypeObject* seq_iter_type() {
  static PyObject* type = PyType_FromSpec(&kSeqIterSpec);  // kept for the process's life
  iteration_detail::made_seq_iter_type = reinterpret_cast<PyTypeObject*>(type);
  return iteration_detail::made_seq_iter_type;
}

namespace {

// GetIter of an exact list's or tuple's word while a spare SeqIter waits: the sequence read,
// its word spent (its reference handed to the iterator) and the iterator's stored, in one
// visit, where nothing is allocated and no code runs. Empty, with nothing done, otherwise.
std::optional<Value> seq_iter_in_one_visit(Value iterable) {
  if (!spare_seq_iter || !iterable.is(Tag::Handle)) return std::nullopt;
  ObjectTable::Visit visit(object_table());
  PyObject* sequence = visit.borrow(iterable.index());
  if (!sequence || !visit.plain()) return std::nullopt;
  const bool is_list = PyList_CheckExact(sequence);
  if (!is_list && !PyTuple_CheckExact(sequence)) return std::nullopt;
  SeqIterObject* it = std::exchange(spare_seq_iter, nullptr);
  _Py_NewReference(reinterpret_cast<PyObject*>(it));
  it->sequence = visit.take(iterable.index());
  it->index = 0;
  it->length = is_list ? PyList_GET_SIZE(sequence) : PyTuple_GET_SIZE(sequence);
  it->is_list = is_list ? 1 : 0;
  PyObject_GC_Track(it);
  return handle_value(visit.insert(PyRef::steal(reinterpret_cast<PyObject*>(it))));
}

}  // namespace

tl::expected<Value, VMError> get_iter_instruction(VM& vm, const host::HostHandle& host, Value iterable) {
  if (std::optional<Value> made = seq_iter_in_one_visit(iterable)) return *made;
  PyRef object = to_pyobject(iterable);
  release_vm_value(vm, iterable);
  if (!object) return tl::unexpected(iteration_python_failure());
  PyRef iterator;
  if (PyList_Check(object.get()) || PyTuple_Check(object.get())) {
    iterator = make_seq_iter(object.get(), PyList_Check(object.get()));
    if (!iterator) return tl::unexpected(iteration_python_failure());
  } else if (host) {
    host::HostResult<PyRef> r = host.py_iter(object.get());
    if (!r) return tl::unexpected(std::move(r.error()));
    iterator = std::move(*r);
  } else {
    iterator = PyRef::steal(PyObject_GetIter(object.get()));
    if (!iterator) return tl::unexpected(iteration_python_failure());
  }
  if (!ascii_str_iterator && PyUnicode_CheckExact(object.get())) note_ascii_str_iterator();
  return handle_from_pyobject(std::move(iterator));
}

tl::expected<std::optional<Value>, VMError> for_iter_next(Value iterator) {
  // The iterator stays on the operand stack throughout.
  if (std::optional<Value> next; seq_iter_step(iterator, next)) return next;
  PyObjectView object(iterator);
  if (!object.get()) return tl::unexpected(iteration_python_failure());
  PyTypeObject* type = Py_TYPE(object.get());
  if (PyObject_TypeCheck(object.get(), seq_iter_type())) {
    PyRef item = PyRef::steal(seq_iter_fetch(reinterpret_cast<SeqIterObject*>(object.get())));
    if (item) return converted_iterator_item(std::move(item));
    if (PyErr_Occurred()) return tl::unexpected(iteration_python_failure());
    return std::optional<Value>();
  }
  iternextfunc next = type->tp_iternext;
  if (!next || next == &_PyObject_NextNotImplemented)
    return tl::unexpected(VMError::runtime_error(
        fmt::format(msg::kNotAnIterator, iterator_type_name(type))));
  PyRef item = PyRef::steal(next(object.get()));
  if (item) return converted_iterator_item(std::move(item));
  return iterator_ended();
}

namespace {

// The iterators whose next step reads a builtin container (a dict, its keys, values or items, a
// str, a set, a range, bytes, a list or tuple walked by Python's own iterator, as `reversed`
// gives one) and runs no Python code.
bool quiet_iterator_type(const PyTypeObject* type) {
  return type == &PyDictIterItem_Type || type == ascii_str_iterator || type == &PyDictIterKey_Type ||
         type == &PyListRevIter_Type || type == &PyListIter_Type || type == &PyTupleIter_Type ||
         type == &PyUnicodeIter_Type ||
         type == &PyDictIterValue_Type || type == &PySetIter_Type || type == &PyRangeIter_Type ||
         type == &PyBytesIter_Type || type == &PyDictRevIterItem_Type || type == &PyDictRevIterKey_Type ||
         type == &PyDictRevIterValue_Type;
}

// The word of an item that is no object of the table (a small exact int, an exact float that is
// not NaN, None, a bool); false for anything else, plain handle objects included.
bool immediate_item_word(PyObject* item, Value& word) {
  if (exact_small_int_word(item, word)) return true;
  if (PyFloat_CheckExact(item)) {
    const double number = PyFloat_AS_DOUBLE(item);
    word = value_from_float(number);
    return !std::isnan(number);
  }
  if (item == Py_None) word = kNil;
  else if (item == Py_True || item == Py_False) word = value_from_bool(item == Py_True);
  else return false;
  return true;
}

// Whether a local's old handle goes without running code when at most `given_back` references
// are given back: its object is a str or a number (whose release runs nothing) or is held more
// often than that.
bool goes_quietly(ObjectTable::Visit& visit, Value old, Py_ssize_t given_back) {
  PyObject* held = visit.borrow(old.index());
  return held && (PyUnicode_CheckExact(held) || PyLong_CheckExact(held) || PyFloat_CheckExact(held) ||
                  Py_REFCNT(held) > given_back);
}

// The general step and the item pushed as it pushes one, kept out of the flattened step below.
[[gnu::noinline]] tl::expected<std::optional<Value>, VMError> general_step(Value iterator) {
  return for_iter_next(iterator);
}
[[gnu::noinline]] tl::expected<std::optional<Value>, VMError> item_to_push(PyRef item) {
  return converted_iterator_item(std::move(item));
}
[[gnu::noinline, gnu::cold]] tl::expected<std::optional<Value>, VMError> no_item() { return iterator_ended(); }
// The loop's own list or tuple iterator, whose inline step in the loop did not take the item:
// the item converted as the general step converts it, without trying that inline step again.
[[gnu::noinline]] tl::expected<std::optional<Value>, VMError> seq_iter_item(PyObject* iterator) {
  PyRef item = PyRef::steal(seq_iter_fetch(reinterpret_cast<SeqIterObject*>(iterator)));
  if (item) return converted_iterator_item(std::move(item));
  if (PyErr_Occurred()) return tl::unexpected(iteration_python_failure());
  return std::optional<Value>();
}

// A str's next character stored into the local of the StoreLocal after the ForIter, in one visit
// to the object table: where the local's handle is the only one of its slot and holds a str (the
// last character, most often), the new character takes that slot; else it takes a slot of its
// own and the old word is given back (a str or a number goes without running code). The
// characters of Latin-1 are Python's shared ones, so nothing is allocated for them. True with
// the local written and `pushed` empty; true with an empty PyRef in `pushed` at the str's end (or
// a failure, pending), or with the character there when the local's old word might run code as
// it goes (the general step's push then stores it); false, with nothing taken, for a local that
// owns something other than a handle (the general step then runs).
bool str_character_into_local(PyObject* iterator, Value& local, std::optional<PyRef>& pushed) {
  const Value old = local;
  if (value_detail::owns_reference(old) && !old.is(Tag::Handle)) return false;
  PyObject* const character = Py_TYPE(iterator)->tp_iternext(iterator);
  if (!character) {
    pushed.emplace();
    return true;
  }
  ObjectTable::Visit visit(object_table());
  if (visit.plain()) [[likely]] {
    // A pinned old word (the character of Latin-1 before this one) counts nothing and gives no
    // slot: the character takes a slot of its own.
    if (!old.is(Tag::Handle) || ObjectTable::pinned(old.index())) {
      local = handle_value(visit.insert(PyRef::steal(character)));
      return true;
    }
    PyObject* const held = visit.borrow(old.index());
    if (held && (PyUnicode_CheckExact(held) || PyLong_CheckExact(held) || PyFloat_CheckExact(held))) [[likely]] {
      if (PyObject* previous = visit.reuse(old.index(), character)) {
        visit.end();
        Py_DECREF(previous);   // a str or a number: nothing runs
        Py_DECREF(character);  // the slot holds it now
        local = handle_value(old.index());  // a NaN's word marked its float
        return true;
      }
      local = handle_value(visit.insert(PyRef::steal(character)));
      visit.release(old.index());
      return true;
    }
  }
  visit.end();
  pushed.emplace(PyRef::steal(character));
  return true;
}

// for_iter_into_locals over a str's iterator `object`, the top of the frame's stack: the ForIter
// at `ip`.
[[gnu::noinline]] tl::expected<std::optional<Value>, VMError> str_step(Frame& frame, std::size_t ip, int64_t budget,
                                                                      uint32_t& ran, PyObject* object) {
  const Value iterator = frame.stack.back();
  const auto& bytecode = frame.code->bytecode;
  if (ip + 1 >= bytecode.size()) return general_step(iterator);
  const Instruction after = bytecode[ip + 1];
  if (after.op != OpCode::StoreLocal || after.arg >= frame.locals.size() || budget <= 1)
    return general_step(iterator);
  std::optional<PyRef> pushed;
  if (!str_character_into_local(object, frame.locals[after.arg], pushed)) return general_step(iterator);
  if (!pushed) {
    ran = 1;
    return std::optional<Value>(kNil);
  }
  if (!*pushed) return no_item();
  return item_to_push(std::move(*pushed));
}

// The iterators of a str, CPython's own: the ASCII one and the general one.
bool str_iterator_type(const PyTypeObject* type) {
  return type == ascii_str_iterator || type == &PyUnicodeIter_Type;
}

// The quiet containers' step of for_iter_into_locals, over the iterator's `object`. Flattened:
// the table's inline steps go into the one step.
[[gnu::flatten, gnu::noinline]] tl::expected<std::optional<Value>, VMError> container_step(Frame& frame,
                                                                                          std::size_t ip,
                                                                                          int64_t budget,
                                                                                          uint32_t& ran,
                                                                                          PyObject* object) {
  using item_detail::kUnpackIntoLocals;
  const Value iterator = frame.stack.back();
  const CodeObject* const running = frame.code.get();
  if (!running || !quiet_iterator_type(Py_TYPE(object))) return general_step(iterator);
  const CodeObject& code = *running;
  InlineCache* const caches = code.run_bytecode.caches();
  const std::size_t size = code.bytecode.size();
  if (!caches || ip + 1 >= size) return general_step(iterator);
  // The targets one local a byte, as read_unpack_targets packs them, and the instructions the
  // step stands for.
  const Instruction after = code.bytecode[ip + 1];
  uint32_t count = 1;
  uint64_t targets = after.arg;
  uint32_t steps = 1;
  uint32_t highest = after.arg + 1;
  if (after.op == OpCode::UnpackSequence) {
    InlineCache& entry = caches[ip + 1];
    if ((entry.flags & item_detail::kUnpackTargetsRefused) ||
        (!(entry.flags & item_detail::kUnpackTargetsRead) &&
         !item_detail::read_unpack_targets(code.bytecode.data(), size, ip + 1, after.arg, frame.locals.size(), entry)))
      return general_step(iterator);
    count = after.arg;
    targets = entry.key;
    steps = entry.kind;
    highest = entry.slot;
  } else if (after.op != OpCode::StoreLocal || after.arg > 0xFF) {
    return general_step(iterator);
  }
  if (budget <= steps || highest > frame.locals.size() || count > kUnpackIntoLocals) return general_step(iterator);
  PyRef item = PyRef::steal(Py_TYPE(object)->tp_iternext(object));
  if (!item) return no_item();
  // From here on the item is this loop's: what the step does not take is pushed as the general
  // step pushes it. The next step may have dropped objects, so the locals are read now.
  PyObject* single = item.get();
  PyObject** elements = &single;
  if (after.op == OpCode::UnpackSequence) {
    if (!PyTuple_CheckExact(single) || PyTuple_GET_SIZE(single) != static_cast<Py_ssize_t>(count))
      return item_to_push(std::move(item));
    elements = &PyTuple_GET_ITEM(single, 0);
  }
  Value* const locals = frame.locals.data();
  // The words that need no table first; a local whose old word owns something other than a
  // handle (a struct, a cell) takes the general way.
  std::array<Value, kUnpackIntoLocals> words;
  uint32_t objects = 0;  // the elements that are plain handle objects, as bits
  bool handles = false;  // whether an old word is a handle
  uint64_t target = targets;
  for (uint32_t k = 0; k < count; ++k, target >>= 8) {
    const Value old = locals[target & 0xFF];
    if (value_detail::owns_reference(old)) {
      if (!old.is(Tag::Handle)) return item_to_push(std::move(item));
      handles = true;
    }
    // A str first: the commonest object (a dict's key), which no immediate test would take.
    if (Py_TYPE(elements[k]) != &PyUnicode_Type) {
      if (immediate_item_word(elements[k], words[k])) continue;
      if (!is_plain_handle_object(elements[k])) return item_to_push(std::move(item));
    }
    objects |= 1u << k;
  }
  if (!objects && !handles) {
    target = targets;
    for (uint32_t k = 0; k < count; ++k, target >>= 8) locals[target & 0xFF] = words[k];
    Py_DECREF(item.release());  // numbers, or a tuple of them: it goes quietly
    ran = steps;
    return std::optional<Value>(kNil);
  }
  std::array<PyObject*, kUnpackIntoLocals> replaced;
  uint32_t replacements = 0;
  {
    ObjectTable::Visit visit(object_table());
    if (!visit.plain()) return item_to_push(std::move(item));
    target = targets;
    for (uint32_t k = 0; k < count; ++k, target >>= 8) {
      const Value old = locals[target & 0xFF];
      if (old.is(Tag::Handle) && !goes_quietly(visit, old, static_cast<Py_ssize_t>(count))) {
        visit.end();
        return item_to_push(std::move(item));
      }
    }
    // Nothing fails from here on. A handle only the local holds takes a plain object in its own
    // slot; the object it held is dropped after the visit.
    target = targets;
    for (uint32_t k = 0; k < count; ++k, target >>= 8) {
      Value& local = locals[target & 0xFF];
      if (objects >> k & 1) {
        if (local.is(Tag::Handle)) {
          if (PyObject* old = visit.reuse(local.index(), elements[k])) {
            replaced[replacements++] = old;
            local = handle_value(local.index());  // a NaN's word marked its float
            continue;
          }
        }
        words[k] = handle_value(visit.insert(PyRef::borrow(elements[k])));
      }
      if (local.is(Tag::Handle)) visit.release(local.index());
      local = words[k];
    }
  }
  // The old objects of reused slots are strs, numbers or held elsewhere: they go quietly, and so
  // does the item, whose objects the new words hold.
  for (uint32_t k = 0; k < replacements; ++k) Py_DECREF(replaced[k]);
  Py_DECREF(item.release());
  ran = steps;
  return std::optional<Value>(kNil);
}

// The step that serves the iterator's `object`, by its type: the loop's own list and tuple
// iterator comes here only for items its inline step does not take (a struct, a closure) and
// fetches one at once; a str's characters and the quiet containers have steps of their own.
// Each is the last call, so that it is a jump with the caller's frame untouched.
inline tl::expected<std::optional<Value>, VMError> step_of_object(Frame& frame, std::size_t ip, int64_t budget,
                                                                  uint32_t& ran, PyObject* object) {
  const PyTypeObject* const type = Py_TYPE(object);
  if (type == iteration_detail::made_seq_iter_type) return seq_iter_item(object);
  if (str_iterator_type(type)) return str_step(frame, ip, budget, ran, object);
  return container_step(frame, ip, budget, ran, object);
}

// for_iter_into_locals with every check: the iterator not read yet, or the trace maybe armed.
[[gnu::noinline]] tl::expected<std::optional<Value>, VMError> checked_step(Frame& frame, std::size_t ip,
                                                                          int64_t budget, uint32_t& ran,
                                                                          PyObject* object) {
  const Value iterator = frame.stack.empty() ? kNil : frame.stack.back();
  if (!frame.code || !iterator.is(Tag::Handle) || table_trace_armed()) return general_step(iterator);
  if (!object) object = object_table().borrow(iterator.index());  // the stack's word keeps it
  if (!object) return general_step(iterator);
  return step_of_object(frame, ip, budget, ran, object);
}

}  // namespace

// Which step serves the iterator, read once. The common call, with the object read by the arm
// (the top of the stack, a handle), calls nothing itself: the checks that may call (the
// table's visit, the trace's first look at the environment) are checked_step's, so that this
// needs no frame and reaches every step by a jump.
tl::expected<std::optional<Value>, VMError> for_iter_into_locals(Frame& frame, std::size_t ip, int64_t budget,
                                                                 uint32_t& ran, PyObject* object) {
  ran = 0;
  if (!object || !frame.code || trace_detail::g_state.load(std::memory_order_acquire) != 0) [[unlikely]]
    return checked_step(frame, ip, budget, ran, object);
  return step_of_object(frame, ip, budget, ran, object);
}


namespace {

// The slot's value as an integer word, converted in place the way range() converts it.
tl::expected<void, VMError> make_range_bound(VM& vm, Value& slot) {
  if (slot.is_int() || slot.is(Tag::BigInt)) return {};
  PyRef object = to_pyobject(slot);
  if (!object) return tl::unexpected(pyerr_to_vm_error(PyError::fetch()));
  PyRef index = PyRef::steal(PyNumber_Index(object.get()));
  if (!index) return tl::unexpected(pyerr_to_vm_error(PyError::fetch()));
  tl::expected<Value, PyError> converted = from_pyobject(index.get());
  if (!converted) return tl::unexpected(pyerr_to_vm_error(std::move(converted.error())));
  release_vm_value(vm, slot);
  slot = *converted;
  return {};
}

}  // namespace

tl::expected<bool, VMError> range_loop_ends(VM& vm, LocalSlots& locals, uint32_t var_slot, uint32_t stop_slot,
                                            bool descending) {
  if (auto made = make_range_bound(vm, locals[var_slot]); !made) return tl::unexpected(std::move(made.error()));
  if (auto made = make_range_bound(vm, locals[stop_slot]); !made) return tl::unexpected(std::move(made.error()));
  std::optional<bool> ends =
      native_ordered_compare(descending ? Ordering::Le : Ordering::Ge, locals[var_slot], locals[stop_slot]);
  return ends.value_or(true);  // integers always compare
}

Value range_step_big(Value var, int64_t step) {
  return add_values(var, small_int(step)).value_or(kNil);  // integers always have a sum
}

}  // namespace velmor::vm
