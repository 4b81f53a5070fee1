// A deep scan on a system without Debian's clamav-daemon, through the test shell: the system's
// folder of daemons is hidden behind an empty one in a mount namespace of the shell's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/json.h"
#include "shell/test_shell_fixture.h"  // tests/shell
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using namespace shell_test;

class TestShellMissingEngineTest : public TestShellTest {
 protected:
  void SetUp() override {}
};

// The report says what to do: install the package that brings clamd.
TEST_F(TestShellMissingEngineTest, TheDeepScanSaysWhichPackageBringsTheEngine) {
  if (::geteuid() != 0) GTEST_SKIP() << "hiding /usr/sbin needs a mount namespace (root)";
  start({{"PATH", "/usr/bin:/bin"}}, "", "http://127.0.0.1:9/latest", {},
        {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
         "mount -t tmpfs -o mode=755 none /usr/sbin && mount -t tmpfs -o mode=755 none "
         "/usr/local/sbin && exec \"$0\" \"$@\""});
  testing::TempDir target;
  target.write("clean.txt", "nothing here\n");
  Json report = scan_folder(target.path(), /*quarantine=*/false, /*official=*/true);
  EXPECT_EQ(report["engines"],
            Json::array({"full engine: not run (ClamAV engine (clamd) not found in the app's "
                         "engine folder; for the deep scan, install the package clamav-daemon "
                         "(sudo apt-get install clamav-daemon))"}))
      << report.dump();
}

}  // namespace
}  // namespace brackwen
