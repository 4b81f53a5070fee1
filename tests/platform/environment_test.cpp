/*
 * Runs home_dir over a table of HOME and USERPROFILE values, unset, empty or set, under both rules
 * for an empty variable. Each row sets the two variables, asks once and compares the answer as
 * text. An unset variable is passed over under either rule, while an empty one counts only under
 * kTaken.
 */
#include "platform/environment.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/scoped_environment.h"

namespace brackwen {
namespace {

TEST(HomeDirTest, TakesHomeThenUserProfileByTheEmptyValueRule) {
  using enum EmptyVariable;
  const struct {
    std::optional<std::string> home;
    std::optional<std::string> profile;
    EmptyVariable empty;
    std::optional<std::string> expected;
  } cases[] = {
      {"/h", "/p", kSkipped, "/h"},
      {"/h", "/p", kTaken, "/h"},
      {std::nullopt, "/p", kSkipped, "/p"},
      {std::nullopt, "/p", kTaken, "/p"},
      {"", "/p", kSkipped, "/p"},
      {"", "/p", kTaken, ""},
      {"", "", kSkipped, std::nullopt},
      {std::nullopt, "", kTaken, ""},
      {std::nullopt, std::nullopt, kSkipped, std::nullopt},
      {std::nullopt, std::nullopt, kTaken, std::nullopt},
  };
  for (const auto& c : cases) {
    testing::ScopedEnvironment environment;
    environment.set("HOME", c.home);
    environment.set("USERPROFILE", c.profile);
    const std::optional<std::filesystem::path> home = home_dir(c.empty);
    // The optional keeps an empty path apart from no home: with HOME empty and USERPROFILE /p,
    // kTaken gives "" and kSkipped gives /p.
    const std::optional<std::string> text =
        home ? std::optional<std::string>(home->native()) : std::nullopt;
    EXPECT_EQ(text, c.expected) << c.home.value_or("(unset)") << " "
                                << c.profile.value_or("(unset)") << " "
                                << (c.empty == kTaken ? "taken" : "skipped");
  }
}

}  // namespace
}  // namespace brackwen
