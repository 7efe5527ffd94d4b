// Did-you-mean ranking and sentence. Kept allocation-light: the callers sit on error paths of
// the VM, but a name table can be long.
#include "tools/suggest/did_you_mean.h"

#include <algorithm>
#include <fmt/format.h>

#include "tools/suggest/suggest_messages.h"

namespace velmor::tools {

uint64_t edit_distance(std::string_view a, std::string_view b) {
  if (a.empty()) return b.size();
  if (b.empty()) return a.size();
  // Three rolling rows of the distance matrix: the transposition step looks two rows back.
  const size_t width = b.size() + 1;
  std::vector<uint64_t> rows(3 * width);
  uint64_t* before = rows.data();            // row i - 2
  uint64_t* previous = before + width;       // row i - 1
  uint64_t* current = previous + width;      // row i
  for (size_t j = 0; j < width; ++j) previous[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (size_t j = 1; j < width; ++j) {
      uint64_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      uint64_t best = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      if (i >= 2 && j >= 2 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        best = std::min(best, before[j - 2] + 1);
      }
      current[j] = best;
    }
    std::swap(before, previous);  // the old i - 2 row is recycled as the next current row
    std::swap(previous, current);
  }
  return previous[b.size()];
}

std::vector<std::string> suggest_similar(std::string_view query,
                                         std::span<const std::string_view> candidates,
                                         size_t max_results, double threshold) {
  struct Scored {
    double score;
    std::string_view name;
  };
  std::vector<Scored> kept;
  kept.reserve(4);
  for (std::string_view name : candidates) {
    if (name.empty() || name.front() == '_') continue;
    double longest = static_cast<double>(std::max(query.size(), name.size()));
    double score = 1.0 - static_cast<double>(edit_distance(query, name)) / longest;
    if (score >= threshold) kept.push_back({score, name});
  }
  // string_view's ordering is byte order with a shorter prefix first.
  std::stable_sort(kept.begin(), kept.end(), [](const Scored& x, const Scored& y) {
    if (x.score != y.score) return x.score > y.score;
    return x.name < y.name;
  });
  std::vector<std::string> result;
  size_t count = std::min(max_results, kept.size());
  result.reserve(count);
  for (size_t i = 0; i < count; ++i) result.emplace_back(kept[i].name);
  return result;
}

std::optional<std::string> format_suggestion(std::span<const std::string> names) {
  if (names.empty()) return std::nullopt;
  if (names.size() == 1) return fmt::format(msg::kDidYouMean, names.front());
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) joined += msg::kNameSeparator;
    joined += fmt::format(msg::kQuotedName, names[i]);
  }
  return fmt::format(msg::kDidYouMeanOneOf, joined);
}

}  // namespace velmor::tools
