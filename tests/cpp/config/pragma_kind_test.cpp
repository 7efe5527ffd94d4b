// The directive names and the name lookup of the pragma kinds.
#include <gtest/gtest.h>

#include "core/pragma/pragma_kind.h"

namespace velmor::pragma {
namespace {

TEST(PragmaKind, NameLookupIsExactAndNeverUnknown) {
  EXPECT_EQ(pragma_type_from_name("nd_batch_size"), 13);
  EXPECT_EQ(pragma_type_from_name("optimize"), 1);
  // 0 is the answer for no match. Case, a trailing space and a hyphen all count as differences,
  // and "unknown" itself finds nothing.
  for (const char* name : {"Optimize", "OPTIMIZE", "unknown", "", "jit ", "nd-mode"}) {
    EXPECT_EQ(pragma_type_from_name(name), 0) << name;
  }
  // Entries without a directive are skipped, so kDirectiveCount must equal the number of named
  // entries and change with the table.
  size_t named = 0;
  for (const PragmaKindInfo& info : kPragmaKinds) {
    if (info.directive.empty()) continue;
    ++named;
    EXPECT_EQ(pragma_type_from_name(info.directive), static_cast<uint8_t>(info.kind));
  }
  EXPECT_EQ(named, kDirectiveCount);
  EXPECT_EQ(pragma_kind_info(9), nullptr);
  EXPECT_EQ(pragma_kind_info(0), nullptr);
  EXPECT_EQ(pragma_kind_info(14)->camel_name, "Unknown");
}

}  // namespace
}  // namespace velmor::pragma
