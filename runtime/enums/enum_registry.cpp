/*
 * Turns an enum declaration into an id and a symbol per variant, and resolves names and symbols
 * back to them. define_enum fills the type list and both maps; the finders only read. An id is a
 * position in enums_, so entries must not be removed or reordered.
 */
#include "runtime/enums/enum_registry.h"

#include <fmt/format.h>

#include "runtime/enums/enum_messages.h"

namespace velmor::enums {

std::string qualified_name(std::string_view enum_name, std::string_view variant_name) {
  return fmt::format(msg::kQualifiedName, enum_name, variant_name);
}

uint32_t intern_field_name(EnumSymbolTable& names, std::string_view name) { return names.intern(name); }

std::optional<uint32_t> find_enum_variant(const EnumType& type, std::string_view variant_name) {
  for (const EnumVariant& v : type.variants)
    if (v.name == variant_name) return v.symbol;
  return std::nullopt;
}

tl::expected<uint32_t, std::string> EnumRegistry::define_enum(std::string_view name,
                                                              std::span<const std::string> variant_names,
                                                              EnumSymbolTable& names) {
  // Checked before anything is interned or stored, so a refused declaration leaves registry and
  // table unchanged.
  if (variant_names.size() > kMaxEnumVariants)
    return tl::unexpected(fmt::format(msg::kTooManyVariants, name, variant_names.size(),
                                      kMaxEnumVariants));
  auto id = static_cast<uint32_t>(enums_.size());
  EnumType type{std::string(name), {}, id};
  type.variants.reserve(variant_names.size());
  for (std::size_t i = 0; i < variant_names.size(); ++i) {
    uint32_t symbol = intern_field_name(names, qualified_name(name, variant_names[i]));
    type.variants.push_back(EnumVariant{variant_names[i], symbol});
    // Assignment, not insertion: a redeclared Color.red keeps its symbol but now points to the new
    // id. A variant the new declaration drops still points to the old one. The largest index,
    // 65534, fits the cast.
    symbols_[symbol] = VariantSite{id, static_cast<uint16_t>(i)};
  }
  enums_.push_back(std::move(type));
  auto it = enum_ids_.find(name);
  // emplace would keep the old id for a known name, hence the separate assignment.
  if (it == enum_ids_.end()) enum_ids_.emplace(std::string(name), id);
  else it->second = id;
  return id;
}

// The pointer goes into enums_, so a later define_enum may invalidate it when the vector grows.
const EnumType* EnumRegistry::find_registered_type(std::string_view name) const {
  auto it = enum_ids_.find(name);
  if (it == enum_ids_.end()) return nullptr;
  return find_by_id(it->second);
}

std::optional<VariantSite> EnumRegistry::find_symbol(uint32_t symbol) const {
  auto it = symbols_.find(symbol);
  if (it == symbols_.end()) return std::nullopt;
  return it->second;
}

}  // namespace velmor::enums
