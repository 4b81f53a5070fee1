#include "platform/file_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/os_error.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

namespace fs = std::filesystem;
using testing::HasErrorKind;
using testing::HasOsCode;
using testing::IsOk;
using testing::TempDir;

// What each policy makes of each kind of thing at a path: a regular file opens under every
// policy, and the refusals are the same errors whichever policy refuses. What the open itself
// found there and refused is told apart from the system's failures by its kind.
TEST(OpenFileTest, EachPolicyOpensOnlyARegularFileReachedAsItAllows) {
  TempDir dir;
  dir.write("data/file", "bytes");
  dir.write("other/file", "other");
  fs::create_symlink(dir / "data/file", dir / "data/file-link");
  fs::create_directory_symlink(dir / "other", dir / "data/folder-link");
  fs::create_directory(dir / "data/folder");
  ASSERT_EQ(::mkfifo((dir / "data/fifo").c_str(), 0600), 0);
  const HeldFolder data = *HeldFolder::open(dir / "data");

  struct Case {
    fs::path relative;
    OpenPolicy policy;
    std::optional<int> refused;  // the error's code, none when the file opens
  };
  constexpr auto kFollow = OpenPolicy::kFollowLinks;
  constexpr auto kNoLast = OpenPolicy::kNoLinkAtLastStep;
  constexpr auto kBeneath = OpenPolicy::kBeneathHeldFolder;
  const std::vector<Case> cases = {
      {"file", kFollow, {}},
      {"file", kNoLast, {}},
      {"file", kBeneath, {}},
      {"file-link", kFollow, {}},
      {"file-link", kNoLast, ELOOP},
      {"file-link", kBeneath, ELOOP},
      {"folder-link/file", kFollow, {}},
      {"folder-link/file", kNoLast, {}},  // a link above the last step is followed
      {"folder-link/file", kBeneath, ELOOP},
      {"../other/file", kBeneath, EXDEV},
      {"folder", kFollow, EISDIR},
      {"folder", kNoLast, EISDIR},
      {"folder", kBeneath, EISDIR},
      {"fifo", kFollow, EINVAL},  // refused without blocking
      {"fifo", kNoLast, EINVAL},
      {"fifo", kBeneath, EINVAL},
      {"missing", kFollow, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative.string() + " policy " + std::to_string(static_cast<int>(c.policy)));
    const bool beneath = c.policy == kBeneath;
    auto file = open_file(beneath ? c.relative : dir / "data" / c.relative, c.policy,
                          {.beneath = beneath ? &data : nullptr});
    if (c.refused) {
      EXPECT_THAT(file, HasOsCode(*c.refused));
      const bool found_and_refused = *c.refused == EISDIR || *c.refused == EINVAL;
      EXPECT_EQ(!file && file.error().kind() == ErrorKind::kNotTheFileAsked, found_and_refused);
    } else {
      ASSERT_THAT(file, IsOk());
      EXPECT_EQ(file->status().kind, FileKind::kRegular);
    }
  }
}

// With an expected identity, only that object opens: a file put in its place is refused as
// another, and the reader keeps the status of the file it opened.
TEST(OpenFileTest, AnExpectedIdentityRefusesAnotherFileAtThePath) {
  TempDir dir;
  const fs::path path = dir.write("file", "first");
  const FileIdentity listed = file_status(path, /*follow_links=*/false)->identity;
  auto same = open_file(path, OpenPolicy::kNoLinkAtLastStep, {.expected = listed});
  ASSERT_THAT(same, IsOk());
  EXPECT_EQ(same->status().identity, listed);
  EXPECT_EQ(same->status().size, 5u);

  dir.write("replacement", "second");
  fs::rename(dir / "replacement", path);
  EXPECT_THAT(open_file(path, OpenPolicy::kNoLinkAtLastStep, {.expected = listed}),
              HasOsCode(ESTALE));
  EXPECT_THAT(open_file(path, OpenPolicy::kFollowLinks, {.expected = listed}), HasOsCode(ESTALE));
  EXPECT_THAT(open_file(path, OpenPolicy::kFollowLinks, {.expected = listed}),
              HasErrorKind(ErrorKind::kNotTheFileAsked));
}

// A held folder goes with the policy that resolves beneath it, and only with that one.
TEST(OpenFileTest, AHeldFolderThatDoesNotFitThePolicyIsRefused) {
  TempDir dir;
  const fs::path path = dir.write("file", "bytes");
  const HeldFolder folder = *HeldFolder::open(dir.path());
  EXPECT_THAT(open_file("file", OpenPolicy::kBeneathHeldFolder), HasOsCode(EINVAL));
  EXPECT_THAT(open_file(path, OpenPolicy::kFollowLinks, {.beneath = &folder}), HasOsCode(EINVAL));
}

// A reader reads what the file holds now, to its end however it grew, and tells that it changed.
TEST(OpenFileTest, ReadsToTheEndAndSeesAChangeSinceTheOpen) {
  TempDir dir;
  const fs::path path = dir.write("file", "abc");
  auto file = open_file(path, OpenPolicy::kFollowLinks);
  ASSERT_THAT(file, IsOk());
  EXPECT_EQ(file->changed_since_open(), false);
  dir.write("file", "abcdef");  // the same file written again, longer
  EXPECT_EQ(file->changed_since_open(), true);
  EXPECT_EQ(file->read_to_end(), "abcdef");
  std::string middle(2, '\0');
  EXPECT_EQ(file->read_full_at(2, std::as_writable_bytes(std::span(middle))), 2u);
  EXPECT_EQ(middle, "cd");
}

}  // namespace
}  // namespace brackwen
