// Builtin exception table. Ancestry is derived from one parent per kind rather than stored per
// kind, so the hierarchy is written down once.
#include "core/exception_kind.h"

#include <array>

namespace velmor::core {
namespace exception_kind_detail {

// One row of the builtin table; the kind itself is not stored because the row's position stands
// for it.
struct KindEntry {
  std::string_view name;
  ExceptionKind parent;
};

// Rows must stay in the order of the ExceptionKind values, since lookups cast the kind to an index
// and back. A new kind needs its row at the matching position and the array size raised. Exception
// names itself as parent, which is why the ancestry walk stops on it explicitly.
constexpr std::array<KindEntry, 13> kKinds = {{
    {"Exception", ExceptionKind::Exception},
    {"TypeError", ExceptionKind::Exception},
    {"ValueError", ExceptionKind::Exception},
    {"NameError", ExceptionKind::Exception},
    {"IndexError", ExceptionKind::LookupError},
    {"KeyError", ExceptionKind::LookupError},
    {"AttributeError", ExceptionKind::Exception},
    {"ZeroDivisionError", ExceptionKind::ArithmeticError},
    {"RuntimeError", ExceptionKind::Exception},
    {"RecursionError", ExceptionKind::RuntimeError},
    {"MemoryError", ExceptionKind::Exception},
    {"ArithmeticError", ExceptionKind::Exception},
    {"LookupError", ExceptionKind::Exception},
}};

constexpr std::string_view kRootName = "Exception";
constexpr std::string_view kNamePrefix = "name '";
constexpr std::string_view kNameSuffix = "' is not defined";

}  // namespace exception_kind_detail

std::string_view exception_kind_name(ExceptionKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  // Other equals the table size, so this bound check is what gives it an empty name instead of
  // reading past the end.
  return index < exception_kind_detail::kKinds.size() ? exception_kind_detail::kKinds[index].name
                                                      : std::string_view();
}

ExceptionKind exception_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < exception_kind_detail::kKinds.size(); ++i) {
    if (exception_kind_detail::kKinds[i].name == name) return static_cast<ExceptionKind>(i);
  }
  return ExceptionKind::Other;
}

// Follows parent links from the kind to the root, adding each name on the way: RecursionError
// gives RecursionError, RuntimeError, Exception.
std::vector<std::string> exception_ancestry(ExceptionKind kind) {
  std::vector<std::string> chain;
  auto index = static_cast<std::size_t>(kind);
  if (index >= exception_kind_detail::kKinds.size()) return chain;
  while (true) {
    chain.emplace_back(exception_kind_detail::kKinds[index].name);
    // Tested after the name is added, so the root is included once, and before the parent is
    // followed, as the root's self-link would loop forever. Every other row must lead to Exception
    // for the walk to end.
    if (index == static_cast<std::size_t>(ExceptionKind::Exception)) break;
    index = static_cast<std::size_t>(exception_kind_detail::kKinds[index].parent);
  }
  return chain;
}

ExceptionInfo exception_info_for_kind(ExceptionKind kind, std::string message) {
  return ExceptionInfo{std::string(exception_kind_name(kind)), std::move(message), exception_ancestry(kind)};
}

ExceptionInfo exception_info_for_name(std::string_view name, std::string message) {
  const ExceptionKind kind = exception_kind_from_name(name);
  // Builtin names take the table route so that their intermediate bases are kept: "KeyError" also
  // gets LookupError, which the two-entry fallback below would lose.
  if (kind != ExceptionKind::Other) return exception_info_for_kind(kind, std::move(message));
  return ExceptionInfo{std::string(name), std::move(message),
                       {std::string(name), std::string(exception_kind_detail::kRootName)}};
}

bool contains_name(const ExceptionInfo& info, std::string_view name) {
  for (const std::string& entry : info.mro) {
    if (entry == name) return true;
  }
  return false;
}

std::optional<bool> parse_bool_word(std::string_view text) {
  if (text == "1" || text == "on" || text == "yes" || text == "true") return true;
  if (text == "0" || text == "no" || text == "off" || text == "false") return false;
  return std::nullopt;
}

// The result is a view into text, valid only as long as the caller's string. "name 'x' is not
// defined" yields x.
std::optional<std::string_view> parse_name_error_message(std::string_view text) {
  using exception_kind_detail::kNamePrefix;
  using exception_kind_detail::kNameSuffix;
  if (!text.starts_with(kNamePrefix)) return std::nullopt;
  const std::string_view rest = text.substr(kNamePrefix.size());
  // Searching only after the prefix keeps its quote from being taken as the start of the suffix,
  // so an empty name gives an empty view, not nullopt.
  const std::size_t end = rest.find(kNameSuffix);
  if (end == std::string_view::npos) return std::nullopt;
  return rest.substr(0, end);
}

}  // namespace velmor::core
