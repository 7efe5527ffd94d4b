// Texts of the did-you-mean sentences.
#pragma once

namespace velmor::tools::msg {

inline constexpr const char* kDidYouMean = "Did you mean '{}'?";
inline constexpr const char* kDidYouMeanOneOf = "Did you mean one of: {}?";
inline constexpr const char* kQuotedName = "'{}'";
inline constexpr const char* kNameSeparator = ", ";

}  // namespace velmor::tools::msg
