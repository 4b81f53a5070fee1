#include "platform/file_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/os_error.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasError;
using testing::IsOk;
using testing::TempDir;

TEST(FileLockTest, RefusesWhatIsNoRegularFile) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  EXPECT_THAT(FileLock::acquire(dir / "folder"), HasError(os_error(EISDIR).full_text()));
  EXPECT_THAT(FileLock::acquire(dir / "missing"), HasError(os_error(ENOENT).full_text()));
}

// A second caller waits for the first, then learns whether the name still means the file it
// locked: the first may have left it, removed it or put another file in its place.
TEST(FileLockTest, TheNextHolderLearnsWhatTheFirstDidWithTheFile) {
  const struct {
    const char* done;
    std::function<void(const TempDir&)> act;
    bool still_named;
  } cases[] = {
      {"left", [](const TempDir&) {}, true},
      {"removed", [](const TempDir& dir) { fs::remove(dir / "record"); }, false},
      {"replaced",
       [](const TempDir& dir) { fs::rename(dir.write("other", "new"), dir / "record"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.done);
    TempDir dir;
    dir.write("record", "old");
    auto first = FileLock::acquire(dir / "record");
    ASSERT_THAT(first, IsOk());
    ASSERT_TRUE(first->has_value());
    std::atomic<bool> acquired = false;
    Result<std::optional<FileLock>> second = std::nullopt;
    std::thread waiting([&] {
      second = FileLock::acquire(dir / "record");
      acquired = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(acquired) << "the second caller did not wait for the first";
    c.act(dir);
    first->reset();
    waiting.join();
    ASSERT_THAT(second, IsOk());
    EXPECT_EQ(second->has_value(), c.still_named);
  }
}

// The lock held until the process ends: made when missing, refused to a second holder (another
// open of the file, as another process's would be), and never taken through a link.
TEST(HoldLockUntilExitTest, HoldsTheFilesLockAgainstEveryOtherHolder) {
  TempDir dir;
  const auto lock = dir / "instance.lock";
  EXPECT_THAT(hold_lock_until_exit(lock), ::testing::Optional(true));
  EXPECT_EQ(std::filesystem::status(lock).permissions(), std::filesystem::perms(0600));
  EXPECT_THAT(hold_lock_until_exit(lock), ::testing::Optional(false));

  std::filesystem::create_symlink(dir / "elsewhere", dir / "link.lock");
  EXPECT_THAT(hold_lock_until_exit(dir / "link.lock"), HasError(os_error(ELOOP).full_text()));
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
  std::filesystem::create_directory(dir / "folder.lock");
  EXPECT_THAT(hold_lock_until_exit(dir / "folder.lock"), HasError(os_error(EISDIR).full_text()));
}

}  // namespace
}  // namespace brackwen
