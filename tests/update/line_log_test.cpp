/*
 * Checks that the log holds on to its newest kLogLines lines and turns older ones into a count,
 * and that a long line is cut at kLogLineBytes without splitting a UTF-8 character. The first test
 * fills one log past its limit, then reuses it for the cut and the reset, so its steps depend on
 * their order. The second feeds kept_line_part directly.
 */
#include "update/line_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace brackwen {
namespace {

using ::testing::ElementsAre;

TEST(LineLogTest, KeepsTheRecentLinesAndSaysHowManyWereLeftOut) {
  LineLog log;
  log.add("first");
  EXPECT_THAT(log.shown(), ElementsAre("first"));
  for (std::size_t i = 1; i <= kLogLines + 4; ++i) log.add("line " + std::to_string(i));
  EXPECT_EQ(log.lines().size(), kLogLines);
  EXPECT_EQ(log.left_out(), 5u);
  const std::vector<std::string> shown = log.shown();
  ASSERT_EQ(shown.size(), kLogLines + 1);
  EXPECT_EQ(shown[0], "5 earlier lines left out");
  EXPECT_EQ(shown[1], "line 5");
  EXPECT_EQ(shown.back(), "line " + std::to_string(kLogLines + 4));

  log.add(std::string(kLogLineBytes - 1, 'x') + "\xc3\xa9");  // é would end past the cut
  EXPECT_EQ(log.lines().back(), std::string(kLogLineBytes - 1, 'x'));
  log.clear();
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(log.shown().empty());
}

TEST(LineLogTest, KeptLinePartCutsLongLinesAndRefusesWhatIsNotUtf8) {
  const std::string at_cut(kLogLineBytes, 'a');
  const struct {
    std::string raw;
    std::optional<std::string> kept;
  } cases[] = {
      {"short \xc3\xa9", "short \xc3\xa9"},
      {"bad \xff", std::nullopt},
      {at_cut, at_cut},
      {at_cut + "b", at_cut},
      {std::string(kLogLineBytes - 2, 'a') + "\xe2\x82\xac", std::string(kLogLineBytes - 2, 'a')},
      {std::string(kLogLineBytes - 1, 'a') + "\xff" + "b", std::nullopt},  // bad before the cut
      {at_cut + "\xff", at_cut},  // bytes past the cut are not looked at
      {std::string(kLogLineBytes + 1, '\x80'), std::nullopt},  // no character starts anywhere
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, 16));
    const std::optional<std::string_view> kept = kept_line_part(c.raw);
    // Copying the view into a string gives both sides the same optional type.
    EXPECT_EQ(kept ? std::optional<std::string>(*kept) : std::nullopt, c.kept);
  }
}

}  // namespace
}  // namespace brackwen
