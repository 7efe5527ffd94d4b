// Placeholder entry until the layout printer lands: returns the text as it stands.
#include "tools/pretty/mod.h"

namespace velmor::pretty {

tl::expected<std::string, std::string> format_code(std::string_view source, const FormatOptions&) {
  return std::string(source);
}

}  // namespace velmor::pretty
