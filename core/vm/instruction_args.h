// Encoders and decoders of the packed instruction arguments. A field that does not fit is never
// cut silently: every encoder whose input can be too large returns nothing, and the compiler
// then takes the general form of the construct or reports a compile error.
#pragma once

#include <cstdint>
#include <optional>

namespace velmor::vm::args {

// PushBlock: bits 0-30 the first slot of the block, bit 31 a module-level block.
inline constexpr uint32_t kPushBlockModuleLevel = uint32_t{1} << 31;
inline constexpr uint32_t kPushBlockSlotMask = kPushBlockModuleLevel - 1;

constexpr std::optional<uint32_t> push_block(uint64_t first_slot, bool module_level) {
  if (first_slot > kPushBlockSlotMask) return std::nullopt;
  return static_cast<uint32_t>(first_slot) | (module_level ? kPushBlockModuleLevel : 0);
}

// ForRangeInt: var << 24 | stop << 16 | 0x8000 when the step is <= 0 | forward offset (15 bits).
inline constexpr uint32_t kForRangeIntOffsetMask = 0x7FFF;
inline constexpr uint32_t kForRangeIntDescending = 0x8000;
inline constexpr uint64_t kMaxPackedSlot = 0xFF;

struct ForRangeIntArg {
  uint8_t var_slot;
  uint8_t stop_slot;
  bool descending;
  uint16_t offset;
};

constexpr std::optional<uint32_t> for_range_int(uint64_t var_slot, uint64_t stop_slot, bool descending,
                                                uint64_t offset) {
  if (var_slot > kMaxPackedSlot || stop_slot > kMaxPackedSlot || offset > kForRangeIntOffsetMask)
    return std::nullopt;
  return static_cast<uint32_t>(var_slot << 24 | stop_slot << 16 | offset) |
         (descending ? kForRangeIntDescending : 0);
}

constexpr ForRangeIntArg decode_for_range_int(uint32_t arg) {
  return {static_cast<uint8_t>(arg >> 24), static_cast<uint8_t>(arg >> 16),
          (arg & kForRangeIntDescending) != 0, static_cast<uint16_t>(arg & kForRangeIntOffsetMask)};
}

// ForRangeStep: var << 24 | (step as a two's complement byte) << 16 | absolute head index (16 bits).
inline constexpr uint32_t kForRangeStepTargetMask = 0xFFFF;

struct ForRangeStepArg {
  uint8_t var_slot;
  int8_t step;
  uint16_t head;
};

constexpr std::optional<uint32_t> for_range_step(uint64_t var_slot, int64_t step, uint64_t head) {
  if (var_slot > kMaxPackedSlot || step < INT8_MIN || step > INT8_MAX || head > kForRangeStepTargetMask)
    return std::nullopt;
  return static_cast<uint32_t>(var_slot << 24 | (static_cast<uint64_t>(step) & 0xFF) << 16 | head);
}

constexpr ForRangeStepArg decode_for_range_step(uint32_t arg) {
  return {static_cast<uint8_t>(arg >> 24), static_cast<int8_t>(static_cast<uint8_t>(arg >> 16)),
          static_cast<uint16_t>(arg & kForRangeStepTargetMask)};
}

// Broadcast flag bits.
inline constexpr uint32_t kBroadcastFilter = 1;
inline constexpr uint32_t kBroadcastOperand = 2;
inline constexpr uint32_t kBroadcastNdRecursion = 4;
inline constexpr uint32_t kBroadcastNdMap = 8;

// CallMethod: positional count in bits 0-15, method name index in bits 16-31.
constexpr std::optional<uint32_t> call_method(uint64_t positional, uint64_t name_index) {
  if (positional > 0xFFFF || name_index > 0xFFFF) return std::nullopt;
  return static_cast<uint32_t>(name_index << 16 | positional);
}
constexpr uint32_t call_method_positional(uint32_t arg) { return arg & 0xFFFF; }
constexpr uint32_t call_method_name(uint32_t arg) { return arg >> 16; }

// CallKw: positional count in bits 8-31, keyword count in bits 0-7.
constexpr std::optional<uint32_t> call_kw(uint64_t positional, uint64_t keywords) {
  if (positional > 0xFFFFFF || keywords > 0xFF) return std::nullopt;
  return static_cast<uint32_t>(positional << 8 | keywords);
}
constexpr uint32_t call_kw_positional(uint32_t arg) { return arg >> 8; }
constexpr uint32_t call_kw_keywords(uint32_t arg) { return arg & 0xFF; }

// UnpackEx: targets before the starred one in bits 8-31, after it in bits 0-7.
constexpr std::optional<uint32_t> unpack_ex(uint64_t before, uint64_t after) {
  if (before > 0xFFFFFF || after > 0xFF) return std::nullopt;
  return static_cast<uint32_t>(before << 8 | after);
}
constexpr uint32_t unpack_ex_before(uint32_t arg) { return arg >> 8; }
constexpr uint32_t unpack_ex_after(uint32_t arg) { return arg & 0xFF; }

// FormatValue: conversion (0 none, 1 str, 2 repr, 3 ascii) in bits 1-2, bit 0 a spec was pushed.
constexpr std::optional<uint32_t> format_value(int64_t conversion, bool has_spec) {
  if (conversion < 0 || conversion > 3) return std::nullopt;
  return static_cast<uint32_t>(conversion) << 1 | (has_spec ? 1u : 0u);
}
constexpr uint32_t format_value_conversion(uint32_t arg) { return (arg >> 1) & 3; }
constexpr bool format_value_has_spec(uint32_t arg) { return (arg & 1) != 0; }

// MakeFunction: 0 for an anonymous function, else 1 + the name index.
constexpr std::optional<uint32_t> make_function(std::optional<uint64_t> name_index) {
  if (!name_index) return 0u;
  if (*name_index >= UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*name_index + 1);
}

// Small fixed arguments.
inline constexpr uint32_t kGetItemKey = 0;
inline constexpr uint32_t kGetItemSliceParts = 1;
inline constexpr uint32_t kNdOneOperand = 1;
inline constexpr uint32_t kNdTwoOperands = 0;
inline constexpr uint32_t kLoadExceptionMessage = 0;
inline constexpr uint32_t kLoadExceptionObject = 1;
inline constexpr uint32_t kRaiseValue = 0;
inline constexpr uint32_t kRaiseReraise = 1;
inline constexpr uint32_t kPopBlockPlain = 0;
inline constexpr uint32_t kPopBlockModuleLevel = 1;

}  // namespace velmor::vm::args
