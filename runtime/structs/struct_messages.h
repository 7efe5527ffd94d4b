// Texts of the struct registry, each written once.
#pragma once

#include <string_view>

namespace velmor::structs::msg {

inline constexpr std::string_view kDeadHandleOnIncref = "StructRegistry: dead handle on incref";
inline constexpr std::string_view kDeadHandleOnDecref = "StructRegistry: dead handle on decref";
inline constexpr std::string_view kRefcountOverflow = "StructRegistry: instance count overflow";
inline constexpr std::string_view kRegistryFull = "StructRegistry: no slot index left";

inline constexpr std::string_view kInstanceNotFound = "struct instance #{} not found";
inline constexpr std::string_view kTypeNotFound = "struct type #{} not found";
inline constexpr std::string_view kUnknownBaseStruct = "Unknown base struct '{}'";
inline constexpr std::string_view kInconsistentMro = "Cannot create a consistent MRO for '{}': C3 linearization failed";
inline constexpr std::string_view kNoAttribute = "'{}' has no attribute '{}'";
inline constexpr std::string_view kNoAttributeWithHint = "'{}' has no attribute '{}'. {}";
// The type name of a slot whose type id the registry does not have (leak-hunt listings).
inline constexpr std::string_view kUnknownTypeName = "<type {}>";

inline constexpr std::string_view kStructProxyDoc = "Python-visible proxy for struct instances returned by to_pyobject.";

}  // namespace velmor::structs::msg
