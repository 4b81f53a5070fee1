#include "platform/owned_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/matchers.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

namespace fs = std::filesystem;
using ::brackwen::testing::HasError;
using ::brackwen::testing::IsOk;
using ::brackwen::testing::TempDir;

unsigned mode_of(const fs::path& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(UserOnlyFolderTest, FreshFolderIsNewWithMode0700WhateverTheUmask) {
  TempDir dir;
  const mode_t old = ::umask(0777);
  auto first = make_fresh_user_only_folder(dir.path(), "run-");
  auto second = make_fresh_user_only_folder(dir.path(), "run-");
  ::umask(old);
  ASSERT_THAT(first, IsOk());
  ASSERT_THAT(second, IsOk());
  EXPECT_NE(*first, *second);
  for (const fs::path& made : {*first, *second}) {
    EXPECT_EQ(made.parent_path(), dir.path());
    EXPECT_THAT(made.filename().string(), ::testing::MatchesRegex("run-[A-Za-z0-9]{6}"));
    EXPECT_EQ(mode_of(made), 0700u);
    EXPECT_THAT(check_user_only_folder(made), IsOk());
  }
  EXPECT_THAT(make_fresh_user_only_folder(dir / "no/parent", "run-"),
              HasError("No such file or directory (os error 2)"));
}

TEST(UserOnlyFolderTest, WhatOthersCouldReachIsRefused) {
  TempDir dir;
  fs::create_directory(dir / "open");
  fs::permissions(dir / "open", fs::perms(0755));
  fs::create_directory(dir / "target");
  fs::permissions(dir / "target", fs::perms(0700));
  fs::create_directory_symlink(dir / "target", dir / "link");
  dir.write("file", "");
  for (const auto& [name, message] : {
           std::pair{"open", "{} has mode 0755, not 0700; it is not used"},
           std::pair{"link", "{} is a link; it is not used"},
           std::pair{"file", "{} is not a folder; it is not used"},
       }) {
    const fs::path path = dir / name;
    EXPECT_THAT(check_user_only_folder(path),
                HasError(fmt::format(fmt::runtime(message), path.string())));
  }
  EXPECT_EQ(mode_of(dir / "open"), 0755u);  // left as it was

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  fs::create_directory(dir / "theirs");
  fs::permissions(dir / "theirs", fs::perms(0700));
  ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
  EXPECT_THAT(check_user_only_folder(dir / "theirs"),
              HasError((dir / "theirs").string() + " belongs to another user; it is not used"));
}

}  // namespace
}  // namespace brackwen
