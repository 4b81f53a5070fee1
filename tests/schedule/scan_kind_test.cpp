/*
 * Checks that scan kinds survive the trip to text and back, and that near misses are refused.
 */
#include "schedule/scan_kind.h"

#include <gtest/gtest.h>

#include "support/matchers.h"

namespace brackwen {
namespace {

using ::brackwen::testing::HasError;

TEST(ScanKindTest, EachKindReadsBackFromItsTextAndOtherTextsAreRefused) {
  for (const ScanKind kind : {ScanKind::kQuick, ScanKind::kFull, ScanKind::kFolder}) {
    EXPECT_EQ(parse_scan_kind(scan_kind_text(kind)), kind) << scan_kind_text(kind);
  }
  EXPECT_EQ(scan_kind_text(ScanKind::kQuick), "quick");
  // A change of case, a leading space or an extra letter is enough to be refused.
  for (const char* text : {"Quick", " full", "folders", ""}) {
    EXPECT_THAT(parse_scan_kind(text), HasError(std::string("unknown scan kind ") + text)) << text;
  }
}

}  // namespace
}  // namespace brackwen
