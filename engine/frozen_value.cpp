// The FrozenValue byte encoding. The reader recurses once per container and stops at
// kMaxFrozenDepth; it reserves room for a container only as far as the input could back it
// (and never more than 1 MiB up front), so a count of 2^40 in a short input costs nothing.
#include "engine/frozen_value.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "engine/frozen_messages.h"

namespace velmor::engine {

namespace {

using ir::ByteBuffer;
using ir::ByteCursor;
using ir::DecodeError;

// Limits only the room reserved before reading; a longer container still grows past it as its
// elements are decoded.
constexpr std::size_t kMaxReserveBytes = std::size_t{1} << 20;

// The two decode errors with no counterpart here become UnknownVariant. They are listed instead of
// caught by a default, so a compiler can warn when a new DecodeError is left out.
FrozenError from_decode(DecodeError e) {
  switch (e) {
    case DecodeError::UnexpectedEnd: return FrozenError::UnexpectedEnd;
    case DecodeError::MalformedVarint: return FrozenError::BadVarint;
    case DecodeError::InvalidBool: return FrozenError::BadBool;
    case DecodeError::InvalidUtf8: return FrozenError::BadUtf8;
    case DecodeError::InvalidOptionalMarker:
    case DecodeError::InvalidValue: break;
  }
  return FrozenError::UnknownVariant;
}

// Call only with a result that holds an error; the decoded type doesn't matter, so one helper
// serves each primitive.
template <class T>
tl::unexpected<FrozenError> fail(const ir::Decoded<T>& r) {
  return tl::unexpected(from_decode(r.error()));
}

// Room for `count` values, as far as the input could hold them and never above 1 MiB.
void reserve_for(std::vector<FrozenValue>& v, uint64_t count, std::size_t remaining) {
  // Each value takes at least one byte for its kind, so a count above the bytes left can't be met.
  // Nothing is reserved then, and the read loop runs into the decode error itself.
  if (count > remaining) return;
  const std::size_t cap = kMaxReserveBytes / sizeof(FrozenValue);
  v.reserve(static_cast<std::size_t>(std::min<uint64_t>(count, cap)));
}

void reserve_names(std::vector<std::string>& v, uint64_t count, std::size_t remaining) {
  if (count > remaining) return;
  v.reserve(static_cast<std::size_t>(std::min<uint64_t>(count, kMaxReserveBytes / sizeof(std::string))));
}

// Declared ahead because write_items and write_value call each other.
tl::expected<void, FrozenError> write_value(const FrozenValue& v, ByteBuffer& out, uint32_t depth);

// The depth passed in is already that of the children, so the caller adds the one.
tl::expected<void, FrozenError> write_items(const FrozenValue& v, ByteBuffer& out, uint32_t depth) {
  for (const FrozenValue& item : v.items) {
    if (auto r = write_value(item, out, depth); !r) return r;
  }
  return {};
}

// The depth is the number of containers around this value, 0 for the root. A failure leaves the
// bytes written so far in the buffer, since the kind goes out before the nesting check.
tl::expected<void, FrozenError> write_value(const FrozenValue& v, ByteBuffer& out, uint32_t depth) {
  ir::write_varint(out, static_cast<uint8_t>(v.kind));
  switch (v.kind) {
    case FrozenKind::Int: ir::write_zigzag(out, v.int_value); return {};
    case FrozenKind::Float:
      // The bits are carried over unchanged rather than converted, which keeps the sign of zero.
      ir::write_f64(out, std::bit_cast<double>(v.float_bits));
      return {};
    case FrozenKind::Str: ir::write_text(out, v.text); return {};
    case FrozenKind::Bool: ir::write_bool(out, v.bool_value); return {};
    case FrozenKind::None: return {};
    case FrozenKind::Bytes: ir::write_byte_seq(out, v.bytes); return {};
    case FrozenKind::List:
    case FrozenKind::Tuple:
    case FrozenKind::Set:
      // Containers at depths 0 to 999 pass, which makes 1000 levels; the next one is refused. A
      // scalar inside the innermost container is still fine, as only containers are checked.
      if (depth >= kMaxFrozenDepth) return tl::unexpected(FrozenError::TooDeep);
      ir::write_varint(out, v.items.size());
      return write_items(v, out, depth + 1);
    case FrozenKind::Dict:
      if (depth >= kMaxFrozenDepth) return tl::unexpected(FrozenError::TooDeep);
      // The count on the wire is pairs, while write_items writes the flat list: six items go out
      // as count 3 followed by six values. The items must therefore hold whole pairs.
      ir::write_varint(out, v.items.size() / 2);
      return write_items(v, out, depth + 1);
    case FrozenKind::Struct: {
      if (depth >= kMaxFrozenDepth) return tl::unexpected(FrozenError::TooDeep);
      ir::write_text(out, v.text);
      ir::write_varint(out, v.shape_signature);
      // Only fields with both a name and a value are written, so three names and two values give a
      // count of 2. The count must match the loop, or the reader would lose its place.
      const std::size_t n = std::min(v.field_names.size(), v.items.size());
      ir::write_varint(out, n);
      for (std::size_t i = 0; i < n; ++i) {
        ir::write_text(out, v.field_names[i]);
        if (auto r = write_value(v.items[i], out, depth + 1); !r) return r;
      }
      return {};
    }
  }
  return {};
}

tl::expected<void, FrozenError> read_value(ByteCursor& in, FrozenValue& out, uint32_t depth);

// `count` entries of `per_entry` values each (2 for a Dict's pairs), appended to out.items.
tl::expected<void, FrozenError> read_items(ByteCursor& in, FrozenValue& out, uint64_t count, int per_entry,
                                           uint32_t depth) {
  // For a Dict this covers one slot per pair, and the vector grows for the rest.
  reserve_for(out.items, count, in.remaining());
  for (uint64_t i = 0; i < count; ++i) {
    for (int k = 0; k < per_entry; ++k) {
      // The element is created in place and then filled. The reference stays valid during the
      // nested read, which appends only to the child's own items.
      out.items.emplace_back();
      if (auto r = read_value(in, out.items.back(), depth); !r) return r;
    }
  }
  return {};
}

// Expects a fresh value, because items and field names are appended to what is there. On an error
// the value is left partly filled.
tl::expected<void, FrozenError> read_value(ByteCursor& in, FrozenValue& out, uint32_t depth) {
  auto index = ir::decode_varint32(in);
  if (!index) return fail(index);
  // Checked before the cast, so the switch only sees declared kinds.
  if (*index >= kFrozenKindCount) return tl::unexpected(FrozenError::UnknownVariant);
  out.kind = static_cast<FrozenKind>(*index);
  switch (out.kind) {
    case FrozenKind::Int: {
      auto n = ir::decode_zigzag(in);
      if (!n) return fail(n);
      out.int_value = *n;
      return {};
    }
    case FrozenKind::Float: {
      auto d = ir::decode_f64(in);
      if (!d) return fail(d);
      out.float_bits = std::bit_cast<uint64_t>(*d);
      return {};
    }
    case FrozenKind::Str: {
      auto s = ir::decode_string(in);
      if (!s) return fail(s);
      out.text = std::move(*s);
      return {};
    }
    case FrozenKind::Bool: {
      auto b = ir::decode_bool(in);
      if (!b) return fail(b);
      out.bool_value = *b;
      return {};
    }
    case FrozenKind::None: return {};
    case FrozenKind::Bytes: {
      auto b = ir::decode_byte_vec(in);
      if (!b) return fail(b);
      out.bytes = std::move(*b);
      return {};
    }
    case FrozenKind::List:
    case FrozenKind::Tuple:
    case FrozenKind::Set: {
      // Same bound as the writer, tested before descending, so whatever the writer accepts is not
      // refused here for its depth.
      if (depth >= kMaxFrozenDepth) return tl::unexpected(FrozenError::TooDeep);
      auto count = ir::decode_varint(in);
      if (!count) return fail(count);
      return read_items(in, out, *count, 1, depth + 1);
    }
    case FrozenKind::Dict: {
      if (depth >= kMaxFrozenDepth) return tl::unexpected(FrozenError::TooDeep);
      auto count = ir::decode_varint(in);
      if (!count) return fail(count);
      // The count is pairs, so a count of 3 reads six values, key before value.
      return read_items(in, out, *count, 2, depth + 1);
    }
    case FrozenKind::Struct: {
      if (depth >= kMaxFrozenDepth) return tl::unexpected(FrozenError::TooDeep);
      auto name = ir::decode_string(in);
      if (!name) return fail(name);
      out.text = std::move(*name);
      auto signature = ir::decode_varint(in);
      if (!signature) return fail(signature);
      out.shape_signature = *signature;
      auto count = ir::decode_varint(in);
      if (!count) return fail(count);
      reserve_names(out.field_names, *count, in.remaining());
      reserve_for(out.items, *count, in.remaining());
      for (uint64_t i = 0; i < *count; ++i) {
        auto field = ir::decode_string(in);
        if (!field) return fail(field);
        out.field_names.push_back(std::move(*field));
        // Names and values grow in step, so after a successful read both lists have the same
        // length and match by index.
        out.items.emplace_back();
        if (auto r = read_value(in, out.items.back(), depth + 1); !r) return r;
      }
      return {};
    }
  }
  // Not reached after the range check above; it gives the function a result past a switch without
  // a default.
  return tl::unexpected(FrozenError::UnknownVariant);
}

// Moves the children of `v` onto the work list, leaving `v` childless.
void take_children(FrozenValue& v, std::vector<FrozenValue>& work) {
  // Children without items stay behind and are destroyed by the clear, where their destructor
  // returns at once. The others are moved out first, which leaves them empty, so the clear doesn't
  // descend into them either.
  for (FrozenValue& child : v.items) {
    if (!child.items.empty()) work.push_back(std::move(child));
  }
  v.items.clear();
}

}  // namespace

std::string_view frozen_error_text(FrozenError error) {
  switch (error) {
    case FrozenError::UnexpectedEnd: return msg::kFrozenUnexpectedEnd;
    case FrozenError::BadVarint: return msg::kFrozenBadVarint;
    case FrozenError::BadBool: return msg::kFrozenBadBool;
    case FrozenError::BadUtf8: return msg::kFrozenBadUtf8;
    case FrozenError::UnknownVariant: return msg::kFrozenUnknownVariant;
    case FrozenError::TooDeep: return msg::kFrozenTooDeep;
  }
  return msg::kFrozenUnknownVariant;
}

// Leaves and flat containers return early without building a work list. For a list in a list in a
// list, the middle one is moved to the work list, then popped and its own child moved there in
// turn, so the call depth doesn't grow with the nesting.
FrozenValue::~FrozenValue() {
  bool nested = false;
  for (const FrozenValue& child : items) {
    if (!child.items.empty()) {
      nested = true;
      break;
    }
  }
  if (!nested) return;
  std::vector<FrozenValue> work;
  take_children(*this, work);
  while (!work.empty()) {
    // Moved out before the pop because take_children pushes onto the same vector. It is childless
    // by the end of the pass, so its own destructor takes the early return.
    FrozenValue v = std::move(work.back());
    work.pop_back();
    take_children(v, work);
  }
}

// Like the other factories, it leaves the fields its kind doesn't use at their defaults, which
// matters because equality compares them all.
FrozenValue FrozenValue::integer(int64_t n) {
  FrozenValue v;
  v.kind = FrozenKind::Int;
  v.int_value = n;
  return v;
}

FrozenValue FrozenValue::floating_bits(uint64_t bits) {
  FrozenValue v;
  v.kind = FrozenKind::Float;
  v.float_bits = bits;
  return v;
}

FrozenValue FrozenValue::floating(double d) { return floating_bits(std::bit_cast<uint64_t>(d)); }

FrozenValue FrozenValue::string(std::string text) {
  FrozenValue v;
  v.kind = FrozenKind::Str;
  v.text = std::move(text);
  return v;
}

FrozenValue FrozenValue::boolean(bool b) {
  FrozenValue v;
  v.kind = FrozenKind::Bool;
  v.bool_value = b;
  return v;
}

// The kind is stored unchecked, so it must be one of the sequence kinds; a Dict of one pair is
// passed as two items.
FrozenValue FrozenValue::sequence(FrozenKind kind, std::vector<FrozenValue> items) {
  FrozenValue v;
  v.kind = kind;
  v.items = std::move(items);
  return v;
}

FrozenValue FrozenValue::byte_string(std::vector<uint8_t> bytes) {
  FrozenValue v;
  v.kind = FrozenKind::Bytes;
  v.bytes = std::move(bytes);
  return v;
}

// Names and values belong together by position, and their lengths are not compared here.
FrozenValue FrozenValue::structure(std::string type_name, uint64_t shape_signature,
                                   std::vector<std::string> field_names, std::vector<FrozenValue> field_values) {
  FrozenValue v;
  v.kind = FrozenKind::Struct;
  v.text = std::move(type_name);
  v.shape_signature = shape_signature;
  v.field_names = std::move(field_names);
  v.items = std::move(field_values);
  return v;
}

// Floats compare by bits: a NaN equals the same NaN, while 0.0 and -0.0 differ. Sets and Dicts
// compare in stored order, so the same elements in another order are unequal.
bool operator==(const FrozenValue& a, const FrozenValue& b) {
  return a.kind == b.kind && a.bool_value == b.bool_value && a.int_value == b.int_value &&
         a.float_bits == b.float_bits && a.shape_signature == b.shape_signature && a.text == b.text &&
         a.bytes == b.bytes && a.field_names == b.field_names && a.items == b.items;
}

// Appends without rolling back, so after an error the caller has to discard what was added to the
// buffer.
tl::expected<void, FrozenError> frozen_value_write(const FrozenValue& value, ByteBuffer& out) {
  return write_value(value, out, 0);
}

// On an error the partly read tree is dropped here and only the error is returned.
tl::expected<FrozenValue, FrozenError> frozen_value_read(ByteCursor& in) {
  FrozenValue value;
  if (auto r = read_value(in, value, 0); !r) return tl::unexpected(r.error());
  return value;
}

bool frozen_contains_struct(const FrozenValue& value) {
  // An explicit stack: the value may come from anywhere.
  std::vector<const FrozenValue*> work{&value};
  while (!work.empty()) {
    const FrozenValue* v = work.back();
    work.pop_back();
    if (v->kind == FrozenKind::Struct) return true;
    // Dict keys are searched as well as values, since both sit in items. The pointers stay valid
    // because the tree is not changed during the walk.
    for (const FrozenValue& item : v->items) work.push_back(&item);
  }
  return false;
}

}  // namespace velmor::engine
