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
#include "ai/runtime_pid_file.h"
#include "ai/runtime_process.h"
#include "ai/runtime_status.h"
#include "base/json.h"
#include "base/utf8.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/tcp_listener.h"
#include "support/free_port.h"
#include "support/loopback_http_server.h"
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

// Polls for about five seconds, since a killed process does not vanish at once. As a zombie counts
// as alive, success also shows that the process was reaped.
bool wait_until_gone(uint32_t pid) {
  for (int i = 0; i < 500 && !process_gone(pid); ++i) std::this_thread::sleep_for(10ms);
  return process_gone(pid);
}

// A pid file as this program writes it.
std::string pid_record(uint32_t pid, uint64_t start_time, const std::string& boot_id) {
  return Json{{"pid", pid}, {"start_time", start_time}, {"boot_id", boot_id}}.dump();
}

// Gives each test its own data folder, a free port and the fake runtime as the program to start. A
// test sets the FAKE_OLLAMA_ modes before it calls start(), because a process gets its environment
// when it is launched.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_.set("BRACKWEN_OLLAMA", FAKE_OLLAMA);
    // Clears modes left in the surrounding environment, which would otherwise change how the fake
    // runtime behaves.
    for (const char* mode :
         {"FAKE_OLLAMA_SILENT", "FAKE_OLLAMA_RUNNER_PID", "FAKE_OLLAMA_PULL", "FAKE_OLLAMA_GATE",
          "FAKE_OLLAMA_CHAT", "FAKE_OLLAMA_ANSWER", "FAKE_OLLAMA_CHAT_LOG"}) {
      environment_.set(mode, std::nullopt);
    }
  }
  // Stops by handle first, then by pid file if one is still there. The second way catches a
  // runtime whose start failed after launch, as that leaves a process and a pid file but no
  // handle.
  void TearDown() override {
    if (runtime_)
      ignore_error(stop_runtime(settings_, runtime_.get()),
                   "a runtime already ended needs no stop");
    if (fs::exists(settings_.pid_file()))
      ignore_error(stop_runtime(settings_, nullptr), "a runtime already ended needs no stop");
  }
  // Returns 0 if the start failed. On success runtime_ is replaced, so an earlier runtime must be
  // stopped first; it would also still hold the port.
  uint32_t start() {
    auto started = start_runtime(settings_, {});
    EXPECT_THAT(started, IsOk());
    runtime_ = started.value_or(nullptr);
    return runtime_ ? runtime_->pid() : 0;
  }
  Status stop() { return stop_runtime(settings_, runtime_.get()); }

  // A script that runs the fake runtime, as a wrapper of the real one would.
  fs::path wrapper_script(std::string_view body) {
    const fs::path script = home_.write("ollama-wrapper", "#!/bin/sh\n" + std::string(body));
    // Adds the owner's rights, including execute, to those the file already has.
    fs::permissions(script, fs::perms::owner_all, fs::perm_options::add);
    return script;
  }

  ScopedEnvironment environment_;
  TempDir home_;
  // Declared after home_, whose path it reads. The port is fixed for the whole test, so a runtime
  // that is stopped and started again comes back at the same address.
  RuntimeSettings settings_{.home = home_.path(), .port = ::brackwen::testing::free_port()};
  std::shared_ptr<RuntimeProcess> runtime_;
};

TEST_F(RuntimeTest, StartsWithItsStoreAndLogAndStopsTheWholeTree) {
  environment_.set("FAKE_OLLAMA_RUNNER_PID", (home_ / "runner.pid").string());
  // Fills the log with old text. The check below that the log starts with the runtime's own first
  // line shows that a start replaces the content rather than appending to it.
  home_.write("ollama.log", std::string(4096, 'x'));
  const uint32_t pid = start();
  auto record = parse_json(read_file(settings_.pid_file()).value());
  ASSERT_THAT(record, IsOk());
  const ProcessIdentity identity = process_identity(pid).value();
  // Compared as parsed JSON, so spacing and key order do not matter. The start time and boot id
  // are recorded because a process id alone can be reused.
  EXPECT_EQ(*record, parse_json(pid_record(pid, identity.start_time, identity.boot_id)).value());
  EXPECT_TRUE(fs::is_directory(settings_.model_dir()));
  EXPECT_THAT(
      read_file(settings_.log_file()),
      Optional(StartsWith("fake runtime starting on 127.0.0.1:" + std::to_string(settings_.port))));

  const RuntimeStatus status = runtime_status(settings_, {});
  EXPECT_TRUE(status.running());
  EXPECT_THAT(status.version, Optional(std::string("0.0.0-fake")));
  EXPECT_EQ(status.models_dir, settings_.model_dir().string());
  EXPECT_EQ(status.binary.source, "BRACKWEN_OLLAMA");
  EXPECT_TRUE(our_runtime_answers(settings_, runtime_.get()));
  EXPECT_TRUE(our_runtime_answers(settings_, nullptr));  // as a later run sees it

  // The refusal names the process that holds the port, even when it is this program's own runtime.
  EXPECT_THAT(
      start_runtime(settings_, {}),
      HasError("something is already answering on " + settings_.base_url() + " (process " +
               std::to_string(pid) + ", fake_ollama); stop it first or pick another --port"));

  // The runner is a second process started by the fake runtime. Stopping must end it too, or it
  // would live on without its parent.
  const auto runner = std::stoul(read_file(home_ / "runner.pid").value());
  EXPECT_THAT(stop(), IsOk());
  EXPECT_TRUE(wait_until_gone(pid));
  EXPECT_TRUE(wait_until_gone(runner));
  EXPECT_FALSE(fs::exists(settings_.pid_file()));
  EXPECT_FALSE(runtime_status(settings_, {}).running());
  EXPECT_FALSE(our_runtime_answers(settings_, runtime_.get()));
  // With neither a handle nor a pid file there is nothing to go by. The message ends in the
  // system's own text, so just its beginning is compared.
  EXPECT_THAT(stop_runtime(settings_, nullptr),
              HasError(StartsWith("no pid file; was it started with `ai start`?: ")));
}

// The program never waits for the runtime it started; it must still not stay a zombie whose
// pid looks alive once it ends.
TEST_F(RuntimeTest, RuntimeThatEndsOnItsOwnIsReaped) {
  const uint32_t pid = start();
  ASSERT_THAT(kill_process_tree(pid), IsOk());
  EXPECT_TRUE(wait_until_gone(pid));
  // Stopping a runtime that has already ended is an error that tells how it ended, here by signal
  // 9 from the kill above. The pid file is removed all the same, so it cannot block or mislead a
  // later run.
  EXPECT_THAT(stop(), HasError("could not stop process " + std::to_string(pid) +
                               ": it had already ended (signal: 9)"));
  EXPECT_FALSE(fs::exists(settings_.pid_file()));
}

TEST_F(RuntimeTest, RuntimeThatNeverAnswersFailsAfterTenSecondsAndKeepsRunning) {
  environment_.set("FAKE_OLLAMA_SILENT", "1");
  const auto started = std::chrono::steady_clock::now();
  // Calls start_runtime directly, so the fixture gets no handle. The failure still leaves the
  // process running and its pid file in place, which is how the stop below can find it.
  EXPECT_THAT(start_runtime(settings_, {}),
              HasError("Ollama did not answer on " + settings_.base_url() + " within 10 s; see " +
                       settings_.log_file().string()));
  // Shows that the start used its full waiting time before giving up, so this test takes at least
  // ten seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 10s);
  const uint32_t pid = read_runtime_pid_file(settings_.pid_file()).value().pid;
  EXPECT_FALSE(process_gone(pid));
  // Without the child's handle, the stop goes by the pid file, which proves the process.
  EXPECT_THAT(stop_runtime(settings_, nullptr), IsOk());
  EXPECT_TRUE(wait_until_gone(pid));
  EXPECT_FALSE(fs::exists(settings_.pid_file()));
}

TEST_F(RuntimeTest, StartFailsWithoutAProgramOrWithOneThatCannotRun) {
  // The override is passed on unchecked, so the failure comes from launching it. No process
  // exists, hence no pid file.
  environment_.set("BRACKWEN_OLLAMA", (home_ / "no-such-ollama").string());
  EXPECT_THAT(start_runtime(settings_, {}),
              HasError(StartsWith("starting " + (home_ / "no-such-ollama").string() + ": ")));
  EXPECT_FALSE(fs::exists(settings_.pid_file()));

  // The child starts but exits at once. The start notices this and reports the exit code instead
  // of waiting out the ten seconds.
  environment_.set("BRACKWEN_OLLAMA", wrapper_script("exit 3\n").string());
  EXPECT_THAT(start_runtime(settings_, {}),
              HasError("Ollama ended before it answered on " + settings_.base_url() +
                       " (exit code: 3); see " + settings_.log_file().string()));

  // With the override gone, PATH points to a folder that holds no file named "ollama", so the
  // search itself fails before anything is launched.
  environment_.set("BRACKWEN_OLLAMA", std::nullopt);
  environment_.set("PATH", home_.path().string());
  EXPECT_THAT(start_runtime(settings_, {}),
              HasError("no Ollama binary found (set BRACKWEN_OLLAMA or bundle runtime/ollama)"));
  // Compared as text, which fixes the key order as well. The missing binary and version appear as
  // null, and the list of models is empty but present.
  EXPECT_THAT(serialize_runtime_status(runtime_status(settings_, {})).dump(),
              "{\"binary\":null,\"binary_source\":\"not found\",\"url\":\"" + settings_.base_url() +
                  "\",\"models_dir\":\"" + settings_.model_dir().string() +
                  "\",\"running\":false,\"version\":null,\"models\":[]}");
}

// A pid file may outlive its runtime, and its id may pass to any other process, even one that
// looks like a runtime ("X serve"): only the recorded process itself is ever signalled.
TEST_F(RuntimeTest, PidFileThatDoesNotProveItsRuntimeStopsNothing) {
  // Looks just like a runtime, with the same program and the same "serve" argument, but
  // start_runtime did not launch it. In silent mode it does not answer either.
  auto stranger = start_process(ProcessCommand{.program = FAKE_OLLAMA,
                                               .arguments = {"serve"},
                                               .environment = {{"FAKE_OLLAMA_SILENT", "1"}}});
  ASSERT_THAT(stranger, IsOk());
  const uint32_t pid = stranger->pid();
  const ProcessIdentity identity = process_identity(pid).value();
  const std::string kept = "; nothing was signalled and the pid file is kept";
  const std::string taken = "could not stop process " + std::to_string(pid) +
                            ": it is another process (fake_ollama) that has taken its id" + kept;
  // The last two digits of proof are tested one at a time: one record has the right id and boot
  // but a start time off by one, another the right id and start time but a different boot. Either
  // mismatch is enough to refuse.
  const struct {
    std::string pid_file;
    std::string error;
  } cases[] = {
      // The form of an older version: the id alone proves nothing.
      {std::to_string(pid), display(settings_.pid_file()) + " is not a pid file of this program"},
      {pid_record(pid, identity.start_time + 1, identity.boot_id), taken},
      {pid_record(pid, identity.start_time, "another-boot"), taken},
      {"abc", display(settings_.pid_file()) + " is not a pid file of this program"},
  };
  for (const auto& c : cases) {
    home_.write("ollama.pid", c.pid_file);
    EXPECT_THAT(stop_runtime(settings_, nullptr), HasError(StartsWith(c.error))) << c.pid_file;
    // The refusal leaves the file exactly as it was, even when its content cannot be read as a
    // record.
    EXPECT_EQ(read_file(settings_.pid_file()), c.pid_file);
    EXPECT_FALSE(our_runtime_answers(settings_, nullptr));
  }
  EXPECT_FALSE(process_gone(pid));

  // The record of the process itself does stop it; once it is gone, its record is dropped.
  const std::string proven = pid_record(pid, identity.start_time, identity.boot_id);
  home_.write("ollama.pid", proven);
  EXPECT_THAT(stop_runtime(settings_, nullptr), IsOk());
  // The stranger is a child of this test, so it must be waited for. Until then it could remain as
  // a zombie that still counts as alive, and the next stop would not find it gone.
  EXPECT_THAT(stranger->wait(), IsOk());
  EXPECT_FALSE(fs::exists(settings_.pid_file()));
  // The same record again, now for a process that has ended. The stop reports an error but deletes
  // the file, because a record whose process is gone has nothing left to protect.
  home_.write("ollama.pid", proven);
  EXPECT_THAT(
      stop_runtime(settings_, nullptr),
      HasError("could not stop process " + std::to_string(pid) + ": it is no longer running"));
  EXPECT_FALSE(fs::exists(settings_.pid_file()));
}

// A runtime run by a script: the script is the child, the runtime its child in the same group.
TEST_F(RuntimeTest, RuntimeStartedThroughAScriptStopsWithWhatItStarted) {
  // The script runs the fake runtime without exec, so the shell stays on as its parent. "$@"
  // passes on the arguments that the start gives to the script.
  environment_.set("BRACKWEN_OLLAMA", wrapper_script("\"" FAKE_OLLAMA "\" \"$@\"\n").string());
  environment_.set("FAKE_OLLAMA_RUNNER_PID", (home_ / "runner.pid").string());
  start();
  // The process that answers is not the one the handle refers to but its child, so the check has
  // to accept what the started process launched.
  EXPECT_TRUE(our_runtime_answers(settings_, runtime_.get()));
  const auto runner = std::stoul(read_file(home_ / "runner.pid").value());
  EXPECT_THAT(stop(), IsOk());
  EXPECT_FALSE(runtime_status(settings_, {}).running());
  EXPECT_TRUE(wait_until_gone(runner));
  EXPECT_FALSE(fs::exists(settings_.pid_file()));

  // A later run, which holds no handle, stops it by its pid file.
  start();
  // Dropping the handle leaves the pid file as the sole link to the script and the runtime below
  // it.
  runtime_.reset();
  EXPECT_TRUE(our_runtime_answers(settings_, nullptr));
  EXPECT_THAT(stop_runtime(settings_, nullptr), IsOk());
  EXPECT_FALSE(runtime_status(settings_, {}).running());
}

TEST_F(RuntimeTest, StartIsRefusedWhenAnotherProcessHoldsThePort) {
  // Both servers used first run inside the test itself, so the process named in the refusal is
  // this one.
  const std::string holder = " (process " + std::to_string(::getpid()) + ", " +
                             process_identity(::getpid()).value().name + ")";
  const auto refusal = [&](uint16_t port) {
    return "something is already answering on http://127.0.0.1:" + std::to_string(port) + holder +
           "; stop it first or pick another --port";
  };
  LoopbackHttpServer server;
  server.set_reply("/api/version", FakeReply::with_body(R"({"version":"0.0.0-other"})"));
  // Same data folder but the port of the test's own server. An answer there is not enough to count
  // as our runtime, since no pid file backs it.
  const RuntimeSettings answered{.home = home_.path(), .port = server.port()};
  EXPECT_THAT(start_runtime(answered, {}), HasError(refusal(server.port())));
  EXPECT_FALSE(our_runtime_answers(answered, nullptr));
  // Port 0 lets the system choose a free port. Nothing ever replies on it, so the refusal has to
  // come from the port being taken, not from an answer.
  auto silent = TcpListener::open_loopback(0);  // listens, never answers
  ASSERT_THAT(silent, IsOk());
  EXPECT_THAT(start_runtime({.home = home_.path(), .port = silent->port()}, {}),
              HasError(refusal(silent->port())));
  EXPECT_FALSE(fs::exists(settings_.pid_file()));

  // A server that takes the port while the child fails to: what answers is not the child. Its
  // process id is written before it starts, so that it is there once the server answers.
  environment_.set("BRACKWEN_OLLAMA",
                   wrapper_script("setsid sh -c 'echo $$ > \"" + (home_ / "away.pid").string() +
                                  "\"; exec \"" FAKE_OLLAMA "\" serve' &\nexec sleep 600\n")
                       .string());
  // The script starts a server with setsid, which puts it in a session of its own and thus outside
  // the child's group, and then turns into a sleep. The child therefore stays alive while another
  // process answers on its port, and the start must not take that answer for its own. Because exec
  // keeps the process id, the number echoed before it is the server's.
  auto started = start_runtime(settings_, {});
  // The fallback ends in a newline like the real file, because the last character is cut off
  // below.
  const std::string away = read_file(home_ / "away.pid").value_or("0\n");
  EXPECT_THAT(started, HasError("something is already answering on " + settings_.base_url() +
                                " (process " + away.substr(0, away.size() - 1) +
                                ", fake_ollama); stop it first or pick another --port"));
  // The server left the child's process group, so it is killed here by its own id.
  ignore_error(kill_process_tree(std::stoul(away)), "the process may have ended already");
}

TEST_F(RuntimeTest, PullStreamsProgressAndTheRuntimeStoresTheModel) {
  start();
  // Keeps the reports in order as pairs of bytes done and total. Some arrive as 0 of 0, so a
  // callback must not divide by the total unchecked.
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
  // Two views of the same result: this one reads the program's store, the next asks the running
  // runtime.
  EXPECT_THAT(installed_models(settings_), ElementsAre("qwen3:0.6b"));
  EXPECT_THAT(runtime_status(settings_, {}).models, ElementsAre("qwen3:0.6b"));
}

// A pull can fail in two ways after the connection is made: the stream carries an error, whose
// text is passed on, or it ends before reporting success, in which case the last status is quoted
// to show how far it got.
TEST_F(RuntimeTest, PullFailsOnAnErrorLineOrAStreamThatStopsEarly) {
  environment_.set("FAKE_OLLAMA_PULL", "fail");
  start();
  const auto ignore = [](uint64_t, uint64_t) {};
  EXPECT_THAT(pull_model(settings_, "qwen3:0.6b", ignore),
              HasError("download failed: pull model manifest: file does not exist"));
  // The new mode needs a new process, and a second start on the same port would be refused while
  // the first is running.
  ASSERT_THAT(stop(), IsOk());
  environment_.set("FAKE_OLLAMA_PULL", "early");
  start();
  EXPECT_THAT(pull_model(settings_, "qwen3:0.6b", ignore),
              HasError("download stopped before it finished (last word: pulling abc)"));
  EXPECT_THAT(installed_models(settings_), IsEmpty());
  ASSERT_THAT(stop(), IsOk());
  // The runtime is stopped by now. A pull does not start one itself, so it fails on the request.
  EXPECT_THAT(pull_model(settings_, "qwen3:0.6b", ignore),
              HasErrorMessage("requesting " + settings_.base_url() + "/api/pull"));
}

// A pull has no time limit as a whole, yet neither an endless line nor a silent runtime holds it.
TEST_F(RuntimeTest, PullEndsOnAnEndlessLineOrASilentRuntime) {
  const auto ignore = [](uint64_t, uint64_t) {};
  const std::string url = settings_.base_url() + "/api/pull";
  environment_.set("FAKE_OLLAMA_PULL", "endless");
  start();
  // The limit is 4 MiB (4 * 1024 * 1024), which keeps a line without an end from filling the
  // memory.
  EXPECT_THAT(pull_model(settings_, "qwen3:0.6b", ignore),
              HasError("a line of the reply from " + url + " is longer than 4194304 bytes"));
  ASSERT_THAT(stop(), IsOk());
  environment_.set("FAKE_OLLAMA_PULL", "stall");
  start();
  // The limit is lowered to one second to keep the test short. It measures the silence, not the
  // length of the pull, so a slow download that keeps sending is not cut off.
  EXPECT_THAT(pull_model(settings_, "qwen3:0.6b", ignore, {.stall_limit = 1s}),
              HasError("nothing arrived from " + url + " for 1 s"));
}

TEST_F(RuntimeTest, ChatSendsTheRequestAndReadsTheAnswerOrTheModelsError) {
  environment_.set("FAKE_OLLAMA_CHAT_LOG", (home_ / "chat.json").string());
  environment_.set("FAKE_OLLAMA_CHAT", "think");
  start();
  EXPECT_EQ(runtime_chat(settings_, "qwen3:0.6b", "system", "user"), "It is a test file.");
  // The fake runtime logs the request it received, so the checks below look at what was really
  // sent.
  auto sent = parse_json(read_file(home_ / "chat.json").value());
  ASSERT_THAT(sent, IsOk());
  EXPECT_EQ(*sent, chat_request_body("qwen3:0.6b", "system", "user"));
  // The check above compares values; this one also fixes the layout of the text, down to the
  // spacing.
  EXPECT_EQ(read_file(home_ / "chat.json").value(), to_pretty_json(*sent));
  ASSERT_THAT(stop(), IsOk());

  environment_.set("FAKE_OLLAMA_CHAT", "error");
  start();
  // An error reported by the model becomes a failed result with a prefix, not an answer that could
  // be shown as text.
  EXPECT_THAT(runtime_chat(settings_, "m", "s", "u"), HasError("model error: model 'x' not found"));
  ASSERT_THAT(stop(), IsOk());

  environment_.set("FAKE_OLLAMA_CHAT", "notjson");
  start();
  EXPECT_FALSE(runtime_chat(settings_, "m", "s", "u").has_value());
}

// Replies whose shape the status does not expect, from a plain loopback server.
TEST(RuntimeStatusTest, ReadsOnlyTheTextsItExpects) {
  LoopbackHttpServer server;
  const RuntimeSettings settings{.home = "/data", .port = server.port()};
  // The version is a number instead of text, and the HTTP status is an error.
  server.set_reply("/api/version", FakeReply::with_body(R"({"version":7})", 500));
  server.set_reply(
      "/api/tags",
      FakeReply::with_body(R"({"models":[{"name":"a:1"},{"name":2},{},"b",{"name":"a:1"}]})"));
  // Without a version text the runtime does not count as running, yet its models are still read,
  // as the two replies are judged separately. In the list, a numeric name, an empty object and a
  // bare string are skipped, while the repeated name is kept twice.
  RuntimeStatus status = runtime_status(settings, {});
  EXPECT_FALSE(status.running());
  EXPECT_THAT(status.models, ElementsAre("a:1", "a:1"));
  // An error status with a JSON body is an answer all the same: a start is refused.
  EXPECT_THAT(start_runtime(settings, {}),
              HasErrorMessage(StartsWith("something is already answering")));

  server.set_reply("/api/version", FakeReply::with_body("not json"));
  server.set_reply("/api/tags", FakeReply::with_body(R"({"other":[]})"));
  // The direct request reports the broken reply as an error. runtime_status turns the same reply
  // into an empty version, and a missing "models" key into an empty list, so a caller gets a
  // status either way.
  EXPECT_FALSE(runtime_get_json(settings, "/api/version").has_value());
  status = runtime_status(settings, {});
  EXPECT_EQ(status.version, std::nullopt);
  EXPECT_THAT(status.models, IsEmpty());

  // A redirect off the loopback address is never followed.
  server.set_reply("/api/version", FakeReply::redirect("http://192.0.2.1/api/version"));
  EXPECT_THAT(runtime_get_json(settings, "/api/version"),
              HasError(HasSubstr("refusing to follow")));
}

}  // namespace
}  // namespace brackwen
