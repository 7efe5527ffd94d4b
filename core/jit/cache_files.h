// File handling shared by the JIT's two on-disk caches (the trace cache and the code cache):
// the private cache directory, whole-file reads, writes through a temporary name and a rename,
// and directory listings that skip what cannot be read. Every failure is silent: the caller
// gets nothing (or false) and carries on, since a cache miss only costs time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::jit::cache_files {

namespace fs = std::filesystem;

// Creates the directory and its missing parents, each with permission bits 0700. True when the
// directory exists afterwards.
bool ensure_private_dir(const fs::path& dir);

// True when `dir` is a directory (not a link) owned by this process's effective user and not
// writable by group or others: nobody else can plant or swap files in it.
bool dir_is_private(const fs::path& dir);

// The whole content of a regular file (links are not followed) of at most `max_bytes`, read in
// one go; nothing on any error. With `require_owner`, a file not owned by this process's
// effective user, or writable by group or others, reads as nothing too.
std::optional<std::vector<uint8_t>> read_file(const fs::path& path, std::size_t max_bytes, bool require_owner);

// Writes `bytes` to `path` + ".tmp" (created new, mode 0600, links not followed) and renames it
// to `path`. A ".tmp" of another writer in progress makes this write do nothing; one left over
// by a writer that died (older than a minute) is removed. False on any failure.
bool write_file_atomic(const fs::path& path, std::span<const uint8_t> bytes);

// Removes a file; errors are ignored.
void remove_file(const fs::path& path);

// Calls `visit(name, path, is_regular_file)` for each entry of `dir` that can be read (links are
// not followed for the kind). False when the directory cannot be listed.
bool for_each_entry(const fs::path& dir,
                    const std::function<void(std::string_view name, const fs::path& path, bool regular)>& visit);

}  // namespace velmor::jit::cache_files
