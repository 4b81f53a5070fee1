// The deep pass of a folder scan through the real ClamAV daemon on its local socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clamd/resident_client.h"
#include "clamd/resident_files.h"
#include "job_fixture.h"
#include "jobs/scan_job.h"
#include "support/matchers.h"
#include "support/md5_hex.h"

namespace brackwen {
namespace {

using ::brackwen::testing::IsOk;
using ::brackwen::testing::md5_hex;
using ::brackwen::testing::ScopedEnvironment;
using ::brackwen::testing::TempDir;
using ::brackwen::testing::wait_for_scan;
using ::testing::ElementsAre;

constexpr const char* kDaemon = "/usr/sbin/clamd";

class ClamdScanJobTest : public ::testing::Test {
 protected:
  // The daemon's run folder lies outside the data folder.
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(files_.run_dir, ignored);
  }

  TempDir home_;
  ResidentFiles files_ = resident_files(home_ / "engine");
};

TEST_F(ClamdScanJobTest, FolderScanWithTheFullEngineStartsUsesAndStopsTheDaemon) {
  if (!std::filesystem::exists(kDaemon)) GTEST_SKIP() << "clamav-daemon is not installed";
  ScopedEnvironment environment;
  environment.set("BRACKWEN_CLAMD", kDaemon);
  home_.write("db/clamav/test.hdb", md5_hex(eicar_test_text()) + ":68:Brackwen.Test.Eicar\n");
  TempDir target;
  target.write("eicar.com", eicar_test_text());
  target.write("clean.txt", "nothing here\n");
  // No signatures are loaded: the full engine alone may still scan a folder.
  auto app = std::make_shared<App>(home_.path());

  ASSERT_THAT(request_scan(app, "folder", target.path().native(), false, /*official=*/true),
              IsOk());
  const ScanReport report = *wait_for_scan(*app, std::chrono::seconds(300))->result.copy();
  EXPECT_THAT(report.engines, ElementsAre("full engine (BRACKWEN_CLAMD)"));
  EXPECT_EQ(report.infected, 1u);
  ASSERT_EQ(report.results.size(), 1u);
  EXPECT_EQ(report.results[0].path.filename(), "eicar.com");
  ASSERT_EQ(report.results[0].detections.size(), 1u);
  EXPECT_EQ(report.results[0].detections[0].engine, EngineKind::kClamavOfficial);
  EXPECT_EQ(app->scan_job.copy()->phase.copy(), "done");
  EXPECT_FALSE(resident_ping(files_.socket)) << "the daemon this scan started is still running";
}

TEST_F(ClamdScanJobTest, DaemonThatCannotStartBecomesAnEnginesLine) {
  ScopedEnvironment environment;
  environment.set("BRACKWEN_CLAMD", "/nowhere/clamd");
  TempDir target;
  target.write("clean.txt", "nothing here\n");
  auto app = std::make_shared<App>(home_.path());
  ASSERT_THAT(request_scan(app, "folder", target.path().native(), false, true), IsOk());
  const ScanReport report = *wait_for_scan(*app)->result.copy();
  ASSERT_EQ(report.engines.size(), 1u);
  EXPECT_THAT(report.engines[0], ::testing::StartsWith("full engine: not run ("));
  EXPECT_EQ(report.infected, 0u);
}

}  // namespace
}  // namespace brackwen
