// The code cache: the key/value store in which the native code generator keeps the machine code
// it produced, as files in the user's cache directory ($XDG_CACHE_HOME/velmor, else
// ~/.cache/velmor), so that a later process maps the code instead of generating it again.
//
// How to call it (the code generator's object cache holds one):
//
//     jit::CodeCache cache("llvm", "14.0.6");        // prefix "jit_nv119_llvm_14_0_6_"
//     cache.cleanup();                                // once, when the code module is created
//     std::optional<std::vector<uint8_t>> obj = cache.get(key_bytes);   // before compiling
//     cache.insert(key_bytes, object_bytes);          // after compiling
//
// Keys and values are plain byte sequences. The tag and version text name the code generator:
// change them whenever the machine code for one key could differ. Entry file: the prefix
// followed by the key bytes as lowercase hex digits (a key of more than 100 bytes is named by
// the prefix, "h" and its 128-bit hash instead).
//
// The file holds a header before the value: the magic "VLMJITC\0", the format number (u32 LE,
// 119), the length of the prefix and the prefix itself (u32 LE + bytes; it names the generator
// and its version), a 64-bit hash of the key, the value length (u64 LE) and a 64-bit checksum
// of the value (XXH3, u64 LE), all little-endian. `get` returns the value only when every field
// checks out and the file and its directory belong to this user and are closed to others; a file
// that fails the checks is removed. So a truncated, corrupted or foreign file is never handed to
// the loader. The directory is created with mode 0700. Every failure is silent (a miss).
//
// Not thread-safe on its own: the code generator calls it under the JIT mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::jit {

inline constexpr uint32_t kCodeCacheFormat = 119;

// "jit_nv119_" + tag + "_" + version with every character other than an ASCII letter or digit
// replaced by "_" + "_".
std::string code_cache_prefix(std::string_view tag, std::string_view generator_version);

// The processor this process runs on as the code generator sees it, for the code keys: machine
// code made for one processor may use instructions another lacks (the generator builds for the
// host), so an entry made under another description must never be found. On x86 it is the
// vendor, the family/model/stepping word and every feature word of CPUID (leaves 1, 7.0, 7.1,
// 0xD.1 and 0x80000001, with the per-core fields left out) and the state the OS enables (XCR0),
// in hex: all that the generator's choice of CPU name and features derives from. An emulator
// that hides features (valgrind hides AVX-512) gives another description. Computed once.
const std::string& host_code_target();

class CodeCache {
 public:
  // The product's cache directory as the environment gives it now (none without a home).
  CodeCache(std::string_view tag, std::string_view generator_version);
  CodeCache(std::optional<std::filesystem::path> dir, std::string_view tag, std::string_view generator_version);

  const std::string& prefix() const { return prefix_; }
  const std::optional<std::filesystem::path>& dir() const { return dir_; }
  bool enabled = true;

  // The stored value of the key, validated; nothing on a miss or a file that fails the checks.
  std::optional<std::vector<uint8_t>> get(std::span<const uint8_t> key) const;
  // Stores the value under the key (write to "<name>.tmp", then rename).
  void insert(std::span<const uint8_t> key, std::span<const uint8_t> value) const;
  // The entry file of the key; nothing without a directory.
  std::optional<std::filesystem::path> entry_path(std::span<const uint8_t> key) const;
  // Removes stale entries: names longer than 10 bytes beginning "jit_native_", and names
  // beginning "jit_nv" without the current prefix.
  void cleanup() const;

 private:
  std::vector<uint8_t> header_for(std::span<const uint8_t> key, std::span<const uint8_t> value) const;

  std::string prefix_;
  std::optional<std::filesystem::path> dir_;
};

}  // namespace velmor::jit
