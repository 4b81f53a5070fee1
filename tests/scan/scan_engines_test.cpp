/*
 * Loads scan engines from a data folder laid out as db/yara, db/hashes and db/clamav, then scans
 * byte strings to see which engine answers. Loading is tolerant of a broken YARA file or a bad
 * hash line, which become warnings, but a hash list that cannot be read at all fails the whole
 * load. The fixture writes one small ClamAV database plus a hash list that overlaps it, so its
 * tests can check precedence between engines, reuse of the index and the effect of a stop flag.
 */
#include "scan/scan_engines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "base/hex.h"
#include "pe_image.h"
#include "scan/file_digests.h"
#include "scan/scan_worker.h"
#include "support/bytes.h"
#include "support/matchers.h"
#include "support/md5_hex.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using ::brackwen::testing::bytes_of;
using ::brackwen::testing::HasError;
using ::brackwen::testing::IsOk;
using ::brackwen::testing::md5_hex;
using ::brackwen::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// An absent folder leaves its engine unset rather than loaded and empty, so the description has no
// line for it.
TEST(ScanEnginesTest, EmptyDataFolderGivesAnEmptySet) {
  TempDir dir;
  auto loaded = load_engines(dir.path(), {});
  ASSERT_THAT(loaded, IsOk());
  EXPECT_FALSE(loaded->engines.clamav.has_value());
  EXPECT_FALSE(loaded->engines.yara.has_value());
  EXPECT_THAT(loaded->engines.hash_list_files, IsEmpty());
  EXPECT_THAT(loaded->warnings, IsEmpty());
  EXPECT_THAT(describe_engines(loaded->engines), IsEmpty());
}

TEST(ScanEnginesTest, LoadsDefaultRuleAndHashListFoldersWithWarnings) {
  TempDir dir;
  const auto broken = dir.write("db/yara/a-broken.yar", "rule x { condition: }");
  dir.write("db/yara/b.yar", "rule y { condition: true }");
  // One hash with a name, two lines that are not hashes ("not a hash" and the lone comma) and a
  // comment, which is not counted as bad. This gives the "1 loaded, 2 lines" of the warning below.
  const auto list =
      dir.write("db/hashes/list.txt", md5_hex("x") + " Own.Name\nnot a hash\n,\n# note\n");
  // Hash lists are taken whatever their extension, and a list without hashes still counts as a
  // file: hence "1 hashes from 2 file(s)". The subfolder made next is passed over without a
  // warning.
  dir.write("db/hashes/README", "# only comments\n");
  std::filesystem::create_directories(dir / "db/hashes/sub");

  auto loaded = load_engines(dir.path(), {});
  ASSERT_THAT(loaded, IsOk());
  EXPECT_THAT(loaded->engines.hash_list_files, UnorderedElementsAre("list.txt", "README"));
  ASSERT_EQ(loaded->warnings.size(), 2u);
  EXPECT_THAT(loaded->warnings[0], StartsWith("yara: skipped " + broken.string() + ": line 1: "));
  EXPECT_EQ(loaded->warnings[1], "hashes: " + list.string() + ": 1 loaded, 2 lines not a hash");
  EXPECT_THAT(
      describe_engines(loaded->engines),
      ElementsAre("hash lists: 1 hashes from 2 file(s)",
                  MatchesRegex("YARA [0-9.]+: 1 rules from 1 file\\(s\\), 1 file\\(s\\) failed")));

  // A YARA folder that exists but is empty still gets its line, with zeros, unlike the missing
  // folder in the test above. The line is last because hash lists are described first.
  std::filesystem::remove_all(dir / "db/yara");
  std::filesystem::create_directories(dir / "db/yara");
  auto empty_rules = load_engines(dir.path(), {.hash_files = {list}});
  ASSERT_THAT(empty_rules, IsOk());
  EXPECT_THAT(describe_engines(empty_rules->engines).back(),
              MatchesRegex("YARA [0-9.]+: 0 rules from 0 file\\(s\\), 0 file\\(s\\) failed"));
}

TEST(ScanEnginesTest, HashListThatCannotBeReadFailsTheLoadNamingTheFile) {
  TempDir dir;
  // The length is given because the text ends in a zero byte, which would otherwise be cut off.
  // The literal is split so that the "a" is not read as a further hex digit of the escape before
  // it.
  const auto utf16 = dir.write("db/hashes/utf16.txt", std::string("\xff\xfe"
                                                                  "a\0",
                                                                  4));
  EXPECT_THAT(load_engines(dir.path(), {}),
              HasError("reading " + utf16.string() + ": the file is not valid UTF-8 text"));
  // The unreadable utf16.txt still lies in db/hashes; with explicit_only the error names the
  // folder passed in instead of that file.
  std::filesystem::create_directories(dir / "folder");
  EXPECT_THAT(load_engines(dir.path(), {.hash_files = {dir / "folder"}, .explicit_only = true}),
              HasError("reading " + (dir / "folder").string() + ": Is a directory (os error 21)"));
}

TEST(ScanEnginesTest, DatabaseFolderIsRecognisedByItsDatabaseFiles) {
  TempDir dir;
  EXPECT_FALSE(has_database_files(dir / "missing"));
  // An allow list alone does not make a database folder, since it has nothing to detect with.
  dir.write("db/main.fp", md5_hex("x") + ":1:Allowed\n");
  EXPECT_FALSE(has_database_files(dir / "db"));
  // The extension is matched without regard to case, and the file may be empty: its name is
  // enough.
  dir.write("db/extra.NDB", "");
  EXPECT_TRUE(has_database_files(dir / "db"));
}

// Gives each signature kind content of its own, so a detection shows which step found it. "good
// bytes" is the exception: the file hashes, the allow list and the user's hash list all name it.
class ClamavEnginesTest : public ::testing::Test {
 protected:
  ClamavEnginesTest() {
    // Each entry is the MD5, the size in bytes and the name; the size must equal the length of the
    // text, 9 for "bad bytes" and 10 for "good bytes".
    dir_.write("db/clamav/own.hdb", md5_hex("bad bytes") + ":9:Test.File.Hash\n" +
                                        md5_hex("good bytes") + ":10:Also.Bad\n");
    dir_.write("db/clamav/own.fp", md5_hex("good bytes") + ":10:Good.Entry\n");
    dir_.write("db/clamav/own.ndb", "Test.Body:0:*:6576696c2d626f6479\n");  // "evil-body"
    // Both sections hold 16 raw bytes, at 512 and 600. The text written over the second is exactly
    // 16 long, so the image keeps its length and only that section matches the hash in own.mdb;
    // the first stays zeros.
    image_ = pe_image({{16, 512}, {16, 600}}, 1024);
    image_.replace(600, 16, "section-bytes-16");
    dir_.write("db/clamav/own.mdb", "16:" + md5_hex("section-bytes-16") + ":Test.Section\n");
    dir_.write("db/hashes/list.txt", md5_hex("good bytes") + " Own.Listed\n");
  }
  TempDir dir_;
  std::string image_;  // a PE image whose second section is listed in own.mdb
};

TEST_F(ClamavEnginesTest, AllowListClearsBeforeEveryOtherEngine) {
  auto loaded = load_engines(dir_.path(), {.in_memory = true});
  ASSERT_THAT(loaded, IsOk());
  const ScanEngines& engines = loaded->engines;
  ASSERT_TRUE(engines.clamav.has_value());

  // Two lists would report these bytes, own.hdb as "Also.Bad" and list.txt as "Own.Listed"; the
  // allow list entry silences both and is named in the outcome.
  ScanOutcome good = ScanWorker(engines, {}).scan_bytes(bytes_of("good bytes"));
  EXPECT_THAT(good.detections, IsEmpty());
  EXPECT_EQ(good.allowlisted, "Good.Entry (own.fp)");

  EXPECT_THAT(ScanWorker(engines, {}).scan_bytes(bytes_of("bad bytes")).detections,
              ElementsAre(Detection{EngineKind::kClamav, "Test.File.Hash", "ClamAV own.hdb"}));
  EXPECT_THAT(ScanWorker(engines, {}).scan_bytes(bytes_of("xx evil-body xx")).detections,
              ElementsAre(Detection{EngineKind::kClamavBody, "Test.Body", "ClamAV ndb"}));
  EXPECT_THAT(ScanWorker(engines, {}).scan_bytes(bytes_of(image_)).detections,
              ElementsAre(Detection{EngineKind::kClamavSection, "Test.Section",
                                    "ClamAV own.mdb (PE section)"}));
  // The hash list line comes first, so the signatures are at index 1. The two file hashes are
  // those of own.hdb; the allow list entry is not among them.
  EXPECT_THAT(describe_engines(engines)[1],
              MatchesRegex("signatures: 2 file hashes \\+ 1 program section hashes \\+ 1 byte "
                           "patterns \\([0-9]+ skipped or unread\\), "
                           "about 0 MB on the heap"));
}

// The order of the two loads matters: the first finds no index and builds it, the second finds the
// one left in the same folder. The scan at the end shows that signatures read back through the
// index still detect.
TEST_F(ClamavEnginesTest, DefaultLoadGoesThroughTheIndex) {
  auto first = load_engines(dir_.path(), {});
  ASSERT_THAT(first, IsOk());
  ASSERT_TRUE(first->engines.clamav.has_value());
  EXPECT_TRUE(std::holds_alternative<IndexBuilt>(*first->engines.clamav->index));
  auto second = load_engines(dir_.path(), {});
  ASSERT_THAT(second, IsOk());
  EXPECT_TRUE(std::holds_alternative<IndexUsed>(*second->engines.clamav->index));
  EXPECT_THAT(ScanWorker(second->engines, {}).scan_bytes(bytes_of("bad bytes")).detections,
              ElementsAre(Detection{EngineKind::kClamav, "Test.File.Hash", "ClamAV own.hdb"}));
}

// A stopped scan's body step reports that it could not decide instead of answering clean;
// the hash engines, which cost nothing to finish, still answer.
TEST_F(ClamavEnginesTest, AStoppedScanLeavesTheBodyStepUndecided) {
  auto loaded = load_engines(dir_.path(), {.in_memory = true});
  ASSERT_THAT(loaded, IsOk());
  // The flag is set before the scan begins, so the result does not depend on timing. The worker
  // gets only its address, so it is declared first and outlives the worker.
  std::atomic<bool> cancel{true};
  ScanWorker worker(loaded->engines, {.cancel = &cancel});
  ScanOutcome stopped = worker.scan_bytes(bytes_of("xx evil-body xx"));
  EXPECT_THAT(stopped.detections, IsEmpty());
  EXPECT_THAT(stopped.errors,
              ElementsAre("body signatures: matching body signatures: the scan was stopped"));
  // The flag is still set for this second scan by the same worker.
  ScanOutcome hashed = worker.scan_bytes(bytes_of("bad bytes"));
  EXPECT_THAT(hashed.detections,
              ElementsAre(Detection{EngineKind::kClamav, "Test.File.Hash", "ClamAV own.hdb"}));
}

}  // namespace
}  // namespace brackwen
