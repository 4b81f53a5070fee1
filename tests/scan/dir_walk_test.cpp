#include "platform/dir_walk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace brackwen {
namespace {

using ::brackwen::testing::TempDir;
using ::testing::UnorderedElementsAre;

std::vector<std::string> walk_names(const std::filesystem::path& root, const WalkOptions& options,
                                    const std::filesystem::path& base) {
  std::vector<std::string> seen;
  walk_tree(root, options, [&](const WalkEntry& entry) {
    static constexpr const char* kKinds[] = {"file", "folder", "link", "other", "error"};
    seen.push_back(std::string(kKinds[static_cast<int>(entry.kind)]) + " " +
                   entry.path.lexically_relative(base).string());
    return WalkStep::kContinue;
  });
  return seen;
}

TEST(DirWalkTest, ReportsEachEntryWithoutFollowingLinksBelowTheRoot) {
  TempDir dir;
  dir.write("tree/a.txt", "a");
  dir.write("tree/sub/b.txt", "b");
  dir.write("outside/c.txt", "c");
  std::filesystem::create_directory_symlink(dir / "outside", dir / "tree/to-folder");
  std::filesystem::create_symlink(dir / "outside/c.txt", dir / "tree/to-file");
  ASSERT_EQ(::mkfifo((dir / "tree/fifo").c_str(), 0600), 0);
  std::filesystem::create_directory_symlink(dir / "tree", dir / "root-link");

  EXPECT_THAT(walk_names(dir / "tree", {}, dir.path()),
              UnorderedElementsAre("folder tree", "file tree/a.txt", "folder tree/sub",
                                   "file tree/sub/b.txt", "link tree/to-folder",
                                   "link tree/to-file", "other tree/fifo"));
  // A root that is a link to a folder is walked as that folder.
  EXPECT_EQ(walk_names(dir / "root-link", {}, dir.path()).size(), 7u);
  EXPECT_THAT(walk_names(dir / "gone", {}, dir.path()), UnorderedElementsAre("error gone"));
}

TEST(DirWalkTest, LeavesOutPathsAndFoldersByIdentityAndStopsOnRequest) {
  TempDir dir;
  dir.write("tree/keep/x", "x");
  dir.write("tree/skip/y", "y");
  dir.write("tree/data/z", "z");
  WalkOptions options;
  options.leave_out = [&](const std::filesystem::path& path) { return path == dir / "tree/skip"; };
  options.folders_left_out.push_back(*file_identity(dir / "tree/data"));
  EXPECT_THAT(walk_names(dir / "tree", options, dir.path()),
              UnorderedElementsAre("folder tree", "folder tree/keep", "file tree/keep/x"));

  int visited = 0;
  EXPECT_FALSE(walk_tree(dir / "tree", {}, [&](const WalkEntry&) {
    ++visited;
    return WalkStep::kStop;
  }));
  EXPECT_EQ(visited, 1);
}

}  // namespace
}  // namespace brackwen
