// The runtime's start, status, stop, pull and chat against the fake runtime program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ai/explain_prompt.h"
#include "ai/model_pull.h"
#include "ai/model_store.h"
#include "ai/runtime_http.h"
#include "ai/runtime_process.h"
#include "ai/runtime_status.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/loopback_http_server.h"
#include "support/free_port.h"
#include "support/matchers.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::brackwen::testing::FakeReply;
using ::brackwen::testing::HasError;
using ::brackwen::testing::HasErrorMessage;
using ::brackwen::testing::IsOk;
using ::brackwen::testing::LoopbackHttpServer;
using ::brackwen::testing::ScopedEnvironment;
using ::brackwen::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::StartsWith;

// Whether process `pid` is gone (a zombie counts as alive: nobody reaped it).
bool process_gone(uint32_t pid) { return !process_command_line(pid).has_value(); }

bool wait_until_gone(uint32_t pid) {
  for (int i = 0; i < 500 && !process_gone(pid); ++i) std::this_thread::sleep_for(10ms);
  return process_gone(pid);
}

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_.set("BRACKWEN_OLLAMA", FAKE_OLLAMA);
    for (const char* mode :
         {"FAKE_OLLAMA_SILENT", "FAKE_OLLAMA_RUNNER_PID", "FAKE_OLLAMA_PULL", "FAKE_OLLAMA_GATE",
          "FAKE_OLLAMA_CHAT", "FAKE_OLLAMA_ANSWER", "FAKE_OLLAMA_CHAT_LOG"}) {
      environment_.set(mode, std::nullopt);
    }
  }
  void TearDown() override {
    if (fs::exists(settings_.pid_file())) (void)stop_runtime(settings_);
  }
  uint32_t start() {
    auto pid = start_runtime(settings_);
    EXPECT_THAT(pid, IsOk());
    return pid.value_or(0);
  }

  ScopedEnvironment environment_;
  TempDir home_;
  RuntimeSettings settings_{.home = home_.path(), .port = ::brackwen::testing::free_port()};
};

TEST_F(RuntimeTest, StartsWithItsStoreAndLogAndStopsTheWholeTree) {
  environment_.set("FAKE_OLLAMA_RUNNER_PID", (home_ / "runner.pid").string());
  home_.write("ollama.log", std::string(4096, 'x'));
  const uint32_t pid = start();
  EXPECT_EQ(read_file(settings_.pid_file()), std::to_string(pid));
  EXPECT_TRUE(fs::is_directory(settings_.model_dir()));
  EXPECT_THAT(
      read_file(settings_.log_file()),
      Optional(StartsWith("fake runtime starting on 127.0.0.1:" + std::to_string(settings_.port))));

  const RuntimeStatus status = runtime_status(settings_);
  EXPECT_TRUE(status.running());
  EXPECT_THAT(status.version, Optional(std::string("0.0.0-fake")));
  EXPECT_EQ(status.models_dir, settings_.model_dir().string());
  EXPECT_EQ(status.binary.source, "BRACKWEN_OLLAMA");

  EXPECT_THAT(start_runtime(settings_),
              HasError("something is already answering on " + settings_.base_url() +
                       "; stop it first or pick another --port"));

  const auto runner = std::stoul(read_file(home_ / "runner.pid").value());
  EXPECT_THAT(stop_runtime(settings_), IsOk());
  EXPECT_TRUE(wait_until_gone(pid));
  EXPECT_TRUE(wait_until_gone(runner));
  EXPECT_FALSE(fs::exists(settings_.pid_file()));
  EXPECT_FALSE(runtime_status(settings_).running());
  EXPECT_THAT(stop_runtime(settings_),
              HasError(StartsWith("no pid file; was it started with `ai start`?: ")));
}

// The program never waits for the runtime it started; it must still not stay a zombie whose
// pid looks alive once it ends.
TEST_F(RuntimeTest, RuntimeThatEndsOnItsOwnIsReaped) {
  const uint32_t pid = start();
  ASSERT_THAT(kill_process_tree(pid), IsOk());
  EXPECT_TRUE(wait_until_gone(pid));
  EXPECT_THAT(stop_runtime(settings_), HasError("could not stop process " + std::to_string(pid)));
  EXPECT_FALSE(fs::exists(settings_.pid_file()));
}

TEST_F(RuntimeTest, RuntimeThatNeverAnswersFailsAfterTenSecondsAndKeepsRunning) {
  environment_.set("FAKE_OLLAMA_SILENT", "1");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(start_runtime(settings_),
              HasError("Ollama did not answer on " + settings_.base_url() + " within 10 s; see " +
                       settings_.log_file().string()));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 10s);
  const uint32_t pid = std::stoul(read_file(settings_.pid_file()).value());
  EXPECT_FALSE(process_gone(pid));
  home_.write("ollama.pid", std::to_string(pid) + "\n");
  EXPECT_THAT(stop_runtime(settings_), IsOk());
  EXPECT_TRUE(wait_until_gone(pid));
}

TEST_F(RuntimeTest, StartFailsWithoutAProgramOrWithOneThatCannotRun) {
  environment_.set("BRACKWEN_OLLAMA", (home_ / "no-such-ollama").string());
  EXPECT_THAT(start_runtime(settings_),
              HasError(StartsWith("starting " + (home_ / "no-such-ollama").string() + ": ")));
  EXPECT_FALSE(fs::exists(settings_.pid_file()));

  environment_.set("BRACKWEN_OLLAMA", std::nullopt);
  environment_.set("PATH", home_.path().string());
  EXPECT_THAT(start_runtime(settings_),
              HasError("no Ollama binary found (set BRACKWEN_OLLAMA or bundle runtime/ollama)"));
  EXPECT_THAT(serialize_runtime_status(runtime_status(settings_)).dump(),
              "{\"binary\":null,\"binary_source\":\"not found\",\"url\":\"" + settings_.base_url() +
                  "\",\"models_dir\":\"" + settings_.model_dir().string() +
                  "\",\"running\":false,\"version\":null,\"models\":[]}");
}

// The pid file names what gets killed: only a runtime other than this process and its group.
TEST_F(RuntimeTest, PidFileThatNamesNoRuntimeStopsNothing) {
  auto bystander = start_process(ProcessCommand{.program = "/bin/sleep", .arguments = {"30"}});
  ASSERT_THAT(bystander, IsOk());
  const std::string own = std::to_string(::getpid());
  const std::string group = std::to_string(::getpgrp());
  for (const std::string& text :
       {std::string("abc"), std::string("1"), std::string("0"), own, group,
        std::to_string(bystander->pid()), "+" + own, own + "x", std::string("")}) {
    home_.write("ollama.pid", text);
    EXPECT_THAT(stop_runtime(settings_), HasError("could not stop process " + text)) << text;
    EXPECT_FALSE(fs::exists(settings_.pid_file()));
  }
  EXPECT_FALSE(process_gone(bystander->pid()));
  (void)bystander->kill_tree();
  (void)bystander->wait();
}

TEST_F(RuntimeTest, PullStreamsProgressAndTheRuntimeStoresTheModel) {
  start();
  std::vector<std::pair<uint64_t, uint64_t>> progress;
  EXPECT_THAT(
      pull_model(settings_, "qwen3:0.6b",
                 [&](uint64_t done, uint64_t total) { progress.emplace_back(done, total); }),
      IsOk());
  EXPECT_THAT(
      progress,
      ElementsAre(std::pair<uint64_t, uint64_t>(0, 0), std::pair<uint64_t, uint64_t>(100, 400),
                  std::pair<uint64_t, uint64_t>(400, 400), std::pair<uint64_t, uint64_t>(0, 0),
                  std::pair<uint64_t, uint64_t>(0, 0)));
  EXPECT_THAT(installed_models(settings_), ElementsAre("qwen3:0.6b"));
  EXPECT_THAT(runtime_status(settings_).models, ElementsAre("qwen3:0.6b"));
}

TEST_F(RuntimeTest, PullFailsOnAnErrorLineOrAStreamThatStopsEarly) {
  environment_.set("FAKE_OLLAMA_PULL", "fail");
  start();
  const auto ignore = [](uint64_t, uint64_t) {};
  EXPECT_THAT(pull_model(settings_, "qwen3:0.6b", ignore),
              HasError("download failed: pull model manifest: file does not exist"));
  ASSERT_THAT(stop_runtime(settings_), IsOk());
  environment_.set("FAKE_OLLAMA_PULL", "early");
  start();
  EXPECT_THAT(pull_model(settings_, "qwen3:0.6b", ignore),
              HasError("download stopped before it finished (last word: pulling abc)"));
  EXPECT_THAT(installed_models(settings_), IsEmpty());
  ASSERT_THAT(stop_runtime(settings_), IsOk());
  EXPECT_THAT(pull_model(settings_, "qwen3:0.6b", ignore),
              HasErrorMessage("requesting " + settings_.base_url() + "/api/pull"));
}

TEST_F(RuntimeTest, ChatSendsTheRequestAndReadsTheAnswerOrTheModelsError) {
  environment_.set("FAKE_OLLAMA_CHAT_LOG", (home_ / "chat.json").string());
  environment_.set("FAKE_OLLAMA_CHAT", "think");
  start();
  EXPECT_EQ(runtime_chat(settings_, "qwen3:0.6b", "system", "user"), "It is a test file.");
  auto sent = parse_json(read_file(home_ / "chat.json").value());
  ASSERT_THAT(sent, IsOk());
  EXPECT_EQ(*sent, chat_request_body("qwen3:0.6b", "system", "user"));
  EXPECT_EQ(read_file(home_ / "chat.json").value(), to_pretty_json(*sent));
  ASSERT_THAT(stop_runtime(settings_), IsOk());

  environment_.set("FAKE_OLLAMA_CHAT", "error");
  start();
  EXPECT_THAT(runtime_chat(settings_, "m", "s", "u"), HasError("model error: model 'x' not found"));
  ASSERT_THAT(stop_runtime(settings_), IsOk());

  environment_.set("FAKE_OLLAMA_CHAT", "notjson");
  start();
  EXPECT_FALSE(runtime_chat(settings_, "m", "s", "u").has_value());
}

// Replies whose shape the status does not expect, from a plain loopback server.
TEST(RuntimeStatusTest, ReadsOnlyTheTextsItExpects) {
  LoopbackHttpServer server;
  const RuntimeSettings settings{.home = "/data", .port = server.port()};
  server.set_reply("/api/version", FakeReply::with_body(R"({"version":7})", 500));
  server.set_reply(
      "/api/tags",
      FakeReply::with_body(R"({"models":[{"name":"a:1"},{"name":2},{},"b",{"name":"a:1"}]})"));
  RuntimeStatus status = runtime_status(settings);
  EXPECT_FALSE(status.running());
  EXPECT_THAT(status.models, ElementsAre("a:1", "a:1"));
  // An error status with a JSON body is an answer all the same: a start is refused.
  EXPECT_THAT(start_runtime(settings),
              HasErrorMessage(StartsWith("something is already answering")));

  server.set_reply("/api/version", FakeReply::with_body("not json"));
  server.set_reply("/api/tags", FakeReply::with_body(R"({"other":[]})"));
  EXPECT_FALSE(runtime_get_json(settings, "/api/version").has_value());
  status = runtime_status(settings);
  EXPECT_EQ(status.version, std::nullopt);
  EXPECT_THAT(status.models, IsEmpty());

  // A redirect off the loopback address is never followed.
  server.set_reply("/api/version", FakeReply::redirect("http://192.0.2.1/api/version"));
  EXPECT_THAT(runtime_get_json(settings, "/api/version"),
              HasError(HasSubstr("refusing to follow")));
}

}  // namespace
}  // namespace brackwen
