/*
 * Checks moving a reported file into the vault, and listing, restoring and deleting what is there.
 * The scan report exists in up to three places: in memory as the last report, in the finished
 * job's result and in a file on disk. A move must put the item's id on the file's result in each
 * of them, and a restore or delete must take it off again. The fixture supplies a report on two
 * real files, one with a detection, and the tests then block a path, remove a file or leave out
 * the job to see what still holds.
 */
#include "commands/vault_commands.h"

#include <gmock/gmock.h>

#include <cerrno>

#include "jobs/scan_job.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "quarantine/vault_folder.h"
#include "quarantine/vault_items.h"
#include "state/scan_report_file.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using testing::HasError;
using ::testing::HasSubstr;
using testing::IsOk;
using ::testing::MatchesRegex;
using testing::TempDir;

constexpr std::string_view kBytes = "bytes the scan found";

const std::vector<Detection> kDetections = {{EngineKind::kClamav, "Eicar", "main.hdb"}};

class VaultCommandsTest : public ::testing::Test {
 protected:
  // app_ is built from home_, so home_ must be declared first. The scanned files lie in files,
  // beside the data folder and not in it.
  VaultCommandsTest() : app_(home_ / "data") {
    std::filesystem::create_directories(home_ / "data/reports");
    infected_ = home_.write("files/infected.exe", kBytes);
    clean_ = home_.write("files/clean.txt", "clean");
  }

  // A finished scan of both files; only the first has a detection.
  ScanReport report() const {
    // The order matters: last_result and several tests expect the infected file at index 1, after
    // the clean one.
    ScanReport report;
    report.results.push_back(FileResult{.path = clean_, .size = 5});
    report.results.push_back(
        FileResult{.path = infected_, .size = kBytes.size(), .detections = kDetections});
    report.files_scanned = 2;
    report.infected = 1;
    return report;
  }

  // Stores the same report as the last report and as the job's result, as after a completed scan.
  // The job must have its result before it is stored, since a job without one counts as running.
  void finish_scan(const ScanReport& finished) {
    app_.last_report.store(finished);
    auto job = std::make_shared<ScanJob>();
    job->result.store(finished);
    app_.scan_job.store(job);
  }

  // Needs a stored report with two results. The reference points into that report, so it must not
  // be kept across a call that stores another.
  const FileResult& last_result() const { return app_.last_report.value->results[1]; }

  TempDir home_;
  App app_;
  std::filesystem::path infected_;
  std::filesystem::path clean_;
};

TEST_F(VaultCommandsTest, QuarantineFileMarksTheReportEverywhere) {
  finish_scan(report());
  auto id = quarantine_report_file(app_, infected_.string());
  ASSERT_THAT(id, IsOk());
  ASSERT_TRUE(id->is_string());
  // An id is a decimal number, a dash and twelve lower-case hex digits.
  EXPECT_THAT(id->get<std::string>(), MatchesRegex("[0-9]+-[0-9a-f]{12}"));
  EXPECT_FALSE(std::filesystem::exists(infected_));
  EXPECT_EQ(last_result().quarantined, id->get<std::string>());

  auto saved = read_last_scan_report(app_.data_home);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->results[1].quarantined, id->get<std::string>());
  // Compares the whole reports, so the job's copy must have the new id and be the same in
  // everything else.
  EXPECT_EQ(app_.scan_job.value->result.value, app_.last_report.value);

  // The file is gone from its path by now, yet the answer names the vault item: the mark in the
  // report is looked at before the file is read.
  EXPECT_THAT(quarantine_report_file(app_, infected_.string()),
              HasError("already in the vault as " + id->get<std::string>()));
}

// The move stands and is answered with its id; the scan status says what the report file could
// not keep, here and after a restart.
TEST_F(VaultCommandsTest, QuarantineFileAnswersTheIdWhenTheReportCannotBeSaved) {
  finish_scan(report());
  // A folder in the report file's place: not even root can rename a file over it.
  const std::filesystem::path saved = app_.data_home / "reports/last-scan.json";
  std::filesystem::create_directories(saved);
  auto id = quarantine_report_file(app_, infected_.string());
  ASSERT_THAT(id, IsOk());
  EXPECT_EQ(last_result().quarantined, id->get<std::string>());
  EXPECT_FALSE(std::filesystem::exists(infected_));
  // The failed save does not hold back the changes in memory: the last report and the job still
  // agree.
  EXPECT_EQ(app_.scan_job.value->result.value, app_.last_report.value);
  EXPECT_EQ(scan_status_json(app_)["unsaved"],
            "the move of " + infected_.string() + " into the vault as " + id->get<std::string>() +
                " could not be saved in the report: writing " + saved.string() + ": " +
                os_error(EISDIR).full_text() +
                "; after a restart the report shows the file as not moved");
  // A second App on the same data folder stands for a restart. It shares no memory with the first,
  // so its notice must come from what was left on disk.
  App restarted(app_.data_home);
  EXPECT_THAT(restarted.scan_unsaved.copy(),
              ::testing::Optional(HasSubstr("could not be saved before Brackwen closed")));
}

TEST_F(VaultCommandsTest, QuarantineFileLeavesARunningJobAlone) {
  app_.last_report.store(report());
  // A job without a result counts as running. The move may mark the last report but must not give
  // this job a result, because that would make the scan look finished.
  app_.scan_job.store(std::make_shared<ScanJob>());
  ASSERT_THAT(quarantine_report_file(app_, infected_.string()), IsOk());
  EXPECT_FALSE(app_.scan_job.value->result.value.has_value());
}

TEST_F(VaultCommandsTest, QuarantineFileComparesPathsByElement) {
  app_.last_report.store(report());
  // Differs from the reported path only in the case of one folder, and that is enough to make it
  // another path.
  const std::string upper_folder = (home_ / "FILES/infected.exe").string();
  EXPECT_THAT(quarantine_report_file(app_, upper_folder),
              HasError(upper_folder + " has no detection in the last scan"));
  // A "." element counts only at the start.
  EXPECT_THAT(quarantine_report_file(app_, "./" + infected_.string()),
              HasError("./" + infected_.string() + " has no detection in the last scan"));
  // The inner "." elements, the doubled slash and the slash at the end all drop out when the path
  // is split, which leaves the same elements as the reported path.
  EXPECT_THAT(quarantine_report_file(app_, (home_ / "files/.//./infected.exe/").string()), IsOk());
}

TEST_F(VaultCommandsTest, QuarantineFileRefusals) {
  EXPECT_THAT(quarantine_report_file(app_, infected_.string()), HasError("no scan report"));
  app_.last_report.store(report());
  // A file that was scanned and found clean gets the same answer as one the report does not
  // mention.
  for (const std::string& path : {clean_.string(), std::string("/not/in/report")}) {
    EXPECT_THAT(quarantine_report_file(app_, path),
                HasError(path + " has no detection in the last scan"));
  }
  std::filesystem::remove(infected_);
  EXPECT_THAT(
      quarantine_report_file(app_, infected_.string()),
      HasError("reading " + infected_.string() + ": No such file or directory (os error 2)"));
  // The refused calls must leave the report as it was, with no mark for a file that never moved.
  EXPECT_EQ(app_.last_report.value, report());
}

// When the scanned root itself is gone, the message names the file the user asked to move, not
// the root: a folder root and a root that is the file itself.
TEST_F(VaultCommandsTest, QuarantineFileNamesTheFileWhenTheRootIsGone) {
  // Both roots lie at or under files, so the one rename below takes away the root and the file
  // together in each round.
  for (const std::filesystem::path& root : {home_ / "files", infected_}) {
    SCOPED_TRACE(root);
    ScanReport scanned = report();
    scanned.roots = {ScanRoot{root, FileIdentity{1, 1}}};
    app_.last_report.store(scanned);
    TempDir elsewhere;
    std::filesystem::rename(home_ / "files", elsewhere / "files");
    EXPECT_THAT(
        quarantine_report_file(app_, infected_.string()),
        HasError("reading " + infected_.string() + ": No such file or directory (os error 2)"));
    // Put back so that the second round starts with the file in its place.
    std::filesystem::rename(elsewhere / "files", home_ / "files");
  }
}

TEST_F(VaultCommandsTest, ListDeleteAndRestore) {
  auto empty = vault_list_json(app_);
  ASSERT_THAT(empty, IsOk());
  const std::string dir = (app_.data_home / "quarantine").string();
  EXPECT_EQ(to_compact_json(*empty), R"({"dir":")" + dir + R"(","items":[]})");

  finish_scan(report());
  // The result is used without a check because an earlier test covers this move; a failure here
  // would make the rest of the test meaningless.
  const std::string id = quarantine_report_file(app_, infected_.string())->get<std::string>();
  auto listed = vault_list_json(app_);
  ASSERT_THAT(listed, IsOk());
  ASSERT_EQ((*listed)["items"].size(), 1u);
  // Refers into listed, which must stay alive and unchanged while row is in use.
  const Json& row = (*listed)["items"][0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : row.items()) keys.push_back(key);
  EXPECT_THAT(keys, ::testing::ElementsAre("id", "original_path", "size", "sha256", "detections",
                                           "quarantined_unix"));
  EXPECT_EQ(row["id"], id);
  EXPECT_EQ(row["original_path"], infected_.string());
  EXPECT_EQ(row["detections"][0]["engine"], "clamav");

  // A restore must not overwrite a file that has since taken the old path. The refusal also leaves
  // the item in the vault, as the successful restore after the removal shows.
  home_.write("files/infected.exe", "a new file in its place");
  EXPECT_THAT(restore_from_vault(app_, id),
              HasError(infected_.string() + " already exists; move or rename that file first"));
  std::filesystem::remove(infected_);
  EXPECT_EQ(restore_from_vault(app_, id), Json(infected_.string()));
  EXPECT_EQ(read_file(infected_), kBytes);

  // A restore takes the item out of the vault, so the same id is now unknown. The id on the next
  // check is turned down for its form instead, with a different message.
  EXPECT_THAT(restore_from_vault(app_, id),
              HasError("no quarantined item " + id + ": No such file or directory (os error 2)"));
  EXPECT_THAT(delete_from_vault(app_, "a.b"), HasError("not a quarantine id: a.b"));
}

TEST_F(VaultCommandsTest, DeleteAnswersTheOriginalPath) {
  // Stores no job, so the move and the delete must also work when only the last report is there.
  app_.last_report.store(report());
  const std::string id = quarantine_report_file(app_, infected_.string())->get<std::string>();
  EXPECT_EQ(delete_from_vault(app_, id), Json(infected_.string()));
  EXPECT_EQ((*vault_list_json(app_))["items"].size(), 0u);
  // The answer is only the old path: deleting an item does not bring the file back.
  EXPECT_FALSE(std::filesystem::exists(infected_));
}

// An item that leaves the vault leaves the report too: the restored file can be moved again,
// and no result names an id the vault no longer holds, in memory, on disk or in the job.
TEST_F(VaultCommandsTest, RestoreAndDeleteTakeTheItemsMarkOffTheReport) {
  finish_scan(report());
  std::string id = quarantine_report_file(app_, infected_.string())->get<std::string>();
  ASSERT_THAT(restore_from_vault(app_, id), IsOk());
  EXPECT_EQ(last_result().quarantined, std::nullopt);
  EXPECT_EQ(read_last_scan_report(app_.data_home)->results[1].quarantined, std::nullopt);
  EXPECT_EQ(app_.scan_job.value->result.value->results[1].quarantined, std::nullopt);

  // This second move works only because the restore took the mark off; with it still there the
  // answer would be that the file is already in the vault.
  id = quarantine_report_file(app_, infected_.string())->get<std::string>();
  EXPECT_EQ(read_last_scan_report(app_.data_home)->results[1].quarantined, id);
  ASSERT_THAT(delete_from_vault(app_, id), IsOk());
  EXPECT_EQ(last_result().quarantined, std::nullopt);
  EXPECT_EQ(read_last_scan_report(app_.data_home)->results[1].quarantined, std::nullopt);
}

TEST_F(VaultCommandsTest, VaultFolderFailuresNameTheFolder) {
  // The write succeeds only if the vault folder has not been made yet, so no vault command may run
  // before it.
  ASSERT_THAT(write_file(app_.data_home / "quarantine", "a file where the vault must be"), IsOk());
  // All three calls run before the first check, while the list is being built. "1-a" names no
  // item, but the folder is checked before the item is looked up, so each answer is about the
  // folder.
  for (auto result :
       {vault_list_json(app_), delete_from_vault(app_, "1-a"), restore_from_vault(app_, "1-a")}) {
    EXPECT_THAT(result, HasError("vault folder " + (app_.data_home / "quarantine").string() +
                                 " is not a folder"));
  }
}

}  // namespace
}  // namespace brackwen
