// The full engine of a folder scan through the test shell, with the real daemon or the fake one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/hex.h"
#include "base/json.h"
#include "clamd/resident_client.h"
#include "clamd/resident_engine.h"
#include "clamd/resident_files.h"
#include "clamd/resident_scan.h"
#include "commands/test_files.h"
#include "platform/files.h"
#include "platform/process.h"
#include "shell/test_shell_fixture.h"  // tests/shell
#include "support/md5_hex.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using ::brackwen::testing::md5_hex;
using namespace std::chrono_literals;
using namespace shell_test;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

constexpr const char* kDaemon = "/usr/sbin/clamd";

// The full engine of a folder scan, with Debian's real daemon or the fake one (FAKE_CLAMD).
class TestShellFullEngineTest : public TestShellTest {
 protected:
  void SetUp() override {}

  void TearDown() override {
    TestShellTest::TearDown();
    // The daemon runs in a process group of its own, and its run folder lies outside the data
    // folder: whatever a failed test left goes.
    ignore_error(stop_resident_engine(engine_), "an engine never started needs no stop");
  }

  // The report of a finished folder scan of `folder` with the full engine.
  Json deep_scan(const std::filesystem::path& folder) {
    return scan_folder(folder, /*quarantine=*/false, /*official=*/true);
  }

  // The process id of the daemon that the running scan started, once the scan is in its pass
  // (the daemon has answered, and the scan, which asks every 250 ms, has seen it too); 0 when it
  // never answered within a minute.
  uint32_t daemon_in_its_pass() {
    for (int i = 0; i < 6000; ++i) {
      auto files = current_resident_files(engine_);
      if (files && resident_ping(files->socket)) {
        std::this_thread::sleep_for(700ms);
        return static_cast<uint32_t>(std::stoul(read_file(files->pid).value_or("0")));
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the daemon never answered";
    return 0;
  }

  // A folder whose deep pass takes the real daemon seconds: many small files, EICAR among them.
  void fill_with_many_files(const testing::TempDir& folder) {
    folder.write("a-eicar.com", eicar_test_text());
    for (int i = 0; i < 20000; ++i) folder.write(fmt::format("many/f{:05}.txt", i), "clean\n");
    folder.write("z-eicar.com", eicar_test_text());
  }

  void use_test_database() {
    home_.write("db/clamav/test.hdb", md5_hex(eicar_test_text()) + ":68:Brackwen.Test.Eicar\n");
  }

  std::filesystem::path engine_ = home_ / "engine";
};

bool process_gone(uint32_t pid) {
  for (int i = 0; i < 500; ++i) {
    auto line = process_command_line(pid);
    if (!line || line->empty()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The report's engines lines of the full engine (the own engine's line comes first once the
// signatures have loaded).
Json full_engine_lines(const Json& report) {
  Json lines = Json::array();
  for (const Json& line : report["engines"]) {
    if (line.get<std::string>().starts_with("full engine")) lines.push_back(line);
  }
  return lines;
}

uint64_t official_detections(const Json& report) {
  uint64_t count = 0;
  for (const Json& result : report["results"]) {
    for (const Json& detection : result["detections"])
      count += detection["engine"] == "clamav-official";
  }
  return count;
}

// The daemon is reached through its local socket alone: the deep scan finds EICAR, and what
// the daemon was handed names no TCP port.
TEST_F(TestShellFullEngineTest, ADeepScanFindsEicarThroughTheDaemonsLocalSocket) {
  if (!std::filesystem::exists(kDaemon)) GTEST_SKIP() << "clamav-daemon is not installed";
  use_test_database();
  start({{"BRACKWEN_CLAMD", kDaemon}});
  testing::TempDir target;
  target.write("eicar.com", eicar_test_text());
  target.write("clean.txt", "nothing here\n");

  Json report = deep_scan(target.path());
  EXPECT_EQ(full_engine_lines(report), Json::array({"full engine (BRACKWEN_CLAMD)"}))
      << report.dump();
  ASSERT_EQ(report["results"].size(), 1u) << report.dump();
  EXPECT_EQ(report["results"][0]["path"],
            (std::filesystem::canonical(target.path()) / "eicar.com").string());
  // The own engine finds it too once it has loaded the same database: the daemon's is the one
  // that counts here.
  EXPECT_EQ(official_detections(report), 1u) << report.dump();
  for (const Json& detection : report["results"][0]["detections"]) {
    if (detection["engine"] != "clamav-official") continue;
    EXPECT_THAT(detection["name"].get<std::string>(), HasSubstr("Brackwen.Test.Eicar"));
  }

  const std::string config = read_file(engine_ / "clamd.conf").value_or("");
  EXPECT_THAT(config, MatchesRegex("(.|\n)*\nLocalSocket /tmp/brackwen-clamd-[A-Za-z0-9]{6}/"
                                   "clamd.sock\n(.|\n)*"));
  EXPECT_THAT(config, ::testing::Not(HasSubstr("TCP")));
  // The daemon that the scan started was stopped, and its run folder went with it.
  const std::size_t line = config.find("\nLocalSocket ") + 13;
  const std::filesystem::path socket = config.substr(line, config.find('\n', line) - line);
  EXPECT_FALSE(std::filesystem::exists(socket.parent_path())) << socket;
  EXPECT_FALSE(std::filesystem::exists(engine_ / "clamd.pid"));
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
    EXPECT_FALSE(current_resident_files(engine_).has_value());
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

// A daemon that goes away in the middle of the pass: the report says the full engine did not
// run, never a pass that looks complete with the hits that came before. The stand-in cuts its
// reply inside a line, or after a whole one; Debian's daemon is killed while it scans.
TEST_F(TestShellFullEngineTest, ADaemonThatDiesDuringThePassIsNotACompletePass) {
  const Json stopped = Json::array({"full engine (BRACKWEN_CLAMD)",
                                    "full engine: not run (the engine stopped during the scan)"});
  testing::TempDir target;
  target.write("eicar.com", eicar_test_text());
  for (const char* mode : {"die-mid-line", "die-after-line"}) {
    SCOPED_TRACE(mode);
    start({{"BRACKWEN_CLAMD", FAKE_CLAMD}, {"FAKE_CLAMD_MULTISCAN", mode}});
    Json report = deep_scan(target.path());
    EXPECT_EQ(full_engine_lines(report), stopped) << report.dump();
    EXPECT_EQ(official_detections(report), 0u) << report.dump();
    TearDown();
  }

  if (!std::filesystem::exists(kDaemon)) GTEST_SKIP() << "clamav-daemon is not installed";
  use_test_database();
  testing::TempDir many;
  fill_with_many_files(many);
  start({{"BRACKWEN_CLAMD", kDaemon}});
  start_folder_scan(many.path(), /*quarantine=*/false, /*official=*/true);
  const uint32_t daemon = daemon_in_its_pass();
  ASSERT_NE(daemon, 0u);
  ASSERT_EQ(::kill(static_cast<pid_t>(daemon), SIGKILL), 0);
  Json report = wait_until_idle("scan_status")["report"];
  EXPECT_EQ(full_engine_lines(report), stopped) << report.dump().substr(0, 2000);
  EXPECT_EQ(official_detections(report), 0u);
  EXPECT_FALSE(current_resident_files(engine_).has_value());
}

// A daemon the scan started that stops answering (SIGSTOP) in the middle of the pass is ended
// when the user cancels and when the receive time-out passes; the next deep scan starts one of
// its own, finds EICAR and leaves nothing running either.
TEST_F(TestShellFullEngineTest, AStoppedDaemonIsEndedAfterACancelAndAfterTheTimeOut) {
  if (!std::filesystem::exists(kDaemon)) GTEST_SKIP() << "clamav-daemon is not installed";
  use_test_database();
  testing::TempDir many;
  fill_with_many_files(many);
  start({{"BRACKWEN_CLAMD", kDaemon}}, "", "http://127.0.0.1:9/latest",
        {"--daemon-receive-timeout", "3"});
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancel" : "time-out");
    start_folder_scan(many.path(), /*quarantine=*/false, /*official=*/true);
    const uint32_t daemon = daemon_in_its_pass();
    ASSERT_NE(daemon, 0u);
    ASSERT_EQ(::kill(static_cast<pid_t>(daemon), SIGSTOP), 0);
    if (cancel) {
      EXPECT_EQ(invoke("scan_cancel").status, 200);
    }
    Json report = wait_until_idle("scan_status")["report"];
    EXPECT_EQ(report["cancelled"], cancel) << report.dump().substr(0, 2000);
    if (!cancel) {
      EXPECT_EQ(full_engine_lines(report),
                Json::array({"full engine (BRACKWEN_CLAMD)",
                             "full engine: not run (Connection timed out (os error 110))"}));
    }
    EXPECT_TRUE(process_gone(daemon)) << "the stopped daemon " << daemon << " is still there";
    EXPECT_FALSE(current_resident_files(engine_).has_value());
  }
  testing::TempDir target;
  target.write("eicar.com", eicar_test_text());
  Json report = deep_scan(target.path());
  EXPECT_EQ(full_engine_lines(report), Json::array({"full engine (BRACKWEN_CLAMD)"}))
      << report.dump();
  EXPECT_EQ(official_detections(report), 1u);
  EXPECT_FALSE(current_resident_files(engine_).has_value());
  EXPECT_FALSE(std::filesystem::exists(engine_ / "clamd.pid"));
}

// Another user who creates the run folder's name first cannot switch the deep scan off: neither
// at the name that was once computed from the engine folder, nor at the name of the last run
// folder (which the stop removed and anyone could see in /tmp).
TEST_F(TestShellFullEngineTest, AnotherUsersFolderAtOurNameDoesNotDisableTheDeepScan) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testing::TempDir target;
  target.write("eicar.com", eicar_test_text());
  start({{"BRACKWEN_CLAMD", FAKE_CLAMD}, {"FAKE_CLAMD_MULTISCAN", "found:1"}});
  const auto scan_finds_one = [&] {
    Json report = deep_scan(target.path());
    EXPECT_EQ(report["engines"], Json::array({"full engine (BRACKWEN_CLAMD)"})) << report.dump();
    EXPECT_EQ(official_detections(report), 1u);
  };
  scan_finds_one();
  const std::string last = read_file(run_folder_record(engine_)).value_or("");
  ASSERT_THAT(last, MatchesRegex("/tmp/brackwen-clamd-[A-Za-z0-9]{6}"));
  const Sha256Digest digest = sha256(engine_.native());
  const std::string computed =
      fmt::format("/tmp/brackwen-clamd-{}-{}", ::geteuid(), to_hex(std::span(digest).first(6)));
  for (const std::string& name : {computed, last}) {
    auto made = run_captured({.program = "/usr/bin/setpriv",
                              .arguments = {"--reuid", "2002", "--regid", "2002", "--clear-groups",
                                            "mkdir", "-m", "0700", name}},
                             std::chrono::seconds(10));
    ASSERT_TRUE(made && made->status.success()) << name;
  }
  scan_finds_one();
  const std::string next = read_file(run_folder_record(engine_)).value_or("");
  EXPECT_NE(next, last);
  EXPECT_NE(next, computed);
  for (const std::string& name : {computed, last}) std::filesystem::remove_all(name);
}

}  // namespace
}  // namespace brackwen
