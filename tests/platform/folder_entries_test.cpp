#include "platform/folder_entries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/os_error.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

namespace fs = std::filesystem;
using testing::HasError;
using testing::IsOk;
using testing::TempDir;

// Both ways of renaming without replacing: the system's flag, and the hard link taken where a
// file system refuses that flag.
class RenameNoReplaceTest : public ::testing::TestWithParam<NoReplaceRename> {
 protected:
  Status rename_no_replace(const fs::path& from, const fs::path& to) {
    return brackwen::rename_no_replace(from, to, GetParam());
  }

  TempDir dir_;
};

TEST_P(RenameNoReplaceTest, MovesOntoNothingAndNeverReplacesWhatStandsThere) {
  const fs::path from = dir_.write("from", "new");
  const fs::path to = dir_ / "to";
  ASSERT_THAT(rename_no_replace(from, to), IsOk());
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(*read_file(to), "new");

  const std::string exists = os_error(EEXIST).full_text();
  const fs::path again = dir_.write("again", "newer");
  EXPECT_THAT(rename_no_replace(again, to), HasError(exists));
  EXPECT_EQ(*read_file(again), "newer");
  EXPECT_EQ(*read_file(to), "new");

  const fs::path dangling = dir_ / "dangling";
  fs::create_symlink(dir_ / "gone", dangling);
  EXPECT_THAT(rename_no_replace(again, dangling), HasError(exists));
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
  EXPECT_EQ(*read_file(again), "newer");

  EXPECT_THAT(rename_no_replace(dir_ / "missing", dir_ / "elsewhere"),
              HasError(os_error(ENOENT).full_text()));
}

INSTANTIATE_TEST_SUITE_P(BothWays, RenameNoReplaceTest,
                         ::testing::Values(NoReplaceRename::kSystemFlag,
                                           NoReplaceRename::kHardLink));

}  // namespace
}  // namespace brackwen
