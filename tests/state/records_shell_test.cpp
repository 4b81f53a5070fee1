// The data folder's records through the test shell: a data folder that is a file, records past
// their size limits or with null members, and writes that never go through their sibling.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/digest.h"
#include "base/json.h"
#include "base/limits.h"
#include "commands/test_files.h"
#include "platform/files.h"
#include "shell/test_shell_fixture.h"  // tests/shell
#include "state/scan_report_file.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using namespace shell_test;
using ::testing::HasSubstr;

// With a file in place of the data folder, the signature load and a scan say so and where.
TEST_F(TestShellTest, ADataFolderThatIsAFileIsNamed) {
  TearDown();
  std::filesystem::remove_all(home_.path());
  ASSERT_TRUE(write_file(home_.path(), "a file where the data folder goes").has_value());
  start({});
  const std::string said = "data folder " + home_.path().string() +
                           " is not a folder; move that file away and start Brackwen again";
  const Json overview = poll_until([&] { return invoke("overview"); },
                                   [](const Json& v) { return v["load"]["state"] != "loading"; });
  EXPECT_EQ(overview["load"], Json({{"state", "failed"}, {"error", said}})) << overview.dump();
  EXPECT_EQ(invoke("scan_start", R"({"kind":"quick","folder":null,"quarantine":false,)"
                                 R"("official":false})")
                .body,
            said);
}

// Records of the data folder that would read well but hold more than the size limit: each is
// taken for a damaged record of its kind, never read whole.
TEST_F(TestShellTest, DataFilesOverTheSizeLimitAreTakenForDamaged) {
  TearDown();
  const std::string padding(kMaxDataFileBytes, ' ');
  const std::string now = std::to_string(unix_seconds_now());
  home_.write("reports/scheduled.json",
              R"([[6, 1, "quick", 0, 0, 0, 0, 0, 0, 0, 0, false, true]])" + padding);
  home_.write("engine/last-update.json",
              "[" + now + R"(, "up-to-date", "padded", null, null])" + padding);
  home_.write("db/yara/yara-forge.json",
              R"(["2024", "ab", )" + now + ", " + now + ", 1, 1, 0, 0, 0, {}]" + padding);
  home_.write("quarantine/1-padded.json",
              R"(["1-padded", "/srv/file", "ab", 1, [], 1, null])" + padding);
  home_.write("quarantine/2-sound.json", R"(["2-sound", "/srv/file", "ab", 1, [], 1, null])");
  start({});

  EXPECT_EQ((*parse_json(invoke("schedule_status").body))["runs"], Json::array());
  const Json vault = *parse_json(invoke("vault_list").body);
  std::vector<std::string> listed;
  for (const Json& row : vault["items"]) listed.push_back(row["id"]);
  EXPECT_EQ(listed, std::vector<std::string>{"2-sound"});
  // Without a readable record the start-up update is due: it runs and records its own outcome.
  Json update =
      poll_until([&] { return invoke("update_status"); },
                 [](const Json& v) { return v["running"] == false && !v["last"].is_null(); });
  EXPECT_EQ(update["rules"], nullptr) << update.dump();
  EXPECT_NE(update["last"]["summary"], "padded") << update.dump();
}

// A full scan by an ordinary user meets tens of thousands of unreadable files: the report it
// leaves holds far more than the other records may, and is read back after a restart all the
// same. Only one past the report's own bound is taken for damaged.
TEST_F(TestShellTest, ALastReportOverTheRecordsLimitIsReadBackAfterARestart) {
  TearDown();
  constexpr int kResults = 70'000;
  ScanReport written;
  written.version = "0.1.7";
  written.started_unix = 1'700'000'000;
  written.files_skipped = kResults;
  written.errors = kResults;
  written.engines = {"hash lists: 1 hashes from 1 file(s)"};
  for (int i = 0; i < kResults; ++i) {
    FileResult result;
    result.path = fmt::format(
        "/home/alex/.local/share/Steam/steamapps/compatdata/{:06}/pfx/drive_c/users/steamuser/"
        "AppData/Local/cache-{}.bin",
        i / 100, i);
    result.size = static_cast<uint64_t>(i);
    result.error = "Permission denied (os error 13)";
    written.results.push_back(std::move(result));
  }
  const std::filesystem::path report_file =
      home_.write("reports/last-scan.json", serialize_scan_report(written));
  ASSERT_GT(std::filesystem::file_size(report_file), kMaxDataFileBytes);
  start({});
  const HttpReply first = invoke("scan_status");
  Result<Json> status = parse_json(first.body);
  ASSERT_TRUE(status) << "no status: " << first.body;
  ASSERT_TRUE((*status)["report"].is_object()) << "no report read back";
  EXPECT_EQ((*status)["report"]["errors"], kResults);
  ASSERT_EQ((*status)["report"]["results"].size(), static_cast<size_t>(kResults));
  EXPECT_EQ((*status)["report"]["results"][kResults - 1],
            *file_result_to_value(written.results.back()));

  TearDown();
  std::filesystem::resize_file(report_file, kMaxReportFileBytes + 1);
  start({});
  const HttpReply second = invoke("scan_status");
  Result<Json> restarted = parse_json(second.body);
  ASSERT_TRUE(restarted) << "no status: " << second.body;
  EXPECT_EQ((*restarted)["report"], nullptr);
}

// Null is a value of no type that the schedule or the stored records give their members.
TEST_F(TestShellTest, NullMembersAreTheWrongType) {
  for (const char* member : {"quarantine", "catch_up", "weekday", "since_unix", "hour"}) {
    SCOPED_TRACE(member);
    Json schedule = {{"on", true},         {"every", "week"},   {"weekday", 2},
                     {"hour", 9},          {"minute", 0},       {"kind", "quick"},
                     {"quarantine", true}, {"catch_up", false}, {"since_unix", 0}};
    schedule[member] = nullptr;
    HttpReply set = invoke("schedule_set", to_compact_json(Json{{"schedule", schedule}}));
    EXPECT_EQ(set.status, 400);
    EXPECT_THAT(set.body,
                HasSubstr(fmt::format(
                    "the argument schedule must be a schedule (invalid type for `{}`", member)));
  }
  EXPECT_EQ((*parse_json(invoke("schedule_status").body))["schedule"], nullptr);

  TearDown();
  home_.write("reports/scheduled.json",
              R"([[6, 1, "quick", 0, 0, 0, 0, 0, 0, 0, 0, false, null]])");
  home_.write("reports/last-scan.json",
              R"(["brackwen", "0.1.7", 1, 2.5, 0, 0, 0, 0, 0, [], [], null])");
  home_.write("app-settings.json",
              R"({"watch_on": false, "watch_quarantine": true, "watch_extra": null})");
  start({});
  EXPECT_EQ((*parse_json(invoke("schedule_status").body))["runs"], Json::array());
  EXPECT_EQ((*parse_json(invoke("scan_status").body))["report"], nullptr);
  EXPECT_EQ((*parse_json(invoke("watch_status").body))["quarantine"], false);
}

// Links and second names planted at the siblings that settings, run history and report are
// written through: each write makes its sibling new, and no other file changes.
TEST_F(TestShellTest, ReplacedFilesNeverWriteThroughWhatStandsAtTheirSibling) {
  TearDown();
  testing::TempDir user;
  testing::TempDir elsewhere;
  std::filesystem::create_directories(user / "tmp");
  home_.write("db/hashes/own.txt", sha256_hex(eicar_test_text()) + " Eicar-Own\n");
  // A daily slot at midnight UTC that is due at once: caught up, never handled.
  home_.write("app-settings.json",
              R"({"watch_on": false, "watch_quarantine": false,
                  "schedule": {"on": true, "every": "day", "hour": 0, "minute": 0,
                               "kind": "quick", "catch_up": true}})");
  const std::string kept = "the user's own bytes";
  const auto settings_victim = elsewhere.write("settings-victim", kept);
  const auto runs_victim = elsewhere.write("runs-victim", kept);
  const auto report_victim = elsewhere.write("report-victim", kept);
  std::filesystem::create_directories(home_ / "reports");
  std::filesystem::create_symlink(settings_victim, home_ / "app-settings.json.tmp");
  std::filesystem::create_symlink(runs_victim, home_ / "reports/scheduled.json.tmp");
  std::filesystem::create_hard_link(report_victim, home_ / "reports/last-scan.json.tmp");
  start({{"BRACKWEN_SCHEDULE_TICK", "1"},
         {"TZ", "UTC"},
         {"HOME", user.path().string()},
         {"TMPDIR", (user / "tmp").string()}});

  Json status = poll_until(
      [&] { return invoke("schedule_status"); },
      [](const Json& v) { return !v["runs"].empty() && v["runs"][0]["state"] == "done"; });
  ASSERT_EQ(status["runs"].size(), 1u) << status.dump();
  EXPECT_EQ(poll_until([&] { return invoke("scan_status"); },
                       [](const Json& v) { return v["running"] == false; })["running"],
            false);
  HttpReply set = invoke("schedule_set", R"({"schedule": [false, "day", 0, 9, 0, "quick"]})");
  ASSERT_EQ(set.status, 200) << set.body;

  for (const auto& victim : {settings_victim, runs_victim, report_victim}) {
    EXPECT_EQ(read_file(victim), kept) << victim;
  }
  for (const char* name :
       {"app-settings.json", "reports/scheduled.json", "reports/last-scan.json"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(home_ / name)));
    EXPECT_FALSE(std::filesystem::exists(
        std::filesystem::symlink_status(home_ / (std::string(name) + ".tmp"))));
  }
  Json settings = *parse_json(*read_file(home_ / "app-settings.json"));
  EXPECT_EQ(settings["schedule"]["on"], false);
  EXPECT_FALSE(settings["schedule_handled"].is_null());
  EXPECT_EQ((*parse_json(*read_file(home_ / "reports/scheduled.json"))).size(), 1u);
  EXPECT_EQ((*parse_json(*read_file(home_ / "reports/last-scan.json")))["tool"], "brackwen");
}

}  // namespace
}  // namespace brackwen
