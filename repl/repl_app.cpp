// The theme palettes and the theme choice.
#include "repl/repl_app.h"

#include <charconv>
#include <cstring>

#include "core/config/text_rules.h"
#include "core/semantic/unicode_lower.h"

namespace velmor::repl {

// Supplies the two colour palettes, each built once on first use and returned by reference, and
// decides which of them fits the terminal. A recognised theme name wins; otherwise the background
// colour number decides, and dark is the answer whenever that can't be read.
const Palette& dark_palette() {
  static const Palette palette{{{88, 125, 204}, {204, 131, 33}, {97, 195, 170}, {255, 84, 78}, {236, 57, 117},
                                {140, 106, 230}, {44, 142, 102}, {0, 136, 207}, {209, 214, 220}}};
  return palette;
}

const Palette& light_palette() {
  static const Palette palette{{{80, 116, 194}, {189, 117, 0}, {0, 119, 133}, {255, 84, 78}, {236, 57, 117},
                                {120, 84, 206}, {44, 142, 102}, {0, 102, 171}, {68, 72, 77}}};
  return palette;
}

bool choose_dark_theme(const char* velmor_theme, const char* colorfgbg) {
  if (velmor_theme && config::is_valid_utf8(velmor_theme)) {
    const std::string theme = semantic::unicode_lower(velmor_theme);
    if (theme == "dark") return true;
    if (theme == "light") return false;
  }
  if (!colorfgbg || !config::is_valid_utf8(colorfgbg)) return true;
  std::string_view field(colorfgbg);
  // The background is the last field: "0;15" gives 15 and so light, "15;0" gives 0 and so dark.
  if (const size_t semi = field.rfind(';'); semi != std::string_view::npos) field.remove_prefix(semi + 1);
  // from_chars() accepts no plus sign, so one is taken off first.
  if (field.starts_with('+')) field.remove_prefix(1);
  if (field.empty()) return true;
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  // The number must fill the whole field; "7x" counts as unreadable.
  if (error != std::errc() || end != field.data() + field.size()) return true;
  return value < 9;
}

}  // namespace velmor::repl
