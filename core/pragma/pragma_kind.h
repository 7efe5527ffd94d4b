// The pragma vocabulary without Python: the kinds a pragma can be, their numbers and names, and
// the canonical directive list. The numbers are part of the Python surface (PragmaType.value),
// so they never change; 9 was never a kind and 0 means "not a directive".
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace velmor::pragma {

enum class PragmaKind : uint8_t {
  Optimize = 1,
  Warning = 2,
  Inline = 3,
  Pure = 4,
  Cache = 5,
  Debug = 6,
  Tco = 7,
  Jit = 8,
  NdMode = 10,
  NdWorkers = 11,
  NdMemoize = 12,
  NdBatchSize = 13,
  Unknown = 14,
};

struct PragmaKindInfo {
  PragmaKind kind;
  std::string_view upper_name;  // OPTIMIZE
  std::string_view camel_name;  // Optimize
  std::string_view directive;   // optimize; empty for Unknown
};

// Every kind in ascending number order, Unknown last.
inline constexpr std::array<PragmaKindInfo, 13> kPragmaKinds = {{
    {PragmaKind::Optimize, "OPTIMIZE", "Optimize", "optimize"},
    {PragmaKind::Warning, "WARNING", "Warning", "warning"},
    {PragmaKind::Inline, "INLINE", "Inline", "inline"},
    {PragmaKind::Pure, "PURE", "Pure", "pure"},
    {PragmaKind::Cache, "CACHE", "Cache", "cache"},
    {PragmaKind::Debug, "DEBUG", "Debug", "debug"},
    {PragmaKind::Tco, "TCO", "Tco", "tco"},
    {PragmaKind::Jit, "JIT", "Jit", "jit"},
    {PragmaKind::NdMode, "ND_MODE", "NdMode", "nd_mode"},
    {PragmaKind::NdWorkers, "ND_WORKERS", "NdWorkers", "nd_workers"},
    {PragmaKind::NdMemoize, "ND_MEMOIZE", "NdMemoize", "nd_memoize"},
    {PragmaKind::NdBatchSize, "ND_BATCH_SIZE", "NdBatchSize", "nd_batch_size"},
    {PragmaKind::Unknown, "UNKNOWN", "Unknown", ""},
}};

// The twelve directive names in canonical order (every kind but Unknown).
inline constexpr size_t kDirectiveCount = 12;

// The info of a kind number, or null for a number that is no kind (0, 9, above 14).
const PragmaKindInfo* pragma_kind_info(uint8_t value);

// The kind number of a directive name, compared exactly (callers lower-case first); 0 when the
// name is no directive. Never 14: Unknown has no name.
uint8_t pragma_type_from_name(std::string_view name);

}  // namespace velmor::pragma
