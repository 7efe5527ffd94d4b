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
inline constexpr std::string_view kStructProxyDoc = "Python-visible proxy for struct instances returned by to_pyobject.";

}  // namespace velmor::structs::msg
