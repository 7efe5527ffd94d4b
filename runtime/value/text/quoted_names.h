// The bracketed list of double-quoted names that reprs and the disassembly print, for example
// ["a", "b"]: quotes, backslashes and control characters inside a name are escaped (the quoting
// of the enum text form, core/enum_text_form.h), so the list reads back unambiguously whatever
// the names hold.
#pragma once

#include <string>
#include <vector>

namespace velmor::vm {

std::string quoted_name_list(const std::vector<std::string>& names);

}  // namespace velmor::vm
