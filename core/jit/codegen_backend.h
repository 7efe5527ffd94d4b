// The runtime's side of the native code generator. The analysis (trace_analysis.h) decides
// what a trace means; the generator only lowers an analysed trace into a native function of
// the compiled-trace convention
//
//   int64_t fn(uint64_t* slots, int32_t depth)
//
// and keeps it alive while it lives. The generator lives in a library of its own
// (libvelmor_jit.so), loaded on the first compilation, so a process that never compiles never
// maps it. All that crosses to it is the C record of backend_abi.h; `CodegenBackend` holds one
// instance of the generator for the driver and turns the record's statuses and texts into
// results, so no C++ type of the runtime ever reaches the library.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/jit/backend_abi.h"
#include "core/jit/trace.h"
#include "core/jit/trace_analysis.h"

namespace velmor::jit {

// Where compiled machine code is kept between processes: bytes under key bytes. Every failure
// is a miss; the generator validates what it reads before it maps any of it.
class CodeStore {
 public:
  virtual ~CodeStore() = default;
  virtual std::optional<std::vector<uint8_t>> get(std::span<const uint8_t> key) = 0;
  virtual void insert(std::span<const uint8_t> key, std::span<const uint8_t> value) = 0;
};

struct CompileRequest {
  const Trace* trace = nullptr;
  const TraceAnalysis* analysis = nullptr;
  std::string name;  // the function's name in the module
  bool function_trace = false;
  // Code soon rather than good (see BACKEND_COMPILE_QUICK): it is compiled again without,
  // and quick loop code leaves at its next pass once `ready` is nonzero.
  bool quick = false;
  std::atomic<uint8_t>* ready = nullptr;
};

// One instance of the generator behind a record the loader checked (check_backend_api).
class CodegenBackend {
 public:
  static tl::expected<std::unique_ptr<CodegenBackend>, std::string> create(const BackendApi& api,
                                                                          const RuntimeSymbolTable& symbols);
  ~CodegenBackend();
  CodegenBackend(const CodegenBackend&) = delete;
  CodegenBackend& operator=(const CodegenBackend&) = delete;

  // The machine code of one analysed trace; the error texts are the driver's.
  tl::expected<CompiledFn, std::string> compile(const CompileRequest& request);
  // The short tag and the version text of the generator (they name its code-cache entries).
  std::string_view tag() const { return api_.tag; }
  std::string_view version() const { return api_.version(handle_); }
  // The code store used from now on (none: no cache). Not owned.
  void set_code_store(CodeStore* store);
  // How many compilations were answered from the code store.
  uint64_t cache_hits() const { return api_.cache_hits(handle_); }

 private:
  CodegenBackend(const BackendApi& api, BackendHandle* handle) : api_(api), handle_(handle) {}

  const BackendApi& api_;
  BackendHandle* handle_;
};

// Whether the record the entry point of the library at `path` returned is one of this
// runtime's layout; the error text says why not.
tl::expected<void, std::string> check_backend_api(const BackendApi* api, std::string_view path);

// The buffer the generator writes a failure's text into (bytes, the NUL included).
inline constexpr std::size_t kBackendMessageCapacity = 4096;

// The version of the lowering: part of every code-cache key, raised whenever the generated
// code could change for the same trace.
inline constexpr uint32_t kLoweringVersion = 6;
// A loop trace leaves after this many passes (back at its header, as from any exit) with
// kPollExit, so that the interpreter polls for signals and other threads' turn at the
// interpreter lock; a loop that never ends would otherwise never give it back.
inline constexpr uint64_t kPassesBetweenPolls = uint64_t{1} << 18;
inline constexpr int64_t kPollExit = 1;
// Traces of fewer ops get their full code from a lean pipeline, longer ones from O2 (named in the
// generator's version); both get quick code first when they compile in the background.
inline constexpr std::size_t kSmallTraceOps = 200;

}  // namespace velmor::jit
