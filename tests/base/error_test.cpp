/*
 * Checks what an Error carries besides its text: the chain of causes, the system's number and a
 * named kind. Wrapping puts a new message in front and passes number and kind on, so a caller far
 * up can still decide by them instead of matching text. Equality takes both into account.
 */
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
  // wrap() returned a new error and left root as it was, without causes.
  EXPECT_EQ(root.full_text(), root.message());
}

TEST(ErrorTest, TheSystemsNumberSurvivesEveryWrap) {
  const Error root("No such file or directory (os error 2)", 2);
  const Error outer = root.wrap("reading {}", "main.cvd").wrap("loading signatures");
  EXPECT_EQ(root.os_code(), 2);
  EXPECT_EQ(outer.os_code(), 2);
  // Here the first wrap is called on a temporary, not on a named error as above; the number must
  // survive both ways.
  EXPECT_EQ(Error(root).wrap("moved").os_code(), 2);
  EXPECT_EQ(outer.full_text(),
            "loading signatures: reading main.cvd: No such file or directory (os error 2)");
}

TEST(ErrorTest, TheNamedKindSurvivesEveryWrapAndTellsEqualTextsApart) {
  const Error root(ErrorKind::kMissingField, "missing field `id`");
  EXPECT_EQ(root.wrap("reading {}", "item.json").wrap("listing the vault").kind(),
            ErrorKind::kMissingField);
  // The kind comes from the constructor and is not derived from the text, even when the wording is
  // identical.
  EXPECT_EQ(Error("missing field `id`").kind(), ErrorKind::kUnnamed);
  EXPECT_NE(Error("missing field `id`"), root);
}

TEST(ErrorTest, AnErrorNotFromTheSystemHasNoNumber) {
  EXPECT_EQ(Error("no free vault id").os_code(), std::nullopt);
  EXPECT_EQ(Error("no free vault id").wrap("quarantining x").os_code(), std::nullopt);
  // Same text, one from the system: not the same error.
  EXPECT_NE(Error("File exists (os error 17)"), Error("File exists (os error 17)", 17));
}

TEST(ErrorTest, FailBuildsAnUnexpectedResult) {
  // fail() formats its arguments and its result converts to a Result of whatever type the function
  // returns.
  const auto failing = []() -> Result<int> { return fail("bad value {}", 7); };
  EXPECT_THAT(failing(), HasError("bad value 7"));
  EXPECT_THAT(failing(), HasErrorMessage("bad value 7"));
}

}  // namespace
}  // namespace brackwen
