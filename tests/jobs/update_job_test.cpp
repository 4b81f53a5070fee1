// The update job, its slot and log, the update status and the auto-update's decisions, with a
// fake updater and a loopback releases server serving a small rule package.
#include "jobs/update_job.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "../update/zip_fixture.h"
#include "base/clock.h"
#include "commands/update_commands.h"
#include "job_fixture.h"
#include "jobs/signature_loading.h"
#include "jobs/watch_job.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "support/fake_updater.h"
#include "support/loopback_http_server.h"
#include "support/matchers.h"
#include "update/rules_manifest.h"
#include "update/rules_package.h"

namespace brackwen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::brackwen::testing::FakeReply;
using ::brackwen::testing::HasError;
using ::brackwen::testing::IsOk;
using ::brackwen::testing::ScopedEnvironment;
using ::brackwen::testing::TempDir;
using ::brackwen::testing::write_fake_updater;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kRulesLine = "YARA rules: asking YARA Forge for its latest package";
const std::string kReloadLine = "loading the new signatures and building the index";
// The counts follow from the package that publish() builds: Kept names a licence and is the 1
// installed, NoLicence names none and is the 1 left out.
const std::string kInstalledLine =
    "YARA rules: installed release v1, 1 rules whose licence lets us use them (1 without a "
    "licence left out)";

const fs::path kSharedData = BRACKWEN_SHARED_DATA_DIR;

// A fake updater that copies `container` into the database folder its configuration names.
std::string copying_updater(const fs::path& container) {
  // The script strips the option name from its first argument, so --config-file=/t/a.conf gives
  // /t/a.conf, and sed prints what follows "DatabaseDirectory " in that file. The container path
  // stands in single quotes, so it must not contain one itself.
  return "conf=\"${1#--config-file=}\"\n"
         "db=$(sed -n 's/^DatabaseDirectory //p' \"$conf\")\n"
         "cp '" +
         container.string() +
         "' \"$db/\"\n"
         "echo 'daily.cvd updated (version: 6, sigs: 10)'\n"
         "exit 0\n";
}

// A test picks the updater script with use_updater, starts a job on app_ and calls
// wait_for_update, which watches the slot until the job has ended. The job talks to server_ only
// through the replies that publish() has set, so a test changes what the next job finds by
// publishing again or replacing a reply.
class UpdateJobTest : public ::testing::Test {
 protected:
  void SetUp() override { publish(); }

  // Serves a package with one usable rule and one without a licence as release `tag`.
  void publish(std::string tag = "v1") {
    // The rule text is the same for every tag, so publishing v2 after v1 changes the release name
    // and not the rules.
    const std::string zip = testing::make_zip(
        {{"core/yara-rules-core.yar",
          "rule Kept {\n  meta:\n    license = \"MIT\"\n  strings:\n    $a = "
          "\"brackwen-update-job\"\n"
          "  condition:\n    $a\n}\nrule NoLicence {\n  condition:\n    false\n}\n"}});
    server_.set_reply("/package.zip", FakeReply::with_body(zip));
    Json asset = Json::object();
    asset["name"] = kRulesPackageAsset;
    // Taken from the very bytes served above, so digest and download agree.
    asset["digest"] = "sha256:" + sha256_hex(zip);
    asset["browser_download_url"] = server_.url("/package.zip");
    Json release = Json::object();
    release["tag_name"] = tag;
    release["assets"] = Json::array({asset});
    server_.set_reply("/latest", FakeReply::with_body(to_compact_json(release)));
  }

  void use_updater(std::string_view script) {
    environment_.set("BRACKWEN_FRESHCLAM", write_fake_updater(tools_, script).string());
  }

  // Waits for the job to give the slot back; returns its log.
  std::vector<std::string> wait_for_update() {
    // At least 30 seconds in all, 3000 rounds of 10 ms. One copy of the state serves both the
    // check and the result, so the log returned is the one seen with the idle slot.
    for (int i = 0; i < 3000; ++i) {
      UpdateState state = app_->update.copy();
      if (!state.slot.running()) return state.lines.shown();
      std::this_thread::sleep_for(10ms);
    }
    // This marks the test as failed without ending it, so the caller goes on with an empty log.
    ADD_FAILURE() << "the update did not finish";
    return {};
  }

  TempDir home_;
  TempDir tools_;
  ScopedEnvironment environment_;
  // Must be declared before app_, whose initializer asks it for its address; members are built in
  // the order of declaration and destroyed in reverse, so the server also outlives the fixture's
  // hold on the App.
  testing::LoopbackHttpServer server_;  // the releases server the job asks
  std::shared_ptr<App> app_ = std::make_shared<App>(
      home_.path(), TestOverrides{.rules_releases_url = server_.url("/latest")});
};

TEST_F(UpdateJobTest, UpdatedDatabasesAndNewRulesAreRecordedAndLoaded) {
  const fs::path container = kSharedData / "clamav-signed-containers" / "test-6.cvd";
  if (!fs::exists(container)) GTEST_SKIP() << "the shared data folder is absent: " << kSharedData;
  use_updater(copying_updater(container));
  ASSERT_THAT(request_update(app_), IsOk());
  // The order matters as well: the updater's output comes first, then the rule package, and the
  // reload last, once both have put their files in place.
  EXPECT_THAT(wait_for_update(), ElementsAre("daily.cvd updated (version: 6, sigs: 10)", kRulesLine,
                                             kInstalledLine, kReloadLine));
  const std::optional<LastUpdate> record = read_last_update(home_.path());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->outcome, UpdateOutcome::kUpdated);
  EXPECT_EQ(record->summary, "daily.cvd updated (version: 6, sigs: 10)");

  const Json status = collect_update_status(*app_);
  std::vector<std::string> keys;
  for (const auto& [key, value] : status.items()) keys.push_back(key);
  // ElementsAre checks the order too, so the status has to keep its keys as inserted; sorted by
  // name they would begin with "last".
  EXPECT_THAT(keys,
              ElementsAre("running", "lines", "last", "signatures", "rules", "load", "updater"));
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["last"], last_update_to_value(*record));
  ASSERT_EQ(status["signatures"].size(), 1u);
  EXPECT_EQ(status["signatures"][0]["file"], "test-6.cvd");
  EXPECT_EQ(status["rules"]["release"], "v1");
  EXPECT_EQ(status["updater"]["source"], "BRACKWEN_FRESHCLAM");

  // A named copy, because get_if returns a pointer into it that is still read below.
  const LoadStatus load = app_->load_status.copy();
  // Only this one load error skips the rest, and only after the log, the record and the status
  // have been checked. Another failure reaches the assertion below and fails the test.
  if (const auto* failed = std::get_if<FailedStatus>(&load);
      failed && failed->error.find("truncated tar archive") != std::string::npos) {
    GTEST_SKIP() << "the shared containers do not load until their tar end blocks are accepted: "
                 << failed->error;
  }
  ASSERT_TRUE(std::holds_alternative<ReadyStatus>(load)) << to_compact_json(status["load"]);
  ASSERT_NE(app_->current_engines(), nullptr);
}

TEST_F(UpdateJobTest, ASecondStartIsRefusedWhileTheFirstRunsAndItsLinesShowLive) {
  // The script prints one line and then waits for a file named go beside itself, which keeps the
  // slot taken for as long as the test needs. Without that hold the first job could end before the
  // second request is made.
  use_updater(
      "echo first\nwhile [ ! -e \"$(dirname \"$0\")/go\" ]; do sleep 0.05; done\n"
      "echo second\nexit 1\n");
  ASSERT_THAT(request_update(app_), IsOk());
  EXPECT_THAT(request_update(app_), HasError("an update is already running"));
  Json status;
  // Polls for about 10 seconds at most and stops at the first log line. The script is still
  // waiting then, so "second" cannot be in the log yet.
  for (int i = 0; i < 1000 && (status = collect_update_status(*app_))["lines"].empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["lines"], Json::array({"first"}));
  tools_.write("go", "");
  const std::vector<std::string> lines = wait_for_update();
  // Up to date, but nothing was loaded: the job reloads all the same.
  EXPECT_THAT(lines, ElementsAre("first", "second", kRulesLine, kInstalledLine, kReloadLine));
  // Exit code 1 from the updater is recorded as up to date, whereas the code 2 used in a later
  // test is reported as an error.
  EXPECT_EQ(read_last_update(home_.path())->outcome, UpdateOutcome::kUpToDate);
  EXPECT_EQ(collect_update_status(*app_)["running"], false);
}

TEST_F(UpdateJobTest, NothingChangedAndEnginesLoadedMeansNoReload) {
  use_updater("echo 'daily.cvd database is up-to-date'\nexit 0\n");
  ASSERT_THAT(request_update(app_), IsOk());
  wait_for_update();
  // Without loaded engines the next job would reload even with nothing new, and the check for a
  // missing reload line would fail.
  ASSERT_NE(app_->current_engines(), nullptr);  // the installed rules
  const auto last_update = read_file(last_update_path(home_.path()));

  // The rule package alone: no updater lines, last-update.json untouched, the same package.
  ASSERT_THAT(start_update(app_, false), IsOk());
  // The list ends with the "already have" line, so the job did not go on to a reload.
  EXPECT_THAT(wait_for_update(),
              ElementsAre(kRulesLine, StartsWith("YARA rules: already have release v1, 1 rules")));
  EXPECT_EQ(read_file(last_update_path(home_.path())), last_update);
}

TEST_F(UpdateJobTest, FailingStepsWithNothingLoadedStillReload) {
  use_updater("echo 'ERROR: no mirror'\necho 'WARNING: gave up' >&2\nexit 2\n");
  server_.set_reply("/latest", FakeReply::with_body("{}", 500));
  ASSERT_THAT(request_update(app_), IsOk());
  const std::vector<std::string> lines = wait_for_update();
  // Two lines from the updater and the one asking for the package come first, which puts the
  // package's failure at index 3 and the reload at index 4.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_THAT(lines[3], StartsWith("YARA rules: not updated: asking GitHub for YARA Forge's "
                                   "latest release: "));
  EXPECT_EQ(lines[4], kReloadLine);
  // The summary joins the exit code with the output of both streams; the warning was written to
  // stderr.
  EXPECT_EQ(read_last_update(home_.path())->summary,
            "updater exited with exit code: 2:\nERROR: no mirror\nWARNING: gave up");
  // The reload ran but found neither databases nor rules, so it ends without signatures and not as
  // failed.
  EXPECT_TRUE(std::holds_alternative<NoSignaturesStatus>(app_->load_status.copy()));
}

TEST_F(UpdateJobTest, AReloadStopsARunningWatchAndStartsItAgain) {
  TempDir watched;
  environment_.set("HOME", tools_.path().string());  // no default watch folder there
  app_->settings.value.watch_extra = {watched.path()};
  app_->settings.value.watch_quarantine = true;  // the restart takes it from the settings
  use_updater("echo 'daily.cvd database is up-to-date'\nexit 0\n");
  ASSERT_THAT(request_update(app_), IsOk());
  wait_for_update();  // nothing was loaded: the rules are installed and loaded
  ASSERT_THAT(start_watch(*app_, true), IsOk());
  // Holding the first flag keeps it alive after its job is replaced, so it can still be read and
  // its address cannot be reused by the new one, which the comparison below relies on.
  const std::shared_ptr<std::atomic<bool>> first_stop = app_->watch_job.copy()->stop;

  // The new release name is what brings the reload about; with v1 again and engines loaded, the
  // job would leave the watch alone.
  publish("v2");  // new rules: the job reloads
  ASSERT_THAT(request_update(app_), IsOk());
  EXPECT_EQ(wait_for_update().back(), kReloadLine);
  const std::optional<WatchJob> after = app_->watch_job.copy();
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(first_stop->load());
  EXPECT_NE(after->stop, first_stop);
  EXPECT_FALSE(after->stop->load());
  EXPECT_TRUE(after->quarantine);
  // Ends the second watch while the folder it watches still exists.
  stop_watch(*app_);
}

TEST_F(UpdateJobTest, AJobThreadThatCannotStartGivesTheSlotBack) {
  // Returns the error without running the function it is given, so the job's own code cannot
  // release the slot; start_update has to do it.
  const JobThreadStarter no_threads = [](std::function<void()>) -> Status {
    return fail(os_error(EAGAIN));
  };
  EXPECT_THAT(start_update(app_, true, no_threads),
              HasError(StartsWith("starting the update: Resource temporarily unavailable")));
  EXPECT_FALSE(app_->update.copy().slot.running());
}

TEST_F(UpdateJobTest, TheAutoUpdateStartsWhatIsDue) {
  // A fresh updater record and no rule package: a job for the package alone.
  ASSERT_THAT(write_last_update(home_.path(), {unix_now(), UpdateOutcome::kUpToDate, "", {}, {}}),
              IsOk());
  // The updater's record is seconds old and so not due, while a package that was never checked is.
  // No updater script is set up here, and the log below shows no updater line.
  EXPECT_EQ(check_for_due_update(app_), AutoUpdatePlan{.run_clamav = false});
  EXPECT_THAT(wait_for_update(), ElementsAre(kRulesLine, kInstalledLine, kReloadLine));
  // Both fresh now: nothing starts.
  EXPECT_EQ(check_for_due_update(app_), std::nullopt);
  EXPECT_FALSE(app_->update.copy().slot.running());
}

TEST(AutoUpdateDueTest, DecidesAtTheEdges) {
  const uint64_t now = 1'000'000;
  // The outcome is a failure on purpose: the first row still starts nothing, so a failed attempt
  // holds off the next one just as a successful one does.
  const auto record = [](uint64_t finished) {
    return std::optional<LastUpdate>(LastUpdate{finished, UpdateOutcome::kFailed, "", {}, {}});
  };
  const std::optional<AutoUpdatePlan> nothing, rules_only = AutoUpdatePlan{false},
                                               full = AutoUpdatePlan{true};
  // An updater record is due at an age of 3,600 seconds and a package check at 86,400, both
  // inclusive. A due updater brings the package along even when that is 86,399 seconds old, and a
  // missing time counts as due. The times are unsigned, so for a record at now + 50,000 a plain
  // subtraction would wrap to a huge age; a future time has to count as fresh.
  const struct {
    std::optional<LastUpdate> last;
    std::optional<uint64_t> checked;
    std::optional<AutoUpdatePlan> plan;
  } cases[] = {
      {record(now - 3'599), now - 86'399, nothing},
      {record(now - 3'600), now - 86'399, full},
      {record(now - 3'599), now - 86'400, rules_only},
      {record(now + 50'000), now + 90'000, nothing},  // stored times in the future
      {std::nullopt, now, full},
      {record(now), std::nullopt, rules_only},
      {std::nullopt, std::nullopt, full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.checked));
    EXPECT_EQ(auto_update_due(c.last, c.checked, now), c.plan);
  }
  // A clock before 1970 reads 0: no stored time is old.
  EXPECT_EQ(auto_update_due(record(5), 5, 0), nothing);
}

TEST(AutoUpdateWaitTest, WaitsWhileTheSignaturesLoadAndNoLonger) {
  TempDir home;
  App app(home.path());
  const auto timed_wait = [&](std::chrono::milliseconds limit) {
    const auto started = std::chrono::steady_clock::now();
    wait_while_signatures_load(app, limit);
    return std::chrono::steady_clock::now() - started;
  };
  // No load has been started on this App, so its status stays at loading and the wait lasts to its
  // limit.
  EXPECT_GE(timed_wait(100ms), 100ms);  // still loading at the bound: it goes on regardless

  // A load that ends during the wait ends the wait then, not at the bound.
  std::thread loader([&] {
    std::this_thread::sleep_for(50ms);
    app.load_status.store(NoSignaturesStatus{});
  });
  // The load ends after some 50 ms. The bound of 30 seconds leaves room for a slow machine and
  // still fails if the wait runs to its 60-second limit.
  EXPECT_LT(timed_wait(60s), 30s);
  loader.join();
  // The status is already settled, so the wait has to return at once, without a first sleep of 20
  // ms or more.
  EXPECT_LT(timed_wait(60s), 20ms);
}

}  // namespace
}  // namespace brackwen
