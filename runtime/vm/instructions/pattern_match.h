// Matching a value against the compiled pattern of a match arm: whether it matches and which
// local slots receive which values. Native values (small integers, enum words, struct instances
// of the running registry) are matched natively; foreign objects through Python (iteration,
// equality, attributes of struct proxies). A value that does not fit is no match; only Python
// errors and names that resolve to nothing usable are errors.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "runtime/code/code_object.h"
#include "runtime/code/vm_pattern.h"
#include "runtime/value/py_error.h"
#include "runtime/value/value.h"
#include "runtime/vm/instructions/unpack.h"

namespace velmor::structs {
class StructRegistry;
}

namespace velmor::vm {

namespace match_msg {
inline constexpr std::string_view kNotAStructType = "match pattern '{}' is not a struct type";
inline constexpr std::string_view kForeignStructType =
    "struct type #{} is not in this registry (a type declared inside an ND callback does not outlive the callback)";
inline constexpr std::string_view kQualifiedName = "{}.{}";
}  // namespace match_msg

// Where the struct and enum names of a pattern are looked up, filled by the dispatch loop from
// the running frame. The frame's locals are read here; what comes after them (the closure
// scope's own chain, the module's globals, the scope's Python parents, the host's globals, in
// that order) is the frame's to search.
struct PatternNames {
  const SlotMap* slotmap = nullptr;
  std::span<const Value> locals;
  void* frame = nullptr;
  // A new copy of the value the name is bound to after the locals, none when it is unbound.
  tl::expected<std::optional<Value>, PyError> (*lookup_outer)(void* frame, std::string_view name) = nullptr;
  // Whether an enum name is bound in the closure scope chain, the globals or for the host.
  bool (*is_bound)(void* frame, std::string_view name) = nullptr;
};

// A match carries its bindings, in element order (a star's after the elements behind it);
// no match is nullopt.
using MatchResult = tl::expected<std::optional<Bindings>, PyError>;

MatchResult match_pattern_vm(const VMPattern& pattern, Value value, structs::StructRegistry* registry,
                             const PatternNames& names, std::vector<Value>& taken);

// The symbol id of an enum pattern's variant (`Enum.Variant`) on this thread; none when that
// name was never interned here. Looks nothing up by name otherwise: whether `Enum` is bound is
// the caller's to check.
std::optional<uint32_t> enum_pattern_id(const VMPattern& pattern);

// What match_immediate decided: no match, a match without bindings, or a match binding the
// value to one slot.
enum class ImmediateMatch : uint8_t { No, Yes, Bound };

// A word that owns nothing (a small integer, a float, a bool, nil, an enum word) against a
// literal, or-, wildcard, capture or sequence pattern, decided by comparing words (a str literal
// is never equal to a number or a bool); none when the pattern or the comparison needs
// match_pattern_vm. `Bound` names the slot in `slot`.
std::optional<ImmediateMatch> match_immediate(const VMPattern& pattern, Value value, uint64_t& slot);

// Bindings of a match decided by match_builtin_object: at most kCapacity (slot, value) pairs,
// the values owned.
struct QuickBindings {
  static constexpr std::size_t kCapacity = 8;
  std::array<Binding, kCapacity> items;  // the first `size` are set
  std::size_t size = 0;
};

// An exact builtin container or text (`object`, borrowed through the subject's handle) against
// a pattern that needs neither Python nor the frame's names: a literal of a number, a bool or
// nil (never equal to such an object), a str literal (its text compared with an exact str's,
// never equal to an exact list, tuple, dict or set), an or- of literals and wildcards, a
// wildcard, and a sequence without a star whose elements are names, wildcards, small-int
// literals and such sequences again (a few levels deep), over exact lists and tuples whose
// named items are numbers, bools, nil and exact str. None leaves the pattern to
// match_pattern_vm (nothing was converted then); a match appends its bindings to `out`.
std::optional<bool> match_builtin_object(const VMPattern& pattern, PyObject* object, QuickBindings& out);

// The shape signature of the struct type a pattern's name is bound to (`value`); a Python
// TypeError when the value is no struct type. With `release` the value is released afterwards.
tl::expected<uint64_t, PyError> resolve_match_struct_type(std::string_view name, Value value, bool release,
                                                          structs::StructRegistry* registry);

}  // namespace velmor::vm
