// Every user-visible text of freezing and thawing, written once.
#pragma once

#include <string_view>

#include "runtime/value/value_messages.h"

namespace velmor::freeze::msg {

using vm::msg::kNotAnInstance;

// Gathers the texts that freezing and thawing show to Python code. The ones with {} are fmt
// patterns that the raising code fills with a type name, an argument name, a depth limit or an
// error text. A pattern's placeholders must therefore stay in step with the values its callers
// pass.
inline constexpr std::string_view kIntegerTooLarge = "integer too large to freeze (max i64)";
inline constexpr std::string_view kCannotFreezeType = "cannot freeze type '{}'";
inline constexpr std::string_view kFreezeTooDeep = "cannot freeze a value nested deeper than {} levels";
inline constexpr std::string_view kThawTooDeep = "cannot thaw a value nested deeper than {} levels";
inline constexpr std::string_view kThawStructWithoutRegistry = "cannot thaw struct '{}' without a struct registry";
inline constexpr std::string_view kSerializationError = "serialization error: {}";
inline constexpr std::string_view kArgumentNote = "while processing '{}'";
inline constexpr std::string_view kNoStructRegistry = "cannot thaw struct '{}': no struct registry is installed";
inline constexpr std::string_view kNoTypeOfThatShape =
    "cannot thaw struct '{}': no type of that shape is defined here (either it was never declared here, or the "
    "declaration under that name has another shape -- which makes it another type)";

// Python reads the part before the -- line as the function's signature, so that layout must stay
// intact. It is a const char* because a method table takes a C string.
inline constexpr const char* kFreezeDoc =
    "freeze(obj)\n--\n\nSerialize a value to frozen bytes. Builtin: `freeze(value) -> bytes`.";
inline constexpr const char* kThawDoc =
    "thaw(data)\n--\n\nDeserialize frozen bytes back to a value. Builtin: `thaw(bytes) -> value`.";

}  // namespace velmor::freeze::msg
