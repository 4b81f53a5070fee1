#include "jobs/schedule_tick.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <stdexcept>

#include "commands/schedule_status.h"
#include "job_fixture.h"
#include "jobs/signature_loading.h"
#include "platform/os_error.h"
#include "schedule/scheduled_run.h"

namespace brackwen {
namespace {

using ::brackwen::testing::ScopedEnvironment;
using ::brackwen::testing::TempDir;
using ::brackwen::testing::wait_for_scan;
using ::brackwen::testing::write_eicar_hash_list;

constexpr int64_t kNine = 1715072400;  // 2024-05-07 09:00 UTC, the slot of the tests

TEST(ScheduleTickPeriodTest, ReadsAnUnsignedNumberOrFallsBackTo30) {
  const struct {
    std::optional<std::string> text;
    uint64_t seconds;
  } cases[] = {
      {"5", 5},           {"+5", 5}, {"0", 0},    {"18446744073709551615", 18446744073709551615u},
      {std::nullopt, 30}, {"", 30},  {" 5", 30},  {"5s", 30},
      {"-5", 30},         {"+", 30}, {"++5", 30}, {"18446744073709551616", 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(unset)"));
    EXPECT_EQ(schedule_tick_period(c.text), c.seconds);
  }
}

TEST(ScheduleTickPeriodTest, HugePeriodsSleepInBoundedPositiveSteps) {
  EXPECT_EQ(tick_sleep_step(std::numeric_limits<uint64_t>::max()), kLongestTickSleep);
  EXPECT_EQ(tick_sleep_step(static_cast<uint64_t>(kLongestTickSleep.count()) + 1),
            kLongestTickSleep);
  EXPECT_EQ(tick_sleep_step(5), std::chrono::seconds(5));
  EXPECT_GT(kLongestTickSleep.count(), 0);
}

// One App over a data folder whose own hash list knows the EICAR file, with a daily 09:00
// quick schedule saved long before; each pass runs at an instant the test picks, in UTC.
class ScheduleTickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_.set("TZ", "UTC");
    environment_.set("HOME", user_.path().native());
    environment_.set("TMPDIR", (user_ / "tmp").native());
    std::filesystem::create_directories(user_ / "tmp");
    user_.write("Downloads/eicar.com", eicar_test_text());
    write_eicar_hash_list(home_);
    app_ = std::make_shared<App>(home_.path());
    store_schedule(daily());
  }

  // Daily at 09:00, saved an hour before the slot of the tests.
  static Schedule daily() {
    return Schedule{.on = true,
                    .every = Every::kDay,
                    .hour = 9,
                    .minute = 0,
                    .kind = "quick",
                    .since_unix = kNine - 3600};
  }

  void store_schedule(Schedule schedule) {
    std::lock_guard lock(app_->settings.mutex);
    app_->settings.value.schedule = std::move(schedule);
  }

  void pass(int64_t at, const JobThreadStarter& start_thread = start_job_thread) {
    schedule_tick_pass(app_, zoned_time_at(at), start_thread);
  }

  std::optional<std::string> note() const { return app_->schedule_note.copy(); }
  std::optional<int64_t> handled() const { return app_->settings.copy().schedule_handled; }
  std::optional<int64_t> saved_handled() const {
    return read_settings(home_.path()).schedule_handled;
  }

  ScopedEnvironment environment_;
  TempDir user_;
  TempDir home_;
  std::shared_ptr<App> app_;
};

TEST_F(ScheduleTickTest, WaitsForEachReasonInOrderWithoutTakingTheSlot) {
  // Every reason holds at once; taking them away one by one shows the order.
  ASSERT_TRUE(app_->update.value.slot.claim("update", "").has_value());
  auto running_job = std::make_shared<ScanJob>();
  app_->scan_job.store(running_job);
  ASSERT_TRUE(app_->scan_slot.claim("quick", "").has_value());

  pass(kNine + 60);
  EXPECT_EQ(note(), "waiting for the signatures to load");
  app_->load_status.store(NoSignaturesStatus{});
  pass(kNine + 61);
  EXPECT_EQ(note(), "waiting for signatures: there are none yet");
  load_signatures(*app_);
  pass(kNine + 62);
  EXPECT_EQ(note(), "waiting for the signature update to finish");
  app_->update.value.slot.release({});
  pass(kNine + 63);
  EXPECT_EQ(note(), "waiting for the scan that is running");
  EXPECT_EQ(app_->scan_job.copy(), running_job);
  EXPECT_EQ(handled(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(scheduled_runs_path(home_.path())));

  // The status shows the note while the slot is due.
  const Json status = schedule_status_at(*app_, zoned_time_at(kNine + 63));
  EXPECT_EQ(status["due_slot"], kNine);
  EXPECT_EQ(status["waiting"], "waiting for the scan that is running");
}

TEST_F(ScheduleTickTest, StartsADueSlotOnceAndRecordsTheRun) {
  load_signatures(*app_);
  pass(kNine - 1);
  EXPECT_EQ(app_->scan_job.copy(), nullptr);

  pass(kNine + 30);
  const std::shared_ptr<ScanJob> job = app_->scan_job.copy();
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->scheduled_slot, kNine);
  EXPECT_EQ(job->kind, ScanKind::kQuick);
  EXPECT_EQ(handled(), kNine);
  EXPECT_EQ(saved_handled(), kNine);
  EXPECT_EQ(note(), std::nullopt);

  wait_for_scan(*app_);
  const auto runs = read_scheduled_runs(home_.path());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].slot_unix, kNine);
  EXPECT_TRUE(runs[0].finished);
  EXPECT_EQ(runs[0].found, 1u);
  const Json status = schedule_status_at(*app_, zoned_time_at(kNine + 90));
  EXPECT_EQ(status["runs"][0]["state"], "done");
  EXPECT_EQ(status["due_slot"], nullptr);

  // The handled slot is not started again, by this pass or after a restart.
  pass(kNine + 60);
  EXPECT_EQ(app_->scan_job.copy(), job);
  App restarted(home_.path());
  EXPECT_EQ(restarted.settings.copy().schedule_handled, kNine);
}

TEST_F(ScheduleTickTest, RefusedStartGivesTheMarkBackAndTriesAgain) {
  load_signatures(*app_);
  const auto no_thread = [](std::function<void()>) -> Status { return fail("no threads left"); };
  const auto throwing = [](std::function<void()>) -> Status {
    throw std::runtime_error("thread pool gone");
  };
  const struct {
    std::optional<int64_t> handled_before;
    const char* kind;
    JobThreadStarter starter;
    const char* note;
  } cases[] = {
      {std::nullopt, "Quick", start_job_thread, "not started yet: unknown scan kind Quick"},
      {kNine - 7200, "folder", start_job_thread, "not started yet: choose a folder first"},
      {kNine - 7200, "quick", no_thread, "not started yet: starting the scan: no threads left"},
      {std::nullopt, "quick", throwing, "not started yet: starting the scan: thread pool gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    {
      std::lock_guard lock(app_->settings.mutex);
      app_->settings.value.schedule->kind = c.kind;
      app_->settings.value.schedule_handled = c.handled_before;
    }
    save_settings(*app_);
    pass(kNine + 30, c.starter);
    EXPECT_EQ(note(), c.note);
    EXPECT_EQ(handled(), c.handled_before);
    EXPECT_EQ(saved_handled(), c.handled_before);
    EXPECT_EQ(app_->scan_job.copy(), nullptr);
    EXPECT_TRUE(read_scheduled_runs(home_.path()).empty());
  }

  // The slot is still due and the next pass starts it.
  store_schedule(daily());
  pass(kNine + 60);
  EXPECT_EQ(note(), std::nullopt);
  EXPECT_EQ(handled(), kNine);
  ASSERT_NE(app_->scan_job.copy(), nullptr);
  wait_for_scan(*app_);
}

// A due slot starts even when neither its handled mark nor its run can be written; the schedule
// status says what the settings could not keep, and the scan status what the run history could
// not.
TEST_F(ScheduleTickTest, ASlotWhoseRecordsCannotBeWrittenStartsAndSaysSo) {
  load_signatures(*app_);
  // Folders in the files' places: not even root can rename a file over one.
  const std::filesystem::path settings_file = home_ / "app-settings.json";
  std::filesystem::create_directories(settings_file);
  const std::filesystem::path history = scheduled_runs_path(home_.path());
  std::filesystem::create_directories(history);
  pass(kNine + 30);
  EXPECT_EQ(note(), std::nullopt);
  EXPECT_EQ(handled(), kNine);
  ASSERT_NE(app_->scan_job.copy(), nullptr);
  wait_for_scan(*app_);
  EXPECT_EQ(scan_status_json(*app_)["unsaved"],
            "the scheduled run could not be recorded: writing " + history.string() + ": " +
                os_error(EISDIR).full_text());
  const Json status = schedule_status_at(*app_, zoned_time_at(kNine + 60));
  EXPECT_EQ(status["unsaved"], "the settings could not be saved to " + settings_file.string() +
                                   ": " + os_error(EISDIR).full_text() +
                                   "; they hold until Brackwen closes");
  EXPECT_EQ(status["due_slot"], nullptr);
}

TEST_F(ScheduleTickTest, NotesClearWhenNothingIsDue) {
  app_->schedule_note.store("left from before");
  {
    std::lock_guard lock(app_->settings.mutex);
    app_->settings.value.schedule.reset();
  }
  pass(kNine + 30);
  EXPECT_EQ(note(), "left from before");  // no schedule stored: the pass does nothing

  Schedule strict = daily();
  strict.catch_up = false;
  store_schedule(strict);
  pass(kNine + 30);  // the signatures are still loading
  EXPECT_EQ(note(), "waiting for the signatures to load");
  load_signatures(*app_);
  pass(kNine + 601);  // too late without catch-up: the slot lapses
  EXPECT_EQ(note(), std::nullopt);
  EXPECT_EQ(app_->scan_job.copy(), nullptr);
  EXPECT_EQ(handled(), std::nullopt);

  strict.on = false;
  store_schedule(strict);
  app_->schedule_note.store("stale");
  pass(kNine + 30);
  EXPECT_EQ(note(), std::nullopt);
}

}  // namespace
}  // namespace brackwen
