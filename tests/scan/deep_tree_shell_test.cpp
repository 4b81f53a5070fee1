// A file deeper than the longest whole path the system takes, through the test shell: every
// scan kind reaches it, folder by folder, however long its whole path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/json.h"
#include "commands/test_files.h"
#include "shell/test_shell_fixture.h"  // tests/shell
#include "support/deep_tree.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using namespace std::chrono_literals;
using namespace shell_test;

constexpr std::size_t kLevels = 12'000;

void expect_found(const Json& report, const std::filesystem::path& file) {
  EXPECT_EQ(report["infected"], 1) << report["unreadable_samples"].dump();
  EXPECT_EQ(report["unreadable_folders"], 0) << report["unreadable_samples"].dump();
  ASSERT_EQ(report["results"].size(), 1u);
  EXPECT_EQ(report["results"][0]["path"], file.string());
}

TEST_F(TestShellTest, AFileBelowTwelveThousandFoldersIsFoundByEveryScanAndTheWatch) {
  TearDown();
  testing::TempDir profile;
  home_.write("db/hashes/own.txt",
              "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f Eicar-Own\n");
  const std::filesystem::path watched = profile.write("Watched/.keep", "").parent_path();
  home_.write("app-settings.json", Json({{"watch_on", true},
                                         {"watch_quarantine", false},
                                         {"watch_extra", {watched.string()}},
                                         {"watch_removed", Json::array()}})
                                       .dump());
  const std::filesystem::path downloads = profile.write("Downloads/.keep", "").parent_path();
  testing::DeepTree tree(downloads, kLevels);
  const std::filesystem::path file = tree.add_file("eicar.com", eicar_test_text());
  ASSERT_GT(file.native().size(), 24'000u);
  testing::DeepTree watched_tree(watched, kLevels);
  start({{"HOME", profile.path().string()}, {"TMPDIR", downloads.string()}}, "",
        "http://127.0.0.1:9/latest", {"--full-scan-root", profile.path().string()});
  wait_until_loaded();

  expect_found(scan_folder(downloads, /*quarantine=*/false), file);

  for (const char* kind : {"quick", "full"}) {
    SCOPED_TRACE(kind);
    HttpReply started =
        invoke("scan_start",
               Json{{"kind", kind}, {"folder", nullptr}, {"quarantine", false}, {"official", false}}
                   .dump());
    ASSERT_EQ(started.status, 200) << started.body;
    expect_found(wait_until_idle("scan_status")["report"], file);
  }

  const auto status = [&] { return invoke("watch_status"); };
  ASSERT_EQ(poll_until(status, [](const Json& v) { return v["running"] == true; })["running"],
            true);
  // The worker watches the folders of the tree after it reports running; a file written before
  // it reached the bottom goes unnoticed, so a new one is written until one is caught.
  Json caught;
  std::filesystem::path late;
  for (int attempt = 0; attempt < 10 && caught["events"].empty(); ++attempt) {
    late = watched_tree.add_file("late-" + std::to_string(attempt) + ".com", eicar_test_text());
    caught = poll_until(status, [](const Json& v) { return v["events"].size() > 0; });
  }
  ASSERT_EQ(caught["events"].size(), 1u) << caught["error"].dump();
  EXPECT_EQ(caught["events"][0]["result"]["path"], late.string());
  EXPECT_EQ(caught["error"], nullptr);
}

}  // namespace
}  // namespace brackwen
