#include "commands/test_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/digest.h"
#include "base/json.h"
#include "platform/files.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using ::brackwen::testing::HasErrorMessage;
using ::brackwen::testing::IsOk;
using ::brackwen::testing::TempDir;
using ::testing::HasSubstr;

// Points TMPDIR at a fresh folder for one test.
class TestFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    ::setenv("TMPDIR", temp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) ::setenv("TMPDIR", saved_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  std::filesystem::path folder() const { return temp_ / "Brackwen test file"; }

  TempDir temp_;
  std::optional<std::string> saved_;
};

TEST_F(TestFilesTest, WritesBothFilesTwice) {
  for (int call = 0; call < 2; ++call) {
    auto files = write_test_files();
    ASSERT_THAT(files, IsOk());
    EXPECT_EQ(to_compact_json(*files),
              fmt::format(R"({{"dir":"{}","eicar":true,"eicar_error":null}})",
                          folder().native()));
  }
  EXPECT_EQ(read_file(folder() / "brackwen-test-file.txt"), std::string(kTestFileContents));
  EXPECT_EQ(read_file(folder() / "eicar.com"), eicar_test_text());
  const std::string eicar = eicar_test_text();
  ASSERT_EQ(eicar.size(), 68u);
  const Sha256Digest digest = sha256(eicar);
  EXPECT_EQ(digest[0], 0x27);  // the published EICAR SHA-256 begins 275a021b
  EXPECT_EQ(digest[1], 0x5a);
}

TEST_F(TestFilesTest, FailedEicarWriteStillSucceedsAfterTheOwnFile) {
  std::filesystem::create_directories(folder() / "eicar.com");
  auto files = write_test_files();
  ASSERT_THAT(files, IsOk());
  EXPECT_EQ((*files)["eicar"], false);
  EXPECT_EQ((*files)["eicar_error"], "Is a directory (os error 21)");
  EXPECT_EQ(read_file(folder() / "brackwen-test-file.txt"), std::string(kTestFileContents));
}

TEST_F(TestFilesTest, OwnFileThatCannotBeWrittenFailsTheCall) {
  std::filesystem::create_directories(folder() / "brackwen-test-file.txt");
  EXPECT_THAT(write_test_files(), HasErrorMessage("Is a directory (os error 21)"));
  EXPECT_FALSE(std::filesystem::exists(folder() / "eicar.com"));
}

TEST_F(TestFilesTest, RefusesALinkedFolderAndNeverWritesThroughALink) {
  TempDir elsewhere;
  std::filesystem::create_directory_symlink(elsewhere.path(), folder());
  EXPECT_THAT(write_test_files(), HasErrorMessage(HasSubstr("is a link; it is not used")));
  std::filesystem::remove(folder());

  std::filesystem::create_directories(folder());
  std::filesystem::create_symlink(elsewhere / "planted", folder() / "eicar.com");
  EXPECT_THAT(write_test_files(),
              HasErrorMessage(folder().string() +
                              " holds a link where eicar.com goes; nothing was written there"));
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "planted"));
  EXPECT_FALSE(std::filesystem::exists(folder() / "brackwen-test-file.txt"));
}

TEST_F(TestFilesTest, RefusesAFolderOfAnotherUser) {
  std::filesystem::create_directories(folder());
  ASSERT_EQ(::chown(folder().c_str(), 12345, 12345), 0) << "needs root to hand the folder over";
  EXPECT_THAT(write_test_files(), HasErrorMessage(HasSubstr("belongs to another user")));
  EXPECT_FALSE(std::filesystem::exists(folder() / "brackwen-test-file.txt"));
}

}  // namespace
}  // namespace brackwen
