// Name tables of the IR enumerations and their reverse look-ups. The JSON reader looks a name
// up for every node and every Op, so the reverse tables are sorted once at compile time and
// searched by halving instead of comparing against every entry.
#include "core/ir/ir_opcode.h"

#include <algorithm>
#include <utility>

namespace velmor::ir {
namespace ir_opcode_detail {

template <class Code, std::size_t N>
using NameIndex = std::array<std::pair<std::string_view, Code>, N>;

// Takes the entries by value, so the sort works on a copy that is then returned, which lets the
// result initialize a constexpr table.
template <class Code, std::size_t N>
constexpr NameIndex<Code, N> sorted_by_name(NameIndex<Code, N> entries) {
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return entries;
}

// The index must be sorted by the same byte order used here. Halving needs about 7 comparisons for
// the 80 opcodes and about 5 for the 27 kinds.
template <class Code, std::size_t N>
std::optional<Code> find_name(const NameIndex<Code, N>& index, std::string_view name) {
  auto it = std::lower_bound(index.begin(), index.end(), name,
                             [](const auto& entry, std::string_view key) { return entry.first < key; });
  // lower_bound gives the first entry not less than the name, which need not be equal: "Adx" lands
  // on "And". A name past the last entry gives end(), so that test must come before the
  // dereference.
  if (it == index.end() || it->first != name) return std::nullopt;
  return it->second;
}

// Filled in list order, so opcode n sits at n - 1; this holds only while the list is numbered from
// 1 without gaps.
constexpr std::array<std::string_view, kIROpCodeCount> kOpcodeNames = {
#define VELMOR_IR_OPCODE_NAME(number, name, ...) #name,
    VELMOR_IR_OPCODES(VELMOR_IR_OPCODE_NAME)
#undef VELMOR_IR_OPCODE_NAME
};

constexpr auto kOpcodeIndex = sorted_by_name(NameIndex<IROpCode, kIROpCodeCount>{{
#define VELMOR_IR_OPCODE_ENTRY(number, name, ...) {#name, IROpCode::name},
    VELMOR_IR_OPCODES(VELMOR_IR_OPCODE_ENTRY)
#undef VELMOR_IR_OPCODE_ENTRY
}});

// Written by hand, so each position must equal its BroadcastType value; the look-ups both ways
// rely on it.
constexpr std::array<std::string_view, kBroadcastTypeCount> kBroadcastNames = {"Binary", "Unary",  "If",
                                                                               "Lambda", "NDMap", "NDRecursion"};

constexpr std::array<std::string_view, kIRKindCount> kKindNames = {
#define VELMOR_IR_KIND_NAME(name) #name,
    VELMOR_IR_KINDS(VELMOR_IR_KIND_NAME)
#undef VELMOR_IR_KIND_NAME
};

// Each name carries its kind, so sorting loses nothing: "BigInt" moves to the front and still
// yields the value 6.
constexpr auto kKindIndex = sorted_by_name(NameIndex<IRKind, kIRKindCount>{{
#define VELMOR_IR_KIND_ENTRY(name) {#name, IRKind::name},
    VELMOR_IR_KINDS(VELMOR_IR_KIND_ENTRY)
#undef VELMOR_IR_KIND_ENTRY
}});

}  // namespace ir_opcode_detail

// The range check comes before the subtraction, since 0 - 1 would wrap to a huge index. Code 80
// reads entry 79, "CheckReturn".
std::string_view ir_opcode_name(IROpCode code) {
  const auto number = static_cast<std::size_t>(code);
  return is_valid_ir_opcode(static_cast<std::uint32_t>(number)) ? ir_opcode_detail::kOpcodeNames[number - 1]
                                                                 : std::string_view();
}

// The match is exact and case-sensitive: "Add" gives code 1, "add" gives nullopt.
std::optional<IROpCode> ir_opcode_from_name(std::string_view name) {
  return ir_opcode_detail::find_name(ir_opcode_detail::kOpcodeIndex, name);
}

std::string_view broadcast_type_name(BroadcastType type) {
  const auto index = static_cast<std::size_t>(type);
  return index < ir_opcode_detail::kBroadcastNames.size() ? ir_opcode_detail::kBroadcastNames[index]
                                                          : std::string_view();
}

// This table is in value order, not sorted by name, so it is scanned; the position found is the
// value itself, as "If" at 2 gives BroadcastType::If.
std::optional<BroadcastType> broadcast_type_from_name(std::string_view name) {
  for (std::size_t i = 0; i < ir_opcode_detail::kBroadcastNames.size(); ++i) {
    if (ir_opcode_detail::kBroadcastNames[i] == name) return static_cast<BroadcastType>(i);
  }
  return std::nullopt;
}

// Kinds count from 0, so no offset is needed, unlike for opcodes. The view points at a string
// literal and stays valid for the whole run.
std::string_view ir_kind_name(IRKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < ir_opcode_detail::kKindNames.size() ? ir_opcode_detail::kKindNames[index] : std::string_view();
}

std::optional<IRKind> ir_kind_from_name(std::string_view name) {
  return ir_opcode_detail::find_name(ir_opcode_detail::kKindIndex, name);
}

}  // namespace velmor::ir
