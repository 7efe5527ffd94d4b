// The `PureValue` word of the Python-free engine: what each tag means and owns, the owner type
// `PureRef`, and the operations every holder of a word uses (clone, drop, type name).
// The bit layout is shared with the Python-hosted `Value` (engine/value_word.h), but tags 4, 5,
// 7, 8 and 9 mean different things here: a word never crosses between the two encodings
// without a conversion (runtime/value/plugin_values.h). No Python in this layer.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "engine/cells/number_cells.h"
#include "engine/value_word.h"

namespace velmor::engine {

enum class PureTag : unsigned {
  Int = 0,
  Bool = 1,
  Nil = 2,
  Enum = 3,       // symbol id
  Function = 4,   // FunctionCell
  Struct = 5,     // StructCell
  BigInt = 6,     // BigIntCell, shared with Value
  FuncIndex = 7,  // index into the compiled module's code-object table
  Str = 8,
  List = 9,
  Dict = 10,
  Tuple = 11,
  Set = 12,
  Bytes = 13,
  TypeRef = 14,   // immediate
  Heap = 15,      // HeapObject, kind word first
};

struct StrCell;
struct BytesCell;
struct ListCell;
struct TupleCell;
struct DictCell;
struct SetCell;
struct StructCell;
struct FunctionCell;
struct HeapObject;

struct PureValue {
  uint64_t bits;

  constexpr bool is_float() const { return word::is_float(bits); }
  constexpr bool is(PureTag t) const { return word::has_tag(bits, static_cast<unsigned>(t)); }
  // Only meaningful for tagged words.
  constexpr PureTag tag() const { return static_cast<PureTag>(word::tag_of(bits)); }
  constexpr uint64_t payload() const { return word::payload_of(bits); }
  // Words that own a cell reference: every tag but 0, 1, 2, 3, 7 and 14.
  constexpr bool is_heap() const {
    if (!word::is_tagged(bits)) return false;
    unsigned t = word::tag_of(bits);
    return t >= 4 && t != 7 && t != 14;
  }

  constexpr int64_t as_int() const { return word::decode_small_int(bits); }
  constexpr double as_float() const { return word::decode_float(bits); }
  constexpr bool as_bool() const { return bits & 1; }
  constexpr uint32_t index() const { return static_cast<uint32_t>(bits); }

  template <class T>
  T* cell() const { return word::decode_pointer<T>(bits); }
  BigIntCell* as_bigint() const { return cell<BigIntCell>(); }
  StrCell* as_str() const { return cell<StrCell>(); }
  BytesCell* as_bytes() const { return cell<BytesCell>(); }
  ListCell* as_list() const { return cell<ListCell>(); }
  TupleCell* as_tuple() const { return cell<TupleCell>(); }
  DictCell* as_dict() const { return cell<DictCell>(); }
  SetCell* as_set() const { return cell<SetCell>(); }
  StructCell* as_struct() const { return cell<StructCell>(); }
  FunctionCell* as_function() const { return cell<FunctionCell>(); }
  HeapObject* as_heap() const { return cell<HeapObject>(); }

  friend constexpr bool operator==(PureValue a, PureValue b) { return a.bits == b.bits; }
};

inline constexpr PureValue kPureNil{0x7FF9000000000000ULL};
inline constexpr PureValue kPureFalse{0x7FF8800000000000ULL};
inline constexpr PureValue kPureTrue{0x7FF8800000000001ULL};
// What a builder returns when it cannot produce a value: a function-index word with every
// payload bit set, which no module's code table reaches. An immediate, so clone and drop
// leave it alone.
inline constexpr PureValue PURE_ERROR_WORD{0x7FFBFFFFFFFFFFFFULL};

constexpr PureValue pure_word(PureTag t, uint64_t payload) {
  return PureValue{word::make(static_cast<unsigned>(t), payload)};
}
inline PureValue pure_cell_word(PureTag t, const void* payload) {
  return PureValue{word::encode_pointer(static_cast<unsigned>(t), payload)};
}
constexpr PureValue pure_bool(bool b) { return b ? kPureTrue : kPureFalse; }
// Only for n that fits a small integer (word::fits_small_int).
constexpr PureValue pure_small_int(int64_t n) { return PureValue{word::encode_small_int(n)}; }
constexpr PureValue pure_float(double d) { return PureValue{word::encode_float(d)}; }
constexpr PureValue pure_enum(uint32_t symbol) { return pure_word(PureTag::Enum, symbol); }
constexpr PureValue pure_func_index(uint32_t index) { return pure_word(PureTag::FuncIndex, index); }
constexpr PureValue pure_type_ref(uint64_t payload) { return pure_word(PureTag::TypeRef, payload); }

// Small integer when it fits 47 bits, else a new big-integer cell.
PureValue pure_value_from_int(int64_t n);

// One more strong reference for heap words; nothing for immediates and floats.
inline PureValue clone_pure_value(PureValue v);
// Gives back the reference the word owns; the last one releases the cell's contents.
inline void drop_pure_value(PureValue v);

// The type name users see: float, int, bool, NoneType, enum, function, struct, str, list, dict,
// tuple, set, bytes, type, module, union, meta, extended or complex.
std::string_view pure_type_name(PureValue v);

namespace pure_detail {
// Called when a strong count has just reached zero: destroys the cell's contents and frees it.
void destroy_pure_cell(PureValue v);
// Called when a reference went but others remain, for the words that can sit in a cycle
// through bindings: Meta and Module objects (tag 15) and closures (tag 4, down to one
// reference) check whether only those bindings still hold them.
void heap_reference_dropped(PureValue v, int64_t remaining);
[[noreturn]] void count_overflow();
}  // namespace pure_detail

inline PureValue clone_pure_value(PureValue v) {
  if (v.is_heap()) {
    auto& strong = cell_header(v.cell<char>())->strong;
    if (strong.fetch_add(1, std::memory_order_relaxed) < 0) pure_detail::count_overflow();
  }
  return v;
}

inline void drop_pure_value(PureValue v) {
  if (!v.is_heap()) return;
  auto& strong = cell_header(v.cell<char>())->strong;
  int64_t before = strong.fetch_sub(1, std::memory_order_release);
  if (before == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
    pure_detail::destroy_pure_cell(v);
  } else if (v.tag() == PureTag::Heap || (before == 2 && v.tag() == PureTag::Function)) {
    pure_detail::heap_reference_dropped(v, before - 1);
  }
}

// Owner of one reference to a word. Copying clones; a moved-from owner holds nil.
class PureRef {
 public:
  PureRef() = default;
  static PureRef adopt(PureValue v) { return PureRef(v); }
  static PureRef share(PureValue v) { return PureRef(clone_pure_value(v)); }

  PureRef(const PureRef& o) : v_(clone_pure_value(o.v_)) {}
  PureRef(PureRef&& o) noexcept : v_(std::exchange(o.v_, kPureNil)) {}
  PureRef& operator=(PureRef o) noexcept {
    std::swap(v_, o.v_);
    return *this;
  }
  ~PureRef() { drop_pure_value(v_); }

  PureValue get() const { return v_; }
  PureValue operator*() const { return v_; }
  const PureValue* operator->() const { return &v_; }
  // Hands the reference to the caller.
  PureValue release() { return std::exchange(v_, kPureNil); }

 private:
  explicit PureRef(PureValue v) : v_(v) {}
  PureValue v_ = kPureNil;
};

}  // namespace velmor::engine
