// The adaptation of arithmetic and comparisons to their operands' kinds and the str compares of
// EqStr, NeStr and LtStr ... GeStr; the forms themselves are arms of the dispatch loop.
#include "runtime/vm/adaptive/arith_sites.h"

#include <Python.h>

#include <cstring>
#include <optional>

#include "core/vm/adaptive_forms.h"
#include "core/vm/inline_cache.h"
#include "core/vm/peephole.h"
#include "runtime/value/object_table.h"

namespace velmor::vm::adaptive {
namespace {

bool exact_strs(Value left, Value right) {
  if (!left.is(Tag::Handle) || !right.is(Tag::Handle)) return false;
  ObjectTable::Visit visit(object_table());
  PyObject* a = visit.borrow(left.index());
  PyObject* b = visit.borrow(right.index());
  return a && b && PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b);
}

// An int the Wide forms compute on: a small int, or a cell of at most the limbs a cell holds
// itself.
bool short_operand(Value v) {
  if (v.is_int()) return true;
  if (!v.is(Tag::BigInt)) return false;
  const int size = v.as_bigint()->value->_mp_size;
  return size <= BigIntCell::kOwnLimbs && size >= -BigIntCell::kOwnLimbs;
}

bool wide_operands(Value left, Value right) {
  return (left.is(Tag::BigInt) || right.is(Tag::BigInt)) && short_operand(left) && short_operand(right);
}

// Two ints of which one at least is a big-integer cell, of any size.
bool big_integers(Value left, Value right) {
  int order = 0;
  return integer_order(left, right, order);
}

// Add, Sub and Mul reach their slow half with two small ints only when the result left 47 bits.
bool growing_operands(Value left, Value right) {
  return (left.is_int() && right.is_int()) || wide_operands(left, right);
}

// The form for `op` over these operands, if any.
std::optional<AdaptiveForm> form_for(OpCode op, Value left, Value right) {
  switch (op) {
    case OpCode::Add:
      if (growing_operands(left, right)) return AdaptiveForm::AddWide;
      if (exact_strs(left, right)) return AdaptiveForm::AddStr;
      return std::nullopt;
    case OpCode::Sub:
      if (growing_operands(left, right)) return AdaptiveForm::SubWide;
      return std::nullopt;
    case OpCode::Mul:
      if (growing_operands(left, right)) return AdaptiveForm::MulWide;
      return std::nullopt;
    case OpCode::Mod:
      if (wide_operands(left, right)) return AdaptiveForm::ModWide;
      return std::nullopt;
    case OpCode::FloorDiv:
      if (wide_operands(left, right)) return AdaptiveForm::FloorDivWide;
      return std::nullopt;
    case OpCode::Eq:
      if (exact_strs(left, right)) return AdaptiveForm::EqStr;
      if (big_integers(left, right)) return AdaptiveForm::EqWide;
      return std::nullopt;
    case OpCode::Ne:
      if (exact_strs(left, right)) return AdaptiveForm::NeStr;
      if (big_integers(left, right)) return AdaptiveForm::NeWide;
      return std::nullopt;
    case OpCode::Lt:
      if (exact_strs(left, right)) return AdaptiveForm::LtStr;
      if (big_integers(left, right)) return AdaptiveForm::LtWide;
      return std::nullopt;
    case OpCode::Le:
      if (exact_strs(left, right)) return AdaptiveForm::LeStr;
      if (big_integers(left, right)) return AdaptiveForm::LeWide;
      return std::nullopt;
    case OpCode::Gt:
      if (exact_strs(left, right)) return AdaptiveForm::GtStr;
      if (big_integers(left, right)) return AdaptiveForm::GtWide;
      return std::nullopt;
    case OpCode::Ge:
      if (exact_strs(left, right)) return AdaptiveForm::GeStr;
      if (big_integers(left, right)) return AdaptiveForm::GeWide;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace

void adapt_arith(const CodeObject& code, std::size_t at, OpCode op, Value left, Value right) {
  InlineCache* caches = code.run_bytecode.caches();
  if (!caches || at >= code.bytecode.size()) return;
  // Only the generic instruction counts (a form's entry counts its guard's failures), or the
  // fused run's mark that stands for it at the site (a run ending in the operation before a
  // StoreLocal): the form replaces what it finds, and the entry keeps it for going back.
  const OpCode current = code.run_bytecode.get()[at].op;
  if (current != op && current != fused_opcode(FusedForm::TopTop)) return;
  InlineCache& entry = caches[at];
  if (!entry.count_down()) return;
  const std::optional<AdaptiveForm> form = form_for(op, left, right);
  if (!form) {
    entry.wait();
    return;
  }
  entry.flags = static_cast<uint16_t>(current);
  entry.adapted();
  code.run_bytecode.rewrite(at, adaptive_opcode(*form));
}

namespace {

// The objects of two handle words in the visit when both are exact strs in their compact form
// (a str made through the old C interface is left to Python: its compare may fail), else false.
bool exact_compact_strs(ObjectTable::Visit& visit, Value left, Value right, PyObject*& a, PyObject*& b) {
  a = visit.borrow(left.index());
  b = visit.borrow(right.index());
  return a && b && PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b) && PyUnicode_IS_READY(a) &&
         PyUnicode_IS_READY(b);
}

// The code point of a one-character exact str. A compact ASCII str's byte follows its header.
[[gnu::always_inline]] inline Py_UCS4 only_code_point(PyObject* str) {
  if (PyUnicode_IS_COMPACT_ASCII(str)) [[likely]]
    return *reinterpret_cast<const Py_UCS1*>(reinterpret_cast<PyASCIIObject*>(str) + 1);
  return PyUnicode_READ(PyUnicode_KIND(str), PyUnicode_DATA(str), 0);
}

// Two exact compact strs of one length and kind are equal exactly when their code points are:
// no __eq__ runs. One character each (a str's characters, the commonest compare) is its code
// point, of whatever kind; a short str's bytes, or two hashes already computed that differ,
// answer without a call.
bool equal_strs(PyObject* a, PyObject* b) {
  if (a == b) return true;
  const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
  if (length != PyUnicode_GET_LENGTH(b)) return false;
  if (length == 1) return only_code_point(a) == only_code_point(b);
  if (PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
  const std::size_t bytes = static_cast<std::size_t>(length) * PyUnicode_KIND(a);
  const auto* x = static_cast<const unsigned char*>(PyUnicode_DATA(a));
  const auto* y = static_cast<const unsigned char*>(PyUnicode_DATA(b));
  if (bytes <= 8) {
    for (std::size_t i = 0; i < bytes; ++i)
      if (x[i] != y[i]) return false;
    return true;
  }
  const Py_hash_t hash_a = reinterpret_cast<PyASCIIObject*>(a)->hash;
  const Py_hash_t hash_b = reinterpret_cast<PyASCIIObject*>(b)->hash;
  if (hash_a != hash_b && hash_a != -1 && hash_b != -1) return false;
  return std::memcmp(x, y, bytes) == 0;
}

// The order of two exact compact strs, code point by code point as Python orders them: below,
// at or above zero. Strs of one byte per code point are ordered by their bytes (a Latin-1 byte
// is its code point), the shorter first where it begins the other, as Python's own compare does
// for them; a short common part is read here, not through a call. Other kinds are Python's
// compare, which cannot fail on exact strs.
int order_strs(PyObject* a, PyObject* b) {
  if (a == b) return 0;
  if (PyUnicode_KIND(a) != PyUnicode_1BYTE_KIND || PyUnicode_KIND(b) != PyUnicode_1BYTE_KIND)
    return PyUnicode_Compare(a, b);
  const Py_ssize_t length_a = PyUnicode_GET_LENGTH(a);
  const Py_ssize_t length_b = PyUnicode_GET_LENGTH(b);
  const std::size_t common = static_cast<std::size_t>(length_a < length_b ? length_a : length_b);
  const Py_UCS1* x = PyUnicode_1BYTE_DATA(a);
  const Py_UCS1* y = PyUnicode_1BYTE_DATA(b);
  if (common <= 8) {
    for (std::size_t i = 0; i < common; ++i)
      if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  } else if (const int order = std::memcmp(x, y, common); order != 0) {
    return order;
  }
  return length_a < length_b ? -1 : (length_a > length_b ? 1 : 0);
}

bool exact_ready_str(PyObject* o) { return PyUnicode_CheckExact(o) && PyUnicode_IS_READY(o); }

// Whether `a op b` holds of two exact compact strs, for `op` a comparison's str form: 1 or 0
// (an int, so that the callers' last call is a jump).
int str_comparison_holds(OpCode op, PyObject* a, PyObject* b) {
  constexpr auto form = [](AdaptiveForm f) { return adaptive_opcode(f); };
  if (op == form(AdaptiveForm::EqStr)) return equal_strs(a, b) ? 1 : 0;
  if (op == form(AdaptiveForm::NeStr)) return equal_strs(a, b) ? 0 : 1;
  const int order = order_strs(a, b);
  if (op == form(AdaptiveForm::LtStr)) return order < 0;
  if (op == form(AdaptiveForm::LeStr)) return order <= 0;
  if (op == form(AdaptiveForm::GtStr)) return order > 0;
  return order >= 0;
}

// Whether `x op y` holds of two code points, for `op` a comparison's str form: 1 or 0.
int code_point_comparison(OpCode op, Py_UCS4 x, Py_UCS4 y) {
  constexpr auto form = [](AdaptiveForm f) { return adaptive_opcode(f); };
  if (op == form(AdaptiveForm::EqStr)) return x == y;
  if (op == form(AdaptiveForm::NeStr)) return x != y;
  if (op == form(AdaptiveForm::LtStr)) return x < y;
  if (op == form(AdaptiveForm::LeStr)) return x <= y;
  if (op == form(AdaptiveForm::GtStr)) return x > y;
  return x >= y;
}

// Whether two handle words are both pinned: characters of Latin-1, whose pinned indices carry
// their code points, so that those compare as the strs do.
bool both_pinned(Value left, Value right) {
  // The pinned indices are those whose high bits are all set: both are when their AND is.
  return ObjectTable::pinned(left.index() & right.index());
}
Py_UCS4 pinned_code_point(Value word) { return ObjectTable::pinned_code_point(word.index()); }

// str_comparison_in_place where the short visit declined (the trace armed, a slot its checked
// step must look at, a pinned operand): the full visit reads the objects. A pinned operand (a
// constant's character beside a wider one, the other not pinned) is read where it is, and a
// short visit reads the other's slot alone. Out of line, so that the common case keeps no visit
// and saves no registers for it.
[[gnu::noinline]] int str_comparison_in_visit(OpCode op, Value left, Value right) {
  PyObject* a = nullptr;
  PyObject* b = nullptr;
  const bool left_pinned = ObjectTable::pinned(left.index());
  if (ObjectTable& table = object_table(); left_pinned != ObjectTable::pinned(right.index())) {
    const Value read = left_pinned ? right : left;
    PyObject* other = nullptr;
    PyObject* again = nullptr;
    PyObject* const pinned = table.pinned_object((left_pinned ? left : right).index());
    if (pinned && table.try_borrow_pair(read.index(), read.index(), other, again)) {
      a = left_pinned ? pinned : other;
      b = left_pinned ? other : pinned;
      if (!exact_ready_str(a) || !exact_ready_str(b)) return -1;
      if (PyUnicode_GET_LENGTH(a) == 1 && PyUnicode_GET_LENGTH(b) == 1)
        return code_point_comparison(op, only_code_point(a), only_code_point(b));
      return str_comparison_holds(op, a, b);
    }
  }
  {
    ObjectTable::Visit visit(object_table());
    if (!exact_compact_strs(visit, left, right, a, b)) return -1;
  }
  return str_comparison_holds(op, a, b);
}

}  // namespace

// Flattened: the visit's and the strs' tests in one body.
[[gnu::flatten]] int str_equality(Value left, Value right, bool equal) {
  if (!left.is(Tag::Handle) || !right.is(Tag::Handle)) return -1;
  if (both_pinned(left, right))
    return (pinned_code_point(left) == pinned_code_point(right)) == equal ? 1 : 0;
  ObjectTable::Visit visit(object_table());
  PyObject* a = nullptr;
  PyObject* b = nullptr;
  if (!exact_compact_strs(visit, left, right, a, b)) return -1;
  const bool same = equal_strs(a, b);
  visit.release(left.index());
  visit.release(right.index());
  return same == equal ? 1 : 0;
}

int str_ordering(OpCode op, Value left, Value right) {
  if (!left.is(Tag::Handle) || !right.is(Tag::Handle)) return -1;
  if (both_pinned(left, right)) {
    const Py_UCS4 x = pinned_code_point(left);
    const Py_UCS4 y = pinned_code_point(right);
    switch (op) {
      case OpCode::Lt: return x < y;
      case OpCode::Le: return x <= y;
      case OpCode::Gt: return x > y;
      default: return x >= y;
    }
  }
  ObjectTable::Visit visit(object_table());
  PyObject* a = nullptr;
  PyObject* b = nullptr;
  // Exact compact strs only: then the compare cannot fail, and no __lt__ of a subclass runs.
  if (!exact_compact_strs(visit, left, right, a, b)) return -1;
  const int order = order_strs(a, b);
  visit.release(left.index());
  visit.release(right.index());
  switch (op) {
    case OpCode::Lt: return order < 0;
    case OpCode::Le: return order <= 0;
    case OpCode::Gt: return order > 0;
    default: return order >= 0;
  }
}

int str_comparison_in_place(OpCode op, Value left, Value right) {
  if (!left.is(Tag::Handle) || !right.is(Tag::Handle) || !is_str_comparison(op)) return -1;
  if (both_pinned(left, right)) return code_point_comparison(op, pinned_code_point(left), pinned_code_point(right));
  PyObject* a = nullptr;
  PyObject* b = nullptr;
  // The objects are read in a short visit and compared after it: the words stay where they are
  // (a local's, a constant's) and keep them alive, and the compare runs no code.
  if (!object_table().try_borrow_pair(left.index(), right.index(), a, b)) [[unlikely]]
    return str_comparison_in_visit(op, left, right);
  if (!exact_ready_str(a) || !exact_ready_str(b)) return -1;
  // Two characters (one of a str's, most often, and a constant) compare as their code points,
  // here: Python orders strs code point by code point.
  if (PyUnicode_GET_LENGTH(a) == 1 && PyUnicode_GET_LENGTH(b) == 1)
    return code_point_comparison(op, only_code_point(a), only_code_point(b));
  return str_comparison_holds(op, a, b);
}

}  // namespace velmor::vm::adaptive
