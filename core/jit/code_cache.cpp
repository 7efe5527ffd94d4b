/*
 * Stores generated machine code as one file per key and hands it back only after checking a header
 * written in front of it. The file name comes from a prefix, built from format, tag and generator
 * version, plus the key; the same prefix is repeated inside the header. Inserting builds the
 * header, appends the value and writes both through the file helpers, while getting reads the file
 * and checks the fields in the order they were written. A description of the host processor is
 * also computed here, for callers to mix into their keys. The header writer and the checks in the
 * getter must change together, along with the format number.
 */
#define XXH_INLINE_ALL
#include "core/jit/code_cache.h"

#include <xxhash.h>

#include <fmt/format.h>

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "core/config/xdg_dirs.h"
#include "core/jit/cache_files.h"

namespace velmor::jit {
namespace {

constexpr char kCodeCacheMagic[8] = {'V', 'L', 'M', 'J', 'I', 'T', 'C', '\0'};
// 100 bytes give 200 hex digits. With a 22-byte prefix such as "jit_nv119_llvm_14_0_6_" and the 4
// bytes of ".tmp" the name has 226 bytes, within the usual limit of 255.
constexpr std::size_t kCodeKeyBytesInName = 100;
constexpr std::size_t kCodeMaxEntryBytes = std::size_t{256} << 20;
constexpr std::string_view kOldNativeEntryPrefix = "jit_native_";
constexpr std::string_view kCodeEntryPrefix = "jit_nv";

void code_put_le(std::vector<uint8_t>& out, uint64_t v, unsigned n) {
  for (unsigned i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reads n little-endian bytes at pos, advancing it; false past the end.
bool code_get_le(std::span<const uint8_t> in, std::size_t& pos, unsigned n, uint64_t& v) {
  // Needs pos <= in.size(), or the subtraction wraps. On failure pos stays where it was.
  if (in.size() - pos < n) return false;
  v = 0;
  for (unsigned i = 0; i < n; ++i) v |= uint64_t{in[pos + i]} << (8 * i);
  pos += n;
  return true;
}

uint64_t code_hash64(std::span<const uint8_t> bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

std::string describe_host_target() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  const unsigned max_leaf = __get_cpuid_max(0, nullptr);
  if (max_leaf == 0) return "x86";
  __cpuid(0, eax, ebx, ecx, edx);
  std::string out = "x86 ";
  // CPUID leaf 0 spreads the vendor text over EBX, EDX, ECX in this order, low byte first.
  for (unsigned word : {ebx, edx, ecx})
    for (int i = 0; i < 4; ++i) out += static_cast<char>(word >> (8 * i));
  // Leaf 1: EAX is family/model/stepping; EBX (APIC id, logical count) differs between cores.
  __cpuid(1, eax, ebx, ecx, edx);
  // Taken now because the later leaves overwrite ecx. Without this bit xgetbv raises an
  // invalid-opcode fault.
  const bool osxsave = (ecx >> 27) & 1;
  fmt::format_to(std::back_inserter(out), " 1:{:08x}:{:08x}:{:08x}", eax, ecx, edx);
  if (max_leaf >= 7) {
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    // For subleaf 0 of leaf 7, EAX holds the highest subleaf, so 7.1 is queried only when it
    // exists.
    const unsigned subleaves = eax;
    fmt::format_to(std::back_inserter(out), " 7:{:08x}:{:08x}:{:08x}", ebx, ecx, edx);
    if (subleaves >= 1) {
      __cpuid_count(7, 1, eax, ebx, ecx, edx);
      fmt::format_to(std::back_inserter(out), " 7.1:{:08x}:{:08x}:{:08x}", eax, ebx, edx);
    }
  }
  if (max_leaf >= 0xD) {
    __cpuid_count(0xD, 1, eax, ebx, ecx, edx);
    fmt::format_to(std::back_inserter(out), " d.1:{:08x}", eax);
  }
  // Extended leaves have a maximum of their own, asked for through 0x80000000.
  if (__get_cpuid_max(0x80000000u, nullptr) >= 0x80000001u) {
    __cpuid(0x80000001u, eax, ebx, ecx, edx);
    fmt::format_to(std::back_inserter(out), " e1:{:08x}:{:08x}", ecx, edx);
  }
  if (osxsave) {
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    fmt::format_to(std::back_inserter(out), " xcr0:{:08x}{:08x}", hi, lo);
  }
  return out;
#else
  return "other";
#endif
}

}  // namespace

std::string code_cache_prefix(std::string_view tag, std::string_view generator_version) {
  std::string version;
  for (char c : generator_version) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // Continuation bytes have the form 10xxxxxx. A two-byte character C3 A9 thus yields one "_"
    // for C3 and nothing for A9, while "14.0.6" becomes "14_0_6".
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;  // one "_" per UTF-8 character
    version += alnum ? c : '_';
  }
  return fmt::format("jit_nv{}_{}_{}_", kCodeCacheFormat, tag, version);
}

// The static is initialised on the first call, and the returned reference stays valid until the
// program's static objects are destroyed.
const std::string& host_code_target() {
  static const std::string target = describe_host_target();
  return target;
}

CodeCache::CodeCache(std::string_view tag, std::string_view generator_version)
    : CodeCache(config::cache_dir(), tag, generator_version) {}

CodeCache::CodeCache(std::optional<std::filesystem::path> dir, std::string_view tag, std::string_view generator_version)
    : prefix_(code_cache_prefix(tag, generator_version)), dir_(std::move(dir)) {}

std::optional<std::filesystem::path> CodeCache::entry_path(std::span<const uint8_t> key) const {
  if (!dir_) return std::nullopt;
  std::string name = prefix_;
  // Short keys are spelled out, so two of them cannot share a name under one prefix. Longer ones
  // rely on the 128-bit hash, and the "h", which is no hex digit, keeps the two forms apart.
  if (key.size() <= kCodeKeyBytesInName) {
    for (uint8_t b : key) fmt::format_to(std::back_inserter(name), "{:02x}", b);
  } else {
    const XXH128_hash_t h = XXH3_128bits(key.data(), key.size());
    fmt::format_to(std::back_inserter(name), "h{:016x}{:016x}", h.high64, h.low64);
  }
  return *dir_ / name;
}

// The fixed fields take 8+4+4+8+8+8 = 40 bytes, so with a 22-byte prefix the value starts at
// offset 62.
std::vector<uint8_t> CodeCache::header_for(std::span<const uint8_t> key, std::span<const uint8_t> value) const {
  std::vector<uint8_t> out(std::begin(kCodeCacheMagic), std::end(kCodeCacheMagic));
  code_put_le(out, kCodeCacheFormat, 4);
  code_put_le(out, prefix_.size(), 4);
  out.insert(out.end(), prefix_.begin(), prefix_.end());
  code_put_le(out, code_hash64(key), 8);
  code_put_le(out, value.size(), 8);
  code_put_le(out, code_hash64(value), 8);
  return out;
}

std::optional<std::vector<uint8_t>> CodeCache::get(std::span<const uint8_t> key) const {
  if (!enabled || !dir_ || !cache_files::dir_is_private(*dir_)) return std::nullopt;
  // The dereference relies on the dir_ test above, since entry_path returns nothing only without a
  // directory.
  const std::filesystem::path path = *entry_path(key);
  std::optional<std::vector<uint8_t>> bytes = cache_files::read_file(path, kCodeMaxEntryBytes, true);
  if (!bytes) return std::nullopt;
  const std::span<const uint8_t> in(*bytes);
  // Yields the offset at which the value starts, or nothing at the first field that does not
  // match. Each length is checked before the bytes it covers are touched.
  auto valid = [&]() -> std::optional<std::size_t> {
    if (in.size() < sizeof kCodeCacheMagic || std::memcmp(in.data(), kCodeCacheMagic, sizeof kCodeCacheMagic) != 0) return std::nullopt;
    std::size_t pos = sizeof kCodeCacheMagic;
    uint64_t format = 0, prefix_len = 0, key_hash = 0, length = 0, checksum = 0;
    if (!code_get_le(in, pos, 4, format) || format != kCodeCacheFormat) return std::nullopt;
    if (!code_get_le(in, pos, 4, prefix_len) || prefix_len != prefix_.size() || in.size() - pos < prefix_len) return std::nullopt;
    if (std::memcmp(in.data() + pos, prefix_.data(), prefix_len) != 0) return std::nullopt;
    pos += prefix_len;
    if (!code_get_le(in, pos, 8, key_hash) || key_hash != code_hash64(key)) return std::nullopt;
    if (!code_get_le(in, pos, 8, length) || !code_get_le(in, pos, 8, checksum)) return std::nullopt;
    // The length must match exactly, so extra bytes at the end are refused just like missing ones.
    if (length != in.size() - pos || checksum != code_hash64(in.subspan(pos))) return std::nullopt;
    return pos;
  }();
  if (!valid) {
    // Clears the name, so the bad file is not read and checked again at the next lookup.
    cache_files::remove_file(path);
    return std::nullopt;
  }
  // Drops the header in place; the value moves to the front of the same vector.
  bytes->erase(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(*valid));
  return bytes;
}

void CodeCache::insert(std::span<const uint8_t> key, std::span<const uint8_t> value) const {
  if (!enabled || !dir_) return;
  if (!cache_files::ensure_private_dir(*dir_)) return;
  std::vector<uint8_t> bytes = header_for(key, value);
  bytes.insert(bytes.end(), value.begin(), value.end());
  // The result is dropped: a failed write just means that a later get finds no new entry.
  cache_files::write_file_atomic(*entry_path(key), bytes);
}

void CodeCache::cleanup() const {
  if (!enabled || !dir_) return;
  // Names are gathered first and removed after the walk, so the directory does not change under
  // the iterator.
  std::vector<std::filesystem::path> stale;
  cache_files::for_each_entry(*dir_, [&](std::string_view name, const std::filesystem::path& path, bool) {
    // With the prefix "jit_nv119_llvm_14_0_6_", an entry "jit_nv118_llvm_14_0_6_ab" goes, and so
    // does one of format 119 with another tag or version. Caches with different prefixes in one
    // directory therefore delete each other's entries.
    if ((name.size() > 10 && name.starts_with(kOldNativeEntryPrefix)) || (name.starts_with(kCodeEntryPrefix) && !name.starts_with(prefix_)))
      stale.push_back(path);
  });
  for (const auto& path : stale) cache_files::remove_file(path);
}

}  // namespace velmor::jit
