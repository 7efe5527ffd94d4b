// Did-you-mean suggestions: ranks the names in reach by closeness to a name that failed to
// resolve, and renders the sentence that offers the best of them. Pure functions over bytes
// (lengths and distances count UTF-8 bytes, not characters); no state, any thread.
//
// Every caller does the same: gather the candidates, call suggest_similar with
// kSuggestionCount and kSuggestionThreshold, pass the list to format_suggestion, and append
// the sentence to its own message when there is one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::tools {

inline constexpr size_t kSuggestionCount = 1;
inline constexpr double kSuggestionThreshold = 0.6;

// Optimal string alignment distance (adjacent transpositions, no substring edited twice).
uint64_t edit_distance(std::string_view a, std::string_view b);

// At most max_results candidates scoring at least threshold (1 - distance / longer length),
// best first; equal scores in byte order. Empty names and names starting with "_" are never
// offered.
std::vector<std::string> suggest_similar(std::string_view query,
                                         std::span<const std::string_view> candidates,
                                         size_t max_results, double threshold);

// "Did you mean 'x'?" or "Did you mean one of: 'x', 'y'?"; nothing for an empty list.
std::optional<std::string> format_suggestion(std::span<const std::string> names);

}  // namespace velmor::tools
