// The code cache's entries of the native code generator, and mapping them without it.
//
// An entry is a header and a relocatable object file: "VJIT", the lowering version (4 bytes),
// the object's length (8), its FNV-1a checksum (8), the 16 key bytes, then the object. A read
// that does not match in every field is a miss: no byte of it is handed to a loader. The key
// is a 128-bit hash of the trace's stored bytes (with the value words of checked function
// values left out: they change from process to process and never shape the code), the
// function's name without its counter (which counts the compilations of one process, so the
// same trace gets another number in a run that compiled something else first), the trace
// kind, the generator's version text and the description of the processor the code is made
// for (`host_code_target`: code built for a processor with more features must not be mapped on
// one with fewer, so a cache shared between machines, or read under an emulator, misses).
//
// `map_code_object` links such an object into executable memory by itself, so a process whose
// traces are all in the code cache never loads the code generator's library (the load costs
// far more than the programs it speeds up). It takes the objects the generator writes on
// x86-64 (sections of code and read-only data, absolute and PC-relative relocations against
// their own sections and the runtime's named entry points); anything else, or an object that
// is not well formed, is refused, and the caller then compiles with the generator.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "core/jit/codegen_backend.h"
#include "core/jit/trace.h"

namespace velmor::jit {

using CodeKey = std::array<uint8_t, 16>;

inline constexpr std::size_t kCodeEntryHeaderSize = 4 + 4 + 8 + 8 + 16;

// The version text of the LLVM generator: its LLVM version, the lowering version, "w" when
// integers past the small integers are carried, and the op count under which traces are
// optimised at O1. It names the code-cache entries (prefix and key).
std::string llvm_generator_version(std::string_view llvm_version, bool wide_ints);
// The LLVM version the runtime expects the generator to have ("14_0_6"); a generator of another
// version names its entries differently, so its entries are simply never mapped directly.
inline constexpr std::string_view kExpectedLlvmVersion = "14_0_6";

// A function name without its trailing counter ("trace_7_14_v3" gives "trace_7_14_v"); a name
// without one as it is.
std::string_view stable_code_name(std::string_view name);
CodeKey code_key(const Trace& trace, std::string_view name, bool function_trace, std::string_view version,
                 std::string_view target);
// The key as 32 lowercase hex digits (the generator's module name).
std::string code_key_text(const CodeKey& key);

std::vector<uint8_t> make_code_entry(std::span<const uint8_t> object, const CodeKey& key);
// The object of a valid entry for `key`; empty when anything does not match.
std::span<const uint8_t> code_entry_object(std::span<const uint8_t> entry, const CodeKey& key);

// Machine code mapped by map_code_object, unmapped when this goes.
class MappedCode {
 public:
  MappedCode() = default;
  MappedCode(void* base, std::size_t size) : base_(base), size_(size) {}
  MappedCode(MappedCode&& o) noexcept : base_(std::exchange(o.base_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  MappedCode& operator=(MappedCode&& o) noexcept;
  MappedCode(const MappedCode&) = delete;
  MappedCode& operator=(const MappedCode&) = delete;
  ~MappedCode();
  void* base() const { return base_; }

 private:
  void* base_ = nullptr;
  std::size_t size_ = 0;
};

// The address of a runtime entry point by name, or null.
using SymbolResolver = std::function<void*(std::string_view)>;

struct MappedFunction {
  MappedCode code;
  CompiledFn entry = nullptr;
};

// Links `object` and returns the function `name` defined in it, or else the one whose name
// differs from `name` only in its counter; the error says why not.
tl::expected<MappedFunction, std::string> map_code_object(std::span<const uint8_t> object, std::string_view name,
                                                          const SymbolResolver& resolve);

}  // namespace velmor::jit
