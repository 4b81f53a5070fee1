// The settle rule, driven by a clock and file states the test controls.
#include "watch/settle_map.h"

#include <gtest/gtest.h>

#include <map>

namespace brackwen {
namespace {

using namespace std::chrono_literals;
using Verdict = SettleMap::Verdict;

class SettleMapTest : public ::testing::Test {
 protected:
  // Looks at every ready path again; returns the verdicts by path.
  std::map<std::string, Verdict> settle_at(std::chrono::milliseconds at) {
    now_ = start_ + at;
    std::map<std::string, Verdict> verdicts;
    for (SettleMap::Ready& ready : map_.take_ready()) {
      std::string path = ready.watched.path.string();
      verdicts[path] = map_.look_again(std::move(ready));
    }
    return verdicts;
  }

  void note_at(std::chrono::milliseconds at, const std::string& path) {
    now_ = start_ + at;
    map_.note({nullptr, path});  // the map only keeps the watched folder for its reader
  }

  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::time_point() + 1h;
  std::chrono::steady_clock::time_point now_ = start_;
  std::map<std::string, FileState> files_;  // what the "file system" holds now
  SettleMap map_{[this] { return now_; },
                 [this](const WatchedPath& watched) -> std::optional<FileState> {
                   auto found = files_.find(watched.path.string());
                   if (found == files_.end()) return std::nullopt;
                   return found->second;
                 }};
};

TEST_F(SettleMapTest, AFileIsReadyOnlyAfterEightHundredQuietMilliseconds) {
  files_["a"] = {10, 1};
  note_at(0ms, "a");
  EXPECT_TRUE(settle_at(799ms).empty());
  EXPECT_EQ(map_.size(), 1u);
  EXPECT_EQ(settle_at(800ms), (std::map<std::string, Verdict>{{"a", Verdict::kScan}}));
  EXPECT_EQ(map_.size(), 0u);
  EXPECT_TRUE(settle_at(5000ms).empty());  // scanned once, then forgotten
}

TEST_F(SettleMapTest, EveryNoticeRestartsTheQuietTime) {
  // A steady writer: a notice every 300 ms for three seconds; nothing is ready meanwhile.
  for (int ms = 0; ms <= 3000; ms += 300) {
    files_["slow"] = {static_cast<uint64_t>(ms), static_cast<unsigned __int128>(ms)};
    note_at(std::chrono::milliseconds(ms), "slow");
    EXPECT_TRUE(settle_at(std::chrono::milliseconds(ms + 299)).empty()) << ms;
  }
  EXPECT_TRUE(settle_at(3799ms).empty());
  EXPECT_EQ(settle_at(3800ms), (std::map<std::string, Verdict>{{"slow", Verdict::kScan}}));
}

TEST_F(SettleMapTest, AChangeWithoutNoticeRearmsAndAGoneFileIsDropped) {
  files_["grew"] = {1, 1};
  files_["gone"] = {1, 1};
  files_["late"] = {1, 1};
  note_at(0ms, "grew");
  note_at(0ms, "gone");
  files_.erase("late");
  note_at(0ms, "late");  // unreadable when noted (none), readable when looked at again

  files_["grew"] = {2, 2};
  files_.erase("gone");
  files_["late"] = {1, 1};
  EXPECT_EQ(settle_at(1000ms),
            (std::map<std::string, Verdict>{
                {"grew", Verdict::kWait}, {"gone", Verdict::kDrop}, {"late", Verdict::kWait}}));
  // Re-armed at 1000 ms with the state read then: another full quiet time is needed.
  EXPECT_TRUE(settle_at(1799ms).empty());
  EXPECT_EQ(settle_at(1800ms),
            (std::map<std::string, Verdict>{{"grew", Verdict::kScan}, {"late", Verdict::kScan}}));
}

TEST_F(SettleMapTest, AFileCreatedAndDeletedWithinTheQuietTimeIsNeverScanned) {
  files_["tmp"] = {1, 1};
  note_at(0ms, "tmp");
  files_.erase("tmp");
  EXPECT_EQ(settle_at(800ms), (std::map<std::string, Verdict>{{"tmp", Verdict::kDrop}}));
}

TEST_F(SettleMapTest, AnEntryNotedAfterNowIsNotReady) {
  files_["a"] = {1, 1};
  note_at(2000ms, "a");
  EXPECT_TRUE(settle_at(100ms).empty());  // the clock went back
  EXPECT_EQ(settle_at(2800ms).size(), 1u);
}

}  // namespace
}  // namespace brackwen
