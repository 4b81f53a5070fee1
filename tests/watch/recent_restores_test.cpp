#include "watch/recent_restores.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace brackwen {
namespace {

TEST(RecentRestoresTest, LeavesAloneOnceOnlyTheRestoredPathWithTheRestoredBytes) {
  testing::TempDir dir;
  RecentRestores restores;
  restores.note(dir / "file", "aa");
  std::ofstream(dir / "file") << "x";
  EXPECT_FALSE(restores.take(dir / "file", "bb"));  // other bytes
  EXPECT_FALSE(restores.take(dir / "other", "aa"));
  EXPECT_TRUE(restores.take(dir.path() / "." / "file", "aa"));  // the same place, another spelling
  EXPECT_FALSE(restores.take(dir / "file", "aa"));              // once

  restores.note(dir / "file", "aa");
  restores.forget(dir / "file", "aa");
  EXPECT_FALSE(restores.take(dir / "file", "aa"));
}

TEST(RecentRestoresTest, KeepsOnlyTheNewestNotes) {
  RecentRestores restores;
  for (size_t i = 0; i <= RecentRestores::kMaxNotes; ++i) {
    restores.note("/r/" + std::to_string(i), "d");
  }
  EXPECT_FALSE(restores.take("/r/0", "d"));
  EXPECT_TRUE(restores.take("/r/1", "d"));
}

}  // namespace
}  // namespace brackwen
