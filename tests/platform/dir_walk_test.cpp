#include "platform/dir_walk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "support/temp_dir.h"

namespace brackwen {
namespace {

using ::brackwen::testing::TempDir;
using ::testing::UnorderedElementsAre;

std::string kind_name(const WalkEntry& entry) {
  if (entry.error) return "error";
  static constexpr const char* kKinds[] = {"file", "folder", "link", "other"};
  return kKinds[static_cast<int>(entry.kind)];
}

std::vector<std::string> walk_names(const std::filesystem::path& root, const WalkOptions& options,
                                    const std::filesystem::path& base) {
  std::vector<std::string> seen;
  walk_tree(root, options, [&](const WalkEntry& entry) {
    seen.push_back(kind_name(entry) + " " + entry.path.lexically_relative(base).string());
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

// Every entry carries the identity of the object its path names, also a regular file whose
// identity the walk takes from its folder entry.
TEST(DirWalkTest, ReportsEachEntryWithTheIdentityOfWhatItNames) {
  TempDir dir;
  dir.write("tree/a.txt", "a");
  dir.write("tree/b.txt", "b");
  dir.write("tree/sub/c.txt", "c");
  std::filesystem::create_directory(dir / "tree/empty");
  size_t files = 0;
  walk_tree(dir / "tree", {}, [&](const WalkEntry& entry) {
    EXPECT_EQ(entry.identity, file_status(entry.path, /*follow_links=*/true)->identity)
        << entry.path;
    files += entry.kind == FileKind::kRegular ? 1 : 0;
    return WalkStep::kContinue;
  });
  EXPECT_EQ(files, 3u);
}

TEST(DirWalkTest, LeavesOutPathsAndFoldersByIdentityAndStopsOnRequest) {
  TempDir dir;
  dir.write("tree/keep/x", "x");
  dir.write("tree/skip/y", "y");
  dir.write("tree/data/z", "z");
  WalkOptions options;
  options.leave_out = [&](const std::filesystem::path& path) { return path == dir / "tree/skip"; };
  options.folders_left_out.push_back(
      file_status(dir / "tree/data", /*follow_links=*/true)->identity);
  EXPECT_THAT(walk_names(dir / "tree", options, dir.path()),
              UnorderedElementsAre("folder tree", "folder tree/keep", "file tree/keep/x"));

  int visited = 0;
  EXPECT_FALSE(walk_tree(dir / "tree", {}, [&](const WalkEntry&) {
    ++visited;
    return WalkStep::kStop;
  }));
  EXPECT_EQ(visited, 1);
}

size_t open_descriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

// A deep chain of folders: the walk reaches its bottom holding no more folders open than at its
// top, and reports every folder once, in order.
TEST(DirWalkTest, HoldsOneFolderOpenHoweverDeepTheTree) {
  TempDir dir;
  std::filesystem::path deepest = dir / "chain";
  for (int i = 0; i < 300; ++i) deepest /= "d";
  std::filesystem::create_directories(deepest);
  dir.write("chain/d/d/side.txt", "x");
  size_t at_top = 0;
  size_t most = 0;
  std::vector<size_t> depths;
  walk_tree(dir / "chain", {}, [&](const WalkEntry& entry) {
    const size_t open = open_descriptors();
    if (entry.path == dir / "chain") at_top = open;
    most = std::max(most, open);
    if (entry.kind == FileKind::kFolder) {
      depths.push_back(static_cast<size_t>(std::distance(entry.path.begin(), entry.path.end())));
    }
    return WalkStep::kContinue;
  });
  ASSERT_EQ(depths.size(), 301u);
  EXPECT_TRUE(std::is_sorted(depths.begin(), depths.end()));
  EXPECT_LE(most, at_top + 1);
  EXPECT_THAT(walk_names(dir / "chain/d/d", {}, dir.path()),
              ::testing::Contains("file chain/d/d/side.txt"));
}

// A walk beneath a held folder reaches nothing through a link, also where it starts, and names
// what it meets by the held folder's path, wherever that folder has been moved.
TEST(DirWalkTest, AWalkBeneathAHeldFolderFollowsNoLinkAtAll) {
  TempDir dir;
  dir.write("tree/sub/a.txt", "a");
  dir.write("outside/b.txt", "b");
  std::filesystem::create_directory_symlink(dir / "outside", dir / "tree/to-folder");
  const HeldFolder tree = *HeldFolder::open(dir / "tree");
  std::filesystem::rename(dir / "tree", dir / "moved");
  std::filesystem::create_directory_symlink(dir / "outside", dir / "tree");
  const auto beneath = [&](const std::filesystem::path& relative) {
    std::vector<std::string> seen;
    walk_tree_beneath(tree, relative, {}, [&](const WalkEntry& entry) {
      seen.push_back(kind_name(entry) + " " + entry.path.lexically_relative(dir.path()).string());
      return WalkStep::kContinue;
    });
    return seen;
  };
  EXPECT_THAT(beneath(""), UnorderedElementsAre("folder tree", "folder tree/sub",
                                                "file tree/sub/a.txt", "link tree/to-folder"));
  EXPECT_THAT(beneath("to-folder"), UnorderedElementsAre("link tree/to-folder"));
  EXPECT_THAT(beneath("to-folder/b.txt"), UnorderedElementsAre("error tree/to-folder/b.txt"));
  EXPECT_THAT(beneath("../outside"), UnorderedElementsAre("error tree/../outside"));
}

// A held folder is known to lie in another by the identities of the folders above it, whatever
// name it was held by and wherever it was moved since.
TEST(DirWalkTest, LiesWithinKnowsAFolderByTheFoldersAboveIt) {
  TempDir dir;
  dir.write("data/db/yara/rule.yar", "x");
  dir.write("elsewhere/file", "y");
  std::filesystem::create_directory_symlink(dir / "data", dir / "swapped");
  const FileIdentity data = file_status(dir / "data", /*follow_links=*/true)->identity;
  const std::span<const FileIdentity> inside(&data, 1);
  const auto held_within = [&](const char* path) {
    return lies_within(*HeldFolder::open(dir / path), inside);
  };
  for (const char* path : {"data", "data/db/yara", "swapped/db", "elsewhere/../swapped/db"}) {
    EXPECT_THAT(held_within(path), ::testing::Optional(true)) << path;
  }
  for (const char* path : {"elsewhere", "."}) {
    EXPECT_THAT(held_within(path), ::testing::Optional(false)) << path;
  }
  const HeldFolder yara = *HeldFolder::open(dir / "data/db/yara");
  std::filesystem::rename(dir / "data/db/yara", dir / "elsewhere/yara");
  EXPECT_THAT(lies_within(yara, inside), ::testing::Optional(false));
}

}  // namespace
}  // namespace brackwen
