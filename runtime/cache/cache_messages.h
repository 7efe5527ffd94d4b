// Every user-visible text of the cache classes and the internal-error log, written once.
#pragma once

#include <string_view>

#include "runtime/value/value_messages.h"

namespace velmor::cache::msg {

using vm::msg::kNotAnInstance;

// Raised by ExclusiveAccess whenever the flag is not free, whether readers or another writer hold
// it. A string_view promises no terminating null, so the access classes copy these two texts into
// a std::string before handing them to Python.
inline constexpr std::string_view kAlreadyBorrowed = "Already borrowed";
// Raised by SharedAccess, which only a writer can block; other readers do not.
inline constexpr std::string_view kAlreadyMutablyBorrowed = "Already mutably borrowed";
inline constexpr const char* kNoDeleter = "property has no deleter";
// The field takes the parameter's name. raise_argument_type attaches the result as a note, so the
// TypeError's own message stays as it is.
inline constexpr std::string_view kArgumentNote = "while processing '{}'";
inline constexpr std::string_view kNoBuildDate = "0000-00-00-00:00:00";
// Eight fields, the first three joined by colons and the others by bars. Arguments are matched by
// position, so a swapped pair still formats without an error but gives a different text.
inline constexpr std::string_view kMaterial = "{}:{}:{}|{}|{}|{}|{}|{}";
inline constexpr std::string_view kKeyString = "velmor:{}:{}";
// The parameter's name comes first, then the type that was given.
inline constexpr std::string_view kNotAStr = "{} must be a str, not '{}'";
// fmt prints a C++ bool as "true", so the Python spelling "True" has to be passed as text. The
// same holds for the other repr formats below.
inline constexpr std::string_view kCacheKeyRepr = "CacheKey(content={}, cache_type={}, optimize={}, tco_enabled={})";
inline constexpr std::string_view kCacheEntryRepr = "CacheEntry(key={}, cache_type={})";
inline constexpr std::string_view kMemoizationRepr = "Memoization(backend={}, enabled={})";
inline constexpr std::string_view kVelmorCacheRepr = "VelmorCache(backend={}, source={}, ast={}, bytecode={})";
// Takes a floating-point percentage that is already scaled: hit_rate passes 25.0, not 0.25, to get
// "25.0%".
inline constexpr std::string_view kHitRate = "{:.1f}%";
// Two decimals and no unit, so 1.5 becomes "1.50".
inline constexpr std::string_view kMegabytes = "{:.2f}";
inline constexpr std::string_view kKwargNotStr = "keyword argument names must be str, not '{}'";
// This text and the next are the ones Python's own dict iterators raise, so they should keep the
// same wording.
inline constexpr std::string_view kDictChangedSize = "dictionary changed size during iteration";
inline constexpr std::string_view kDictKeysChanged = "dictionary keys changed during iteration";
inline constexpr std::string_view kNoCacheDirectory = "no cache directory: no home directory could be determined";
inline constexpr std::string_view kBadSignature = "cache key '{}' cannot name a file";
inline constexpr std::string_view kOpenDirectory =
    "cache directory '{}' is writable by other users; records are not written there";
inline constexpr std::string_view kPickleNotBytes = "pickle.dumps returned '{}', not bytes";
inline constexpr std::string_view kNotACacheEntry = "backend get() returned '{}', which is not a CacheEntry";
inline constexpr std::string_view kNotADict = "backend stats() returned '{}', which is not a dict";
// Carries its own newline, so the writer adds none. The first field stands where the hit line has
// its fixed HIT, which keeps the two kinds of line in the same shape.
inline constexpr std::string_view kTraceMiss = "[cache] {} {}\n";
inline constexpr std::string_view kTraceHit = "[cache] HIT {}\n";
// This label and the four variants after it all start with MISS, so a search of the trace for that
// word finds each kind.
inline constexpr std::string_view kMiss = "MISS";
inline constexpr std::string_view kMissCorrupt = "MISS (corrupt)";
inline constexpr std::string_view kMissExpired = "MISS (expired)";
inline constexpr std::string_view kMissUntrusted = "MISS (untrusted)";
inline constexpr std::string_view kMissOtherKey = "MISS (other key)";

inline constexpr const char* kCacheTypeDoc = "Type of content to cache.";
inline constexpr const char* kCacheTypeIteratorDoc = "Iterator for CacheType enum";
// The part before the "--" line is a signature in the form CPython recognises in docstrings.
// split_class_doc looks for exactly this separator and keeps only what follows it, so a changed
// line break there would leave the signature in the visible text.
inline constexpr const char* kCacheKeyDoc = "CacheKey(content, cache_type, optimize=True, tco_enabled=True, module_policy_hash=...)\n--\n\n"
    "Cache key with fine-grained control.";
// In method texts, $self marks the bound argument for CPython, which leaves it out of the
// signature shown for a bound method.
inline constexpr const char* kToStringDoc = "to_string($self)\n--\n\nGenerate a unique cache key with xxhash.";
inline constexpr const char* kCacheEntryDoc = "CacheEntry(key, value, cache_type, metadata=None)\n--\n\n"
    "Cache entry with metadata.";
inline constexpr const char* kMemoryCacheDoc = "MemoryCache(max_size=None)\n--\n\n"
    "In-memory cache with hit/miss statistics.";
inline constexpr const char* kGetDoc = "get($self, key)\n--\n\nRetrieve an entry from the cache.";
inline constexpr const char* kSetDoc = "set($self, key, value, metadata=None)\n--\n\nStore an entry in the cache.";
inline constexpr const char* kDeleteDoc = "delete($self, key)\n--\n\nDelete an entry from the cache.";
inline constexpr const char* kClearDoc = "clear($self)\n--\n\nClear the entire cache.";
// Separate from kClearDoc because this text limits the clearing to the backend's own files.
inline constexpr const char* kDiskClearDoc = "clear($self)\n--\n\nClear the entire cache (only files owned by this backend).";
inline constexpr const char* kExistsDoc = "exists($self, key)\n--\n\nCheck if a key exists in the cache.";
inline constexpr const char* kStatsDoc = "stats($self)\n--\n\nReturn cache statistics.";
inline constexpr const char* kPruneDoc = "prune($self)\n--\n\nPrune expired entries and enforce size limit.";
// The defaults written in these signatures are only text and set nothing; they must be changed
// together with the binding they describe.
inline constexpr const char* kDiskCacheDoc = "DiskCache(directory=None, max_size_bytes=None, ttl_seconds=None)\n--\n\n"
    "Disk-based cache with TTL and size management.";
inline constexpr const char* kMemoizationDoc =
    "Memoization(backend=None)\n--\n\n"
    "Memoization system for function execution results.\n\nStores function execution results based on their "
    "arguments.\nUses MemoryCache backend for storage with function name indexing.";
// A function may really return None, which is why this text sends the reader to get_entry: there a
// hit is an entry object and only a miss is None.
inline constexpr const char* kMemoGetDoc =
    "get($self, func_name, args, kwargs)\n--\n\nRetrieve cached value (returns None on miss - cannot distinguish\na cached None from a miss; use `get_entry` for "
    "that).";
inline constexpr const char* kMemoGetEntryDoc =
    "get_entry($self, func_name, args, kwargs)\n--\n\nRetrieve the full CacheEntry on hit, None on miss.\nUnlike `get`, this lets callers distinguish a cached None "
    "value\nfrom a cache miss.";
inline constexpr const char* kMemoSetDoc = "set($self, func_name, args, kwargs, result)\n--\n\nStore result in the cache.";
// Without a name the whole cache is emptied, so a caller that passes None by mistake loses every
// function's results.
inline constexpr const char* kInvalidateDoc =
    "invalidate($self, func_name=None)\n--\n\nInvalidate cache entries.\n\nIf func_name is None, invalidates entire cache.\nReturns number of entries "
    "invalidated.";
inline constexpr const char* kInvalidateKeyDoc = "invalidate_key($self, func_name, args, kwargs)\n--\n\nInvalidate a specific cache entry.";
inline constexpr const char* kEnableDoc = "enable($self)\n--\n\nEnable the cache.";
inline constexpr const char* kDisableDoc = "disable($self)\n--\n\nDisable the cache.";
inline constexpr const char* kVelmorCacheDoc =
    "VelmorCache(backend=None, cache_source=True, cache_ast=True, cache_bytecode=True)\n--\n\n"
    "Smart cache adapter for Velmor compilation.\n\nProvides fine-grained control over what is cached (source, AST, "
    "bytecode)\nand automatically handles invalidation based on compilation options.";
// This text and the next three show the same two option defaults, optimize and tco_enabled; they
// should stay alike, so that a set and a get written with defaults describe the same options.
inline constexpr const char* kGetParsedDoc = "get_parsed($self, source, optimize=True, tco_enabled=True)\n--\n\nRetrieve AST from cache.";
inline constexpr const char* kSetParsedDoc = "set_parsed($self, source, ast, optimize=True, tco_enabled=True, metadata=None)\n--\n\nStore AST in cache.";
inline constexpr const char* kGetBytecodeDoc = "get_bytecode($self, source, optimize=True, tco_enabled=True)\n--\n\nRetrieve bytecode from cache.";
inline constexpr const char* kSetBytecodeDoc = "set_bytecode($self, source, bytecode, optimize=True, tco_enabled=True, metadata=None)\n--\n\nStore bytecode in cache.";
// Takes the source alone, without the two options of the get and set texts, because it speaks of
// all the entries of that source.
inline constexpr const char* kInvalidateAllDoc = "invalidate_all($self, source)\n--\n\nInvalidate all cache entries for a given source.";

}  // namespace velmor::cache::msg
