// The trace cache: each compiled loop's trace kept as a file in the user's cache directory
// ($XDG_CACHE_HOME/velmor, else ~/.cache/velmor), so that a later process compiles the loop as
// soon as it reaches it (a warm start) instead of counting and recording it again.
//
// File name: "jit_v119_" + the code identity as 16 lowercase hex digits + "_" + the loop head pc
// as at least 6 lowercase hex digits (code identity 1234, pc 17: jit_v119_00000000000004d2_000011).
// Content, in the binary encoding of traces: the format number as a varint (119, the byte 0x77),
// the version text ("0.1.3": 05 30 2E 31 2E 33), the trace record, and then the file's check:
// XXH64 (seed 0) of every byte before it, 8 bytes little-endian. A file whose check fails
// (damaged, cut short, planted, or written by an older build without a check) reads as nothing
// and is replaced by the next write.
//
// How to call it (the JIT state owns one; use it under the JIT mutex):
//
//     jit::TraceCache cache;                          // directory from the environment, now
//     jit::TraceCache::cleanup_stale_once(cache);      // when the first JIT state is made
//     cache.write(code_id, header_pc, trace);          // after the loop compiled
//     std::optional<jit::Trace> t = cache.read(code_id, header_pc);   // warm start
//     std::size_t n = cache.count();                   // get_jit_stats()["cached_traces"]
//
// Every failure is silent. Writes go to "<name>.tmp" and are then renamed, so a reader never sees
// half a file. A file that fails its check or does not decode reads as nothing and is kept; one
// of another format number or version reads as nothing and is removed. The directory is created with mode 0700,
// and files are read only from a directory owned by this user and closed to others, only when
// they are regular files of this user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/jit/trace.h"

namespace velmor::jit {

inline constexpr uint32_t kTraceCacheFormat = 119;
inline constexpr std::string_view kTraceCacheVersion = "0.1.3";
inline constexpr std::size_t kTraceCheckBytes = 8;

// "jit_v119_{:016x}_{:06x}".
std::string trace_cache_file_name(uint64_t code_identity, uint64_t header_pc);

class TraceCache {
 public:
  // The product's cache directory as the environment gives it now (none without a home).
  TraceCache();
  explicit TraceCache(std::optional<std::filesystem::path> dir) : dir(std::move(dir)) {}

  std::string version{kTraceCacheVersion};
  std::optional<std::filesystem::path> dir;
  bool enabled = true;

  void write(uint64_t code_identity, uint64_t header_pc, const Trace& trace) const;
  std::optional<Trace> read(uint64_t code_identity, uint64_t header_pc) const;
  // Regular files whose name begins with "jit_v" (".tmp" files of writes in progress included);
  // 0 without a directory or when it cannot be listed.
  std::size_t count() const;
  // Removes every "jit_v..." file not of the current format ("jit_v119_...").
  void cleanup_stale() const;
  // cleanup_stale, at most once per process.
  static void cleanup_stale_once(const TraceCache& cache);

  std::optional<std::filesystem::path> file_path(uint64_t code_identity, uint64_t header_pc) const;
};

}  // namespace velmor::jit
