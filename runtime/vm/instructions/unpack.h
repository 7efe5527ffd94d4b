// Destructuring assignment: binding the parts of a value to local slots by a compiled
// assignment pattern (captures, wildcards and sequences with at most one star). Also the
// pieces that matching shares with it: the bindings a pattern produces, the items of an
// iterable, and the list a star collects.
//
// Values created on the way (the items of an iterable, converted from Python) go to the
// caller's taken-values vector, which the caller releases once the bindings are stored; each
// binding holds a reference of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "runtime/code/vm_pattern.h"
#include "runtime/value/py_error.h"
#include "runtime/value/value.h"
#include "runtime/value/vm_error.h"

namespace velmor::vm {

namespace unpack_msg {
inline constexpr std::string_view kCannotUnpackPattern = "Cannot unpack assignment pattern";
inline constexpr std::string_view kCountMismatch = "Cannot unpack {} values into {} variables";
inline constexpr std::string_view kNotEnoughValues = "Not enough values to unpack: expected at least {}, got {}";
inline constexpr std::string_view kNotIterable = "Cannot unpack non-iterable {}";
inline constexpr std::string_view kUnknownTypeName = "value";
}  // namespace unpack_msg

// One local slot of the running frame and the value to store there (an owned copy).
struct Binding {
  uint64_t slot;
  Value value;
};
using Bindings = std::vector<Binding>;

tl::expected<Bindings, VMError> unpack_assign_pattern(const VMPattern& pattern, Value value,
                                                      std::vector<Value>& taken);

// Hands the values of the bindings to `taken` (in order) and frees the list.
void collect_binding_values(Bindings&& bindings, std::vector<Value>& taken);

// Where the star of a sequence pattern sits, and how many elements are not stars.
struct SequenceShape {
  std::size_t fixed = 0;               // elements that are not stars
  std::optional<std::size_t> star;     // position of the first star
  bool second_star = false;
};
SequenceShape sequence_shape(const VMPattern& sequence);

// The items of an iterable value, converted to words. Each item is also appended to `taken`,
// which owns it; the returned words are borrowed from there. A value that Python cannot iterate
// gives nullopt, with the Python error cleared. A Python error of the iterator or of a
// conversion is returned; the items converted before it stay in `taken`.
tl::expected<std::optional<std::vector<Value>>, PyError> take_sequence_items(Value value,
                                                                             std::vector<Value>& taken);

// The middle items a named star collects, as one new Python list converted back into a word
// (an owned handle).
tl::expected<Value, PyError> star_list_value(std::span<const Value> items);

}  // namespace velmor::vm
