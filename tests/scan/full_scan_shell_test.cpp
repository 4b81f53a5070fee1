// The full scan through the test shell, from a tree of its own: it keeps to the local disks of
// the running system and does not cross into other file systems mounted inside the tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/json.h"
#include "commands/test_files.h"
#include "platform/process.h"
#include "shell/test_shell_fixture.h"  // tests/shell
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using namespace shell_test;

// Whether this account may make a mount namespace of its own (user namespaces allowed).
bool can_mount_privately() {
  Result<CapturedRun> run =
      run_captured({.program = "/usr/bin/unshare",
                    .arguments = {"-rm", "/bin/sh", "-c", "mount -t tmpfs none /mnt"}},
                   std::chrono::seconds(20));
  return run && run->status.text() == "exit code: 0";
}

// A memory file system mounted inside the scanned tree, in a mount namespace of the shell's own,
// holds a detection the full scan must not reach; the detection on the tree's own disk is found.
TEST_F(TestShellTest, TheFullScanDoesNotCrossIntoAnotherFileSystemMountedInsideIt) {
  if (!can_mount_privately()) GTEST_SKIP() << "no private mount namespace for this account";
  TearDown();
  testing::TempDir tree;
  testing::TempDir outside;
  home_.write("db/hashes/own.txt",
              "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f Eicar-Own\n");
  const std::filesystem::path on_disk = tree.write("disk/eicar.com", eicar_test_text());
  const std::filesystem::path mounted = tree.write("mounted/.keep", "").parent_path();
  const std::filesystem::path source = outside.write("eicar.com", eicar_test_text());
  const std::string script = "mount -t tmpfs none '" + mounted.string() + "' && cp '" +
                             source.string() + "' '" + mounted.string() +
                             "/' && exec \"$0\" \"$@\"";
  start({}, "", "http://127.0.0.1:9/latest", {"--full-scan-root", tree.path().string()},
        {"/usr/bin/unshare", "-rm", "/bin/sh", "-c", script});
  wait_until_loaded();

  const Json plan = *parse_json(invoke("scan_plan", R"({"kind":"full","folder":null})").body);
  EXPECT_EQ(plan["notes"].back(), "Only the system drive (" + tree.path().string() +
                                      ") is scanned; other drives are left out.");
  HttpReply started =
      invoke("scan_start", R"({"kind":"full","folder":null,"quarantine":false,"official":false})");
  ASSERT_EQ(started.status, 200) << started.body;
  const Json report = wait_until_idle("scan_status")["report"];
  ASSERT_EQ(report["results"].size(), 1u) << report.dump();
  EXPECT_EQ(report["results"][0]["path"], on_disk.string());
  EXPECT_EQ(report["infected"], 1);

  // A folder scan of the same tree is what the user chose: it goes everywhere beneath it.
  EXPECT_EQ(scan_folder(tree.path(), /*quarantine=*/false)["infected"], 2);
}

}  // namespace
}  // namespace brackwen
