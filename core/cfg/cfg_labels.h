// The labels of the graph's blocks and the template of the names value numbering makes up. They
// show in tests and debugging output; nothing decides by label.
#pragma once

#include <string_view>

namespace velmor::cfg::label {

inline constexpr std::string_view kEntry = "entry";
inline constexpr std::string_view kExit = "exit";
inline constexpr std::string_view kIfThen = "if_then";
inline constexpr std::string_view kIfElse = "if_else";
inline constexpr std::string_view kIfMerge = "if_merge";
inline constexpr std::string_view kWhileHeader = "while_header";
inline constexpr std::string_view kWhileBody = "while_body";
inline constexpr std::string_view kWhileExit = "while_exit";
inline constexpr std::string_view kForHeader = "for_header";
inline constexpr std::string_view kForBody = "for_body";
inline constexpr std::string_view kForExit = "for_exit";
inline constexpr std::string_view kMatchMerge = "match_merge";
inline constexpr char kMatchCase[] = "match_case_{}";
inline constexpr std::string_view kPreheader = "preheader";
inline constexpr std::string_view kLicmGuard = "licm_guard";
inline constexpr std::string_view kLicmHoist = "licm_hoist";
inline constexpr std::string_view kLicmSkip = "licm_skip";
inline constexpr char kTemporary[] = "__gvn{}";

}  // namespace velmor::cfg::label
