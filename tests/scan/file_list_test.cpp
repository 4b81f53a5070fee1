#include "scan/file_list.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace brackwen {
namespace {

// Enough files for several pieces and blocks, one path longer than a block, names that sort
// differently by text and by name ("a-b" before "a/b" as text, after it by name), a file listed
// twice, and files reached through a link at their root spread over the list.
TEST(FileListTest, FilesComeInPathOrderWithWhatTheWalkSaw) {
  std::vector<std::string> paths;
  for (int i = 0; i < 70000; ++i) paths.push_back(fmt::format("/t/{}/{:05}", i % 13, i));
  paths.insert(paths.end(),
               {"/t/a/b", "/t/a-b", "/t/a.b/c", "/t/a-b", "/t/1/" + std::string(1 << 21, 'x')});
  FileList list;
  std::map<std::string, ListedFile> seen;
  for (size_t i = 0; i < paths.size(); ++i) {
    const ListedFile file{.identity = {.device = 7, .inode = std::hash<std::string>()(paths[i])},
                          .followed_link = paths[i] == "/t/a.b/c" || i % 997 == 0};
    list.add(paths[i], file);
    seen[paths[i]] = file;
  }
  list.sort();

  std::vector<std::filesystem::path> expected(paths.begin(), paths.end());
  std::ranges::sort(expected);
  ASSERT_EQ(list.size(), expected.size());
  for (size_t i = 0; i < list.size(); ++i) {
    ASSERT_EQ(list.path(i), expected[i].native()) << i;
    ASSERT_EQ(list.path(i).data()[list.path(i).size()], '\0');
    const ListedFile& want = seen[expected[i].native()];
    ASSERT_EQ(list.seen(i).identity, want.identity) << expected[i];
    ASSERT_EQ(list.seen(i).followed_link, want.followed_link) << expected[i];
  }
}

TEST(FileListTest, AnEmptyListSorts) {
  FileList list;
  list.sort();
  EXPECT_EQ(list.size(), 0u);
}

}  // namespace
}  // namespace brackwen
