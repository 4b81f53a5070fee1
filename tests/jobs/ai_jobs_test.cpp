// The AI job slot, the runtime commands, the models listing and the explanation job, against the
// fake runtime program.
#include "jobs/ai_jobs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "ai/explain_prompt.h"
#include "ai/runtime_process.h"
#include "ai/runtime_status.h"
#include "commands/models_listing.h"
#include "jobs/ai_explain.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "support/free_port.h"
#include "support/loopback_http_server.h"
#include "support/matchers.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::HasError;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::IsOk;
using testing::ScopedEnvironment;
using ::testing::StartsWith;
using testing::TempDir;

// Gives each test an App in its own temporary home, wired through environment variables to the
// fake runtime, a free port and a private model store. home_ is declared before app_ because app_
// is built from its path. Members are destroyed in reverse order, so the app_ pointer goes before
// the directory, and the environment is restored last.
class AiJobsTest : public ::testing::Test {
 protected:
  AiJobsTest() : app_(std::make_shared<App>(home_ / "data")) {
    environment_.set("BRACKWEN_OLLAMA", FAKE_OLLAMA);
    environment_.set("BRACKWEN_PORT", std::to_string(testing::free_port()));
    environment_.set("OLLAMA_MODELS", (home_ / "user-store").string());
    // Clears modes the surrounding shell may have set, so that a test starts from the fake's
    // default behaviour.
    for (const char* mode : {"FAKE_OLLAMA_SILENT", "FAKE_OLLAMA_RUNNER_PID", "FAKE_OLLAMA_PULL",
                             "FAKE_OLLAMA_GATE", "FAKE_OLLAMA_CHAT", "FAKE_OLLAMA_ANSWER"}) {
      environment_.set(mode, std::nullopt);
    }
    environment_.set("FAKE_OLLAMA_CHAT_LOG", (home_ / "chat.json").string());
  }
  ~AiJobsTest() override {
    // First the runtime that app_ holds, then one that a pid file still names, such as a runtime a
    // test started outside app_ and left behind by failing early.
    stop_runtime_on_exit(*app_);
    if (fs::exists(settings().pid_file()))
      ignore_error(stop_runtime(settings(), nullptr), "a runtime already ended needs no stop");
  }

  // Worked out anew on each call, so a test that changes BRACKWEN_PORT afterwards gets settings
  // for the new port.
  RuntimeSettings settings() const { return runtime_settings(app_->data_home); }
  AiState state() const { return app_->ai->copy(); }

  // Waits until no job holds the slot.
  void wait_for_job() {
    // Gives up after 3000 rounds of 10 ms, about 30 seconds. The assertion fails the test but
    // returns just from this helper, so the caller's next lines still run.
    for (int i = 0; i < 3000 && state().slot.job(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(state().slot.job(), std::nullopt) << "the job did not end";
  }

  // Makes a model look installed by its manifest path alone, library/qwen3/0.6b for qwen3:0.6b;
  // the content is a bare {} and no model data is written.
  void install(const fs::path& store, const std::string& model, const std::string& tag) {
    const fs::path manifest = store / "manifests/registry.ollama.ai/library" / model / tag;
    fs::create_directories(manifest.parent_path());
    ASSERT_THAT(write_file(manifest, "{}"), IsOk());
  }

  // The fake waits for this file when FAKE_OLLAMA_GATE names it, so a test can look at a job
  // midway and then let it finish.
  void open_gate() { EXPECT_THAT(write_file(home_ / "gate", ""), IsOk()); }

  ScopedEnvironment environment_;
  TempDir home_;
  std::shared_ptr<App> app_;
};

TEST_F(AiJobsTest, SlotTakesOneJobAtATimeAndKeepsWhatTheLastOneLeft) {
  // A plain sleep is enough here: the slot checks need a live child to hold, not one that answers
  // requests.
  auto sleeper = start_process(ProcessCommand{.program = "/bin/sleep", .arguments = {"30"}});
  ASSERT_THAT(sleeper, IsOk());
  app_->ai->value = AiState{.explained = {{"/x", Json("kept")}},
                            .done = 5,
                            .total = 9,
                            .started_runtime = RuntimeProcess::hold(*std::move(sleeper))};
  app_->ai->value.slot.release(fail(Error("old")));  // what an earlier job left
  // This takes the slot as well as checking it: the old error and the progress numbers go, while
  // the held runtime and the stored explanations stay.
  ASSERT_THAT(check_ai_busy(*app_->ai, kBusyCopying), IsOk());
  EXPECT_EQ(state().slot.error(), std::nullopt);
  EXPECT_EQ(state().done + state().total, 0u);
  EXPECT_TRUE(state().started_runtime);
  EXPECT_EQ(state().explained.size(), 1u);
  EXPECT_THAT(start_ai_runtime(app_), HasError("the local model is busy: copying the model"));
  // The slot is still taken here, so the list is checked before the slot. The capital Q alone
  // makes the name unknown; qwen3:0.6b is accepted in other tests.
  EXPECT_THAT(start_get_model(app_, "Qwen3:0.6b", false),
              HasError("Qwen3:0.6b is not in our list"));
  finish_ai_job(*app_->ai, fail(Error("cause").wrap("outer")));
  EXPECT_EQ(state().slot.job(), std::nullopt);
  EXPECT_EQ(state().slot.error(), "outer: cause");
  EXPECT_THAT(start_get_model(app_, "qwen3", true), HasError("qwen3 is not in our list"));

  // A job whose thread cannot be made fails its command and frees the slot.
  const auto no_thread = [](std::function<void()>) -> Status { return fail(os_error(EAGAIN)); };
  EXPECT_THAT(start_ai_runtime(app_, no_thread), HasError(StartsWith("starting the job: ")));
  EXPECT_EQ(state().slot.job(), std::nullopt);
  ASSERT_THAT(state().started_runtime->stop(), IsOk());
}

TEST_F(AiJobsTest, RuntimeStartedHereIsStoppedAtExitUnlessAiStopCameFirst) {
  ASSERT_THAT(start_ai_runtime(app_), IsOk());
  wait_for_job();
  EXPECT_EQ(state().slot.error(), std::nullopt);
  EXPECT_TRUE(state().started_runtime);
  const uint32_t pid = state().started_runtime->pid();
  stop_runtime_on_exit(*app_);
  EXPECT_FALSE(runtime_status(settings(), {}).running());
  EXPECT_FALSE(fs::exists(settings().pid_file()));
  // An ended process that nobody has collected can still be listed, on Linux with an empty command
  // line, so both an error and an empty line count as gone.
  EXPECT_FALSE(process_command_line(pid).has_value() && !process_command_line(pid)->empty());

  ASSERT_THAT(start_ai_runtime(app_), IsOk());
  wait_for_job();
  ASSERT_THAT(stop_ai_runtime(*app_), IsOk());
  EXPECT_FALSE(state().started_runtime);
  EXPECT_THAT(stop_ai_runtime(*app_),
              HasError(StartsWith("no pid file; was it started with `ai start`?: ")));
}

// The program ending while the runtime is still being started (the window closed, or a SIGTERM,
// right after START): the exit step waits for the start and stops what it started.
TEST_F(AiJobsTest, ExitDuringARuntimeStartStopsTheRuntimeItStarts) {
  ASSERT_THAT(start_ai_runtime(app_), IsOk());
  // No wait_for_job in between: the start may still be under way, and the runtime it produces must
  // not outlive the job.
  stop_runtime_on_exit(*app_);
  wait_for_job();
  ASSERT_TRUE(state().started_runtime) << "the start did not get its runtime going";
  const uint32_t pid = state().started_runtime->pid();
  EXPECT_TRUE(state().started_runtime->ended().has_value()) << "runtime " << pid << " still runs";
  EXPECT_FALSE(runtime_status(settings(), {}).running());
}

// The exit step stops the runtime through the child it holds, so a pid file that has come to
// name another process (the runtime ended, its id was taken) never gets that process killed.
TEST_F(AiJobsTest, ExitStepNeverStopsAStrangerThePidFileNames) {
  ASSERT_THAT(start_ai_runtime(app_), IsOk());
  wait_for_job();
  ASSERT_THAT(kill_process_tree(state().started_runtime->pid()), IsOk());
  // The stranger is the same program with the same serve argument, so its command line looks like
  // a runtime's.
  auto stranger = start_process(ProcessCommand{.program = FAKE_OLLAMA,
                                               .arguments = {"serve"},
                                               .environment = {{"FAKE_OLLAMA_SILENT", "1"}}});
  ASSERT_THAT(stranger, IsOk());
  ASSERT_THAT(write_file(settings().pid_file(), std::to_string(stranger->pid())), IsOk());
  stop_runtime_on_exit(*app_);
  // An empty result from wait_for means the process has not ended within that time.
  EXPECT_FALSE(stranger->wait_for(100ms).value().has_value());
  EXPECT_THAT(stop_ai_runtime(*app_), HasError(StartsWith("could not stop process ")));
  EXPECT_FALSE(stranger->wait_for(0ms).value().has_value());
  EXPECT_EQ(read_file(settings().pid_file()), std::to_string(stranger->pid()));
  ignore_error(stranger->kill_tree(), "the stranger may have ended already");
  ignore_error(stranger->wait(), "only collected");
  // Otherwise the destructor would find the file and call stop_runtime for it.
  fs::remove(settings().pid_file());
}

// Whatever else answers on the port is never sent a request, neither a pull nor a chat.
TEST_F(AiJobsTest, ForeignServerOnThePortIsNeverAsked) {
  testing::LoopbackHttpServer server;
  for (const char* path : {"/api/version", "/api/tags", "/api/chat", "/api/pull"}) {
    // The replies have the fields a real runtime sends, so the refusal does not come from an
    // unreadable answer.
    server.set_reply(path, testing::FakeReply::with_body(R"({"version":"1","models":[]})"));
  }
  environment_.set("BRACKWEN_PORT", std::to_string(server.port()));
  // The server runs inside the test, so the process named is the test's own. The text stops after
  // the id because it is compared as a beginning.
  const std::string refusal = "something is already answering on " + settings().base_url() +
                              " (process " + std::to_string(::getpid());
  ASSERT_THAT(start_ai_runtime(app_), IsOk());
  wait_for_job();
  EXPECT_THAT(state().slot.error(), ::testing::Optional(StartsWith(refusal)));
  EXPECT_FALSE(state().started_runtime);
  ASSERT_THAT(start_get_model(app_, "qwen3:0.6b", false), IsOk());
  wait_for_job();
  EXPECT_THAT(state().slot.error(), ::testing::Optional(StartsWith(refusal)));

  // A detection and an installed model carry start_explain past its other refusals, so the job
  // gets as far as the port.
  ScanReport report;
  report.results.push_back(FileResult{
      .path = "/srv/a.exe", .detections = {{EngineKind::kYara, "Win.Trojan.X", "r.yar"}}});
  app_->last_report.store(report);
  install(settings().model_dir(), "qwen3", "0.6b");
  ASSERT_THAT(start_explain(app_, "/srv/a.exe"), IsOk());
  wait_for_job();
  EXPECT_THAT(state().slot.error(), ::testing::Optional(StartsWith(refusal)));
  EXPECT_THAT(state().explained, IsEmpty());
  // GET requests that merely ask for status are allowed; a pull or a chat would arrive as POST.
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.method, "GET") << request.target;
  }
}

TEST_F(AiJobsTest, RuntimeThatWasAlreadyRunningIsLeftRunningAtExit) {
  // Started without the app, so the app's own start finds it running, succeeds and holds no child.
  auto earlier_run = start_runtime(settings(), {});
  ASSERT_THAT(earlier_run, IsOk());
  ASSERT_THAT(start_ai_runtime(app_), IsOk());
  wait_for_job();
  EXPECT_EQ(state().slot.error(), std::nullopt);
  EXPECT_FALSE(state().started_runtime);
  stop_runtime_on_exit(*app_);
  EXPECT_TRUE(runtime_status(settings(), {}).running());
  EXPECT_THAT(stop_runtime(settings(), earlier_run->get()), IsOk());
}

TEST_F(AiJobsTest, DownloadShowsItsProgressWhileItRuns) {
  environment_.set("FAKE_OLLAMA_GATE", (home_ / "gate").string());
  ASSERT_THAT(start_get_model(app_, "qwen3:0.6b", false), IsOk());
  // The total stays 0 until the first progress arrives. The closed gate then holds the fake at 100
  // of 400, so the numbers cannot move while they are compared.
  for (int i = 0; i < 3000 && state().total == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(state().slot.job(), "downloading the model");
  EXPECT_EQ(state().done, 100u);
  EXPECT_EQ(state().total, 400u);
  const Json listing = list_models(*app_);
  EXPECT_EQ(listing["busy"], "downloading the model");
  EXPECT_EQ(listing["done"], 100);
  open_gate();
  wait_for_job();
  EXPECT_EQ(state().slot.error(), std::nullopt);
  EXPECT_TRUE(state().started_runtime);
  EXPECT_EQ(ai_status_json(*app_)["model"], "qwen3:0.6b");
}

TEST_F(AiJobsTest, FailedDownloadLeavesItsErrorUntilTheNextJob) {
  environment_.set("FAKE_OLLAMA_PULL", "fail");
  ASSERT_THAT(start_get_model(app_, "qwen3:0.6b", false), IsOk());
  wait_for_job();
  EXPECT_EQ(state().slot.error(), "download failed: pull model manifest: file does not exist");
  EXPECT_EQ(list_models(*app_)["error"],
            "download failed: pull model manifest: file does not exist");
  ASSERT_THAT(start_ai_runtime(app_), IsOk());
  wait_for_job();
  EXPECT_EQ(state().slot.error(), std::nullopt);
}

TEST_F(AiJobsTest, CopyTakesTheModelFromTheUsersStoreWithoutTheRuntime) {
  // Put in the store OLLAMA_MODELS points to, not in the app's own; the last argument of
  // start_get_model asks for a copy from there instead of a download.
  install(home_ / "user-store", "qwen3", "0.6b");
  ASSERT_THAT(start_get_model(app_, "qwen3:0.6b", true), IsOk());
  wait_for_job();
  EXPECT_EQ(state().slot.error(), std::nullopt);
  EXPECT_FALSE(state().started_runtime);
  EXPECT_FALSE(fs::exists(settings().pid_file()));
  const Json status = ai_status_json(*app_);
  EXPECT_EQ(status["model"], "qwen3:0.6b");
  EXPECT_EQ(status["runtime_found"], true);

  // In our list but not in the store: the command is accepted and the failure shows up once the
  // job runs.
  ASSERT_THAT(start_get_model(app_, "mistral:7b", true), IsOk());
  wait_for_job();
  EXPECT_THAT(state().slot.error(), ::testing::Optional(StartsWith("no local model at ")));
}

TEST_F(AiJobsTest, ModelsListingGathersTheMachineTheCatalogAndBothStores) {
  install(home_ / "user-store", "team-model", "q4");
  const Json listing = list_models(*app_);
  std::vector<std::string> keys;
  for (const auto& item : listing.items()) keys.push_back(item.key());
  EXPECT_THAT(keys, ElementsAre("hardware", "gpu_budget", "cpu_budget", "pick", "models", "runtime",
                                "installed", "in_your_ollama", "busy", "done", "total", "error"));
  EXPECT_EQ(listing["models"].size(), 24u);
  EXPECT_EQ(listing["runtime"]["running"], false);
  EXPECT_EQ(listing["runtime"]["binary_source"], "BRACKWEN_OLLAMA");
  EXPECT_THAT(listing["installed"], IsEmpty());
  EXPECT_EQ(listing["in_your_ollama"], Json::array({"team-model:q4"}));
  EXPECT_GT(listing["cpu_budget"].get<uint64_t>(), 0u);
  EXPECT_FALSE(fs::exists(settings().pid_file()));  // the listing starts nothing
}

// Adds a finished scan and an installed model, so start_explain has all it needs. The same path
// appears twice, first without and then with a detection, so an explanation has to pick the second
// result and not simply the first match.
class ExplainTest : public AiJobsTest {
 protected:
  ExplainTest() {
    ScanReport report;
    report.results.push_back(FileResult{.path = "/srv/files/a.exe", .size = 3});
    report.results.push_back(
        FileResult{.path = "/srv/files/a.exe",
                   .size = 68,
                   .sha256 = std::string(64, 'e'),
                   .detections = {{EngineKind::kClamavBody, "Win.Trojan.Agent-1", "main.ndb"}},
                   .quarantined = "v1"});
    report.files_scanned = 2;
    report.infected = 1;
    app_->last_report.store(report);
    install(settings().model_dir(), "qwen3", "0.6b");
  }
};

TEST_F(ExplainTest, RefusalsComeInTheirOrder) {
  const std::shared_ptr<App> fresh = std::make_shared<App>(home_ / "fresh");
  // The slot of this App is taken from the outset, so the refusals that follow are shown to come
  // before the busy check. The order is report, detection, model, busy, and each later call lacks
  // one thing fewer.
  ASSERT_THAT(check_ai_busy(*fresh->ai, kBusyDownloading), IsOk());
  EXPECT_THAT(start_explain(fresh, "/srv/files/a.exe"), HasError("no scan report"));
  fresh->last_report.store(app_->last_report.copy());
  EXPECT_THAT(start_explain(fresh, "/srv/files/b.exe"),
              HasError("/srv/files/b.exe has no detection in the last scan"));
  EXPECT_THAT(start_explain(fresh, "/srv/files/a.exe"),
              HasError("no local model yet: get one on the MODELS screen"));
  ASSERT_THAT(check_ai_busy(*app_->ai, kBusyDownloading), IsOk());
  EXPECT_THAT(start_explain(app_, "/srv/files/a.exe"),
              HasError("the local model is busy: downloading the model"));
}

TEST_F(ExplainTest, AnswerIsFilteredAndStoredUnderTheReportsSpelling) {
  environment_.set("FAKE_OLLAMA_ANSWER", "It is a trojan. It looks harmless. Quarantine it.");
  environment_.set("FAKE_OLLAMA_CHAT", "think");
  environment_.set("FAKE_OLLAMA_GATE", (home_ / "gate").string());
  // Doubled and trailing slashes must lead to the report's path, which is also the key the answer
  // is stored under.
  ASSERT_THAT(start_explain(app_, "//srv//files/a.exe/"), IsOk());
  // The closed gate keeps the first job running, so this call reliably meets a taken slot.
  EXPECT_THAT(start_explain(app_, "/srv/files/a.exe"),
              HasError("the local model is busy: explaining"));
  open_gate();
  wait_for_job();
  EXPECT_EQ(state().slot.error(), std::nullopt);
  EXPECT_TRUE(state().started_runtime);
  const Json explained = ai_status_json(*app_)["explained"];
  ASSERT_TRUE(explained.contains("/srv/files/a.exe")) << explained.dump();
  const Json& explanation = explained["/srv/files/a.exe"];
  EXPECT_EQ(explanation["text"],
            "It is a trojan. Quarantine it.\n\n(Brackwen removed 1 sentence where the model called "
            "this file safe. A model cannot clear a detection: treat the file as found until you "
            "know more.)");
  EXPECT_EQ(explanation["model"], "qwen3:0.6b");
  EXPECT_TRUE(explanation["seconds"].is_number());
  EXPECT_GE(explanation["seconds"].get<double>(), 0.0);
  EXPECT_EQ(explanation["banner"], std::string(kAdviceBanner));

  // Exactly what the runtime received: the one file, its two detection fields, no file bytes.
  const auto sent = parse_json(read_file(home_ / "chat.json").value());
  ASSERT_THAT(sent, IsOk());
  // Rebuilds the expected request from result 1, the one with the detection. The counts are 1 and
  // 1, not the whole report's 2 files, since the prompt covers this file alone.
  ScanReport one_file;
  one_file.results.push_back(app_->last_report.copy()->results[1]);
  one_file.files_scanned = 1;
  one_file.infected = 1;
  EXPECT_EQ(*sent, chat_request_body("qwen3:0.6b", kExplainSystemPrompt,
                                     build_explain_prompt(one_file, 1)));
  const std::string user = (*sent)["messages"][1]["content"];
  EXPECT_THAT(user, HasSubstr("\"files_scanned\": 1,\n  \"infected\": 1,"));
  EXPECT_THAT(
      user,
      HasSubstr("\"engine\": \"clamav-body\",\n          \"name\": \"Win.Trojan.Agent-1\"\n"));
  EXPECT_THAT(user, ::testing::EndsWith("Explain these detections.\n/no_think"));
  EXPECT_THAT(user, ::testing::Not(HasSubstr("main.ndb")));

  // A second answer for the same file replaces the first.
  environment_.set("FAKE_OLLAMA_GATE", std::nullopt);
  environment_.set("FAKE_OLLAMA_ANSWER", "Second answer.");
  // A running child keeps the environment it was started with, so the runtime is stopped for the
  // next job to start one that sees the new answer.
  ASSERT_THAT(stop_ai_runtime(*app_), IsOk());
  ASSERT_THAT(start_explain(app_, "/srv/files/a.exe"), IsOk());
  wait_for_job();
  EXPECT_EQ(state().explained.size(), 1u);
  EXPECT_EQ(state().explained.at("/srv/files/a.exe")["text"], "Second answer.");
}

TEST_F(ExplainTest, ModelErrorEndsTheJobAndStoresNothing) {
  environment_.set("FAKE_OLLAMA_CHAT", "error");
  ASSERT_THAT(start_explain(app_, "/srv/files/a.exe"), IsOk());
  wait_for_job();
  EXPECT_EQ(state().slot.error(), "model error: model 'x' not found");
  EXPECT_THAT(state().explained, IsEmpty());

  // With the runtime stopped, the next job has to start one, and the missing program makes it fail
  // before a chat is sent.
  environment_.set("BRACKWEN_OLLAMA", (home_ / "no-such-ollama").string());
  ASSERT_THAT(stop_ai_runtime(*app_), IsOk());
  ASSERT_THAT(start_explain(app_, "/srv/files/a.exe"), IsOk());
  wait_for_job();
  EXPECT_THAT(state().slot.error(), ::testing::Optional(StartsWith("starting ")));
  EXPECT_THAT(state().explained, IsEmpty());
}

}  // namespace
}  // namespace brackwen
