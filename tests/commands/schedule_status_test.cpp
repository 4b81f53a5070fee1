/*
 * Checks the schedule status and the setting of a schedule at chosen moments: the tests pass the
 * time in, so no result depends on the clock. Setting a schedule goes through the App's settings
 * to the settings file, and the tests compare the answer, the settings in memory and the file. The
 * last test builds a run history and a claimed scan slot to show how an unfinished run is told
 * apart from a running one.
 */
#include "commands/schedule_status.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "jobs/scan_job.h"
#include "platform/os_error.h"
#include "schedule/scheduled_run.h"
#include "support/matchers.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using ::brackwen::testing::HasError;
using ::brackwen::testing::IsOk;
using ::brackwen::testing::ScopedEnvironment;
using ::brackwen::testing::TempDir;

constexpr int64_t kNine = 1715072400;  // 2024-05-07 09:00 UTC

class ScheduleStatusTest : public ::testing::Test {
 protected:
  // zoned_time_at depends on the zone, so it is fixed before any test body runs; hour 9 of a
  // schedule then falls exactly on kNine.
  void SetUp() override { environment_.set("TZ", "UTC"); }

  ScopedEnvironment environment_;
  TempDir home_;
  App app_{home_.path()};
};

TEST_F(ScheduleStatusTest, WithoutAScheduleOnlyRunsAndZoneHaveContent) {
  EXPECT_EQ(to_compact_json(schedule_status_at(app_, zoned_time_at(kNine))),
            R"({"schedule":null,"next_unix":null,"due_slot":null,"waiting":null,"runs":[],)"
            R"("zone":"UTC+00:00","unsaved":null})");
  // Berlin is on summer time in May, hence two hours and not one. The same App gives the new zone,
  // so it is not fixed when the App is built.
  environment_.set("TZ", "Europe/Berlin");
  EXPECT_EQ(schedule_status_at(app_, zoned_time_at(kNine))["zone"], "UTC+02:00");
}

TEST_F(ScheduleStatusTest, SetStoresTheScheduleSinceNowAndKeepsTheHandledSlot) {
  // A value no real slot has, so finding it again after the set proves it was kept and not
  // computed anew.
  app_.settings.value.schedule_handled = -7;
  const Schedule asked{.on = true,
                       .every = Every::kDay,
                       .hour = 9,
                       .minute = 0,
                       .kind = "quick",
                       .since_unix = 12345};
  // The 12345 in the request is replaced by the current time, 09:05. Today's 09:00 slot lies
  // before that, so nothing is due, and the next slot is tomorrow's, kNine + 86400.
  auto status = set_schedule_at(app_, asked, zoned_time_at(kNine + 5 * 60));
  ASSERT_THAT(status, IsOk());
  EXPECT_EQ((*status)["schedule"]["since_unix"], kNine + 5 * 60);
  EXPECT_EQ((*status)["due_slot"], nullptr);
  EXPECT_EQ((*status)["next_unix"], kNine + 86400);

  // Read from the file, not from app_, to show that the schedule was saved.
  const Settings saved = read_settings(home_.path());
  ASSERT_TRUE(saved.schedule.has_value());
  EXPECT_EQ(saved.schedule->since_unix, kNine + 5 * 60);
  EXPECT_EQ(saved.schedule_handled, -7);

  // The next slot ignores what has been handled; an invalid schedule changes nothing.
  EXPECT_EQ(schedule_status_at(app_, zoned_time_at(kNine + 86400 + 1))["due_slot"], kNine + 86400);
  // Hour 24 is the first value past the range. The refusal must come before anything is stored, so
  // memory and file are both compared with the state saved earlier.
  Schedule bad = asked;
  bad.hour = 24;
  EXPECT_THAT(set_schedule_at(app_, bad, zoned_time_at(kNine)),
              HasError("the time must be between 00:00 and 23:59"));
  EXPECT_EQ(app_.settings.copy().schedule, saved.schedule);
  EXPECT_EQ(read_settings(home_.path()), saved);
}

// The schedule is in effect and answered as usual; the status says that it will not outlive the
// program, until a save succeeds.
TEST_F(ScheduleStatusTest, SetSaysSoWhenTheSettingsCannotBeSaved) {
  // A folder in the file's place: not even root can rename a file over it.
  std::filesystem::create_directories(home_ / "app-settings.json");
  const Schedule asked{.on = true, .every = Every::kDay, .hour = 9, .minute = 0, .kind = "quick"};
  auto status = set_schedule_at(app_, asked, zoned_time_at(kNine));
  ASSERT_THAT(status, IsOk());
  EXPECT_EQ((*status)["schedule"]["hour"], 9);
  EXPECT_EQ((*status)["unsaved"],
            "the settings could not be saved to " + (home_ / "app-settings.json").string() + ": " +
                os_error(EISDIR).full_text() + "; they hold until Brackwen closes");
  EXPECT_TRUE(app_.settings.copy().schedule.has_value());
  std::filesystem::remove(home_ / "app-settings.json");
  // The same schedule again, now with the path free: the save succeeds, and that clears the
  // notice.
  auto saved = set_schedule_at(app_, asked, zoned_time_at(kNine));
  ASSERT_THAT(saved, IsOk());
  EXPECT_EQ((*saved)["unsaved"], nullptr);
}

TEST_F(ScheduleStatusTest, RunsAreTheTenNewestWithTheRunningOneMarked) {
  std::vector<ScheduledRun> runs;
  for (int64_t slot = 1; slot <= 25; ++slot) {
    // Slots 24 and 25 are the only unfinished runs: one will have a job behind it and the other
    // will not.
    runs.push_back(
        ScheduledRun{.slot_unix = slot, .kind = "quick", .finished = slot != 24 && slot != 25});
  }
  ASSERT_THAT(write_scheduled_runs(home_.path(), runs), IsOk());
  auto job = std::make_shared<ScanJob>();
  // The job names slot 25 and the scan slot is claimed, and together these make that run
  // "running". Run 24 is just as unfinished, but no job belongs to it, so it shows as
  // "interrupted".
  job->scheduled_slot = 25;
  app_.scan_job.store(job);
  ASSERT_TRUE(app_.scan_slot.claim("quick", "").has_value());

  Json listed = schedule_status_at(app_, zoned_time_at(kNine))["runs"];
  ASSERT_EQ(listed.size(), 10u);
  EXPECT_EQ(listed[0]["slot_unix"], 25);
  EXPECT_EQ(listed[0]["state"], "running");
  EXPECT_EQ(listed[1]["state"], "interrupted");
  EXPECT_EQ(listed[2]["state"], "done");
  // Newest first, ten entries: 25 down to 16.
  EXPECT_EQ(listed[9]["slot_unix"], 16);

  // Once that scan has its result, its run left unfinished shows as interrupted.
  job->result.store(ScanReport{});
  app_.scan_slot.release({});
  listed = schedule_status_at(app_, zoned_time_at(kNine))["runs"];
  EXPECT_EQ(listed[0]["state"], "interrupted");
}

}  // namespace
}  // namespace brackwen
