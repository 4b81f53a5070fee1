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
                [this](std::vector<fs::path> paths) {
                  std::unique_lock lock(mutex_);
                  changed_.wait(lock, [this] { return !held_; });
                  for (auto& path : paths) seen_.insert(std::move(path));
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

  void hold(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<fs::path> seen_;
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
// tree of five folders: the start must fail with the error that names the limit.
TEST(TreeWatcherStartTest, TooManyFoldersFailsNamingTheWatchLimit) {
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
    const bool named =
        !watcher && watcher.error().message().starts_with("too many folders to watch") &&
        watcher.error().message().find("fs.inotify.max_user_watches") != std::string::npos;
    ::_exit(named ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no user namespace to lower the watch limit in";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace brackwen
