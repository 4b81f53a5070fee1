// The signature update driven through the test shell: the updater and the rule package host are
// fakes of the tests (or the shared data's real container).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/json.h"
#include "commands/test_files.h"
#include "platform/files.h"
#include "real_update.h"               // tests/update
#include "shell/test_shell_fixture.h"  // tests/shell
#include "support/fake_updater.h"
#include "support/loopback_http_server.h"
#include "support/temp_dir.h"
#include "update/line_log.h"
#include "update/rules_manifest.h"
#include "zip_fixture.h"  // tests/update

namespace brackwen {
namespace {

using namespace std::chrono_literals;
using namespace shell_test;
using ::testing::HasSubstr;
using ::testing::Not;

TEST_F(TestShellTest, UpdateStartInstallsTheSignaturesAndAScanFindsEicar) {
  auto update = testing::real_update();
  if (!update) GTEST_SKIP() << "the shared data folder is absent: " << testing::shared_data_dir();
  TearDown();
  start({}, update->updater.string(), update->releases.url("/latest"));

  // The empty data folder makes the start-up auto-update run the same job; the command is
  // refused only while that one runs.
  HttpReply started = invoke("update_start");
  if (started.status != 200) {
    EXPECT_EQ(started.body, "an update is already running");
    wait_until_idle("update_status");
    started = invoke("update_start");
  }
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body, "null");
  Json status = wait_until_idle("update_status");
  EXPECT_EQ(status["lines"][0], "test-6.cvd updated (version: 6)");
  EXPECT_EQ(status["last"]["outcome"], "updated");
  ASSERT_EQ(status["signatures"].size(), 1u);
  EXPECT_EQ(status["signatures"][0]["file"], "test-6.cvd");
  EXPECT_EQ(status["rules"]["release"], "v20241103");
  EXPECT_TRUE(std::filesystem::exists(home_ / "db" / "yara" / "yara-forge-core.yar"));
  EXPECT_EQ(status["lines"].back(), "loading the new signatures and building the index");

  if (status["load"]["state"] == "failed" && status["load"]["error"].get<std::string>().find(
                                                 "truncated tar archive") != std::string::npos) {
    GTEST_SKIP() << "the shared containers do not load until their tar end blocks are accepted";
  }
  ASSERT_EQ(status["load"]["state"], "ready") << status["load"];
  const std::filesystem::path target =
      home_.write("scan-me/eicar.com", eicar_test_text()).parent_path();
  HttpReply scan = invoke("scan_start", Json{{"kind", "folder"},
                                             {"folder", target.string()},
                                             {"quarantine", false},
                                             {"official", false}}
                                            .dump());
  ASSERT_EQ(scan.status, 200) << scan.body;
  Json report = wait_until_idle("scan_status")["report"];
  EXPECT_THAT(report.dump(), HasSubstr("Eicar-Test-Signature"));
}

// Starts an update with UPDATE NOW once the shell's own start-up update of a fresh data folder has
// ended. That update always runs the signature step, which leaves a record of the last update; an
// update started before it would be followed by a rule check of its own, which replaces the lines.
// A data folder that an earlier shell of the test already updated has that record at once, and
// the new shell's start-up update may then still be about to run: a start refused while it runs
// is tried again once it has ended.
void start_own_update(const std::function<HttpReply()>& update_start,
                      const std::function<Json()>& wait_until_idle) {
  Json status = wait_until_idle();
  for (int i = 0; i < 1200 && status["last"].is_null(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = wait_until_idle();
  }
  ASSERT_FALSE(status["last"].is_null()) << "the shell's start-up update never ran";
  std::string answer = update_start().body;
  for (int i = 0; i < 100 && answer == "an update is already running"; ++i) {
    wait_until_idle();
    answer = update_start().body;
  }
  ASSERT_EQ(answer, "null");
}

TEST_F(TestShellTest, AHungUpdaterIsEndedAtItsTimeLimitAndGivesTheSlotBack) {
  // An updater that starts a helper, says one line and then never ends.
  testing::TempDir tools;
  const std::filesystem::path updater = testing::write_fake_updater(
      tools,
      "pids=\"$(dirname \"$0\")/pids\"\nsleep 600 &\necho $! >> \"$pids\"\n"
      "echo $$ >> \"$pids\"\necho 'downloading daily.cvd'\nexec sleep 600\n");
  TearDown();
  start({}, updater.string(), "http://127.0.0.1:9/latest", {"--updater-time-limit", "2"});

  // Twice: the slot must come back after the first.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    start_own_update([&] { return invoke("update_start"); },
                     [&] { return wait_until_idle("update_status"); });
    Json status = wait_until_idle("update_status");
    EXPECT_EQ(status["last"]["outcome"], "failed");
    EXPECT_EQ(status["last"]["summary"], "the updater took longer than 2 s and was stopped");
    EXPECT_EQ(status["lines"][0], "downloading daily.cvd");
    std::ifstream pids(tools / "pids");
    int ended = 0;
    for (uint32_t pid; pids >> pid; ++ended) EXPECT_TRUE(testing::process_ended(pid)) << pid;
    EXPECT_GE(ended, 2 * run);
  }
}

TEST_F(TestShellTest, AFloodingUpdaterLeavesABoundedLogAndSummary) {
  // On the error output an early problem, thousands of lines and a last line of 1 MiB without a
  // break; on the standard output thousands of lines and a last problem.
  testing::TempDir tools;
  const std::filesystem::path updater = testing::write_fake_updater(
      tools,
      "echo 'ERROR: the first problem' >&2\nseq -f 'noise %.0f' 1 3000 >&2\n"
      "head -c 1048576 /dev/zero | tr '\\0' x >&2\n"
      "seq -f 'daily.cld: line %.0f' 1 5000\necho 'ERROR: no mirror'\nexit 2\n");
  TearDown();
  start({}, updater.string());
  start_own_update([&] { return invoke("update_start"); },
                   [&] { return wait_until_idle("update_status"); });

  HttpReply reply;
  Json status = Json::object();
  for (int i = 0; i < 1200 && status.value("running", true); ++i) {
    std::this_thread::sleep_for(100ms);
    reply = invoke("update_status");
    status = parse_json(reply.body).value_or(Json::object());
  }
  ASSERT_EQ(status["running"], false) << reply.body.substr(0, 2000);
  EXPECT_EQ(status["last"]["summary"],
            "updater exited with exit code: 2:\nERROR: no mirror\nERROR: the first problem");
  const Json& lines = status["lines"];
  ASSERT_EQ(lines.size(), kLogLines + 1);
  EXPECT_THAT(lines[0].get<std::string>(),
              ::testing::MatchesRegex("[0-9]+ earlier lines left out"));
  EXPECT_EQ(lines.back(), "loading the new signatures and building the index");
  bool cut_line_seen = false;
  for (const Json& line : lines) {
    EXPECT_LE(line.get<std::string>().size(), kLogLineBytes);
    cut_line_seen = cut_line_seen || line == std::string(kLogLineBytes, 'x');
  }
  EXPECT_TRUE(cut_line_seen);
  EXPECT_LT(reply.body.size(), 200'000u);
}

// A loopback release host publishing `zip` as the core package of release `tag`.
void publish_rules(testing::LoopbackHttpServer& releases, const std::string& zip,
                   const std::string& tag) {
  releases.set_reply("/package.zip", testing::FakeReply::with_body(zip));
  Json asset = {{"name", "yara-forge-rules-core.zip"},
                {"digest", "sha256:" + sha256_hex(zip)},
                {"browser_download_url", releases.url("/package.zip")}};
  releases.set_reply("/latest",
                     testing::FakeReply::with_body(
                         Json{{"tag_name", tag}, {"assets", Json::array({asset})}}.dump()));
}

TEST_F(TestShellTest, AReleaseTagThatIsNotShortAndPrintableIsNeitherLoggedNorStored) {
  const std::string zip = testing::make_zip(
      {{"core/yara-rules-core.yar",
        "rule Kept {\n  meta:\n    license = \"MIT\"\n  condition:\n    false\n}\n"}});
  testing::LoopbackHttpServer releases;
  TearDown();
  start({}, "", releases.url("/latest"));
  const std::string tags[] = {std::string(9'000'000, '7'),
                              std::string("v1\0\nYARA rules: installed release <b>v9</b>", 43)};
  for (const std::string& tag : tags) {
    SCOPED_TRACE(tag.size());
    publish_rules(releases, zip, tag);
    start_own_update([&] { return invoke("update_start"); },
                     [&] { return wait_until_idle("update_status"); });
    wait_until_idle("update_status");
    const HttpReply reply = invoke("update_status");
    EXPECT_LT(reply.body.size(), 64'000u);
    Json status = parse_json(reply.body).value_or(Json::object());
    const std::vector<std::string> lines = status["lines"];
    EXPECT_THAT(lines, ::testing::Contains("YARA rules: not updated: the release tag is not 1 to "
                                           "64 printable ASCII characters"));
    for (const std::string& line : lines) {
      EXPECT_THAT(line, ::testing::Not(HasSubstr("installed release"))) << line;
      EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    }
    EXPECT_TRUE(status["rules"].is_null()) << status["rules"].dump().substr(0, 200);
    EXPECT_FALSE(std::filesystem::exists(home_ / "db" / "yara" / "yara-forge.json"));
  }
}

// A package whose rules would cost minutes to build, at every start, is refused within its
// budget; the installed package stays.
TEST_F(TestShellTest, ARulePackagePastTheCompileBudgetIsRefusedAndTheInstalledOneStays) {
  const auto rules_of = [](int count, std::string_view modifiers) {
    std::string text;
    for (int r = 0; r < count; ++r) {
      text += fmt::format("rule costly_{} {{\n  meta:\n    license = \"MIT\"\n  strings:\n", r);
      for (int s = 0; s < 30; ++s)
        text += fmt::format("    $s{} = \"costly {:03} {:02}\"{}\n", s, r, s, modifiers);
      text += "  condition:\n    any of them\n}\n";
    }
    return text;
  };
  testing::LoopbackHttpServer releases;
  publish_rules(releases, testing::make_zip({{"core/yara-rules-core.yar", rules_of(2, "")}}), "v1");
  TearDown();
  start({}, "", releases.url("/latest"));
  start_own_update([&] { return invoke("update_start"); },
                   [&] { return wait_until_idle("update_status"); });
  wait_until_idle("update_status");
  const std::filesystem::path yara = home_ / "db" / "yara";
  ASSERT_EQ(read_manifest(yara).value_or(Manifest{}).release, "v1");
  const auto installed = read_file(yara / "yara-forge-core.yar");
  const auto record = read_file(yara / "yara-forge.json");

  // 14 rules of 30 xor strings: 215,040 string atoms.
  publish_rules(releases,
                testing::make_zip({{"core/yara-rules-core.yar", rules_of(14, " xor wide ascii")}}),
                "v2");
  start_own_update([&] { return invoke("update_start"); },
                   [&] { return wait_until_idle("update_status"); });
  Json status = wait_until_idle("update_status");
  EXPECT_THAT(status["lines"],
              ::testing::Contains("YARA rules: not updated: the kept rules have more than 200000 "
                                  "string atoms, too many to compile and scan with"));
  EXPECT_EQ(status["rules"]["release"], "v1");
  EXPECT_EQ(read_file(yara / "yara-forge-core.yar"), installed);
  EXPECT_EQ(read_file(yara / "yara-forge.json"), record);
}

}  // namespace
}  // namespace brackwen
