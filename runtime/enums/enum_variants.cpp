/*
 * Translates between enum-variant ids and qualified names through the symbol table of the current
 * VM context. Only intern_enum_variant can add symbols or define an enum.
 */
#include "runtime/enums/enum_variants.h"

#include <array>

#include "runtime/enums/enum_registry.h"
#include "runtime/value/vm_context.h"

namespace velmor::vm {

std::optional<std::string> enum_variant_name(uint32_t id) {
  enums::EnumSymbolTable* names = current_enum_symbols();
  if (!names) return std::nullopt;
  const std::string* name = names->name(id);
  if (!name) return std::nullopt;
  return *name;
}

std::optional<uint32_t> enum_variant_id(std::string_view qualified_name) {
  enums::EnumSymbolTable* names = current_enum_symbols();
  if (!names) return std::nullopt;
  return names->find(qualified_name);
}

std::optional<uint32_t> intern_enum_variant(std::string_view enum_name, std::string_view variant_name) {
  enums::EnumSymbolTable* names = current_enum_symbols();
  enums::EnumRegistry* registry = current_enum_registry();
  if (!names || !registry) return std::nullopt;
  std::string qualified = enums::qualified_name(enum_name, variant_name);
  // A known symbol returns at once and leaves the registry as it is.
  if (auto id = names->find(qualified)) return id;
  const enums::EnumType* known = registry->find_registered_type(enum_name);
  if (known) {
    if (auto symbol = enums::find_enum_variant(*known, variant_name)) return symbol;
  }
  // A registered enum keeps its definition: if Color lists only Red, interning Blue adds the
  // symbol "Color.Blue" but does not call define_enum.
  uint32_t id = names->intern(qualified);
  if (!known) {
    std::array<std::string, 1> only{std::string(variant_name)};
    // One variant is always within the limit.
    (void)registry->define_enum(enum_name, only, *names);
  }
  return id;
}

}  // namespace velmor::vm
