// Texts of the globals map and the thread's current-globals slot, each written once. They live
// beside the map; the hosts' own texts (host_messages.h) include them.
#pragma once

#include <string_view>

namespace velmor::host::msg {

// Globals map.
inline constexpr std::string_view kGlobalsAlreadyBorrowed = "Already borrowed";
inline constexpr std::string_view kGlobalsAlreadyMutablyBorrowed = "Already mutably borrowed";
inline constexpr std::string_view kGlobalsCountOverflow = "Globals: reference count overflow";
inline constexpr std::string_view kCurrentGlobalsDestroyed =
    "current_host_globals: thread-local storage used after it was destroyed";

}  // namespace velmor::host::msg
