// The scan job and its report through the test shell: a status poll while slow work runs beside
// it (a vault move of a large file, the writing of a large report), a report that cannot be
// saved, a scan root that is a link to a file, and a scan whose pool worker throws.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <string>

#include "base/digest.h"
#include "base/json.h"
#include "commands/test_files.h"
#include "platform/files.h"
#include "report/scan_report.h"
#include "shell/test_shell_fixture.h"  // tests/shell
#include "state/scan_report_file.h"

namespace brackwen {
namespace {

using namespace shell_test;

// A last report of many results and one large file with a detection, moved into the vault from
// the report after a restart: the move reads, copies and checks the whole file, then rewrites
// the large report. A scan_status poll that waited behind the move would last about as long as
// the move itself; each poll meanwhile answers in a small part of that time, however slow the
// machine makes both.
TEST_F(TestShellTest, ScanStatusAnswersWhileAFileIsMovedAndTheReportWritten) {
  TearDown();
  const std::filesystem::path big = home_.write("files/big.bin", "");
  std::filesystem::resize_file(big, std::uintmax_t{200} << 20);
  ScanReport report;
  for (int i = 0; i < 30000; ++i) {
    report.results.push_back(FileResult{.path = "/gone/file-" + std::to_string(i),
                                        .error = "skipped: larger than 256 MB"});
  }
  report.results.push_back(
      FileResult{.path = big,
                 .size = std::uintmax_t{200} << 20,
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
  const auto move_started = std::chrono::steady_clock::now();
  // The move answers once it is done: under the sanitizers on a busy machine that can take
  // minutes.
  auto moved = std::async(std::launch::async, [&] {
    return invoke("quarantine_file", Json{{"path", big.string()}}.dump(), std::chrono::minutes(5));
  });
  std::chrono::steady_clock::duration slowest{};
  int polls = 0;
  while (moved.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    slowest = std::max(slowest, timed_status());
    ++polls;
  }
  const HttpReply answer = moved.get();
  const auto move_took = std::chrono::steady_clock::now() - move_started;
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_FALSE(std::filesystem::exists(big));
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d); };
  EXPECT_GE(polls, 3) << "the move took " << ms(move_took).count() << " ms";
  EXPECT_LT(slowest, move_took / 4)
      << "slowest of " << polls << " polls: " << ms(slowest).count()
      << " ms; alone: " << ms(alone).count() << " ms; the move: " << ms(move_took).count() << " ms";
}

// The report of a scan that cannot be saved is told by the scan status, and after a restart the
// status says why the report is missing.
TEST_F(TestShellVaultTest, AReportThatCannotBeSavedIsToldAlsoAfterARestart) {
  start_knowing({{sha256_hex(eicar_test_text()), "Eicar-Own"}});
  // A folder in the report file's place: not even root can rename a file over it.
  const std::filesystem::path saved = home_ / "reports/last-scan.json";
  std::filesystem::create_directories(saved);
  testing::TempDir files;
  files.write("caught.com", eicar_test_text());
  const Json report = scan_folder(files.path(), /*quarantine=*/false);
  EXPECT_EQ(report["infected"], 1);
  EXPECT_EQ(parse_json(invoke("scan_status").body).value_or(Json())["unsaved"],
            "this report could not be saved: writing " + saved.string() +
                ": Is a directory (os error 21); it is lost when Brackwen closes");
  restart();
  EXPECT_EQ(invoke("scan_status").body,
            R"({"running":false,"report":null,"unsaved":"the report of the last scan could not )"
            R"(be saved before Brackwen closed; no report was saved"})");
}

// A full disk: the data folder is a small file system that is full before the shell starts, in a
// mount namespace of its own (as root). The scan's report cannot be saved, and the status says
// so; the same shell started again on the same full disk says why no report is shown.
TEST_F(TestShellVaultTest, AReportThatCannotBeSavedOnAFullDiskIsTold) {
  if (geteuid() != 0) GTEST_SKIP() << "a mount namespace of its own needs root";
  TearDown();
  const std::string script =
      "mount -t tmpfs -o size=512k tmpfs \"$BRACKWEN_HOME\" && "
      "mkdir -p \"$BRACKWEN_HOME/db/hashes\" \"$BRACKWEN_HOME/reports\" && "
      "echo '" +
      sha256_hex(eicar_test_text()) +
      " Eicar-Own' > \"$BRACKWEN_HOME/db/hashes/own.txt\" && "
      "{ dd if=/dev/zero of=\"$BRACKWEN_HOME/fill\" bs=4k 2>/dev/null; \"$@\"; exec \"$@\"; }";
  start({}, "", "http://127.0.0.1:9/latest", {},
        {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh"});
  wait_until_loaded();
  testing::TempDir files;
  files.write("caught.com", eicar_test_text());
  const Json report = scan_folder(files.path(), /*quarantine=*/false);
  EXPECT_EQ(report["infected"], 1);
  EXPECT_EQ(parse_json(invoke("scan_status").body).value_or(Json())["unsaved"],
            "this report could not be saved: writing " +
                (home_ / "reports/last-scan.json").string() +
                ": No space left on device (os error 28); it is lost when Brackwen closes");

  // The first shell is ended; the script starts the second on the same file system.
  std::ifstream children("/proc/" + std::to_string(child_->pid()) + "/task/" +
                         std::to_string(child_->pid()) + "/children");
  pid_t first = 0;
  ASSERT_TRUE(children >> first);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  await_listening();
  EXPECT_EQ(invoke("scan_status").body,
            R"({"running":false,"report":null,"unsaved":"the report of the last scan could not )"
            R"(be saved before Brackwen closed; no report was saved"})");
}

// A scan root that is a link to a file: its detection is moved into the vault by the scan and by
// quarantine_file, from where the link leads, and the link is left alone.
TEST_F(TestShellVaultTest, AScanRootThatIsALinkToAFileHasItsDetectionMoved) {
  start_knowing({{sha256_hex(eicar_test_text()), "Eicar-Own"}});
  for (const bool by_the_scan : {true, false}) {
    SCOPED_TRACE(by_the_scan ? "moved by the scan" : "moved by quarantine_file");
    testing::TempDir files;
    const std::filesystem::path real = files.write("real/caught.com", eicar_test_text());
    const std::filesystem::path link = files / "link.com";
    std::filesystem::create_symlink(real, link);
    const Json report = scan_folder(link, /*quarantine=*/by_the_scan);
    ASSERT_EQ(report["results"].size(), 1u) << report.dump();
    Json result = report["results"][0];
    EXPECT_EQ(result["path"], link.string());
    if (!by_the_scan) {
      const HttpReply moved = invoke("quarantine_file", Json{{"path", link.string()}}.dump());
      ASSERT_EQ(moved.status, 200) << moved.body;
      result = parse_json(invoke("scan_status").body).value_or(Json())["report"]["results"][0];
    }
    EXPECT_TRUE(result.contains("quarantined")) << result.dump();
    EXPECT_FALSE(result.contains("error")) << result.dump();
    EXPECT_FALSE(std::filesystem::exists(real));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
  }
}

// A pool worker that throws (here std::bad_alloc, through the shell's test seam) ends the scan,
// not the program: the report reads as stopped and says why, and the next scan starts.
TEST_F(TestShellVaultTest, AScanWhoseWorkerThrowsEndsWithItsErrorAndFreesTheSlot) {
  write_own_hash_list({{sha256_hex(eicar_test_text()), "Eicar-Own"}});
  TearDown();
  start({}, "", "http://127.0.0.1:9/latest", {"--throw-when-scanning", "throws.bin"});
  wait_until_loaded();
  testing::TempDir files;
  files.write("caught.com", eicar_test_text());
  files.write("throws.bin", "any bytes");
  for (int scan = 0; scan < 2; ++scan) {
    SCOPED_TRACE(scan);
    const Json report = scan_folder(files.path(), /*quarantine=*/false);
    EXPECT_EQ(report["cancelled"], true) << report.dump();
    EXPECT_EQ(report["engines"], Json::array({"the scan stopped: std::bad_alloc"}));
    EXPECT_EQ(report["version"], "0.1.7");
    Json status = *parse_json(invoke("scan_status").body);
    EXPECT_EQ(status["phase"], "stopped");
    EXPECT_EQ(status["running"], false);
  }
  std::filesystem::remove(files / "throws.bin");
  const Json clean = scan_folder(files.path(), /*quarantine=*/false);
  EXPECT_EQ(clean["cancelled"], false);
  EXPECT_EQ(clean["infected"], 1);
}

}  // namespace
}  // namespace brackwen
