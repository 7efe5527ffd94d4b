// Enum-variant words (tag 3) on this thread: the id is a symbol of the thread's
// EnumSymbolTable, and its qualified name ("Color.Red") says which enum and variant it is.
// Without a VM context on the thread there is no table and every look-up is absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/value/value.h"

namespace velmor::vm {

inline Value enum_value(uint32_t id) { return make_value(Tag::EnumVariant, id); }

// A copy of the qualified name of the id.
std::optional<std::string> enum_variant_name(uint32_t id);
// Look-up only.
std::optional<uint32_t> enum_variant_id(std::string_view qualified_name);
// The id of "{enum}.{variant}": the existing symbol, else the one the registered enum lists,
// else a new symbol, defining the enum with this one variant when no enum of that name is
// registered. Absent without a symbol table and an enum registry.
std::optional<uint32_t> intern_enum_variant(std::string_view enum_name, std::string_view variant_name);

}  // namespace velmor::vm
