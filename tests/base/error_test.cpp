#include "base/error.h"

#include <gtest/gtest.h>

#include "support/matchers.h"

namespace brackwen {
namespace {

using ::brackwen::testing::HasError;
using ::brackwen::testing::HasErrorMessage;

TEST(ErrorTest, WrapKeepsTheChainOutermostFirst) {
  const Error root("No such file or directory (os error 2)");
  const Error outer = root.wrap("reading {}", "main.cvd").wrap("loading signatures");
  EXPECT_EQ(outer.message(), "loading signatures");
  ASSERT_EQ(outer.causes().size(), 2u);
  EXPECT_EQ(outer.causes()[0], "reading main.cvd");
  EXPECT_EQ(outer.full_text(),
            "loading signatures: reading main.cvd: No such file or directory (os error 2)");
  EXPECT_EQ(root.full_text(), root.message());
}

TEST(ErrorTest, FailBuildsAnUnexpectedResult) {
  const auto failing = []() -> Result<int> { return fail("bad value {}", 7); };
  EXPECT_THAT(failing(), HasError("bad value 7"));
  EXPECT_THAT(failing(), HasErrorMessage("bad value 7"));
}

}  // namespace
}  // namespace brackwen
