// The deep pass of a folder scan through the real ClamAV daemon on its local socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "clamd/resident_client.h"
#include "clamd/resident_engine.h"
#include "clamd/resident_files.h"
#include "job_fixture.h"
#include "jobs/scan_job.h"
#include "platform/files.h"
#include "platform/process.h"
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
  // A daemon a failed test left, and its run folder outside the data folder, go.
  void TearDown() override {
    ignore_error(stop_resident_engine(home_ / "engine"), "an engine never started needs no stop");
  }

  TempDir home_;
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
  EXPECT_FALSE(current_resident_files(home_ / "engine").has_value())
      << "the daemon this scan started is still running";
}

// The program's exit step while a deep scan runs: the scan is cancelled and the daemon it
// started ends with it, before the step returns, its run folder gone.
TEST_F(ClamdScanJobTest, ExitStepEndsTheDaemonOfARunningDeepScan) {
  if (!std::filesystem::exists(kDaemon)) GTEST_SKIP() << "clamav-daemon is not installed";
  ScopedEnvironment environment;
  environment.set("BRACKWEN_CLAMD", kDaemon);
  home_.write("db/clamav/test.hdb", md5_hex(eicar_test_text()) + ":68:Brackwen.Test.Eicar\n");
  TempDir target;
  for (int i = 0; i < 12000; ++i) target.write(fmt::format("f{:05}.txt", i), "clean\n");
  auto app = std::make_shared<App>(home_.path());
  ASSERT_THAT(request_scan(app, "folder", target.path().native(), false, /*official=*/true),
              IsOk());
  uint32_t daemon = 0;
  for (int i = 0; i < 6000 && daemon == 0; ++i) {
    auto files = current_resident_files(home_ / "engine");
    if (files && resident_ping(files->socket)) {
      daemon = static_cast<uint32_t>(std::stoul(read_file(files->pid).value_or("0")));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(daemon, 0u) << "the daemon never answered";

  end_scan_on_exit(*app);
  EXPECT_FALSE(scan_job_running(*app->scan_job.copy()));
  EXPECT_TRUE(app->scan_job.copy()->result.copy()->cancelled);
  // The daemon was the job's child and has been collected: its id names no process.
  auto line = process_command_line(daemon);
  EXPECT_TRUE(!line || line->empty()) << "the daemon " << daemon << " is still running";
  EXPECT_FALSE(current_resident_files(home_ / "engine").has_value());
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
