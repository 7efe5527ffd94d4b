// FrozenValue: the self-contained copy of a value that leaves a process (freeze bytes, worker
// messages, trace-cache files), and its byte encoding. A frozen value owns its whole tree and
// shares nothing with a VM or with Python; what it is converted from and to lives with the
// runtime (runtime/freeze/).
//
// The encoding is the binary primitives of core/ir/binary_primitives.h with the kind index in
// front: no header, no version, no checksum. Nothing here recurses deeper than
// kMaxFrozenDepth containers, and releasing a tree never recurses at all, so neither hostile
// bytes nor a self-containing object can exhaust the native stack.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/ir/binary_primitives.h"

namespace velmor::engine {

// Wire order: the index is part of the format.
enum class FrozenKind : uint8_t { Int, Float, Str, Bool, None, List, Tuple, Dict, Set, Bytes, Struct };
inline constexpr uint32_t kFrozenKindCount = 11;

// Containers nested inside one another, counting the outermost; one more is refused by the
// decoder, the writer and every conversion.
inline constexpr uint32_t kMaxFrozenDepth = 1000;

// The one error kind of the encoding (the IR's decode errors, renamed by what they mean here,
// plus the nesting bound).
enum class FrozenError : uint8_t { UnexpectedEnd, BadVarint, BadBool, BadUtf8, UnknownVariant, TooDeep };

std::string_view frozen_error_text(FrozenError error);

struct FrozenValue {
  FrozenKind kind = FrozenKind::None;
  bool bool_value = false;
  int64_t int_value = 0;
  uint64_t float_bits = 0;
  uint64_t shape_signature = 0;  // Struct
  std::string text;              // Str; the type name of a Struct
  std::vector<uint8_t> bytes;    // Bytes
  // List, Tuple and Set elements; a Dict's keys and values alternating (key first); a Struct's
  // field values, named by `field_names`.
  std::vector<FrozenValue> items;
  std::vector<std::string> field_names;  // Struct

  FrozenValue() = default;
  FrozenValue(const FrozenValue&) = default;
  FrozenValue& operator=(const FrozenValue&) = default;
  FrozenValue(FrozenValue&&) noexcept = default;
  FrozenValue& operator=(FrozenValue&&) noexcept = default;
  // Iterative: a tree is taken apart through a work list.
  ~FrozenValue();

  static FrozenValue integer(int64_t n);
  static FrozenValue floating_bits(uint64_t bits);
  static FrozenValue floating(double d);
  static FrozenValue string(std::string text);
  static FrozenValue boolean(bool b);
  static FrozenValue none() { return {}; }
  // List, Tuple, Set, or Dict (pairs flattened key, value, ...).
  static FrozenValue sequence(FrozenKind kind, std::vector<FrozenValue> items);
  static FrozenValue byte_string(std::vector<uint8_t> bytes);
  static FrozenValue structure(std::string type_name, uint64_t shape_signature, std::vector<std::string> field_names,
                               std::vector<FrozenValue> field_values);

  friend bool operator==(const FrozenValue& a, const FrozenValue& b);
};

// Appends the encoding of `value`; fails only for a tree nested deeper than kMaxFrozenDepth.
tl::expected<void, FrozenError> frozen_value_write(const FrozenValue& value, ir::ByteBuffer& out);
// One value from the cursor, which is advanced past it; bytes after it are the caller's.
tl::expected<FrozenValue, FrozenError> frozen_value_read(ir::ByteCursor& in);

// True when the value is a Struct or holds one at any depth.
bool frozen_contains_struct(const FrozenValue& value);

}  // namespace velmor::engine
