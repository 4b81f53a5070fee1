#include "platform/file_ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/os_error.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

namespace fs = std::filesystem;
using testing::HasError;
using testing::IsOk;
using testing::TempDir;

// A tree with a real folder, a link to it and a linked file, scanned from `dir / "root"`.
class BelowRootTest : public ::testing::Test {
 protected:
  BelowRootTest() {
    file_ = dir_.write("root/real/file", "bytes");
    dir_.write("elsewhere/file", "other");
    fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "root/linked");
    fs::create_symlink(file_, dir_ / "root/real/file-link");
    fs::create_directory_symlink(dir_ / "root", dir_ / "root-link");
  }

  TempDir dir_;
  fs::path file_;
};

// What StampedFile::open_below reads of a small file: its bytes, or the error's text.
std::string read_below(const fs::path& root, const fs::path& path) {
  auto file = StampedFile::open_below(root, path);
  if (!file) return file.error().full_text();
  std::string bytes(64, '\0');
  auto got = file->read_at(0, bytes);
  if (!got) return got.error().full_text();
  bytes.resize(*got);
  return bytes;
}

TEST_F(BelowRootTest, ReadsFollowNoLinkBelowTheRoot) {
  const fs::path root = dir_ / "root";
  const std::string loop = os_error(ELOOP).full_text();
  const std::string outside = os_error(EXDEV).full_text();
  struct Case {
    fs::path root, path;
    std::string outcome;  // the bytes, or the error's text
  };
  const std::vector<Case> cases = {
      {root, root / "real/file", "bytes"},
      {root, root / "real//./file", "bytes"},
      {dir_ / "root-link", dir_ / "root-link/real/file", "bytes"},  // the root itself may be a link
      {root / "real/file", root / "real/file", "bytes"},            // a root that is the file
      {root, root / "linked/file", loop},
      {root, root / "real/file-link", loop},
      {root, dir_ / "elsewhere/file", outside},
      {root, root / "real/../../elsewhere/file", outside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(read_below(c.root, c.path), c.outcome);
  }
}

TEST_F(BelowRootTest, RemovalTakesOnlyTheFileThatWasRead) {
  const fs::path root = dir_ / "root";
  auto read = StampedFile::open_below(root, file_);
  ASSERT_THAT(read, IsOk());
  const fs::path other = dir_.write("root/real/other", "bytes");
  EXPECT_THAT(remove_file_below(root, other, read->stamp()),
              HasError(os_error(ESTALE).full_text()));
  EXPECT_TRUE(fs::exists(other));
  // The file's folder swapped for a link to a folder that holds a file of the same name.
  fs::rename(root / "real", root / "moved");
  fs::create_directory_symlink(dir_ / "elsewhere", root / "real");
  EXPECT_THAT(remove_file_below(root, file_, read->stamp()), HasError(os_error(ELOOP).full_text()));
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere/file"));
  fs::remove(root / "real");
  fs::rename(root / "moved", root / "real");
  EXPECT_THAT(remove_file_below(root, file_, read->stamp()), IsOk());
  EXPECT_FALSE(fs::exists(file_));
  // A root that is the file itself.
  const fs::path alone = dir_.write("alone", "x");
  auto alone_read = StampedFile::open_below(alone, alone);
  ASSERT_THAT(alone_read, IsOk());
  EXPECT_THAT(remove_file_below(alone, alone, alone_read->stamp()), IsOk());
  EXPECT_FALSE(fs::exists(alone));
}

}  // namespace
}  // namespace brackwen
