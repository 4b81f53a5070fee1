// The tree watcher against the real kernel notifier, on temporary folders.
#include "watch/tree_watcher.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "base/utf8.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::HasErrorMessage;
using ::testing::HasSubstr;

// Collects what a watcher hands on; the handler can be held to keep the watcher from reading.
class Collector {
 public:
  TreeWatcher::Handler handler() {
    return {.changed =
                [this](std::vector<WatchedPath> paths) {
                  std::unique_lock lock(mutex_);
                  changed_.wait(lock, [this] { return !held_; });
                  for (auto& watched : paths) {
                    EXPECT_TRUE(watched.beneath().has_value()) << watched.path;
                    seen_.insert(std::move(watched.path));
                  }
                  changed_.notify_all();
                },
            .problem =
                [this](Error error) {
                  std::lock_guard lock(mutex_);
                  problem_ = error.full_text();
                  changed_.notify_all();
                },
            .failed =
                [this](Error error) {
                  std::lock_guard lock(mutex_);
                  failure_ = error.full_text();
                  changed_.notify_all();
                }};
  }

  // Waits until `path` was handed on; false after 5 s.
  bool saw(const fs::path& path) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return seen_.contains(path); });
  }

  bool seen(const fs::path& path) {
    std::lock_guard lock(mutex_);
    return seen_.contains(path);
  }

  // Waits until `text` is the last problem reported; false after 5 s.
  bool saw_problem(const std::string& text) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return problem_ == text; });
  }

  std::string problem() {
    std::lock_guard lock(mutex_);
    return problem_;
  }

  void clear_problem() {
    std::lock_guard lock(mutex_);
    problem_.clear();
  }

  std::optional<std::string> failure() {
    std::lock_guard lock(mutex_);
    return failure_;
  }

  void hold(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<fs::path> seen_;
  std::string problem_;
  std::optional<std::string> failure_;
  bool held_ = false;
};

void write_file(const fs::path& path) { std::ofstream(path) << "x"; }

class TreeWatcherTest : public ::testing::Test {
 protected:
  std::unique_ptr<TreeWatcher> start(std::vector<fs::path> skip = {}) {
    Result<std::unique_ptr<TreeWatcher>> watcher =
        TreeWatcher::start({root_.path()}, std::move(skip), collector_.handler());
    EXPECT_THAT(watcher, testing::IsOk());
    return watcher ? *std::move(watcher) : nullptr;
  }

  // A file written after everything else: once it is seen, all earlier notices were handled.
  bool flushed() {
    const fs::path sentinel = root_ / ("sentinel-" + std::to_string(++sentinels_));
    write_file(sentinel);
    return collector_.saw(sentinel);
  }

  testing::TempDir root_;
  testing::TempDir outside_;
  Collector collector_;
  int sentinels_ = 0;
};

TEST_F(TreeWatcherTest, ReportsFilesInTheTreeAndInFoldersMadeAfterTheStart) {
  fs::create_directories(root_ / "old/deep");
  auto watcher = start();
  write_file(root_ / "old/deep/a");
  EXPECT_TRUE(collector_.saw(root_ / "old/deep/a"));

  fs::create_directories(root_ / "new/inner");
  write_file(root_ / "new/inner/early");  // may come before the watch: the reader walks "new"
  EXPECT_TRUE(collector_.saw(root_ / "new"));
  // "inner" may have been made after the watch of "new" listed it; its own notice then comes
  // later. Once the notices before the sentinel are handled, the whole tree is watched.
  ASSERT_TRUE(flushed());
  write_file(root_ / "new/inner/later");
  EXPECT_TRUE(collector_.saw(root_ / "new/inner/later"));

  write_file(outside_ / "moved");
  fs::rename(outside_ / "moved", root_ / "moved");
  EXPECT_TRUE(collector_.saw(root_ / "moved"));
}

TEST_F(TreeWatcherTest, AFolderRenamedInsideReportsUnderItsNewPathAndOneMovedOutIsForgotten) {
  fs::create_directories(root_ / "before/sub");
  fs::create_directories(root_ / "leaving/sub");
  auto watcher = start();

  fs::rename(root_ / "before", root_ / "after");
  EXPECT_TRUE(collector_.saw(root_ / "before"));  // both names of a rename
  EXPECT_TRUE(collector_.saw(root_ / "after"));
  write_file(root_ / "after/sub/f");
  EXPECT_TRUE(collector_.saw(root_ / "after/sub/f"));

  fs::rename(root_ / "leaving", outside_ / "left");
  EXPECT_TRUE(collector_.saw(root_ / "leaving"));
  write_file(outside_ / "left/sub/f");
  ASSERT_TRUE(flushed());
  EXPECT_FALSE(collector_.seen(outside_ / "left/sub/f"));
  EXPECT_FALSE(collector_.seen(root_ / "leaving/sub/f"));
}

TEST_F(TreeWatcherTest, NeverWatchesIntoASkippedFolder) {
  fs::create_directories(root_ / "data/inner");
  auto watcher = start({root_ / "data"});
  write_file(root_ / "data/x");
  write_file(root_ / "data/inner/y");
  fs::create_directories(root_ / "data/made");
  write_file(root_ / "data/made/z");
  ASSERT_TRUE(flushed());
  for (const char* name : {"data", "data/x", "data/inner/y", "data/made", "data/made/z"}) {
    EXPECT_FALSE(collector_.seen(root_ / name)) << name;
  }
}

TEST_F(TreeWatcherTest, AnOverflowHandsOnTheRootsToBeWalkedAgain) {
  int queue_limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue_limit;
  if (queue_limit > 100000) GTEST_SKIP() << "the kernel queues too many notices to overflow here";
  fs::create_directory(root_ / "many");
  auto watcher = start();
  collector_.hold(true);
  write_file(root_ / "first");  // the watcher's thread now waits in the handler
  std::this_thread::sleep_for(200ms);
  // More creations than the kernel queues.
  bool created = true;
  for (int i = 0; i <= queue_limit && created; ++i) {
    const int fd = ::open((root_ / "many" / std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600);
    created = fd >= 0;
    if (created) ::close(fd);
  }
  collector_.hold(false);
  ASSERT_TRUE(created);
  EXPECT_TRUE(collector_.saw(root_.path()));
}

TEST(TreeWatcherStartTest, FailsForAMissingRoot) {
  testing::TempDir root;
  Collector collector;
  EXPECT_THAT(TreeWatcher::start({root / "missing"}, {}, collector.handler()),
              HasErrorMessage("watching " + (root / "missing").string()));
}

// In a user namespace of its own, a child process lowers the watch limit to three and watches a
// tree of five folders: the three folders that got a watch stay watched, the limit reached is
// reported with its own number, and a folder made later meets the limit again without stopping
// the watcher.
TEST(TreeWatcherStartTest, TheWatchLimitLeavesTheRestUnwatchedAndIsReported) {
  testing::TempDir root;
  fs::create_directories(root / "a/b/c/d");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWUSER) != 0) ::_exit(77);
    std::ofstream("/proc/sys/user/max_inotify_watches") << 3;
    int limit = 0;
    std::ifstream("/proc/sys/user/max_inotify_watches") >> limit;
    if (limit != 3) ::_exit(77);
    Collector collector;
    auto watcher = TreeWatcher::start({root.path()}, {}, collector.handler());
    if (!watcher) ::_exit(1);
    if (collector.problem() !=
        "too many folders to watch: the system allows 3 (raise "
        "fs.inotify.max_user_watches)") {
      ::_exit(2);
    }
    collector.clear_problem();
    fs::create_directory(root / "later");
    write_file(root / "a/file");
    if (!collector.saw(root / "later") || !collector.saw(root / "a/file")) ::_exit(3);
    if (!collector.problem().starts_with("too many folders to watch")) ::_exit(4);
    ::_exit(collector.failure() ? 5 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no user namespace to lower the watch limit in";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A root renamed away keeps its watches no longer: its old tree would report under the root's
// path, which now leads elsewhere. A link put in its place is reported and not followed; a folder
// put there later is watched afresh.
TEST(TreeWatcherRootTest, ARootThatBecomesALinkIsNotFollowed) {
  testing::TempDir dir;
  fs::create_directories(dir / "root");
  fs::create_directories(dir / "elsewhere/db");
  Collector collector;
  auto watcher = TreeWatcher::start({dir / "root"}, {}, collector.handler());
  ASSERT_THAT(watcher, testing::IsOk());
  write_file(dir / "root/first");
  ASSERT_TRUE(collector.saw(dir / "root/first"));

  fs::rename(dir / "root", dir / "root.old");
  fs::create_directory_symlink(dir / "elsewhere", dir / "root");
  fs::create_directories(dir / "root.old/db");
  write_file(dir / "root.old/db/planted");
  write_file(dir / "root.old/later");
  ASSERT_TRUE(collector.saw_problem(display(dir / "root") + " has become a link; not watched"));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(collector.seen(dir / "root/db"));
  EXPECT_FALSE(collector.seen(dir / "root/db/planted"));
  EXPECT_FALSE(collector.seen(dir / "root/later"));
  EXPECT_EQ(collector.failure(), std::nullopt);
}

TEST(TreeWatcherRootTest, ARootLyingInASkippedFolderIsRefusedAndTheOthersAreWatched) {
  testing::TempDir dir;
  fs::create_directories(dir / "data/db");
  fs::create_directories(dir / "kept");
  fs::create_directory_symlink(dir / "data/db", dir / "into-data");
  Collector collector;
  auto watcher =
      TreeWatcher::start({dir / "into-data", dir / "kept"}, {dir / "data"}, collector.handler());
  ASSERT_THAT(watcher, testing::IsOk());
  EXPECT_TRUE(collector.saw_problem(display(dir / "into-data") + " lies inside " +
                                    display(dir / "data") + "; not watched"));
  write_file(dir / "data/db/x");
  write_file(dir / "kept/y");
  EXPECT_TRUE(collector.saw(dir / "kept/y"));
  EXPECT_FALSE(collector.seen(dir / "into-data/x"));

  // With no root left to watch, the start fails with the refusal.
  EXPECT_THAT(TreeWatcher::start({dir / "into-data"}, {dir / "data"}, Collector().handler()),
              HasErrorMessage(display(dir / "into-data") + " lies inside " + display(dir / "data") +
                              "; not watched"));
}

}  // namespace
}  // namespace brackwen
