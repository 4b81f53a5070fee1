/*
 * Runs scan jobs in-process against an App on a temporary data folder and checks what they leave
 * behind. A test starts a job through request_scan or start_scan, then wait_for_scan polls the
 * App's current job until it is no longer running. The outcome is read from the job's result, the
 * App's last report, the status JSON and the report saved in the data folder, which have to agree.
 * A restart is played by building a second App on the same folder, so what it reports comes from
 * what the first one saved there.
 */
#include "jobs/scan_job.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "commands/vault_commands.h"
#include "job_fixture.h"
#include "jobs/signature_loading.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "scan/large_file_lock.h"
#include "scan/test_file.h"
#include "schedule/scheduled_run.h"
#include "state/scan_report_file.h"
#include "support/matchers.h"

namespace brackwen {
namespace {

using ::brackwen::testing::HasError;
using ::brackwen::testing::HasErrorMessage;
using ::brackwen::testing::IsOk;
using ::brackwen::testing::ScopedEnvironment;
using ::brackwen::testing::TempDir;
using ::brackwen::testing::wait_for_scan;
using ::brackwen::testing::write_eicar_hash_list;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fixture with two detections and one clean file. The hash list holds just the EICAR digest, so
// brackwen-test-file.txt has to be recognised by other means. The counts in the tests (3 scanned,
// 2 infected) rest on these files; adding one here changes them.
class ScanJobTest : public ::testing::Test {
 protected:
  // The hash list has to be on disk before load_signatures reads the data folder. Without loaded
  // engines the scan requests in these tests would be refused, hence the assertion on
  // current_engines.
  void SetUp() override {
    write_eicar_hash_list(home_);
    app_ = std::make_shared<App>(home_.path());
    load_signatures(*app_);
    ASSERT_NE(app_->current_engines(), nullptr);
    target_.write("eicar.com", eicar_test_text());
    target_.write("sub/brackwen-test-file.txt", kTestFileContents);
    target_.write("sub/clean.txt", "nothing here\n");
  }

  std::optional<std::string> folder() const { return target_.path().native(); }

  TempDir home_;
  TempDir target_;
  std::shared_ptr<App> app_;
};

// Several cases break more than one rule, and the expected error shows which check comes first.
// The bare App has no signatures, yet a quick scan with the full engine is refused for the
// engine's limit to folder scans, not for the missing signatures.
TEST_F(ScanJobTest, RefusesWhatCannotRunInOrder) {
  auto bare = std::make_shared<App>(target_ / "other-home");
  const std::string missing = (target_ / "missing").native();
  const struct {
    std::shared_ptr<App> app;
    const char* kind;
    std::optional<std::string> folder;
    bool official;
    std::string error;
  } cases[] = {
      {app_, "Quick", std::nullopt, false, "unknown scan kind Quick"},
      {app_, "folder", std::nullopt, true, "choose a folder first"},
      {app_, "folder", missing, false, missing + " does not exist"},
      {bare, "quick", std::nullopt, true, "the full engine runs on folder scans only for now"},
      {bare, "quick", std::nullopt, false,
       "no signatures are loaded yet; get them under Signatures first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_THAT(request_scan(c.app, c.kind, c.folder, false, c.official), HasError(c.error));
    // A refused request must not occupy the job slot. No scan ran on either App before, so the
    // slot is still null.
    EXPECT_EQ(c.app->scan_job.copy(), nullptr);
  }
  // The plan applies the same folder check as the scan itself, but as a preview: it lists the
  // roots without starting a job.
  EXPECT_THAT(scan_plan_json(*app_, "folder", std::nullopt), HasError("choose a folder first"));
  auto plan = scan_plan_json(*app_, "folder", folder());
  ASSERT_THAT(plan, IsOk());
  EXPECT_EQ((*plan)["roots"], Json::array({target_.path().native()}));
}

TEST_F(ScanJobTest, FolderScanPublishesTheReportAndTheNextStartReadsIt) {
  // Comparing the whole text pins the idle shape: the job's own keys, such as phase and kind, are
  // absent until a job exists, while report and unsaved are present as null.
  EXPECT_EQ(to_compact_json(scan_status_json(*app_)),
            R"({"running":false,"report":null,"unsaved":null})");
  ASSERT_THAT(request_scan(app_, "folder", folder(), false, false), IsOk());
  auto job = wait_for_scan(*app_);
  const Json status = scan_status_json(*app_);
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["phase"], "done");
  EXPECT_EQ(status["kind"], "folder");
  EXPECT_EQ(status["done"], 3);
  EXPECT_EQ(status["report"]["infected"], 2);
  EXPECT_EQ(status["report"]["files_scanned"], 3);
  // Once the job has ended, the status shows the report's duration and no longer a running clock.
  EXPECT_EQ(status["seconds"], status["report"]["seconds"]);
  const auto report = app_->last_report.copy();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report, job->result.copy());
  // Three files were scanned but the clean one gets no entry: results hold what needs telling, not
  // each file visited.
  EXPECT_EQ(report->results.size(), 2u);
  // A leftover under the temporary name would mean the save stopped before its final rename.
  EXPECT_FALSE(std::filesystem::exists(home_ / "reports/last-scan.json.tmp"));

  App restarted(home_.path());
  EXPECT_EQ(restarted.last_report.copy(), report);
  EXPECT_EQ(scan_status_json(restarted)["report"], status["report"]);
}

TEST_F(ScanJobTest, StatusMovesWhileRunningAndCancelStops) {
  // Holding the large-file lock keeps the scan on its one large file until we let go.
  const std::filesystem::path large = target_.write("a-large.bin", "");
  // Resizing an empty file gives it 33 MiB without writing the data. It must stay big enough to
  // need the large-file lock, or the scan would run through and the checks below would find it
  // finished.
  std::filesystem::resize_file(large, 33 * 1024 * 1024);
  // Taken before the request, so that no worker can get hold of the lock first.
  std::unique_lock hold(large_file_lock());
  ASSERT_THAT(request_scan(app_, "folder", folder(), false, false), IsOk());
  Json status;
  // Waits up to about 10 seconds (2000 times 5 ms). Found reaches 4 with the three fixture files
  // and the large one, and listing turns false once that number is final. If the time runs out,
  // the expectations below fail on the last status read.
  for (int i = 0; i < 2000; ++i) {
    status = scan_status_json(*app_);
    if (status["phase"] == "scanning" && status["found"] == 4 && status["listing"] == false) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["phase"], "scanning");
  EXPECT_EQ(status["found"], 4);
  EXPECT_EQ(status["report"], nullptr);
  EXPECT_GT(status["seconds"].get<double>(), 0.0);
  EXPECT_THAT(request_scan(app_, "folder", folder(), false, false),
              HasError("a scan is already running"));

  // The cancel has to come before the unlock. The other way round, the released scan could finish
  // by itself and end as done instead of stopped.
  cancel_scan(*app_);
  hold.unlock();
  auto job = wait_for_scan(*app_);
  const Json done = scan_status_json(*app_);
  EXPECT_EQ(done["phase"], "stopped");
  EXPECT_EQ(done["report"]["cancelled"], true);
  // A stopped scan is saved too, with its cancelled mark, so a restart does not pass it off as
  // complete.
  EXPECT_EQ(read_last_scan_report(home_.path())->cancelled, true);

  // A finished job leaves the slot free, and cancelling it changes nothing.
  cancel_scan(*app_);
  ASSERT_THAT(request_scan(app_, "folder", folder(), false, false), IsOk());
  EXPECT_NE(app_->scan_job.copy(), job);
  EXPECT_EQ(wait_for_scan(*app_)->phase.copy(), "done");
}

// The slot is free by the time anyone sees the result: a scan started right then is never
// refused as one already running.
TEST_F(ScanJobTest, ANewScanStartsTheMomentTheLastOneShowsItsResult) {
  // The gap between result and free slot would be narrow, so one round could miss it; twenty give
  // it more chances to show.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_THAT(request_scan(app_, "folder", folder(), false, false), IsOk());
    const std::shared_ptr<ScanJob> job = app_->scan_job.copy();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Watches the result itself. wait_for_scan would wait until the job no longer counts as
    // running and so hide the very gap this test looks for.
    while (!job->result.copy()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the scan did not finish";
      std::this_thread::yield();
    }
  }
  wait_for_scan(*app_);
}

TEST_F(ScanJobTest, QuickAndFullPlansRun) {
  ScopedEnvironment environment;
  TempDir user;
  user.write("Downloads/eicar.com", eicar_test_text());
  // HOME and TMPDIR point into a temporary folder, so the quick plan looks for Downloads there and
  // not in the home of whoever runs the tests.
  environment.set("HOME", user.path().native());
  environment.set("TMPDIR", (user / "tmp").native());
  std::filesystem::create_directories(user / "tmp");
  ASSERT_THAT(request_scan(app_, "quick", std::nullopt, false, false), IsOk());
  auto quick = wait_for_scan(*app_);
  EXPECT_EQ(quick->kind, ScanKind::kQuick);
  EXPECT_GE(quick->result.copy()->infected, 1u);

  ASSERT_THAT(request_scan(app_, "full", std::nullopt, false, false), IsOk());
  // A full scan starts at the root folder and would read the whole machine, so it is cancelled at
  // once. Its roots and its stopped phase are enough to show that the plan was taken up.
  cancel_scan(*app_);
  auto full = wait_for_scan(*app_);
  EXPECT_EQ(full->roots, std::vector<std::filesystem::path>{"/"});
  EXPECT_EQ(full->phase.copy(), "stopped");
}

// A name that is not UTF-8 is moved like any other; the report names it by its text form and
// keeps its exact bytes, so it still names that file after a restart.
TEST_F(ScanJobTest, VaultMovesEveryDetectionWhateverItsName) {
  // The byte 0xFF cannot occur in valid UTF-8, so this name has no exact text form.
  const std::filesystem::path odd = target_ / std::string("odd-\xff.com");
  ASSERT_THAT(write_file(odd, eicar_test_text()), IsOk());
  ASSERT_THAT(request_scan(app_, "folder", folder(), /*quarantine=*/true, false), IsOk());
  const ScanReport report = *wait_for_scan(*app_)->result.copy();
  // The two fixture detections and the oddly named file. Zero errors means that each of the three
  // was also moved.
  EXPECT_EQ(report.infected, 3u);
  EXPECT_EQ(report.errors, 0u);
  for (const FileResult& result : report.results) {
    EXPECT_TRUE(result.quarantined.has_value()) << result.error.value_or("");
    EXPECT_FALSE(std::filesystem::exists(result.path));
  }
  const Json shown = scan_status_json(*app_)["report"];
  ASSERT_EQ(shown["results"].size(), 3u);
  // Comparing the saved results with those in memory shows that the path's exact bytes survive the
  // JSON file.
  EXPECT_EQ(read_last_scan_report(home_.path())->results, report.results);
  auto odd_item = std::ranges::find(report.results, odd, &FileResult::path);
  ASSERT_NE(odd_item, report.results.end());
  // The quarantined value is the handle that restore_from_vault takes. Reading the file back under
  // its odd name shows that the vault kept both name and contents.
  ASSERT_THAT(restore_from_vault(*app_, *odd_item->quarantined), IsOk());
  EXPECT_EQ(read_file(odd), eicar_test_text());
}

// A folder of the scanned tree swapped for a link after the scan: the vault step moves what
// the scan saw and refuses the swapped path, leaving the file behind the link alone.
TEST_F(ScanJobTest, VaultStepRefusesAFolderSwappedAfterTheScan) {
  // Quarantine is off so that both files are still in place after the scan; the vault step is then
  // called by hand, once the folder has been swapped.
  ASSERT_THAT(request_scan(app_, "folder", folder(), /*quarantine=*/false, false), IsOk());
  const std::shared_ptr<ScanJob> job = wait_for_scan(*app_);
  ScanReport report = *job->result.copy();
  ASSERT_EQ(report.infected, 2u);
  TempDir decoy;
  decoy.write("brackwen-test-file.txt", kTestFileContents);  // the very bytes the scan saw
  // From here on the reported path sub/brackwen-test-file.txt leads through the link to the decoy.
  // Its bytes match what was scanned, so comparing contents could not reveal the swap; the folder
  // on the way has to be checked.
  std::filesystem::rename(target_ / "sub", target_ / "sub.real");
  std::filesystem::create_directory_symlink(decoy.path(), target_ / "sub");
  // Works on the test's own copy of the report and writes each outcome into its result, as either
  // quarantined or error.
  move_detections_into_vault(*app_, report);
  for (const FileResult& result : report.results) {
    if (result.path.filename() == "eicar.com") {
      EXPECT_TRUE(result.quarantined.has_value());
    } else {
      EXPECT_EQ(result.error,
                "not quarantined: " + (target_ / "sub").string() + " is a link; not moved");
    }
  }
  EXPECT_EQ(read_file(decoy / "brackwen-test-file.txt"), kTestFileContents);
  EXPECT_EQ(read_file(target_ / "sub.real/brackwen-test-file.txt"), kTestFileContents);
}

// With no vault folder to be had, every detection says it stayed in place.
TEST_F(ScanJobTest, VaultFolderThatCannotBeMadeMarksEveryDetection) {
  // A plain file under the folder's name keeps the vault folder from being created.
  home_.write("quarantine", "a file where the vault folder goes");
  ASSERT_THAT(request_scan(app_, "folder", folder(), /*quarantine=*/true, false), IsOk());
  const ScanReport report = *wait_for_scan(*app_)->result.copy();
  ASSERT_EQ(report.infected, 2u);
  // Failed moves count as errors, one for each detection, while infected stays at 2.
  EXPECT_EQ(report.errors, 2u);
  for (const FileResult& result : report.results) {
    EXPECT_EQ(result.error, "not quarantined: vault folder " + (home_ / "quarantine").string() +
                                " is not a folder");
    EXPECT_TRUE(std::filesystem::exists(result.path));
  }
}

// After a restart, the report's text for a name that is not UTF-8 still names that file alone:
// the U+FFFD text that display() gives (the name of another, clean file) names no result.
TEST_F(ScanJobTest, ReportTextOfANameThatIsNotUtf8NamesItAfterARestart) {
  const std::filesystem::path odd = target_ / std::string("odd-\xff.com");
  // These three bytes are U+FFFD in UTF-8, the character a lossy conversion puts in place of 0xFF.
  // Both files would look the same in such a text.
  const std::filesystem::path shown = target_ / std::string("odd-\xEF\xBF\xBD.com");
  ASSERT_THAT(write_file(odd, eicar_test_text()), IsOk());
  ASSERT_THAT(request_scan(app_, "folder", folder(), /*quarantine=*/false, false), IsOk());
  (void)wait_for_scan(*app_);
  // Written after the scan, so the report has no result for it. A lookup by the lossy text would
  // wrongly match the infected file's entry.
  ASSERT_THAT(write_file(shown, "a clean file of the user's"), IsOk());
  App restarted(home_.path());
  EXPECT_THAT(quarantine_report_file(restarted, shown.string()),
              HasError(shown.string() + " has no detection in the last scan"));
  // The doubled backslash makes this the literal text \xff, four characters, which is how the
  // report spells the raw byte.
  EXPECT_THAT(quarantine_report_file(restarted, target_.path().string() + "/odd-\\xff.com"),
              IsOk());
  EXPECT_FALSE(std::filesystem::exists(odd));
  EXPECT_EQ(read_file(shown), "a clean file of the user's");
}

TEST_F(ScanJobTest, ThreadThatCannotStartGivesTheSlotBack) {
  ASSERT_THAT(request_scan(app_, "folder", folder(), false, false), IsOk());
  auto first = wait_for_scan(*app_);
  // Stands in for the thread starter, the third argument of start_scan. It drops the job function
  // without running it and returns an error.
  const auto no_thread = [](std::function<void()>) -> Status { return fail("no threads left"); };
  EXPECT_THAT(start_scan(app_, {.kind = ScanKind::kFolder, .folder = folder()}, no_thread),
              HasError("starting the scan: no threads left"));
  // The earlier job is back in the slot, so its result stays visible, and the next request is
  // accepted.
  EXPECT_EQ(app_->scan_job.copy(), first);
  EXPECT_THAT(request_scan(app_, "folder", folder(), false, false), IsOk());
  wait_for_scan(*app_);
}

// What the job could not save is told by the scan status, for this session and, for the report,
// after a restart; the job itself runs and ends as usual.
TEST_F(ScanJobTest, RecordsThatCannotBeWrittenAreToldByTheStatus) {
  // Folders in the files' places: not even root can rename a file over one.
  const std::filesystem::path report_file = home_ / "reports/last-scan.json";
  std::filesystem::create_directories(report_file);
  const std::filesystem::path history = home_ / "reports/scheduled.json";
  std::filesystem::create_directories(history);
  // Renaming a file over a folder fails with EISDIR, so the expected text is built from that same
  // error code.
  const std::string unsaved_report = "this report could not be saved: writing " +
                                     report_file.string() + ": " + os_error(EISDIR).full_text() +
                                     "; it is lost when Brackwen closes";
  const std::string unrecorded = "the scheduled run could not be recorded: writing " +
                                 history.string() + ": " + os_error(EISDIR).full_text();
  ASSERT_THAT(request_scan(app_, "folder", folder(), false, false), IsOk());
  auto first = wait_for_scan(*app_);
  // The failed save costs just the copy on disk; in this session the report is still there.
  EXPECT_EQ(app_->last_report.copy(), first->result.copy());
  EXPECT_EQ(scan_status_json(*app_)["unsaved"], unsaved_report);
  EXPECT_EQ(scan_status_json(*app_)["phase"], "done");

  // A scheduled scan whose run cannot be recorded starts all the same.
  ASSERT_THAT(start_scan(app_, {.kind = ScanKind::kFolder, .folder = folder(), .slot = -120}),
              IsOk());
  auto second = wait_for_scan(*app_);
  EXPECT_NE(second, first);
  // Both failures are told in one string, the report's first, joined by a semicolon.
  EXPECT_EQ(scan_status_json(*app_)["unsaved"], unsaved_report + "; " + unrecorded);

  // After a restart the report shown is not the last scan's, and the status says so.
  {
    App restarted(home_.path());
    EXPECT_EQ(restarted.last_report.copy(), std::nullopt);
    EXPECT_EQ(scan_status_json(restarted)["unsaved"],
              "the report of the last scan could not be saved before Brackwen closed; no report "
              "was saved");
  }
  // A report saved again clears both.
  std::filesystem::remove(report_file);
  std::filesystem::remove(history);
  ASSERT_THAT(request_scan(app_, "folder", folder(), false, false), IsOk());
  wait_for_scan(*app_);
  // One successful save clears the message in this session, and the restart below finds neither a
  // missing report nor a note about one.
  EXPECT_EQ(scan_status_json(*app_)["unsaved"], nullptr);
  App restarted(home_.path());
  EXPECT_NE(restarted.last_report.copy(), std::nullopt);
  EXPECT_EQ(restarted.scan_unsaved.copy(), std::nullopt);
}

TEST_F(ScanJobTest, ScheduledScanCompletesItsRunAndAsksForAttention) {
  ScopedEnvironment environment;
  TempDir user;
  user.write("Downloads/eicar.com", eicar_test_text());
  user.write("Desktop/brackwen-test-file.txt", kTestFileContents);
  environment.set("HOME", user.path().native());
  environment.set("TMPDIR", (user / "tmp").native());
  std::filesystem::create_directories(user / "tmp");
  // An unreadable history must not stop the run from being recorded: afterwards the file holds
  // exactly this one run.
  home_.write("reports/scheduled.json", "not a history");
  std::vector<uint64_t> notified;
  // The callback holds a reference to a local vector, so each scan has to be waited for before the
  // vector is read or the test returns.
  app_->found_notifier->store([&notified](uint64_t found) { notified.push_back(found); });

  ASSERT_THAT(start_scan(app_, {.kind = ScanKind::kQuick, .slot = -120}), IsOk());
  wait_for_scan(*app_);
  const auto runs = read_scheduled_runs(home_.path());
  ASSERT_EQ(runs.size(), 1u);
  // The negative slot has to come through the history, the report and the status unchanged.
  EXPECT_EQ(runs[0].slot_unix, -120);
  EXPECT_EQ(runs[0].found, 2u);
  EXPECT_TRUE(runs[0].finished);
  // One call carrying the total of 2 (one file in Downloads, one on the Desktop), not one call per
  // detection.
  EXPECT_EQ(notified, std::vector<uint64_t>{2});
  EXPECT_EQ(app_->last_report.copy()->scheduled_slot, -120);
  EXPECT_EQ(scan_status_json(*app_)["scheduled_slot"], -120);

  // A scan from the page never asks for attention.
  ASSERT_THAT(request_scan(app_, "quick", std::nullopt, false, false), IsOk());
  wait_for_scan(*app_);
  // The two files were left in place, so this scan meets them again; the count stays at 1 because
  // the scan has no slot.
  EXPECT_EQ(notified.size(), 1u);
}

}  // namespace
}  // namespace brackwen
