/*
 * Renders names as double-quoted, escaped text and joins them into a bracketed, comma-separated
 * list.
 */
#include "runtime/value/quoted_names.h"

#include <fmt/format.h>

namespace velmor::vm {

std::string quoted_name(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  for (char c : name) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the `< 0x20` test below.
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7F) out += fmt::format("\\u{{{:x}}}", u);
        else out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string quoted_name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += quoted_name(names[i]);
  }
  out += "]";
  return out;
}

}  // namespace velmor::vm
