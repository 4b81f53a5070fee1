/*
 * Covers the history of scheduled scans kept in `reports/scheduled.json` below a data folder, and
 * the views built from it for display. Writing reports failure through a `Status` and trims the
 * list to the newest runs; reading has no error result and gives an empty list for a missing or
 * damaged file. The views add a state to each run, worked out from its `finished` flag and the
 * slot of the scan running now. Each test uses its own temporary folder, so no history carries
 * over.
 */
#include "schedule/scheduled_run.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/json.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using ::brackwen::testing::HasError;
using ::brackwen::testing::HasOsCode;
using ::brackwen::testing::IsOk;
using ::brackwen::testing::TempDir;

ScheduledRun run_for(int64_t slot) {
  return ScheduledRun{.slot_unix = slot,
                      .started_unix = 100,
                      .kind = "quick",
                      .seconds = 1.5,
                      .files = 3,
                      .found = 1,
                      .in_vault = 1,
                      .errors = 0,
                      .skipped = 2,
                      .unreadable_folders = 0,
                      .cloud_only = 0,
                      .cancelled = false,
                      .finished = true};
}

TEST(ScheduledRunTest, HistoryRoundTripsThroughTheFile) {
  TempDir home;
  // The negative slot shows that slots are signed: a time before 1970 has to survive the file.
  const std::vector<ScheduledRun> runs = {run_for(-60), run_for(60)};
  ASSERT_THAT(write_scheduled_runs(home.path(), runs), IsOk());
  EXPECT_EQ(read_scheduled_runs(home.path()), runs);
  const std::string text = *read_file(home / "reports/scheduled.json");
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"slot_unix\": -60,\n    \"started_unix\": 100,"));
  // A leftover temporary would mean that the finished text was not moved to its final name.
  EXPECT_FALSE(std::filesystem::exists(home / "reports/scheduled.json.tmp"));
}

TEST(ScheduledRunTest, AFailedWriteNamesTheFileWithTheSystemsError) {
  TempDir home;
  // A folder in the file's place: not even root can rename a file over it.
  std::filesystem::create_directories(home / "reports/scheduled.json");
  const Status written = write_scheduled_runs(home.path(), {run_for(1)});
  EXPECT_THAT(written, HasError("writing " + (home / "reports/scheduled.json").string() + ": " +
                                os_error(EISDIR).full_text()));
  EXPECT_THAT(written, HasOsCode(EISDIR));
}

TEST(ScheduledRunTest, KeepsOnlyTheNewestThirtyRuns) {
  TempDir home;
  std::vector<ScheduledRun> runs;
  // Runs are listed oldest first, and the surplus is cut from the front: of slots 1 to 32, slots 1
  // and 2 go and 3 to 32 stay in order.
  for (int64_t slot = 1; slot <= 32; ++slot) runs.push_back(run_for(slot));
  ASSERT_THAT(write_scheduled_runs(home.path(), runs), IsOk());
  const auto stored = read_scheduled_runs(home.path());
  ASSERT_EQ(stored.size(), 30u);
  EXPECT_EQ(stored.front().slot_unix, 3);
  EXPECT_EQ(stored.back().slot_unix, 32);
}

TEST(ScheduledRunTest, FinishedDefaultsToTrueAndArraysAreAccepted) {
  TempDir home;
  // The first run omits `finished` and gives `seconds` as the integer 2, which must read as 2.0.
  // The second is an array of thirteen values in field order, ending with `cancelled` and
  // `finished`, and its explicit false must win over the default.
  home.write("reports/scheduled.json",
             R"([{"slot_unix": 5, "started_unix": 1, "kind": "full", "seconds": 2,
                  "files": 0, "found": 0, "in_vault": 0, "errors": 0, "skipped": 0,
                  "unreadable_folders": 0, "cloud_only": 0, "cancelled": true},
                 [6, 1, "quick", 0, 0, 0, 0, 0, 0, 0, 0, false, false]])");
  const auto runs = read_scheduled_runs(home.path());
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(runs[0].finished);
  EXPECT_DOUBLE_EQ(runs[0].seconds, 2.0);
  EXPECT_FALSE(runs[1].finished);
}

TEST(ScheduledRunTest, AnythingButAListOfValidRunsReadsAsEmpty) {
  // The run in the fourth text lacks `cloud_only`. That field has no default, unlike `finished`,
  // so the read yields nothing instead of a run with a made-up count.
  for (const char* text :
       {"", "{}", "[] x", R"([{"slot_unix": 5, "started_unix": 1, "kind": "full", "seconds": 2,
                              "files": 0, "found": 0, "in_vault": 0, "errors": 0,
                              "skipped": 0, "unreadable_folders": 0, "cancelled": true}])",
        // A null `finished` is damage, not a finished run.
        R"([[6, 1, "quick", 0, 0, 0, 0, 0, 0, 0, 0, false, null]])"}) {
    SCOPED_TRACE(text);
    TempDir home;
    home.write("reports/scheduled.json", text);
    EXPECT_TRUE(read_scheduled_runs(home.path()).empty());
  }
  TempDir missing;
  EXPECT_TRUE(read_scheduled_runs(missing.path()).empty());
}

// A cancelled run still counts as done, because it did finish; only `finished` decides between
// done and the other two states.
TEST(ScheduledRunTest, ViewsStateWhetherARunIsDoneRunningOrInterrupted) {
  ScheduledRun done_cancelled = run_for(10);
  done_cancelled.cancelled = true;
  ScheduledRun open_older = run_for(20);
  open_older.finished = false;
  ScheduledRun open_other = run_for(30);
  open_other.finished = false;
  const std::vector<ScheduledRun> runs = {done_cancelled, open_older, open_other};

  // The second argument is the slot of the scan now running. It matches the unfinished run of slot
  // 20, which is therefore running, while the unfinished run of slot 30 must have been cut short.
  const Json views = scheduled_run_views(runs, 20);
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0]["state"], "done");
  EXPECT_EQ(views[1]["state"], "running");
  EXPECT_EQ(views[2]["state"], "interrupted");
  // The run's thirteen keys, then the state.
  EXPECT_EQ(views[1].size(), 14u);
  EXPECT_EQ(views[1].items().begin().key(), "slot_unix");
  EXPECT_EQ(std::prev(views[1].end()).key(), "state");

  // Once no scheduled scan runs, every unfinished run is interrupted.
  const Json idle = scheduled_run_views(runs, std::nullopt);
  EXPECT_EQ(idle[1]["state"], "interrupted");
}

}  // namespace
}  // namespace brackwen
