// The thin interface between the trace compiler and the native code generator. The analysis
// (trace_analysis.h) decides what a trace means; a backend only lowers an analysed trace into
// a native function of the compiled-trace convention
//
//   int64_t fn(uint64_t* slots, int32_t depth)
//
// and keeps it alive while the backend lives. The native backend lives in a library of its
// own (libvelmor_jit.so), loaded on the first compilation, so a process that never compiles
// never maps the code generator.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/jit/trace.h"
#include "core/jit/trace_analysis.h"

namespace velmor::jit {

using CompiledFn = int64_t (*)(uint64_t* slots, int32_t depth);

// Where compiled machine code is kept between processes: bytes under key bytes. Every failure
// is a miss; the backend validates what it reads before it maps any of it.
class CodeStore {
 public:
  virtual ~CodeStore() = default;
  virtual std::optional<std::vector<uint8_t>> get(std::span<const uint8_t> key) = 0;
  virtual void insert(std::span<const uint8_t> key, std::span<const uint8_t> value) = 0;
};

// The runtime entry points compiled code may call, by name (the backend defines them in its
// symbol table at these addresses: the extension is loaded with local symbols).
struct RuntimeSymbolTable {
  void* unbox_int = nullptr;
  void* unbox_float = nullptr;
  void* call_builtin = nullptr;
  void* memo_lookup = nullptr;
  void* memo_store = nullptr;
  // int64 (int64 base, int64 exponent >= 0): the power, or INT64_MIN past the small integers.
  void* pow_int = nullptr;
  // double (double, double): the C library's pow, as the interpreter's `**` computes it.
  void* pow_float = nullptr;
  // Integers past the small integers in compiled loops (both or neither): int64 (word) of a
  // small integer, bool or big integer that fits 64 bits; word (int64) as a new reference.
  void* unbox_wide = nullptr;
  void* box_wide = nullptr;
};

struct CompileRequest {
  const Trace* trace = nullptr;
  const TraceAnalysis* analysis = nullptr;
  std::string name;  // the function's name in the module
  bool function_trace = false;
};

class CodegenBackend {
 public:
  virtual ~CodegenBackend() = default;
  // The machine code of one analysed trace; the error texts are the driver's.
  virtual tl::expected<CompiledFn, std::string> compile(const CompileRequest& request) = 0;
  // The short tag and the version text of the generator (they name its code-cache entries).
  virtual std::string_view tag() const = 0;
  virtual std::string_view version() const = 0;
  // The code store used from now on (none: no cache). Not owned.
  virtual void set_code_store(CodeStore* store) = 0;
  // How many compilations were answered from the code store.
  virtual uint64_t cache_hits() const = 0;
};

// The version of the lowering: part of every code-cache key, raised whenever the generated
// code could change for the same trace.
inline constexpr uint32_t kLoweringVersion = 3;
// A loop trace leaves after this many passes (back at its header, as from any exit) with
// kPollExit, so that the interpreter polls for signals and other threads' turn at the
// interpreter lock; a loop that never ends would otherwise never give it back.
inline constexpr uint64_t kPassesBetweenPolls = uint64_t{1} << 18;
inline constexpr int64_t kPollExit = 1;
// Traces of fewer ops are optimised at O1, longer ones at O2 (named in the generator's version).
inline constexpr std::size_t kSmallTraceOps = 200;

// The entry point of the backend library.
extern "C" using BackendCreateFn = CodegenBackend* (*)(const RuntimeSymbolTable* symbols, std::string* error);
inline constexpr const char* kBackendCreateSymbol = "velmor_jit_backend_create";

}  // namespace velmor::jit
