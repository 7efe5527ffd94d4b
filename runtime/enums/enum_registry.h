// EnumRegistry: the enums one VM knows, by id and by name, and which enum and variant each
// interned variant symbol denotes. Declaring an enum again makes a new id; its qualified
// variant names intern to the symbols they already had, which then denote the newest
// declaration. The registry only grows.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "runtime/enums/enum_symbol_table.h"

namespace velmor::enums {

inline constexpr std::size_t kMaxEnumVariants = 65535;  // the variant index is a u16

struct EnumVariant {
  std::string name;
  uint32_t symbol;
};

struct EnumType {
  std::string name;
  std::vector<EnumVariant> variants;  // declaration order
  uint32_t id;
};

struct VariantSite {
  uint32_t enum_id;
  uint16_t variant_index;
};

// "{enum}.{variant}"
std::string qualified_name(std::string_view enum_name, std::string_view variant_name);
// Index of `name` in the table, appended when absent.
uint32_t intern_field_name(EnumSymbolTable& names, std::string_view name);
// The first variant of that name.
std::optional<uint32_t> find_enum_variant(const EnumType& type, std::string_view variant_name);

class EnumRegistry {
 public:
  // A new enum id, its variants interned as "{name}.{variant}"; fails past 65535 variants.
  tl::expected<uint32_t, std::string> define_enum(std::string_view name,
                                                  std::span<const std::string> variant_names,
                                                  EnumSymbolTable& names);
  // The newest declaration of the name.
  const EnumType* find_registered_type(std::string_view name) const;
  const EnumType* find_by_id(uint32_t id) const { return id < enums_.size() ? &enums_[id] : nullptr; }
  // Which enum and variant a symbol denotes (newest declaration).
  std::optional<VariantSite> find_symbol(uint32_t symbol) const;
  std::size_t size() const { return enums_.size(); }

 private:
  std::vector<EnumType> enums_;
  std::unordered_map<uint32_t, VariantSite> symbols_;
  std::unordered_map<std::string, uint32_t, NameHash, std::equal_to<>> enum_ids_;
};

}  // namespace velmor::enums
