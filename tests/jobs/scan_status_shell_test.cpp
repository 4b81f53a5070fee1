// The scan status through the test shell while slow work runs beside it: a poll must not wait for
// a vault move of a large file or for the writing of a large report.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>

#include "base/json.h"
#include "report/scan_report.h"
#include "shell/test_shell_fixture.h"  // tests/shell
#include "state/scan_report_file.h"

namespace brackwen {
namespace {

using namespace shell_test;

// A poll answers at once unless a lock keeps it waiting; a bound far above that, far below the
// seconds the move and the write take.
constexpr std::chrono::milliseconds kPollBound{500};

// A last report of many results and one large file with a detection, moved into the vault from
// the report after a restart: the move reads, copies and checks the whole file, then rewrites
// the large report. Every scan_status poll meanwhile answers within the bound.
TEST_F(TestShellTest, ScanStatusAnswersWhileAFileIsMovedAndTheReportWritten) {
  TearDown();
  const std::filesystem::path big = home_.write("files/big.bin", "");
  std::filesystem::resize_file(big, std::uintmax_t{200} << 20);
  ScanReport report;
  for (int i = 0; i < 30000; ++i) {
    report.results.push_back(FileResult{.path = "/gone/file-" + std::to_string(i),
                                        .error = "skipped: larger than 256 MB"});
  }
  report.results.push_back(FileResult{
      .path = big, .size = std::uintmax_t{200} << 20,
      .detections = {{EngineKind::kHashList, "Big-Test", "own.txt"}}});
  ASSERT_TRUE(write_last_scan_report(home_.path(), report, /*create_folder=*/true));
  start({});

  const auto timed_status = [&] {
    const auto start = std::chrono::steady_clock::now();
    const HttpReply reply = invoke("scan_status");
    EXPECT_EQ(reply.status, 200);
    return std::chrono::steady_clock::now() - start;
  };
  const auto alone = timed_status();
  auto moved = std::async(std::launch::async, [&] {
    return invoke("quarantine_file", Json{{"path", big.string()}}.dump());
  });
  std::chrono::steady_clock::duration slowest{};
  int polls = 0;
  while (moved.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    slowest = std::max(slowest, timed_status());
    ++polls;
  }
  const HttpReply answer = moved.get();
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_FALSE(std::filesystem::exists(big));
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d); };
  EXPECT_GT(polls, 0);
  EXPECT_LT(slowest, kPollBound) << "slowest of " << polls << " polls: " << ms(slowest).count()
                                 << " ms; alone: " << ms(alone).count() << " ms";
}

}  // namespace
}  // namespace brackwen
