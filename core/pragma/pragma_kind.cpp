/*
 * Searches the kPragmaKinds table in order, by number or by directive name, and answers a miss
 * with null or 0.
 */
#include "core/pragma/pragma_kind.h"

namespace velmor::pragma {

const PragmaKindInfo* pragma_kind_info(uint8_t value) {
  for (const PragmaKindInfo& info : kPragmaKinds) {
    if (static_cast<uint8_t>(info.kind) == value) return &info;
  }
  return nullptr;
}

uint8_t pragma_type_from_name(std::string_view name) {
  // Unknown's directive is empty too, so without this test an empty name would return 14.
  if (name.empty()) return 0;
  for (const PragmaKindInfo& info : kPragmaKinds) {
    if (info.directive == name) return static_cast<uint8_t>(info.kind);
  }
  return 0;
}

}  // namespace velmor::pragma
