/*
 * Each name is quoted and escaped before the list is assembled, so a comma inside a name cannot
 * pass for a separator.
 */
#include "runtime/value/text/quoted_names.h"

#include "core/enum_text_form.h"

namespace velmor::vm {

std::string quoted_name_list(const std::vector<std::string>& names) {
  std::vector<std::string> items;
  items.reserve(names.size());
  for (const std::string& name : names) items.push_back(core::quoted_text_form(name));
  return core::sequence_text_form(items);
}

}  // namespace velmor::vm
