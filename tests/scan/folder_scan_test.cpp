#include "scan/folder_scan.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/limits.h"
#include "scan/file_digests.h"
#include "scan/test_file.h"
#include "support/temp_dir.h"
#include "yara/rule_folders.h"

namespace brackwen {
namespace {

using ::brackwen::testing::TempDir;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

std::vector<std::string> result_paths(const ScanReport& report, const std::filesystem::path& base) {
  std::vector<std::string> paths;
  for (const auto& result : report.results) paths.push_back(result.path.lexically_relative(base));
  return paths;
}

// Runs `body` in a child process without the privileges that let root read any folder, and
// returns what it printed. Outside root the child just runs as the same user.
std::string run_unprivileged(const std::function<std::string()>& body) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    const std::string out = body();
    const bool written =
        ::write(pipe_ends[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    ::_exit(written ? 0 : 4);
  }
  ::close(pipe_ends[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, got);
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "child failed";
}

TEST(FolderScanTest, ListsRegularFilesAndReportsOnlyFilesWorthReporting) {
  TempDir dir;
  const auto tree = dir / "tree";
  dir.write("tree/clean.txt", "nothing here");
  dir.write("tree/sub/test-file.txt", kTestFileContents);
  dir.write("tree/big.bin", std::string(200, 'b'));
  dir.write("tree/data/inside.txt", kTestFileContents);
  dir.write("tree/database/kept.txt", kTestFileContents);
  dir.write("outside/elsewhere.txt", kTestFileContents);
  std::filesystem::create_directory_symlink(dir / "outside", tree / "link-to-folder");
  std::filesystem::create_symlink(dir / "outside/elsewhere.txt", tree / "link-to-file");
  ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0);

  ScanEngines none;
  ScanProgress progress;
  ScanOptions options{.skip = {tree / "data"}, .max_file_bytes = 199};
  ScanReport report = scan_roots(none, {tree, dir / "missing"}, options, progress);

  EXPECT_THAT(result_paths(report, tree),
              ElementsAre("big.bin", "database/kept.txt", "sub/test-file.txt"));
  EXPECT_EQ(report.results[0].error, "skipped: larger than 0 MB");
  EXPECT_EQ(report.files_scanned, 3u);
  EXPECT_EQ(report.files_skipped, 1u);
  EXPECT_EQ(report.bytes_scanned, 12u + 2 * kTestFileContents.size());
  EXPECT_EQ(report.infected, 2u);
  EXPECT_EQ(report.errors, 1u);
  EXPECT_EQ(report.unreadable_folders, 0u);
  EXPECT_EQ(report.left_out, options.skip);
  EXPECT_FALSE(report.cancelled);
  EXPECT_EQ(report.version, "0.1.7");
  EXPECT_EQ(progress.found.load(), 4u);
  EXPECT_EQ(progress.done.load(), 4u);
  EXPECT_EQ(progress.bytes.load(), report.bytes_scanned);  // a skipped file is not read
  EXPECT_FALSE(progress.listing.load());
  EXPECT_TRUE(progress.current().has_value());
  // The walk's roots and the files read, by identity, for a later move of exactly those.
  EXPECT_EQ(report.roots,
            (std::vector<ScanRoot>{{tree, file_status(tree, /*follow_links=*/true)->identity}}));
  for (const FileResult& result : report.results) {
    EXPECT_EQ(result.identity, file_status(result.path, /*follow_links=*/true)->identity)
        << result.path;
  }
}

TEST(FolderScanTest, DataFolderStaysOutWhenARootReachesItThroughALink) {
  TempDir dir;
  dir.write("home/.local/share/app/db/hashes/list.txt", kTestFileContents);
  dir.write("home/.local/share/other.txt", kTestFileContents);
  std::filesystem::create_directory_symlink(dir / "home/.local/share", dir / "shortcut");
  ScanEngines none;
  ScanProgress progress;
  // The root is a link (followed); the data folder lies below it under another path.
  ScanReport report = scan_roots(none, {dir / "shortcut", dir / "shortcut/other.txt"},
                                 ScanOptions{.skip = {dir / "home/.local/share/app"}}, progress);
  EXPECT_THAT(result_paths(report, dir.path()),
              ElementsAre("shortcut/other.txt", "shortcut/other.txt"));
}

TEST(FolderScanTest, CancelBeforeTheWalkScansNothing) {
  TempDir dir;
  dir.write("tree/a", kTestFileContents);
  ScanEngines none;
  ScanProgress progress;
  progress.cancel = true;
  ScanReport report = scan_roots(none, {dir / "tree"}, {}, progress);
  EXPECT_TRUE(report.cancelled);
  EXPECT_EQ(report.files_scanned + report.files_skipped, 0u);
  EXPECT_THAT(report.results, IsEmpty());
  EXPECT_EQ(progress.found.load(), 0u);
}

TEST(FolderScanTest, CancelDuringScanningCountsOnlyFilesBegun) {
  // Every file takes a second (a rule that runs into a 1 s time-out), so the cancel surely
  // lands while most files are not yet begun.
  TempDir dir;
  const std::string slow_bytes(64 * 1024, 'x');
  for (int i = 0; i < 64; ++i) dir.write(fmt::format("t/{:02}.txt", i), slow_bytes);
  dir.write("rules/slow.yar", R"(rule slow { condition: for all i in (0..filesize - 1) : (
      for all j in (0..filesize - 1) : (uint8(i) != uint8(j) + 1 or i >= 0)) })");
  ScanEngines engines;
  engines.yara = compile_rule_folders({dir / "rules"});
  ScanProgress progress;
  std::jthread canceller([&](std::stop_token stop) {
    while (progress.done.load() == 0 && !stop.stop_requested()) std::this_thread::yield();
    progress.cancel = true;
  });
  ScanReport report =
      scan_roots(engines, {dir / "t"}, {.yara_timeout = std::chrono::seconds(1)}, progress);
  canceller.request_stop();
  EXPECT_TRUE(report.cancelled);
  EXPECT_EQ(progress.found.load(), 64u);
  EXPECT_LT(progress.done.load(), 64u);
  EXPECT_EQ(report.files_scanned + report.files_skipped, progress.done.load());
  EXPECT_EQ(report.results.size(), report.files_scanned);  // each carries the time-out error
  EXPECT_EQ(report.errors, report.files_scanned);
}

TEST(FolderScanTest, UnreadableFoldersAreCountedWithTwentySamplesAndTheWalkGoesOn) {
  TempDir dir;
  for (int i = 0; i < 25; ++i) {
    const auto locked = dir / "tree" / fmt::format("locked{:02}", i);
    dir.write((locked / "hidden.txt").lexically_relative(dir.path()).string(), kTestFileContents);
    std::filesystem::permissions(locked, std::filesystem::perms::none);
  }
  dir.write("tree/zz-open/found.txt", kTestFileContents);
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);

  const std::string out = run_unprivileged([&] {
    ScanEngines none;
    ScanProgress progress;
    ScanReport report = scan_roots(none, {dir / "tree"}, {}, progress);
    std::string text = fmt::format("{} {} {}\n", report.unreadable_folders,
                                   report.unreadable_samples.size(), report.infected);
    for (const auto& sample : report.unreadable_samples) text += sample + "\n";
    return text;
  });
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(out.substr(start, end - start));
  }
  ASSERT_FALSE(lines.empty()) << out;
  EXPECT_EQ(lines[0], "25 20 1");
  lines.erase(lines.begin());
  EXPECT_THAT(lines,
              Each(MatchesRegex(".*/tree/locked[0-9]+: Permission denied \\(os error 13\\)")));
}

// A file that cannot be opened is reported as a look before opening it would have: with its size
// and the system's error, or as too large when it is over the limit.
TEST(FolderScanTest, UnreadableFilesAreReportedWithTheirSizeOrAsTooLarge) {
  TempDir dir;
  dir.write("tree/locked.txt", std::string(40, 'x'));
  dir.write("tree/locked-big.txt", std::string(300, 'x'));
  dir.write("tree/open.txt", kTestFileContents);
  for (const char* name : {"tree/locked.txt", "tree/locked-big.txt"})
    std::filesystem::permissions(dir / name, std::filesystem::perms::none);
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);

  const std::string out = run_unprivileged([&] {
    ScanEngines none;
    ScanProgress progress;
    ScanReport report = scan_roots(none, {dir / "tree"}, {.max_file_bytes = 200}, progress);
    std::string text =
        fmt::format("{} {} {}\n", report.files_scanned, report.files_skipped, report.infected);
    for (const auto& result : report.results) {
      text += fmt::format("{} {} {}\n", result.path.filename().string(), result.size,
                          result.error.value_or("-"));
    }
    return text;
  });
  EXPECT_EQ(out, fmt::format("1 2 1\n"
                             "locked-big.txt 300 skipped: larger than 0 MB\n"
                             "locked.txt 40 Permission denied (os error 13)\n"
                             "open.txt {} -\n",
                             kTestFileContents.size()));
}

// A file mounted over one in the tree (its folder entry names the file below the mount) is
// scanned as the file the path names, wherever the walk takes identities from folder entries.
// Needs the right to mount; skipped without it.
TEST(FolderScanTest, AFileMountedOverAListedOneIsScanned) {
  TempDir dir;
  for (int i = 0; i < 20; ++i) dir.write(fmt::format("tree/f{}.txt", i), "clean");
  const auto mounted = dir.write("mounted.txt", kTestFileContents);
  std::vector<std::filesystem::path> targets;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "tree")) {
    targets.push_back(entry.path());
  }
  // The last entry in the folder's own order, so that the walk checks another one first.
  if (::mount(mounted.c_str(), targets.back().c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "cannot mount here: " << std::strerror(errno);
  }
  ScanEngines none;
  ScanProgress progress;
  ScanReport report = scan_roots(none, {dir / "tree"}, {}, progress);
  ::umount(targets.back().c_str());
  EXPECT_EQ(report.files_scanned, 20u);
  EXPECT_THAT(result_paths(report, dir / "tree"), ElementsAre(targets.back().filename()));
}

// Files over the large-file size are known as such only once opened; each is scanned once, beside
// the small ones, and the results keep the order of the list.
TEST(FolderScanTest, LargeFilesFoundWhileScanningAreEachScannedOnce) {
  TempDir dir;
  for (int i = 0; i < 40; ++i) dir.write(fmt::format("t/{}/{}.txt", i % 3, i), kTestFileContents);
  for (const char* name : {"t/0/large-a", "t/1/large-b", "t/large-c"}) {
    const int fd = ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kLargeFileBytes + 1)), 0);
    ::close(fd);
  }
  ScanEngines none;
  ScanProgress progress;
  ScanReport report = scan_roots(none, {dir / "t"}, {}, progress);
  EXPECT_EQ(report.files_scanned, 43u);
  EXPECT_EQ(report.bytes_scanned, 40 * kTestFileContents.size() + 3 * (kLargeFileBytes + 1));
  EXPECT_EQ(progress.done.load(), 43u);
  EXPECT_EQ(report.infected, 40u);
  EXPECT_TRUE(std::ranges::is_sorted(report.results, {}, &FileResult::path));
}

TEST(FolderScanTest, ResultsFollowTheSortedListWhateverTheWorkers) {
  TempDir dir;
  for (int i = 0; i < 300; ++i) dir.write(fmt::format("t/{}/{}.txt", i % 7, i), kTestFileContents);
  ScanEngines none;
  ScanProgress first_progress, second_progress;
  ScanReport first = scan_roots(none, {dir / "t"}, {}, first_progress);
  ScanReport second = scan_roots(none, {dir / "t"}, {}, second_progress);
  ASSERT_EQ(first.results.size(), 300u);
  EXPECT_TRUE(std::ranges::is_sorted(first.results, {}, &FileResult::path));
  EXPECT_EQ(first.results, second.results);
}

}  // namespace
}  // namespace brackwen
