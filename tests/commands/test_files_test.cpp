/*
 * Checks where the two test files are written and when writing them is refused. Each test points
 * TMPDIR at a fresh folder, so the user's own folder and the one inside it start out absent, and a
 * test can put a directory, a link or a foreign owner in the way before the call. The two files
 * are not equal: failing to write the plain one fails the call, while failing to write the EICAR
 * one is only reported in the answer.
 */
#include "commands/test_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/digest.h"
#include "base/json.h"
#include "platform/files.h"
#include "support/matchers.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using ::brackwen::testing::HasErrorMessage;
using ::brackwen::testing::IsOk;
using ::brackwen::testing::ScopedEnvironment;
using ::brackwen::testing::TempDir;
using ::testing::HasSubstr;

// Points TMPDIR at a fresh folder for one test: the user's own temporary folder is
// "brackwen-{uid}" in it.
class TestFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { environment_.set("TMPDIR", temp_.path().native()); }
  std::filesystem::path own_temp() const { return temp_ / fmt::format("brackwen-{}", ::geteuid()); }
  std::filesystem::path folder() const { return own_temp() / "Brackwen test file"; }
  // The folders as a first call makes them.
  void make_folder() const {
    // Made with mkdir because the mode matters: create_directories would leave it to the umask,
    // usually 0755, and the call would refuse the folder.
    ASSERT_EQ(::mkdir(own_temp().c_str(), 0700), 0);
    std::filesystem::create_directories(folder());
  }

  TempDir temp_;
  ScopedEnvironment environment_;
};

TEST_F(TestFilesTest, WritesBothFilesTwice) {
  // The second round finds the folders and files already there and must give the same answer, so
  // existing files are no error.
  for (int call = 0; call < 2; ++call) {
    auto files = write_test_files();
    ASSERT_THAT(files, IsOk());
    EXPECT_EQ(to_compact_json(*files),
              fmt::format(R"({{"dir":"{}","eicar":true,"eicar_error":null}})", folder().native()));
  }
  EXPECT_EQ(read_file(folder() / "brackwen-test-file.txt"), std::string(kTestFileContents));
  EXPECT_EQ(read_file(folder() / "eicar.com"), eicar_test_text());
  const std::string eicar = eicar_test_text();
  ASSERT_EQ(eicar.size(), 68u);
  const Sha256Digest digest = sha256(eicar);
  EXPECT_EQ(digest[0], 0x27);  // the published EICAR SHA-256 begins 275a021b
  EXPECT_EQ(digest[1], 0x5a);
  struct stat own;
  ASSERT_EQ(::stat(own_temp().c_str(), &own), 0);
  // The mask keeps the setuid, setgid and sticky bits too, so the mode must be exactly 0700.
  EXPECT_EQ(own.st_mode & 07777, 0700u);
}

// The user's temporary folder must be this user's alone: one that others may enter is refused.
TEST_F(TestFilesTest, RefusesAUserTemporaryFolderOthersMayEnter) {
  ASSERT_EQ(::mkdir(own_temp().c_str(), 0755), 0);
  EXPECT_THAT(write_test_files(),
              HasErrorMessage(own_temp().string() + " has mode 0755, not 0700; it is not used"));
  // The refusal comes before the inner folder is made, so nothing is left in a folder others can
  // enter.
  EXPECT_FALSE(std::filesystem::exists(folder()));
}

TEST_F(TestFilesTest, FailedEicarWriteStillSucceedsAfterTheOwnFile) {
  make_folder();
  // A directory in the file's place makes the write fail for root as well, where taking away
  // permissions would not.
  std::filesystem::create_directories(folder() / "eicar.com");
  auto files = write_test_files();
  ASSERT_THAT(files, IsOk());
  EXPECT_EQ((*files)["eicar"], false);
  EXPECT_EQ((*files)["eicar_error"], "Is a directory (os error 21)");
  EXPECT_EQ(read_file(folder() / "brackwen-test-file.txt"), std::string(kTestFileContents));
}

TEST_F(TestFilesTest, OwnFileThatCannotBeWrittenFailsTheCall) {
  make_folder();
  // The plain file is written first, and its failure ends the call, so eicar.com is not attempted.
  std::filesystem::create_directories(folder() / "brackwen-test-file.txt");
  EXPECT_THAT(write_test_files(), HasErrorMessage("Is a directory (os error 21)"));
  EXPECT_FALSE(std::filesystem::exists(folder() / "eicar.com"));
}

TEST_F(TestFilesTest, RefusesALinkedFolderAndNeverWritesThroughALink) {
  TempDir elsewhere;
  ASSERT_EQ(::mkdir(own_temp().c_str(), 0700), 0);
  // The link leads to a real folder this user owns, so only a check of the link itself, and not of
  // its target, can refuse it.
  std::filesystem::create_directory_symlink(elsewhere.path(), folder());
  EXPECT_THAT(write_test_files(), HasErrorMessage(HasSubstr("is a link; it is not used")));
  // Removes the link and not the folder it leads to, which clears the place for a real folder.
  std::filesystem::remove(folder());

  std::filesystem::create_directories(folder());
  // The target does not exist, so a write that followed the link would create it; the check on
  // "planted" below would show that.
  std::filesystem::create_symlink(elsewhere / "planted", folder() / "eicar.com");
  EXPECT_THAT(write_test_files(),
              HasErrorMessage(folder().string() +
                              " holds a link where eicar.com goes; nothing was written there"));
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "planted"));
  // The plain file normally goes first, so its absence shows that links are looked for before
  // either file is written.
  EXPECT_FALSE(std::filesystem::exists(folder() / "brackwen-test-file.txt"));
}

TEST_F(TestFilesTest, RefusesAFolderOfAnotherUser) {
  make_folder();
  // Changing a file's owner needs root, so without it the test stops here and fails. Only the
  // inner folder changes hands; the one around it still passes its check.
  ASSERT_EQ(::chown(folder().c_str(), 12345, 12345), 0) << "needs root to hand the folder over";
  EXPECT_THAT(write_test_files(), HasErrorMessage(HasSubstr("belongs to another user")));
  EXPECT_FALSE(std::filesystem::exists(folder() / "brackwen-test-file.txt"));

  // Another user who made this user's temporary folder first: refused before anything else.
  ASSERT_EQ(::chown(own_temp().c_str(), 12345, 12345), 0);
  // Both folders now belong to the other user, and the message names the outer one, so that is the
  // one checked first.
  EXPECT_THAT(write_test_files(),
              HasErrorMessage(own_temp().string() + " belongs to another user; it is not used"));
}

}  // namespace
}  // namespace brackwen
