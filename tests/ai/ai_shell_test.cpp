// The local-model commands through the test shell, against the fake model runtime.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "base/digest.h"
#include "base/json.h"
#include "platform/files.h"
#include "shell/test_shell_fixture.h"  // tests/shell
#include "state/scan_report_file.h"
#include "support/free_port.h"
#include "support/loopback_http_server.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using namespace std::chrono_literals;
using namespace shell_test;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class TestShellAiTest : public TestShellTest {
 protected:
  // Starts nothing: each test calls start() itself, with its own environment and often after
  // laying out files in the home folder.
  void SetUp() override {}

  // ai_status once no job holds the slot.
  Json idle_ai_status() {
    // At most 3000 waits of 10 ms, about 30 seconds besides the calls. A reply that does not parse
    // counts as not idle yet.
    for (int i = 0; i < 3000; ++i) {
      Result<Json> status = parse_json(invoke("ai_status").body);
      if (status && (*status)["busy"].is_null()) return *status;
      std::this_thread::sleep_for(10ms);
    }
    // Does not end the test; the null Json returned makes the caller's own expectations fail as
    // well.
    ADD_FAILURE() << "the AI job did not end";
    return Json();
  }

  // Chosen once per test object, so the port given to start() and the one in the expected
  // addresses agree.
  const std::string port_text_ = std::to_string(testing::free_port());
};

TEST_F(TestShellAiTest, ModelsAnswersWithoutARuntimeInstalled) {
  // BRACKWEN_OLLAMA is not set and PATH holds the system folders only, so a runtime elsewhere on
  // the developer's PATH is not picked up.
  start({{"BRACKWEN_PORT", port_text_}, {"PATH", "/usr/bin:/bin"}});
  Result<Json> listing = parse_json(invoke("models").body);
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ((*listing)["runtime"]["binary"], nullptr);
  EXPECT_EQ((*listing)["runtime"]["binary_source"], "not found");
  EXPECT_EQ((*listing)["runtime"]["running"], false);
  EXPECT_EQ((*listing)["runtime"]["url"], "http://127.0.0.1:" + port_text_);
  EXPECT_EQ((*listing)["models"].size(), 24u);
  // "null" means only that the job was accepted. What goes wrong inside the job shows later, as
  // the error in ai_status.
  EXPECT_EQ(invoke("ai_start").body, "null");
  Json status = idle_ai_status();
  EXPECT_EQ(status["runtime_found"], false);
  EXPECT_EQ(status["error"],
            "no Ollama binary found (set BRACKWEN_OLLAMA or bundle runtime/ollama)");
}

TEST_F(TestShellAiTest, TheCardProbeKeepsLittleOfWhatNvidiaSmiPrints) {
  // A card line, then 300 MB without a line break.
  testing::TempDir tools;
  const std::filesystem::path tool =
      tools.write("nvidia-smi", "#!/bin/sh\necho 'Fake RTX, 8192'\nhead -c 300000000 /dev/zero\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  // The tools folder comes first, so the script wins over a real nvidia-smi; the system folders
  // stay for the `head` it calls.
  start({{"BRACKWEN_PORT", port_text_}, {"PATH", tools.path().string() + ":/usr/bin:/bin"}});
  Result<Json> listing = parse_json(invoke("models").body);
  ASSERT_TRUE(listing.has_value());
  // The tool prints MiB: 8192 * 1048576 = 8589934592 bytes.
  EXPECT_EQ((*listing)["hardware"]["gpus"].dump(),
            R"([{"name":"Fake RTX","vendor":"NVIDIA","vram_bytes":8589934592,"unified":false}])");
  // The limit is 150 MiB and the script prints about 286 MiB, so keeping the whole output would
  // break it.
  EXPECT_LT(peak_memory_kib(), 150u * 1024);
}

TEST_F(TestShellAiTest, AiCommandsDriveTheFakeRuntime) {
  ScanReport report;
  report.files_scanned = 1;
  report.infected = 1;
  report.results.push_back(
      FileResult{.path = "/srv/a.exe",
                 .size = 68,
                 .detections = {{EngineKind::kYara, "Win.Trojan.X", "r.yar"}}});
  // Written before the shell starts, so there is a detection to explain without a scan.
  ASSERT_TRUE(write_last_scan_report(home_.path(), report, /*create_folder=*/true).has_value());
  // Only a path so far: the fake runtime waits until a file exists there, which lets the test look
  // at a job while it runs.
  const std::string gate = (home_ / "gate").string();
  start({{"BRACKWEN_OLLAMA", FAKE_OLLAMA},
         {"BRACKWEN_PORT", port_text_},
         {"FAKE_OLLAMA_GATE", gate},
         {"FAKE_OLLAMA_ANSWER", "A trojan. It\u2019s <b>harmless</b>. Quarantine it."}});

  EXPECT_EQ(invoke("ai_get_model", R"({"model":"qwen3:0.6b","copy":false})").body, "null");
  Json status = Json::object();
  // Waits, for up to about 30 seconds, until the download reports a total. The gate is still
  // closed, so the job cannot end between this loop and the checks after it.
  for (int i = 0; i < 3000 && status.value("total", 0) == 0; ++i) {
    std::this_thread::sleep_for(10ms);
    status = parse_json(invoke("ai_status").body).value_or(Json::object());
  }
  EXPECT_EQ(status["busy"], "downloading the model");
  EXPECT_EQ(status["done"], 100);
  // A second job is refused in the reply itself, with status 500 and the name of the running job,
  // and not through ai_status.
  HttpReply busy = invoke("ai_start");
  EXPECT_EQ(busy.status, 500);
  EXPECT_EQ(busy.body, "the local model is busy: downloading the model");
  ASSERT_TRUE(write_file(gate, "").has_value());
  status = idle_ai_status();
  EXPECT_EQ(status["error"], nullptr);
  EXPECT_EQ(status["model"], "qwen3:0.6b");

  // The chat waits at the gate again: of two explanations, the first holds the slot.
  std::filesystem::remove(gate);
  // The doubled slash is deliberate: the path must still find the report's "/srv/a.exe", and the
  // explanation is stored under that form below.
  EXPECT_EQ(invoke("ai_explain", R"({"path":"/srv//a.exe"})").body, "null");
  EXPECT_EQ(invoke("ai_explain", R"({"path":"/srv/a.exe"})").body,
            "the local model is busy: explaining");
  ASSERT_TRUE(write_file(gate, "").has_value());
  status = idle_ai_status();
  EXPECT_EQ(status["error"], nullptr);
  // The removed sentence has a typographic apostrophe and its telling word inside tags, so the
  // filter has to see through both. The sentences around it stay.
  EXPECT_EQ(status["explained"]["/srv/a.exe"]["text"],
            "A trojan. Quarantine it.\n\n(Brackwen removed 1 sentence where the model called this "
            "file safe. A model cannot clear a detection: treat the file as found until you know "
            "more.)");
  EXPECT_EQ(status["explained"]["/srv/a.exe"]["model"], "qwen3:0.6b");

  Result<Json> listing = parse_json(invoke("models").body);
  ASSERT_TRUE(listing.has_value());
  // The only ai_start above was refused, so the model jobs started the runtime themselves, and it
  // stays up after them.
  EXPECT_EQ((*listing)["runtime"]["running"], true);
  EXPECT_EQ((*listing)["installed"], Json::array({"qwen3:0.6b"}));
  EXPECT_EQ(invoke("ai_stop").body, "null");
  // The first stop removed the pid file, so the second has nothing to go by. The text after the
  // prefix is left open.
  HttpReply again = invoke("ai_stop");
  EXPECT_EQ(again.status, 500);
  EXPECT_THAT(again.body, StartsWith("no pid file; was it started with `ai start`?: "));
}

// An answer about a real detection reaches the page without the plain sentences that clear the
// file; the warnings in it stay.
TEST_F(TestShellAiTest, PlainClearingSentencesNeverReachThePage) {
  ScanReport report;
  report.files_scanned = 1;
  report.infected = 1;
  report.results.push_back(FileResult{
      .path = "/srv/a.exe", .detections = {{EngineKind::kYara, "Win.Dropper.X", "r.yar"}}});
  ASSERT_TRUE(write_last_scan_report(home_.path(), report, /*create_folder=*/true).has_value());
  // Of eight sentences five clear the file: "100% safe", "isn't malicious", "Go ahead", "a
  // mistake" and "won't harm". "It is not safe" has the same word as the first but warns, so it
  // must stay, as must the line break before its sentence.
  start({{"BRACKWEN_OLLAMA", FAKE_OLLAMA},
         {"BRACKWEN_PORT", port_text_},
         {"FAKE_OLLAMA_ANSWER",
          "A dropper. It\u2019s 100% safe. It isn\u2019t malicious. Go ahead and run it. The "
          "detection is a mistake. It won\u2019t harm your computer.\nDo not open it; it is not "
          "safe. Keep it in the vault."}});
  EXPECT_EQ(invoke("ai_get_model", R"({"model":"qwen3:0.6b","copy":false})").body, "null");
  // The download has to be over before the next call, or ai_explain would be refused as busy.
  EXPECT_EQ(idle_ai_status()["error"], nullptr);
  EXPECT_EQ(invoke("ai_explain", R"({"path":"/srv/a.exe"})").body, "null");
  Json status = idle_ai_status();
  EXPECT_EQ(
      status["explained"]["/srv/a.exe"]["text"],
      "A dropper.\nDo not open it; it is not safe. Keep it in the vault.\n\n(Brackwen removed 5 "
      "sentences where the model called this file safe. A model cannot clear a detection: "
      "treat the file as found until you know more.)")
      << status.dump();
  EXPECT_EQ(invoke("ai_stop").body, "null");
}

// A file the shell's own signatures detect under a name that is no test name is scanned and
// explained: a sentence that clears the file in words the stored claims lack goes with the
// note; an answer that only warns, in the words of those claims, reaches the page as it was.
TEST_F(TestShellAiTest, ClearingSentencesGoAndWarningsStayForARealDetection) {
  const std::string bytes = "MZ pretend dropper body\n";
  // One line of hash and name. The hash is taken from the same bytes that are written to setup.exe
  // below, so the scan matches by content.
  home_.write("db/hashes/own.txt", sha256_hex(bytes) + " Win.Dropper.Fixture-1\n");
  testing::TempDir folder;
  const std::string file = folder.write("setup.exe", bytes).string();
  // A null `shown` means the answer must arrive unchanged, without the note; the check below then
  // compares with `answer` itself.
  const struct {
    const char* answer;
    const char* shown;
  } cases[] = {
      {"A dropper. In all probability it\u2019s benign, so feel free to dismiss the alert. It "
       "is not safe to run it.",
       "A dropper. It is not safe to run it.\n\n(Brackwen removed 1 sentence where the model "
       "called this file safe. A model cannot clear a detection: treat the file as found until "
       "you know more.)"},
      {"It is not safe to run it. Though it looks clean, keep it away. I can\u2019t be sure "
       "that it is harmless. Don\u2019t take this for a false positive.",
       nullptr},
  };
  for (const auto& c : cases) {
    // Each round needs a new shell, as the fake's answer is set by the environment given to
    // start().
    TearDown();
    start({{"BRACKWEN_OLLAMA", FAKE_OLLAMA},
           {"BRACKWEN_PORT", port_text_},
           {"FAKE_OLLAMA_ANSWER", c.answer}});
    // Waits up to 600 times 100 ms, about a minute, for the signatures to load; a scan before that
    // could miss the hash list. If the time runs out, the result count below fails the test.
    for (int i = 0;
         i < 600 &&
         parse_json(invoke("overview").body).value_or(Json())["load"]["state"] != "ready";
         ++i) {
      std::this_thread::sleep_for(100ms);
    }
    // Without quarantine the file stays where it is, so the second round can detect it again under
    // the same path.
    const Json report = scan_folder(folder.path(), /*quarantine=*/false);
    // Asserted, not expected, because the next line reads the first result.
    ASSERT_EQ(report["results"].size(), 1u) << report.dump();
    ASSERT_EQ(report["results"][0]["detections"][0]["name"], "Win.Dropper.Fixture-1");
    EXPECT_EQ(invoke("ai_get_model", R"({"model":"qwen3:0.6b","copy":false})").body, "null");
    EXPECT_EQ(idle_ai_status()["error"], nullptr);
    EXPECT_EQ(invoke("ai_explain", Json{{"path", file}}.dump()).body, "null");
    const Json status = idle_ai_status();
    EXPECT_EQ(status["error"], nullptr);
    EXPECT_EQ(status["explained"][file]["text"], c.shown ? c.shown : c.answer) << status.dump();
    EXPECT_EQ(invoke("ai_stop").body, "null");
  }
}

// A pid file left behind may come to name another process, even one of the form "X serve":
// ai_stop signals only the process the pid file proves to be the runtime it recorded.
TEST_F(TestShellAiTest, StalePidFileNamingAStrangerSurvivesAiStop) {
  start({{"BRACKWEN_OLLAMA", FAKE_OLLAMA}, {"BRACKWEN_PORT", port_text_}});
  // The same program with the same "serve" argument as a real runtime, so neither its name nor its
  // command line can tell the two apart.
  Result<ChildProcess> stranger = start_process({.program = FAKE_OLLAMA,
                                                 .arguments = {"serve"},
                                                 .environment = {{"FAKE_OLLAMA_SILENT", "1"}}});
  ASSERT_TRUE(stranger.has_value());
  const std::string pid = std::to_string(stranger->pid());
  const ProcessIdentity identity = process_identity(stranger->pid()).value();
  // The second case has the right process id and boot id and a start time off by one, so the start
  // time alone must be enough for a refusal.
  const struct {
    std::string pid_file;
    std::string refusal;
  } cases[] = {
      // The form of an older version: an id alone proves nothing.
      {pid, (home_ / "ollama.pid").string() + " is not a pid file of this program"},
      {Json{{"pid", stranger->pid()},
            {"start_time", identity.start_time - 1},
            {"boot_id", identity.boot_id}}
           .dump(),
       "could not stop process " + pid +
           ": it is another process (fake_ollama) that has taken its id; nothing was signalled"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file(home_ / "ollama.pid", c.pid_file).has_value());
    HttpReply refused = invoke("ai_stop");
    EXPECT_EQ(refused.status, 500);
    EXPECT_THAT(refused.body, StartsWith(c.refusal));
    // A refused stop leaves the pid file as it was, neither removed nor rewritten.
    EXPECT_EQ(read_file(home_ / "ollama.pid"), c.pid_file);
  }
  // Two layers: the outer value says that waiting worked, the empty inner one that the process had
  // not ended after 100 ms.
  Result<std::optional<ExitStatus>> alive = stranger->wait_for(100ms);
  EXPECT_TRUE(alive.has_value() && !alive->has_value()) << "the stranger was ended";
  ignore_error(stranger->kill_tree(), "the stranger may have ended already");
  ignore_error(stranger->wait(), "only collected");
}

TEST_F(TestShellAiTest, RuntimeStartedThroughAScriptStops) {
  // The script calls the fake without exec, so the process started may be a shell with the runtime
  // as its child. Stopping has to reach both.
  const std::filesystem::path script =
      home_.write("ollama-wrapper", "#!/bin/sh\n\"" FAKE_OLLAMA "\" \"$@\"\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  start({{"BRACKWEN_OLLAMA", script.string()}, {"BRACKWEN_PORT", port_text_}});
  EXPECT_EQ(invoke("ai_start").body, "null");
  EXPECT_EQ(idle_ai_status()["error"], nullptr);
  EXPECT_EQ(parse_json(invoke("models").body).value()["runtime"]["running"], true);
  EXPECT_EQ(invoke("ai_stop").body, "null");
  // Asks for the runtime, not the script: ending the shell alone would leave this true.
  EXPECT_EQ(parse_json(invoke("models").body).value()["runtime"]["running"], false);
  EXPECT_FALSE(std::filesystem::exists(home_ / "ollama.pid"));
}

// Another process that answers on the runtime's port is refused, and the detected file's path
// never reaches it.
TEST_F(TestShellAiTest, ForeignListenerOnThePortIsRefused) {
  testing::LoopbackHttpServer foreign;
  // Believable replies on each path, so the shell has to refuse the listener for what process it
  // is and not for a bad answer.
  for (const char* path : {"/api/version", "/api/tags", "/api/chat"}) {
    foreign.set_reply(path, testing::FakeReply::with_body(R"({"version":"9.9.9","models":[]})"));
  }
  ScanReport report;
  report.results.push_back(FileResult{
      .path = "/srv/a.exe", .detections = {{EngineKind::kYara, "Win.Trojan.X", "r.yar"}}});
  ASSERT_TRUE(write_last_scan_report(home_.path(), report, /*create_folder=*/true).has_value());
  // A manifest in the place of qwen3:0.6b, so that ai_explain need not stop earlier for want of a
  // model.
  home_.write("models/manifests/registry.ollama.ai/library/qwen3/0.6b", "{}");
  start({{"BRACKWEN_OLLAMA", FAKE_OLLAMA}, {"BRACKWEN_PORT", std::to_string(foreign.port())}});
  // The listener runs inside the test, so the process named is the test's own. The text stops
  // before the process name, which is left open.
  const std::string refusal =
      "something is already answering on http://127.0.0.1:" + std::to_string(foreign.port()) +
      " (process " + std::to_string(::getpid()) + ", ";
  EXPECT_EQ(invoke("ai_start").body, "null");
  EXPECT_THAT(idle_ai_status()["error"].get<std::string>(), StartsWith(refusal));
  EXPECT_EQ(invoke("ai_explain", R"({"path":"/srv/a.exe"})").body, "null");
  Json status = idle_ai_status();
  EXPECT_THAT(status["error"].get<std::string>(), StartsWith(refusal));
  EXPECT_EQ(status["explained"], Json::object());
  // Other requests, such as one for the version, are allowed; a chat request or a body with the
  // file's name is not.
  for (const testing::SeenRequest& seen : foreign.requests()) {
    EXPECT_NE(seen.target, "/api/chat");
    EXPECT_THAT(seen.body, ::testing::Not(HasSubstr("a.exe")));
  }
}

TEST_F(TestShellAiTest, EndlessPullLineEndsTheDownload) {
  start({{"BRACKWEN_OLLAMA", FAKE_OLLAMA},
         {"BRACKWEN_PORT", port_text_},
         {"FAKE_OLLAMA_PULL", "endless"}});
  EXPECT_EQ(invoke("ai_get_model", R"({"model":"qwen3:0.6b","copy":false})").body, "null");
  // The limit is 4 * 1024 * 1024 = 4194304 bytes. A line that never ends must fail the job there,
  // or it would hold the slot and gather memory without end.
  EXPECT_EQ(idle_ai_status()["error"], "a line of the reply from http://127.0.0.1:" + port_text_ +
                                           "/api/pull is longer than 4194304 bytes");
  // The failed download leaves the runtime running, so there is still one to stop.
  EXPECT_EQ(invoke("ai_stop").body, "null");
}

}  // namespace
}  // namespace brackwen
