// The cache vocabulary: CacheType (what is cached), CacheKey (what identifies it, and its key
// string), CacheEntry (one stored item). The key string is made by the host package (version
// and signature function, asked at every call) so that another build never finds this one's
// entries.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/cache/cache_support.h"

namespace velmor::cache {

enum class CacheType : uint8_t { Source = 1, Ast = 2, Bytecode = 3, Result = 4 };
inline constexpr CacheType kCacheTypes[] = {CacheType::Source, CacheType::Ast, CacheType::Bytecode,
                                            CacheType::Result};

std::string_view cache_type_value(CacheType type);  // "source"
std::string_view cache_type_short(CacheType type);  // "Source"

struct PyCacheType {
  CacheType type;
};

// The one Python object of each member.
py::object cache_type_object(CacheType type);
CacheType cache_type_argument(py::handle value, const char* param);

struct CacheKeyData {
  std::string content;
  CacheType type = CacheType::Source;
  bool optimize = true;
  bool tco_enabled = true;
  std::string module_policy_hash;
};

struct PyCacheKey {
  CacheKeyData data;
  AccessFlag flag;
};

// "velmor:{type}:{signature}"; raises the host package's error.
std::string key_string(const CacheKeyData& key);
// The key string of a CacheKey argument, the key held shared meanwhile.
std::string key_string_of(py::handle key, const char* param);
PyCacheKey& cache_key_argument(py::handle value, const char* param);
py::object make_cache_key(CacheKeyData data);

struct PyCacheEntry {
  std::string key;
  py::object value;
  CacheType type = CacheType::Source;
  py::object metadata;
  AccessFlag flag;
};

py::object make_cache_entry(std::string key, py::object value, py::object metadata, CacheType type);
bool is_cache_entry(py::handle object);

// At most 30 bytes of the text, cut at a character boundary, in double quotes with escapes.
std::string shortened_quoted(std::string_view text);

void register_cache_types(py::module_& m);

}  // namespace velmor::cache
