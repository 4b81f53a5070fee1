// The test files on a machine that several users share, through the test shell run as each.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "shell/test_shell_fixture.h"  // tests/shell
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using namespace shell_test;

class TestShellTestFilesTest : public TestShellTest {
 protected:
  void SetUp() override {}

  // Hands the data folder, and all in it, to `uid`.
  void hand_data_folder_to(uint32_t uid) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.path())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
    }
    ASSERT_EQ(::chown(home_.path().c_str(), uid, uid), 0);
  }
};

// One user's test files do not keep the next from theirs: each gets a folder of their own in the
// shared temporary folder, theirs alone.
TEST_F(TestShellTestFilesTest, EachUserOfAMachineGetsTestFilesOfTheirOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "running the shell as two users needs root";
  testing::TempDir shared;  // stands for /tmp: everyone may write there, the sticky bit is set
  ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
  for (const uint32_t uid : {2002u, 2003u}) {
    SCOPED_TRACE(uid);
    hand_data_folder_to(uid);
    start({{"TMPDIR", shared.path().string()}}, "", "http://127.0.0.1:9/latest", {},
          {"/usr/bin/setpriv", fmt::format("--reuid={}", uid), fmt::format("--regid={}", uid),
           "--clear-groups"});
    HttpReply written = invoke("eicar_folder");
    ASSERT_EQ(written.status, 200) << written.body;
    const std::filesystem::path own = shared / fmt::format("brackwen-{}", uid);
    EXPECT_EQ(*parse_json(written.body), Json({{"dir", (own / "Brackwen test file").string()},
                                               {"eicar", true},
                                               {"eicar_error", nullptr}}));
    struct stat made;
    ASSERT_EQ(::stat(own.c_str(), &made), 0);
    EXPECT_EQ(made.st_uid, uid);
    EXPECT_EQ(made.st_mode & 07777, 0700u);
    EXPECT_TRUE(std::filesystem::is_regular_file(own / "Brackwen test file" / "eicar.com"));
    TearDown();
    ignore_error(child_->wait(), "only collected");
  }
}

}  // namespace
}  // namespace brackwen
