#include "update/last_update.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using ::brackwen::testing::HasError;
using ::brackwen::testing::TempDir;
using ::testing::HasSubstr;

TEST(LastUpdateTest, ReadsTheRecordAndWritesItsKeysInOrder) {
  TempDir home;
  home.write("engine/last-update.json",
             R"({"summary": "daily.cvd updated", "tool": null, "outcome": "up-to-date",
                 "finished_unix": 1700000000, "note": [1, 2]})");
  const auto update = read_last_update(home.path());
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(update->outcome, UpdateOutcome::kUpToDate);
  EXPECT_EQ(update->tool, std::nullopt);
  EXPECT_EQ(to_compact_json(last_update_to_value(*update)),
            R"({"finished_unix":1700000000,"outcome":"up-to-date",)"
            R"("summary":"daily.cvd updated","tool":null,"tool_source":null})");
  const LastUpdate full{5, UpdateOutcome::kFailed, "", "/usr/bin/freshclam", "bundled"};
  EXPECT_EQ(deserialize_last_update(last_update_to_value(full)), full);
}

TEST(LastUpdateTest, RejectedRecordsAreAbsent) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"outcome": "updated", "summary": ""})", "missing field `finished_unix`"},
      {R"({"finished_unix": 1, "outcome": "done", "summary": ""})", "unknown variant `done`"},
      {R"({"finished_unix": 1, "outcome": "updated"})", "missing field `summary`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(deserialize_last_update(*parse_json(c.text)), HasError(HasSubstr(c.error)));
    TempDir home;
    home.write("engine/last-update.json", c.text);
    EXPECT_EQ(read_last_update(home.path()), std::nullopt);
  }
  TempDir home;
  EXPECT_EQ(read_last_update(home.path()), std::nullopt);
  home.write("engine/last-update.json",
             R"({"finished_unix": 1, "outcome": "updated", "summary": ""} x)");
  EXPECT_EQ(read_last_update(home.path()), std::nullopt);
}

}  // namespace
}  // namespace brackwen
