#include "state/scan_report_file.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "platform/files.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using ::brackwen::testing::HasError;
using ::brackwen::testing::IsOk;
using ::brackwen::testing::TempDir;
using ::testing::HasSubstr;

ScanReport sample_report() {
  ScanReport report;
  report.version = "0.1.7";
  report.started_unix = 1700000000;
  report.seconds = 3;
  report.files_scanned = 2;
  report.infected = 1;
  report.engines = {"own hash lists: 1 files"};
  report.results.push_back(FileResult{.path = "/srv/eicar.com",
                                      .size = 68,
                                      .detections = {{EngineKind::kClamav, "Eicar", "main.hdb"}}});
  report.left_out = {"/home/u/.local/share/Hollowmarch/Brackwen"};
  return report;
}

TEST(ScanReportFileTest, WritesSixteenKeysWithoutASlotAndSeventeenWithOne) {
  ScanReport report = sample_report();
  const std::string without = to_compact_json(scan_report_to_value(report));
  EXPECT_TRUE(without.starts_with(
      R"({"tool":"brackwen","version":"0.1.7","started_unix":1700000000,"seconds":3.0,)"));
  EXPECT_TRUE(without.ends_with(
      R"("cancelled":false,"unreadable_folders":0,"unreadable_samples":[],"cloud_only":0,)"
      R"("left_out":["/home/u/.local/share/Hollowmarch/Brackwen"]})"));
  report.scheduled_slot = -3600;
  EXPECT_TRUE(
      to_compact_json(scan_report_to_value(report)).ends_with(R"(,"scheduled_slot":-3600})"));
}

TEST(ScanReportFileTest, FileRoundTripsAndLeavesNoSibling) {
  TempDir home;
  ScanReport report = sample_report();
  report.scheduled_slot = 42;
  ASSERT_THAT(write_last_scan_report(home.path(), report, /*create_folder=*/true), IsOk());
  const std::string text = *read_file(home / "reports/last-scan.json");
  EXPECT_TRUE(text.starts_with("{\n  \"tool\": \"brackwen\",\n"));
  EXPECT_TRUE(text.ends_with("\"scheduled_slot\": 42\n}"));
  EXPECT_FALSE(std::filesystem::exists(home / "reports/last-scan.json.tmp"));
  EXPECT_EQ(read_last_scan_report(home.path()), report);
}

TEST(ScanReportFileTest, OptionalFieldsDefaultAndNullSlotIsNone) {
  const auto report = deserialize_scan_report(*parse_json(
      R"({"tool": "brackwen", "version": "0.1.6", "started_unix": 1, "seconds": 2,
          "files_scanned": 0, "files_skipped": 0, "bytes_scanned": 0, "infected": 0,
          "errors": 0, "engines": [], "results": [], "scheduled_slot": null, "x": {}})"));
  ASSERT_THAT(report, IsOk());
  EXPECT_EQ(report->version, "0.1.6");
  EXPECT_FALSE(report->cancelled);
  EXPECT_EQ(report->scheduled_slot, std::nullopt);
  EXPECT_EQ(scan_report_to_value(*report).size(), 16u);
  EXPECT_THAT(deserialize_scan_report(
                  *parse_json(R"(["brackwen", "0.1.7", 1, 2.5, 0, 0, 0, 0, 0, [], []])")),
              IsOk());
}

TEST(ScanReportFileTest, RejectedFilesGiveNoReport) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"tool": "brackwen", "version": "0.1.7", "started_unix": 1, "seconds": 2,
           "files_scanned": 0, "files_skipped": 0, "bytes_scanned": 0, "infected": 0,
           "errors": 0, "engines": []})",
       "missing field `results`"},
      {R"({"tool": "brackwen", "version": "0.1.7", "started_unix": -1, "seconds": 2,
           "files_scanned": 0, "files_skipped": 0, "bytes_scanned": 0, "infected": 0,
           "errors": 0, "engines": [], "results": []})",
       "invalid type for `started_unix`"},
      {R"(["brackwen", "0.1.7", 1, 2.5, 0, 0, 0, 0, 0, [], [], false, 0, [], 0, [], null, 1])",
       "invalid length 18"},
      // Only the slot may be null; the other optional fields take their defaults when absent.
      {R"(["brackwen", "0.1.7", 1, 2.5, 0, 0, 0, 0, 0, [], [], null])",
       "invalid type for `cancelled`"},
      {R"(["brackwen", "0.1.7", 1, 2.5, 0, 0, 0, 0, 0, [], [], false, 0, null])",
       "invalid type for `unreadable_samples`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(deserialize_scan_report(*parse_json(c.text)), HasError(HasSubstr(c.error)));
    TempDir home;
    home.write("reports/last-scan.json", c.text);
    EXPECT_EQ(read_last_scan_report(home.path()), std::nullopt);
    EXPECT_EQ(read_file(home / "reports/last-scan.json"), c.text);
  }
}

// A result's path is written in its text form, which names that one file, with the exact bytes
// beside it when the text is not the path itself; the file gives back the very paths.
TEST(ScanReportFileTest, ResultPathsOfAnyBytesRoundTripExactly) {
  ScanReport report = sample_report();
  report.results.push_back(report.results[0]);
  report.results.push_back(report.results[0]);
  report.results[0].path = std::string("/srv/caf\xe9.exe");
  report.results[1].path = std::string("/srv/caf\\xe9.exe");  // a name written like an escape
  report.left_out = {std::string("/srv/\xff")};
  const Json value = scan_report_to_value(report);
  EXPECT_EQ(value["results"][0]["path"], "/srv/caf\\xe9.exe");
  EXPECT_EQ(value["results"][0]["path_bytes"], "2f7372762f636166e92e657865");
  EXPECT_EQ(value["results"][1]["path"], "/srv/caf\\x5cxe9.exe");
  EXPECT_EQ(value["results"][2]["path"], "/srv/eicar.com");
  EXPECT_FALSE(value["results"][2].contains("path_bytes"));
  EXPECT_EQ(value["left_out"][0], "/srv/\xEF\xBF\xBD");
  TempDir home;
  ASSERT_THAT(write_last_scan_report(home.path(), report, /*create_folder=*/true), IsOk());
  const auto read = read_last_scan_report(home.path());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->results, report.results);
}

// The file keeps the roots and the identities of the files read, which a move needs after a
// restart; the value the page and the command line see does not show them. A file without them,
// as an older version wrote it, reads as before, and a reader that knows no such keys (as an
// older version's) reads the rest of the file unchanged.
TEST(ScanReportFileTest, TheFileKeepsTheRootsAndIdentitiesOfWhatTheScanRead) {
  ScanReport report = sample_report();
  report.results[0].identity = FileIdentity{.device = 2049, .inode = 131};
  report.roots = {{std::string("/srv/dl\xff"), {.device = 2049, .inode = 7}}};
  const Json value = scan_report_to_value(report);
  EXPECT_FALSE(value.contains("roots"));
  EXPECT_FALSE(value["results"][0].contains("device"));
  const Json written = *parse_json(serialize_scan_report(report));
  EXPECT_EQ(written["roots"], Json::parse(R"([{"path": "/srv/dl\\xff",
                                                "path_bytes": "2f7372762f646cff",
                                                "device": 2049, "inode": 7}])"));
  EXPECT_EQ(written["results"][0]["device"], 2049);
  EXPECT_EQ(written["results"][0]["inode"], 131);
  EXPECT_EQ(deserialize_scan_report(written), report);

  Json older = written;
  older.erase("roots");
  older["results"][0].erase("device");
  older["results"][0].erase("inode");
  EXPECT_EQ(deserialize_scan_report(older), sample_report());
  EXPECT_EQ(deserialize_file_result(written["results"][0]), sample_report().results[0]);
}

// A report written before the exact form existed reads its path texts as they stand.
TEST(ScanReportFileTest, PathTextsWithoutTheirBytesReadAsTheyStand) {
  const auto report = deserialize_scan_report(*parse_json(
      R"({"tool": "brackwen", "version": "0.1.7", "started_unix": 1, "seconds": 2,
          "files_scanned": 1, "files_skipped": 0, "bytes_scanned": 0, "infected": 1,
          "errors": 0, "engines": [],
          "results": [{"path": "/srv/a\\xff\u00e9", "size": 1, "detections": []}]})"));
  ASSERT_THAT(report, IsOk());
  EXPECT_EQ(report->results[0].path.native(), "/srv/a\\xff\xc3\xa9");
}

}  // namespace
}  // namespace brackwen
