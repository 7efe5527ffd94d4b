// Texts of the method classes (VelmorMethod, BoundVelmorMethod), each written once.
#pragma once

#include <string_view>

namespace velmor::vm::msg {

inline constexpr const char* kMethodDescriptorDoc =
    "VelmorMethod(func)\n--\n\nUnbound method descriptor: wraps a function and implements __get__.";
inline constexpr const char* kBoundMethodDoc = "A method bound to its instance: calling it prepends the instance.";
inline constexpr std::string_view kMethodDescriptorRepr = "<VelmorMethod>";
inline constexpr std::string_view kBoundMethodRepr = "<BoundVelmorMethod>";

}  // namespace velmor::vm::msg
