// The full engine of a folder scan through the test shell, with the real daemon or the fake one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "clamd/resident_files.h"
#include "clamd/resident_scan.h"
#include "commands/test_files.h"
#include "platform/files.h"
#include "shell/test_shell_fixture.h"  // tests/shell
#include "support/md5_hex.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using ::brackwen::testing::md5_hex;
using namespace std::chrono_literals;
using namespace shell_test;
using ::testing::HasSubstr;
using ::testing::Not;

// The full engine of a folder scan, with Debian's real daemon or the fake one (FAKE_CLAMD).
class TestShellFullEngineTest : public TestShellTest {
 protected:
  void SetUp() override {}

  void TearDown() override {
    TestShellTest::TearDown();
    // The daemon's run folder lies outside the data folder.
    std::error_code ignored;
    std::filesystem::remove_all(files_.run_dir, ignored);
  }

  // The report of a finished folder scan of `folder` with the full engine.
  Json deep_scan(const std::filesystem::path& folder) {
    return scan_folder(folder, /*quarantine=*/false, /*official=*/true);
  }

  ResidentFiles files_ = resident_files(home_ / "engine");
};

// The daemon is reached through its local socket alone: the deep scan finds EICAR, and what
// the daemon was handed names no TCP port.
TEST_F(TestShellFullEngineTest, ADeepScanFindsEicarThroughTheDaemonsLocalSocket) {
  constexpr const char* kDaemon = "/usr/sbin/clamd";
  if (!std::filesystem::exists(kDaemon)) GTEST_SKIP() << "clamav-daemon is not installed";
  home_.write("db/clamav/test.hdb", md5_hex(eicar_test_text()) + ":68:Brackwen.Test.Eicar\n");
  start({{"BRACKWEN_CLAMD", kDaemon}});
  testing::TempDir target;
  target.write("eicar.com", eicar_test_text());
  target.write("clean.txt", "nothing here\n");

  Json report = deep_scan(target.path());
  EXPECT_EQ(report["engines"], Json::array({"full engine (BRACKWEN_CLAMD)"})) << report.dump();
  ASSERT_EQ(report["results"].size(), 1u) << report.dump();
  EXPECT_EQ(report["results"][0]["path"],
            (std::filesystem::canonical(target.path()) / "eicar.com").string());
  EXPECT_EQ(report["results"][0]["detections"][0]["engine"], "clamav-official");
  EXPECT_THAT(report["results"][0]["detections"][0]["name"].get<std::string>(),
              HasSubstr("Brackwen.Test.Eicar"));

  const std::string config = read_file(files_.config).value_or("");
  EXPECT_THAT(config, HasSubstr("\nLocalSocket " + files_.socket.string() + "\n"));
  EXPECT_THAT(config, ::testing::Not(HasSubstr("TCP")));
  // The daemon that the scan started was stopped, and took its socket with it.
  EXPECT_FALSE(std::filesystem::exists(files_.socket));
  EXPECT_FALSE(std::filesystem::exists(files_.pid));
}

// A daemon that answers PING and then never answers MULTISCAN: past the receive time-out the
// full-engine step fails, the scan ends and gives the slot back.
TEST_F(TestShellFullEngineTest, ADaemonSilentPastTheReceiveTimeOutFailsTheFullEngineStep) {
  start({{"BRACKWEN_CLAMD", FAKE_CLAMD}, {"FAKE_CLAMD_MULTISCAN", "silent"}}, "",
        "http://127.0.0.1:9/latest", {"--daemon-receive-timeout", "2"});
  testing::TempDir target;
  target.write("clean.txt", "nothing here\n");
  for (int scan = 1; scan <= 2; ++scan) {
    SCOPED_TRACE(scan);
    Json report = deep_scan(target.path());
    EXPECT_EQ(report["engines"],
              Json::array({"full engine (BRACKWEN_CLAMD)",
                           "full engine: not run (Connection timed out (os error 110))"}))
        << report.dump();
    EXPECT_LT(report["seconds"].get<double>(), 60.0);
    EXPECT_EQ(report["cancelled"], false);
    EXPECT_EQ((*parse_json(invoke("scan_status").body))["phase"], "done");
    // The daemon the scan started was told to stop, and did.
    EXPECT_FALSE(std::filesystem::exists(files_.socket));
  }
}

// A daemon that streams far more reply than any scan gives: the shell keeps the hits alone, so
// its memory hardly grows; and a reply with more hits than the bound fails the step saying so.
TEST_F(TestShellFullEngineTest, AFloodingDaemonLeavesTheShellsMemoryAsItWas) {
  constexpr uint64_t kFloodBytes = 128ull << 20;
  std::vector<std::pair<std::string, std::string>> environment = for_measuring_memory();
  environment.emplace_back("BRACKWEN_CLAMD", FAKE_CLAMD);
  environment.emplace_back("FAKE_CLAMD_MULTISCAN", fmt::format("flood:{}", kFloodBytes));
  start(environment);
  testing::TempDir target;
  target.write("eicar.com", eicar_test_text());
  std::this_thread::sleep_for(1s);  // the start-up work settles
  reset_peak_memory();
  const uint64_t before = peak_memory_kib();
  Json report = deep_scan(target.path());
  const uint64_t grown_kib = peak_memory_kib() - before;
  EXPECT_LT(grown_kib, 24 * 1024) << "the shell's peak memory grew by " << grown_kib << " KiB";
  EXPECT_EQ(report["engines"], Json::array({"full engine (BRACKWEN_CLAMD)"})) << report.dump();
  ASSERT_EQ(report["results"].size(), 1u) << report.dump().substr(0, 2000);
  EXPECT_EQ(report["results"][0]["detections"][0]["name"], "Fake.Eicar");

  TearDown();
  environment.back().second = fmt::format("found:{}", kMaxResidentHits + 1);
  start(environment);
  report = deep_scan(target.path());
  EXPECT_EQ(report["engines"],
            Json::array({"full engine (BRACKWEN_CLAMD)",
                         fmt::format("full engine: not run (the engine's reply was too large: "
                                     "more than {} detections)",
                                     kMaxResidentHits)}))
      << report.dump().substr(0, 2000);
  EXPECT_EQ(report["infected"], 0);
}

}  // namespace
}  // namespace brackwen
