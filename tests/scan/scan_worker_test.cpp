/*
 * Checks what a scan worker reports for bytes in memory, for a file given by path and for a file
 * that an earlier tree walk listed. Each test fills a set of engines, or leaves it empty, passes
 * it to a worker with its limits, and compares the detections, errors and flags that come back.
 * The file tests use real files, among them sparse files, a named pipe, links and an entry of
 * /proc, because the outcome depends on what the system says about the opened object. The last two
 * tests also depend on order: one holds the large-file lock during a scan, the other swaps files
 * between the walk and the read.
 */
#include "scan/scan_worker.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <map>

#include "base/hex.h"
#include "base/limits.h"
#include "hashdb/hash_list_parser.h"
#include "scan/large_file_lock.h"
#include "scan/test_file.h"
#include "support/bytes.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using ::brackwen::testing::bytes_of;
using ::brackwen::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;

// ftruncate sets the size without writing data, so a file past the scan limit costs next to no
// disk space or time. A failed ASSERT leaves only this function; the calling test goes on, marked
// as failed.
void make_sparse_file(const std::filesystem::path& path, uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

ScanEngines engines_with_hash_list(std::string_view list) {
  ScanEngines engines;
  // The last argument is the name for entries that give none of their own.
  load_hash_list(engines.hash_lists, list, "mine.txt", "HashList.Match");
  engines.hash_list_files.push_back("mine.txt");
  return engines;
}

TEST(ScanWorkerTest, OwnHashListsAndTheTestFileAreFoundOnceEach) {
  const std::string digest = to_hex(digest_buffer(bytes_of("bad bytes")).sha256);
  const std::string md5 = to_hex(digest_buffer(bytes_of("bad bytes")).md5);
  // Three entries match the same bytes: a SHA-256 with a name, an MD5 with a name after three
  // semicolons, and a bare MD5. The first two give the same name and file and are reported once;
  // the third takes the fallback name and so stays a second detection.
  ScanEngines engines =
      engines_with_hash_list(digest + " Evil.One\n" + md5 + ";;;Evil.One\n" + md5 + "\n");
  ScanOutcome outcome = ScanWorker(engines, {}).scan_bytes(bytes_of("bad bytes"));
  EXPECT_THAT(outcome.detections,
              ElementsAre(Detection{EngineKind::kHashList, "Evil.One", "mine.txt"},
                          Detection{EngineKind::kHashList, "HashList.Match", "mine.txt"}));

  ScanEngines none;
  EXPECT_THAT(
      ScanWorker(none, {}).scan_bytes(bytes_of(kTestFileContents)).detections,
      ElementsAre(Detection{EngineKind::kHashList, "Brackwen-Test-File", "built into Brackwen"}));
  // The test file is matched as a whole: with one byte added nothing is detected, although the
  // known text is still at the start.
  EXPECT_TRUE(ScanWorker(none, {})
                  .scan_bytes(bytes_of(std::string(kTestFileContents) + "x"))
                  .detections.empty());
}

TEST(ScanWorkerTest, YaraDetailsAndFailuresKeepOtherDetections) {
  auto compiler = YaraCompiler::create();
  // In slow, "i >= 0" holds for each i, so neither loop can stop early and the work grows with the
  // square of the size. The rule does match once it gets to the end.
  auto added = YaraCompiler::add(std::move(*compiler), R"(
      rule meta_rule { meta: Author = "Ada" license = 3 reference = "r1"
                       strings: $a = "BRACKWEN-TEST" condition: $a }
      private rule quiet { strings: $a = "BRACKWEN" condition: $a }
      rule slow { condition: for all i in (0..filesize - 1) : (
                    for all j in (0..filesize - 1) : (uint8(i) != uint8(j) + 1 or i >= 0)) })",
                                 "f0_test");
  auto rules = YaraCompiler::build(std::move(*added));
  ScanEngines yara_only;
  yara_only.yara = YaraRules{.rules = *rules};
  ScanWorker worker(yara_only, {.yara_timeout = std::chrono::seconds(1)});

  ScanOutcome small = worker.scan_bytes(bytes_of(kTestFileContents));
  EXPECT_THAT(small.errors, IsEmpty());
  // The three are the built-in test file, meta_rule and slow. The string of quiet is in the buffer
  // too, but a private rule is not reported.
  ASSERT_EQ(small.detections.size(), 3u);
  // The detail joins namespace, author and reference; the number under license is left out.
  EXPECT_EQ(small.detections[1], (Detection{EngineKind::kYara, "meta_rule",
                                            "yara f0_test \u00b7 author: Ada \u00b7 ref: r1"}));
  EXPECT_EQ(small.detections[2].name, "slow");

  // At 64 KiB the loops need over four billion steps, well past the one-second limit. The added
  // bytes also stop the built-in test file from matching, and meta_rule's match is not reported
  // once the scan times out, so the list ends up empty.
  const std::string big = std::string(kTestFileContents) + std::string(64 * 1024, 'x');
  ScanOutcome timed_out = worker.scan_bytes(bytes_of(big));
  EXPECT_THAT(timed_out.errors, ElementsAre("yara: yara scan timed out"));
  EXPECT_TRUE(timed_out.detections.empty());
}

TEST(ScanWorkerTest, ScanFileReportsSizeLimitsAndUnreadableFiles) {
  TempDir dir;
  ScanEngines none;
  const auto exact = dir.write("exact", std::string(100, 'a'));
  const auto over = dir.write("over", std::string(101, 'a'));
  // The limit is inclusive: 100 bytes are scanned at a limit of 100, and 101 are not.
  PathScan at_limit = ScanWorker(none, {.max_file_bytes = 100}).scan_file(exact);
  EXPECT_TRUE(at_limit.scanned);
  EXPECT_EQ(at_limit.result.sha256, to_hex(digest_buffer(bytes_of(std::string(100, 'a'))).sha256));
  PathScan past_limit = ScanWorker(none, {.max_file_bytes = 100}).scan_file(over);
  EXPECT_FALSE(past_limit.scanned);
  // A file passed over for its size still reports that size, but has no hash.
  EXPECT_EQ(past_limit.result.size, 101u);
  EXPECT_EQ(past_limit.result.sha256, std::nullopt);

  // The real limit, on a sparse file that is never read.
  make_sparse_file(dir / "huge", kMaxScanFileBytes + 1);
  // Empty options leave the default limit in force, and one byte more is enough to be skipped.
  PathScan huge = ScanWorker(none, {}).scan_file(dir / "huge");
  EXPECT_FALSE(huge.scanned);
  EXPECT_EQ(huge.result.error, "skipped: larger than 256 MB");
  EXPECT_EQ(huge.result.size, kMaxScanFileBytes + 1);

  EXPECT_THAT(ScanWorker(none, {.max_file_bytes = 100}).scan_file(dir / "missing").result.error,
              Optional(std::string("No such file or directory (os error 2)")));
  // A plain blocking open of a pipe for reading waits for a writer, and none ever comes here, so
  // the test would hang.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  PathScan fifo =
      ScanWorker(none, {.max_file_bytes = 100}).scan_file(dir / "fifo");  // must not block
  EXPECT_FALSE(fifo.scanned);
  EXPECT_EQ(fifo.result.error, "not a regular file");
}

TEST(ScanWorkerTest, NeverReadsPastTheSizeTheFileHadWhenOpened) {
  // Files of /proc report size 0 but yield bytes when read, like a file that grows.
  ScanEngines none;
  PathScan status = ScanWorker(none, {}).scan_file("/proc/self/status");
  EXPECT_TRUE(status.scanned);
  EXPECT_EQ(status.result.size, 0u);
  // This is the hash of no bytes at all, which shows that what the file yields past its reported
  // size was left out.
  EXPECT_EQ(status.result.sha256, to_hex(digest_buffer({}).sha256));
}

TEST(ScanWorkerTest, LargeFilesWaitForTheLargeFileLock) {
  TempDir dir;
  make_sparse_file(dir / "large", kLargeFileBytes + 1);
  dir.write("small", "small");
  ScanEngines none;
  std::unique_lock held(large_file_lock());
  // A small file goes ahead while the lock is held; a large one waits for it.
  EXPECT_TRUE(ScanWorker(none, {}).scan_file(dir / "small").scanned);
  // The scan needs its own thread because this one holds the lock. With a deferred launch,
  // wait_for would report that state instead of a timeout.
  auto large = std::async(std::launch::async,
                          [&] { return ScanWorker(none, {}).scan_file(dir / "large").scanned; });
  // Must stay a non-fatal check: returning here would destroy the future before the lock is
  // released, and its destructor would wait for a scan that cannot go on.
  EXPECT_EQ(large.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  held.unlock();
  EXPECT_TRUE(large.get());
}

// A scan of a listed file reads the object the walk saw, or passes the entry over when the path
// names something else by now: a link, another file, or a file reached through a folder that
// was swapped for a link. Each swap below points at a file that would be detected.
TEST(ScanWorkerTest, ListedFilesAreReadOnlyAsTheWalkSawThem) {
  TempDir dir;
  const std::string bad = "bad bytes";
  ScanEngines engines =
      engines_with_hash_list(to_hex(digest_buffer(bytes_of(bad)).sha256) + " Evil.One\n");
  const auto victim = dir.write("elsewhere/victim", bad);
  for (const char* name : {"kept", "to_link", "to_other", "sub/victim"}) {
    dir.write(std::string("tree/") + name, "clean");
  }
  std::map<std::string, ListedFile> listed;
  walk_tree(dir / "tree", {}, [&](const WalkEntry& entry) {
    if (entry.kind == FileKind::kRegular) {
      // Keys are relative to the tree, such as "sub/victim", to match the names in the table of
      // cases below.
      listed[entry.path.lexically_relative(dir / "tree").string()] = {entry.identity,
                                                                      entry.followed_link};
    }
    return WalkStep::kContinue;
  });
  // operator[] below would quietly add an empty entry for a name the walk missed, so the count is
  // checked first.
  ASSERT_EQ(listed.size(), 4u);

  const auto tree = dir / "tree";
  std::filesystem::remove(tree / "to_link");
  std::filesystem::create_symlink(victim, tree / "to_link");
  // Renaming puts a different file under the listed path; writing new content in place would have
  // kept the same file.
  std::filesystem::rename(dir.write("replacement", bad), tree / "to_other");
  std::filesystem::rename(tree / "sub", dir / "sub-old");
  // The last part of sub/victim is still a regular file after this, so looking at the final name
  // alone would not reveal the swap.
  std::filesystem::create_directory_symlink(dir / "elsewhere", tree / "sub");

  const struct {
    const char* name;
    bool changed;
  } cases[] = {{"kept", false}, {"to_link", true}, {"to_other", true}, {"sub/victim", true}};
  for (const auto& c : cases) {
    PathScan scan = ScanWorker(engines, {}).scan_listed(tree / c.name, listed[c.name]);
    EXPECT_EQ(scan.changed, c.changed) << c.name;
    // A changed entry is neither scanned nor an error: it just carries the changed flag.
    EXPECT_EQ(scan.scanned, !c.changed) << c.name;
    EXPECT_TRUE(scan.result.detections.empty()) << c.name;
    EXPECT_EQ(scan.result.error, std::nullopt) << c.name;
  }

  // A root that is a link is followed by the walk, and so by the read.
  std::filesystem::create_symlink(victim, dir / "root-link");
  std::optional<WalkEntry> root;
  walk_tree(dir / "root-link", {}, [&](const WalkEntry& entry) {
    root = entry;
    return WalkStep::kContinue;
  });
  ASSERT_TRUE(root && root->followed_link);
  const ListedFile seen{root->identity, root->followed_link};
  PathScan through = ScanWorker(engines, {}).scan_listed(dir / "root-link", seen);
  EXPECT_TRUE(through.scanned);
  // The detection proves that the target's bytes were read through the link.
  ASSERT_EQ(through.result.detections.size(), 1u);
  EXPECT_EQ(through.result.detections[0].name, "Evil.One");
}

}  // namespace
}  // namespace brackwen
