/*
 * Frames a trace as format number, version text, encoded trace and a trailing checksum, and undoes
 * the same framing on a read. write and read mirror each other field by field, so a change to one
 * layout needs the same change in the other. Reading tests the directory, the size, the format and
 * version, then the checksum, and only then runs the trace decoder.
 */
#include "core/jit/trace_cache.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <fmt/format.h>

#include <mutex>
#include <vector>

#include "core/config/xdg_dirs.h"
#include "core/ir/binary_primitives.h"
#include "core/jit/cache_files.h"

namespace velmor::jit {
namespace {

constexpr std::string_view kTraceFilePrefix = "jit_v";
constexpr std::size_t kTraceMaxFileBytes = std::size_t{64} << 20;

// The closing underscore matters: without it "jit_v119" would also match a name such as
// "jit_v1190_...", and cleanup_stale would keep that file.
std::string current_trace_prefix() { return fmt::format("jit_v{}_", kTraceCacheFormat); }

uint64_t trace_file_check(std::span<const uint8_t> body) { return XXH64(body.data(), body.size(), 0); }

// Built by shifts, so the result does not depend on the host's byte order: bytes 01 02 followed by
// six zeros give 0x0201. The span must hold at least kTraceCheckBytes bytes.
uint64_t stored_check(std::span<const uint8_t> tail) {
  uint64_t v = 0;
  for (std::size_t i = 0; i < kTraceCheckBytes; ++i) v |= uint64_t{tail[i]} << (8 * i);
  return v;
}

}  // namespace

std::string trace_cache_file_name(uint64_t code_identity, uint64_t header_pc) {
  return fmt::format("jit_v{}_{:016x}_{:06x}", kTraceCacheFormat, code_identity, header_pc);
}

TraceCache::TraceCache() : dir(config::cache_dir()) {}

std::optional<std::filesystem::path> TraceCache::file_path(uint64_t code_identity, uint64_t header_pc) const {
  if (!dir) return std::nullopt;
  return *dir / trace_cache_file_name(code_identity, header_pc);
}

void TraceCache::write(uint64_t code_identity, uint64_t header_pc, const Trace& trace) const {
  if (!enabled || !dir) return;
  if (!cache_files::ensure_private_dir(*dir)) return;
  std::vector<uint8_t> bytes;
  ir::write_varint(bytes, kTraceCacheFormat);
  ir::write_text(bytes, version);
  encode_trace(trace, bytes);
  // Taken before the check bytes are appended, so it covers format, version and trace but not
  // itself.
  const uint64_t check = trace_file_check(bytes);
  for (std::size_t i = 0; i < kTraceCheckBytes; ++i) bytes.push_back(static_cast<uint8_t>(check >> (8 * i)));
  cache_files::write_file_atomic(*file_path(code_identity, header_pc), bytes);
}

std::optional<Trace> TraceCache::read(uint64_t code_identity, uint64_t header_pc) const {
  if (!enabled || !dir || !cache_files::dir_is_private(*dir)) return std::nullopt;
  const std::filesystem::path path = *file_path(code_identity, header_pc);
  std::optional<std::vector<uint8_t>> bytes = cache_files::read_file(path, kTraceMaxFileBytes, true);
  // The size test also keeps the subtraction below from wrapping around.
  if (!bytes || bytes->size() < kTraceCheckBytes) return std::nullopt;
  const std::span<const uint8_t> body(bytes->data(), bytes->size() - kTraceCheckBytes);
  // Format and version are read ahead of the checksum test, since a file of an older layout may
  // carry no check and is to be removed, not just missed.
  ir::ByteCursor in(body);
  ir::Decoded<uint32_t> format = ir::decode_varint32(in);
  if (!format) return std::nullopt;
  ir::Decoded<std::string> file_version = ir::decode_string(in);
  if (!file_version) return std::nullopt;
  // Another format or version (an older build's layout among them) is stale: removed.
  if (*format != kTraceCacheFormat || *file_version != version) {
    cache_files::remove_file(path);
    return std::nullopt;
  }
  // A damaged, cut or planted file fails its check and is a miss; the next write replaces it.
  if (stored_check(std::span<const uint8_t>(*bytes).last(kTraceCheckBytes)) != trace_file_check(body))
    return std::nullopt;
  // Decoding resumes where the cursor stopped: a 100-byte body with 90 bytes remaining gives 10.
  std::size_t pos = body.size() - in.remaining();
  tl::expected<Trace, std::string> trace = decode_trace(body, pos);
  if (!trace) return std::nullopt;
  return std::move(*trace);
}

std::size_t TraceCache::count() const {
  if (!enabled || !dir) return 0;
  std::size_t n = 0;
  cache_files::for_each_entry(*dir, [&](std::string_view name, const std::filesystem::path&, bool regular) {
    if (regular && name.starts_with(kTraceFilePrefix)) ++n;
  });
  return n;
}

void TraceCache::cleanup_stale() const {
  if (!enabled || !dir) return;
  const std::string keep = current_trace_prefix();
  // Paths are gathered first and removed after the listing, so the directory does not change while
  // it is walked.
  std::vector<std::filesystem::path> stale;
  cache_files::for_each_entry(*dir, [&](std::string_view name, const std::filesystem::path& path, bool) {
    if (name.size() >= kTraceFilePrefix.size() && name.starts_with(kTraceFilePrefix) && !name.starts_with(keep))
      stale.push_back(path);
  });
  for (const auto& path : stale) cache_files::remove_file(path);
}

void TraceCache::cleanup_stale_once(const TraceCache& cache) {
  static std::once_flag once;
  std::call_once(once, [&] { cache.cleanup_stale(); });
}

}  // namespace velmor::jit
