#include "platform/held_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <span>

#include "platform/file_reader.h"
#include "platform/os_error.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

namespace fs = std::filesystem;
using testing::HasError;
using testing::IsOk;
using testing::TempDir;

// A tree with a real folder, a link to another folder, a linked file and a link to the root.
class HeldFolderTest : public ::testing::Test {
 protected:
  HeldFolderTest() {
    file_ = dir_.write("root/real/file", "bytes");
    dir_.write("elsewhere/file", "other");
    fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "root/linked");
    fs::create_symlink(file_, dir_ / "root/real/file-link");
    fs::create_directory_symlink(dir_ / "root", dir_ / "root-link");
  }

  static HeldFolder held(const fs::path& path) { return *HeldFolder::open(path); }

  TempDir dir_;
  fs::path file_;
};

// What open_file() beneath the folder reads of a small file: its bytes, or the error's text.
std::string read_beneath(const HeldFolder& folder, const fs::path& relative, fs::path* link) {
  auto file =
      open_file(relative, OpenPolicy::kBeneathHeldFolder, {.beneath = &folder, .link = link});
  if (!file) return file.error().full_text();
  std::string bytes(64, '\0');
  auto got = file->read_full_at(0, std::as_writable_bytes(std::span(bytes)));
  if (!got) return got.error().full_text();
  bytes.resize(*got);
  return bytes;
}

TEST_F(HeldFolderTest, OpensNothingThroughALinkBeneathTheFolder) {
  const std::string loop = os_error(ELOOP).full_text();
  const std::string outside = os_error(EXDEV).full_text();
  struct Case {
    fs::path root, relative;
    std::string outcome;  // the bytes, or the error's text
    fs::path link;        // the link named, if any
  };
  const std::vector<Case> cases = {
      {dir_ / "root", "real/file", "bytes", {}},
      {dir_ / "root", "real//./file", "bytes", {}},
      {dir_ / "root-link", "real/file", "bytes", {}},  // the folder itself may be held through one
      {dir_ / "root", "linked/file", loop, dir_ / "root/linked"},
      {dir_ / "root", "real/file-link", loop, {}},  // the file itself a link: refused, not named
      {dir_ / "root", "real/../../elsewhere/file", outside, {}},
      {dir_ / "root", dir_ / "elsewhere/file", outside, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative.string());
    fs::path link;
    EXPECT_EQ(read_beneath(held(c.root), c.relative, &link), c.outcome);
    EXPECT_EQ(link, c.link);
  }
  fs::path link;
  EXPECT_THAT(held(dir_ / "root").folder("linked/inner", false, &link),
              HasError(os_error(ELOOP).full_text()));
  EXPECT_EQ(link, dir_ / "root/linked");
  auto described = held(dir_ / "root").status("linked");
  ASSERT_THAT(described, IsOk());
  EXPECT_EQ(described->kind, FileKind::kLink);
}

// The held folder stays itself when a folder above it is moved and replaced by a link to a
// folder with the same names: what lies beneath it, and where it lies, are its own.
TEST_F(HeldFolderTest, StaysTheFolderItWasWhenItsParentBecomesALink) {
  const HeldFolder real = held(dir_ / "root/real");
  EXPECT_EQ(real.path(), dir_ / "root/real");
  fs::rename(dir_ / "root", dir_ / "root.old");
  fs::create_directories(dir_ / "decoy/real");
  fs::create_directory_symlink(dir_ / "decoy", dir_ / "root");
  fs::path link;
  EXPECT_EQ(read_beneath(real, "file", &link), "bytes");
  EXPECT_EQ(real.location(), fs::canonical(dir_ / "root.old/real"));
  EXPECT_EQ(real.identity(), held(dir_ / "root.old/real").identity());
  EXPECT_NE(real.identity(), held(dir_ / "root/real").identity());
}

TEST_F(HeldFolderTest, RemovalTakesOnlyTheFileThatWasRead) {
  const HeldFolder root = held(dir_ / "root");
  auto read = open_file("real/file", OpenPolicy::kBeneathHeldFolder, {.beneath = &root});
  ASSERT_THAT(read, IsOk());
  const FileIdentity identity = read->status().identity;
  dir_.write("root/real/other", "bytes");
  EXPECT_THAT(root.remove_file("real/other", identity), HasError(os_error(ESTALE).full_text()));
  EXPECT_TRUE(fs::exists(dir_ / "root/real/other"));
  // The file's folder swapped for a link to a folder that holds a file of the same name.
  fs::rename(dir_ / "root/real", dir_ / "root/moved");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "root/real");
  fs::path link;
  EXPECT_THAT(root.remove_file("real/file", identity, &link),
              HasError(os_error(ELOOP).full_text()));
  EXPECT_EQ(link, dir_ / "root/real");
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere/file"));
  fs::remove(dir_ / "root/real");
  fs::rename(dir_ / "root/moved", dir_ / "root/real");
  EXPECT_THAT(root.remove_file("real/file", identity), IsOk());
  EXPECT_FALSE(fs::exists(file_));
}

// From the file system's root, no component may be a link; missing folders are made on request,
// and a file where a folder must be stays in the way.
TEST_F(HeldFolderTest, OpensAPathFromTheTopWithoutLinksAndMakesWhatIsMissing) {
  const fs::path top = fs::canonical(dir_.path());
  fs::path link;
  EXPECT_THAT(HeldFolder::open_without_links(top / "root-link/real", false, &link),
              HasError(os_error(ELOOP).full_text()));
  EXPECT_EQ(link, top / "root-link");
  link.clear();
  EXPECT_THAT(HeldFolder::open_without_links(top / "root/linked/deeper", true, &link),
              HasError(os_error(ELOOP).full_text()));
  EXPECT_EQ(link, top / "root/linked");
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere/deeper"));
  EXPECT_THAT(HeldFolder::open_without_links(top / "root/real/file/x", true, nullptr),
              HasError(os_error(ENOTDIR).full_text()));

  auto made = HeldFolder::open_without_links(top / "root/new/deeper", true, &link);
  ASSERT_THAT(made, IsOk());
  EXPECT_EQ(made->path(), top / "root/new/deeper");
  EXPECT_TRUE(fs::is_directory(top / "root/new/deeper"));
  auto created = made->create_file("x.exe", 0600);
  ASSERT_THAT(created, IsOk());
  EXPECT_THAT(created->write(std::as_bytes(std::span<const char>("abc"))), IsOk());
  EXPECT_THAT(created->close(), IsOk());
  EXPECT_THAT(made->sync(), IsOk());
  EXPECT_THAT(made->create_file("x.exe", 0600), HasError(os_error(EEXIST).full_text()));
  fs::create_symlink(top / "nowhere", top / "root/new/deeper/dangling");
  EXPECT_THAT(made->create_file("dangling", 0600), HasError(os_error(EEXIST).full_text()));
  EXPECT_FALSE(fs::exists(top / "nowhere"));
}

TEST(PathBelowTest, GivesThePathBeneathAFolderOrNone) {
  EXPECT_EQ(path_below("/a/b", "/a/b/c/d"), fs::path("c/d"));
  EXPECT_EQ(path_below("/a/b/", "/a/./b//c"), fs::path("c"));
  EXPECT_EQ(path_below("/a/b", "/a/b"), fs::path());
  EXPECT_EQ(path_below("/", "/a"), fs::path("a"));
  EXPECT_EQ(path_below("/a/b", "/a/bc"), std::nullopt);
  EXPECT_EQ(path_below("/a/b", "/a"), std::nullopt);
  EXPECT_EQ(path_below("/a/b", "/a/b/../c"), std::nullopt);
}

}  // namespace
}  // namespace brackwen
