// The bracketed list of double-quoted names that reprs and the disassembly print, for example
// ["a", "b"]: quotes, backslashes and control characters inside a name are escaped, so the
// list reads back unambiguously whatever the names hold.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmor::vm {

std::string quoted_name(std::string_view name);
std::string quoted_name_list(const std::vector<std::string>& names);

}  // namespace velmor::vm
