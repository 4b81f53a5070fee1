#include "platform/pending_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/files.h"
#include "platform/held_folder.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using testing::HasError;
using testing::IsOk;
using testing::TempDir;

std::size_t entry_count(const std::filesystem::path& folder) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    (void)entry;
    ++count;
  }
  return count;
}

// Nothing is at the name until the file is whole; then it has exactly the bits asked for,
// whatever the umask, and a second file never replaces it.
TEST(PendingFileTest, AppearsWholeWithItsBitsAndNeverReplaces) {
  TempDir home;
  const std::filesystem::path path = home / "restored.bin";
  const mode_t umask_before = ::umask(077);
  auto file = PendingFile::create(path, 0755, ".restored.part");
  ASSERT_THAT(file, IsOk());
  ASSERT_THAT(file->write(std::string_view("first half, ")), IsOk());
  EXPECT_EQ(entry_count(home.path()), 0u);
  ASSERT_THAT(file->write(std::string_view("second half")), IsOk());
  ASSERT_THAT(file->link_into_place(), IsOk());
  ::umask(umask_before);
  EXPECT_EQ(read_file(path).value_or(""), "first half, second half");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);

  auto held = HeldFolder::open(home.path());
  ASSERT_THAT(held, IsOk());
  {
    auto second = PendingFile::create_in(*held, "restored.bin", 0600, ".restored.part");
    ASSERT_THAT(second, IsOk());
    ASSERT_THAT(second->write(std::string_view("other")), IsOk());
    EXPECT_THAT(second->link_into_place(), HasError("File exists (os error 17)"));
  }
  EXPECT_EQ(read_file(path).value_or(""), "first half, second half");
  EXPECT_EQ(entry_count(home.path()), 1u);
}

// The folders a restore may pass through (the rule of CHASE_SAFE), as root sees them: one that
// others may write to only when sticky and the administrator's or the user's; no step from a
// folder of one owner into another's unless from the administrator's.
TEST(HeldFolderTrustTest, OnlyFoldersTheUserCanTrustArePassed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to other users";
  TempDir home;
  ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    uid_t inner_owner;  // of the folder "inner" below it
    bool trusted;
    const char* refused;  // the folder named, "" when trusted
    bool others_may_write;
  };
  for (const Case& c : {
           Case{"own", 0, 0755, 0, true, "", false},
           Case{"shared-sticky-root", 0, 01777, 0, true, "", false},
           Case{"world-writable", 0, 0777, 0, false, "world-writable", true},
           Case{"sticky-of-another", 2002, 01777, 2002, false, "sticky-of-another", true},
           Case{"another-then-root", 2002, 0755, 0, false, "another-then-root/inner", false},
           Case{"another-then-same", 2002, 0755, 2002, true, "", false},
       }) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path outer = home / c.name;
    std::filesystem::create_directories(outer / "inner");
    ASSERT_EQ(::chown(outer.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(outer.c_str(), c.mode), 0);
    ASSERT_EQ(::chown((outer / "inner").c_str(), c.inner_owner, c.inner_owner), 0);
    UntrustedFolder untrusted;
    auto held = HeldFolder::open_trusted(outer / "inner", false, nullptr, &untrusted);
    EXPECT_EQ(held.has_value(), c.trusted);
    if (!c.trusted) {
      EXPECT_EQ(untrusted.path, home / c.refused);
      EXPECT_EQ(untrusted.others_may_write, c.others_may_write);
    }
  }
}

}  // namespace
}  // namespace brackwen
