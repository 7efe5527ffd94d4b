// Texts of the did-you-mean sentences.
#pragma once

#include <string_view>

namespace velmor::tools::msg {

// The single-name sentence supplies its own quotes; the list sentence expects names already quoted
// with kQuotedName and joined.
inline constexpr std::string_view kDidYouMean = "Did you mean '{}'?";
inline constexpr std::string_view kDidYouMeanOneOf = "Did you mean one of: {}?";
inline constexpr std::string_view kQuotedName = "'{}'";
inline constexpr std::string_view kNameSeparator = ", ";

}  // namespace velmor::tools::msg
