// The daemon's start and stop, against stand-in programs named by BRACKWEN_CLAMD (shell scripts,
// and the fake daemon program); the real daemon is exercised in resident_daemon_test.cpp.
#include "clamd/resident_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "clamd/resident_client.h"
#include "clamd/resident_files.h"
#include "fake_daemon.h"
#include "platform/files.h"
#include "platform/owned_folder.h"
#include "platform/process.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

namespace fs = std::filesystem;
using ::brackwen::testing::FakeDaemon;
using ::brackwen::testing::HasError;
using ::brackwen::testing::HasErrorMessage;
using ::brackwen::testing::IsOk;
using ::brackwen::testing::TempDir;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

bool process_alive(uint32_t pid) {
  auto line = process_command_line(pid);
  return line && !line->empty();
}

// Waits a little for `pid` to be gone (a killed process is collected by its parent).
bool ends_soon(uint32_t pid) {
  for (int i = 0; i < 200 && process_alive(pid); ++i) std::this_thread::sleep_for(10ms);
  return !process_alive(pid);
}

class ResidentEngineTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ::unsetenv("BRACKWEN_CLAMD");
    for (uint32_t pid : started_)
      ignore_error(kill_process_tree(pid), "the process may have ended already");
    std::error_code ignored;
    for (const fs::path& run_dir : run_dirs_) fs::remove_all(run_dir, ignored);
  }

  // A stand-in daemon program: a shell script with `body`, named by BRACKWEN_CLAMD.
  void use_stand_in(const std::string& body) {
    const fs::path script = dir_.write("bin/clamd", "#!/bin/sh\n" + body + "\n");
    fs::permissions(script, fs::perms::owner_all);
    ::setenv("BRACKWEN_CLAMD", script.c_str(), 1);
  }

  // The run folder the engine folder remembers now (cleaned up after the test).
  ResidentFiles current_files() {
    auto files = current_resident_files(engine_);
    EXPECT_TRUE(files.has_value()) << "no run folder";
    if (!files) return resident_files(engine_, dir_ / "none");
    run_dirs_.push_back(files->run_dir);
    return *files;
  }

  // Starts a child that stands for a daemon process named by the pid file.
  uint32_t start_sleeper(std::vector<std::string> extra_arguments) {
    ProcessCommand command{.program = "/bin/sh", .arguments = {"-c", "sleep 60", "sh"}};
    command.arguments.insert(command.arguments.end(), extra_arguments.begin(),
                             extra_arguments.end());
    auto child = start_process(command);
    EXPECT_THAT(child, IsOk());
    started_.push_back(child->pid());
    for (int i = 0; i < 100 && !process_alive(child->pid()); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return child->pid();
  }

  TempDir dir_;
  fs::path engine_ = dir_ / "engine";
  std::vector<fs::path> run_dirs_;
  std::vector<uint32_t> started_;
};

TEST_F(ResidentEngineTest, DaemonExitingWhileLoadingGivesItsErrorLines) {
  use_stand_in("echo 'ERROR: no database'; echo 'plain'; echo 'LibClamAV Error: x' >&2; exit 1");
  EXPECT_THAT(start_resident_engine(engine_, dir_ / "db", {}, 30s),
              HasError("engine exited (exit code: 1) while loading: ERROR: no database | "
                       "LibClamAV Error: x"));
  const ResidentFiles files = current_files();
  EXPECT_FALSE(fs::exists(files.pid));
  EXPECT_TRUE(fs::is_directory(files.tmp));
  EXPECT_THAT(read_file(files.config), ::testing::Optional(HasSubstr("DatabaseDirectory")));

  use_stand_in("echo quiet; exit 3");
  EXPECT_THAT(start_resident_engine(engine_, dir_ / "db", {}, 30s),
              HasError("engine exited (exit code: 3) while loading: "));
}

TEST_F(ResidentEngineTest, StartPassesTheConfigurationAndEmptiesTheOutput) {
  fs::create_directories(dir_ / "bin/certs");
  use_stand_in("echo \"$1|$CVD_CERTS_DIR\"; exit 1");
  for (int start = 0; start < 2; ++start) {
    EXPECT_THAT(start_resident_engine(engine_, dir_ / "db", {}, 30s),
                HasErrorMessage(HasSubstr("engine exited")));
    const ResidentFiles files = current_files();
    EXPECT_THAT(read_file(files.output),
                ::testing::Optional("--config-file=" + files.config.string() + "|" +
                                    (dir_ / "bin/certs").string() + "\n"));
  }
}

TEST_F(ResidentEngineTest, NoAnswerWithinTheLimitEndsTheChild) {
  use_stand_in("exec sleep 60");
  auto started = start_resident_engine(engine_, dir_ / "db", {}, 1s);
  const ResidentFiles files = current_files();
  EXPECT_THAT(started, HasError("engine did not answer within 1 s; see " + files.log.string()));
  // The pid file stays and names the ended child.
  auto pid_text = read_file(files.pid);
  ASSERT_THAT(pid_text, IsOk());
  EXPECT_FALSE(process_alive(static_cast<uint32_t>(std::stoul(*pid_text))));
}

// A cancel while the databases load ends the child at once and leaves no run folder.
TEST_F(ResidentEngineTest, CancelWhileStartingEndsTheChild) {
  use_stand_in("exec sleep 60");
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancel = true;
  });
  auto started = start_resident_engine(engine_, dir_ / "db", {}, 60s, &cancel);
  canceller.join();
  EXPECT_THAT(started, HasError("cancelled"));
  EXPECT_FALSE(current_resident_files(engine_).has_value());
  EXPECT_FALSE(fs::exists(engine_ / "clamd.pid"));
}

TEST_F(ResidentEngineTest, ProgramThatCannotBeStarted) {
  ::setenv("BRACKWEN_CLAMD", (dir_ / "missing").c_str(), 1);
  EXPECT_THAT(start_resident_engine(engine_, dir_ / "db", {}, 5s),
              HasError("starting " + (dir_ / "missing").string() +
                       ": No such file or directory (os error 2)"));
  current_files();
}

TEST_F(ResidentEngineTest, LineBreakInAPathWritesNoConfiguration) {
  use_stand_in("exit 0");
  EXPECT_THAT(start_resident_engine(engine_, dir_ / "db\nUser root", {}, 5s),
              HasErrorMessage(HasSubstr("holds a line break")));
  EXPECT_FALSE(fs::exists(current_files().config));
}

TEST_F(ResidentEngineTest, StartWhileADaemonAnswersWritesNothing) {
  auto files = prepare_resident_files(engine_);
  ASSERT_THAT(files, IsOk());
  run_dirs_.push_back(files->run_dir);
  FakeDaemon daemon(files->socket, [](const std::string&) { return std::string("PONG\0", 5); });
  EXPECT_THAT(start_resident_engine(engine_, dir_ / "db", {}, 5s),
              HasError("the engine is already running"));
  EXPECT_FALSE(fs::exists(files->config));
  EXPECT_FALSE(fs::exists(files->output));
}

// A daemon that an earlier run left (named by the pid file, running this engine folder's
// configuration, not answering) is ended before a new one starts; another process is not.
TEST_F(ResidentEngineTest, StartEndsALeftDaemonThatNoLongerAnswers) {
  const uint32_t stranger = start_sleeper({});
  const uint32_t left = start_sleeper({"--config-file=" + (engine_ / "clamd.conf").string()});
  use_stand_in("exit 1");
  for (const auto& [pid, expect_ended] : {std::pair{stranger, false}, std::pair{left, true}}) {
    ASSERT_THAT(write_file(dir_.write("engine/clamd.pid", ""), std::to_string(pid)), IsOk());
    EXPECT_THAT(start_resident_engine(engine_, dir_ / "db", {}, 5s),
                HasErrorMessage(HasSubstr("engine exited")));
    EXPECT_EQ(ends_soon(pid), expect_ended) << pid;
  }
  current_files();
}

// The run folder is made fresh, mode 0700, under /tmp, and remembered for the next start; when
// what stands at the remembered name is not this user's own private folder, nothing is written
// into it and a new one is made.
TEST_F(ResidentEngineTest, RunFolderIsFreshPrivateAndOnlyOursIsUsed) {
  use_stand_in("exit 1");
  const auto start = [&] {
    EXPECT_THAT(start_resident_engine(engine_, dir_ / "db", {}, 5s),
                HasErrorMessage(HasSubstr("engine exited")));
    return current_files();
  };
  const ResidentFiles first = start();
  EXPECT_THAT(first.run_dir.string(),
              ::testing::MatchesRegex("/tmp/brackwen-clamd-[A-Za-z0-9]{6}"));
  struct stat info;
  ASSERT_EQ(::lstat(first.run_dir.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(start().run_dir, first.run_dir);  // remembered

  const fs::path planted = first.run_dir;
  const std::vector<std::pair<std::string, std::function<void()>>> plants = {
      {"a link", [&] { fs::create_directory_symlink(dir_.path(), planted); }},
      {"a file", [&] { std::ofstream(planted) << "x"; }},
      {"an open folder",
       [&] {
         fs::create_directory(planted);
         fs::permissions(planted, fs::perms(0755));
       }},
      {"another user's folder",
       [&] {
         fs::create_directory(planted);
         fs::permissions(planted, fs::perms(0700));
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(planted.c_str(), 2002, 2002), 0);
         }
       }},
  };
  for (const auto& [what, plant] : plants) {
    SCOPED_TRACE(what);
    if (what == "another user's folder" && ::geteuid() != 0) continue;
    ASSERT_THAT(replace_file(run_folder_record(engine_), engine_ / ".record", planted.native()),
                IsOk());
    fs::remove_all(planted);
    plant();
    const ResidentFiles next = start();
    EXPECT_NE(next.run_dir, planted);
    EXPECT_FALSE(fs::exists(dir_ / "clamd.out"));
    EXPECT_FALSE(fs::exists(planted / "clamd.out"));
    EXPECT_EQ(read_file(run_folder_record(engine_)).value_or(""), next.run_dir.native());
    fs::remove_all(planted);
  }
}

TEST_F(ResidentEngineTest, StopWithNothingAnsweringRemovesTheFiles) {
  auto files = prepare_resident_files(engine_);
  ASSERT_THAT(files, IsOk());
  run_dirs_.push_back(files->run_dir);
  dir_.write("engine/clamd.pid", "12345");
  std::ofstream(files->socket) << "";
  EXPECT_THAT(stop_resident_engine(engine_), IsOk());
  EXPECT_FALSE(fs::exists(files->pid));
  EXPECT_FALSE(fs::exists(files->run_dir));
}

TEST_F(ResidentEngineTest, StopAfterTheGraceEndsOnlyAProcessRunningOurConfiguration) {
  const uint32_t stranger = start_sleeper({});
  const uint32_t ours = start_sleeper({"--config-file=" + (engine_ / "clamd.conf").string()});
  for (const auto& [pid, expect_ended] : {std::pair{stranger, false}, std::pair{ours, true}}) {
    auto files = prepare_resident_files(engine_);
    ASSERT_THAT(files, IsOk());
    run_dirs_.push_back(files->run_dir);
    // A daemon that keeps answering after the shut-down request.
    FakeDaemon daemon(files->socket, [](const std::string&) { return std::string("PONG\0", 5); });
    ASSERT_THAT(write_file(files->pid, " " + std::to_string(pid) + "\n"), IsOk());
    EXPECT_THAT(stop_resident_engine(engine_), IsOk());
    EXPECT_FALSE(fs::exists(files->pid));
    EXPECT_EQ(ends_soon(pid), expect_ended) << pid;
    EXPECT_THAT(daemon.commands(), ::testing::Contains("SHUTDOWN"));
  }
}

// The daemon this process started ends with every stop: when it shuts down as asked, and when it
// has stopped answering (SIGSTOP); its run folder goes with it.
TEST_F(ResidentEngineTest, StopEndsOurDaemonWhetherOrNotItAnswers) {
  ::setenv("BRACKWEN_CLAMD", FAKE_CLAMD, 1);
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "answering");
    auto daemon = start_resident_engine(engine_, dir_ / "db", {}, 30s);
    ASSERT_THAT(daemon, IsOk());
    run_dirs_.push_back(daemon->files.run_dir);
    const uint32_t pid = daemon->child.pid();
    if (stopped) {
      ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);
    }
    stop_resident_engine(*daemon);
    auto ended = daemon->child.wait();
    ASSERT_THAT(ended, IsOk());
    EXPECT_EQ(ended->text(), stopped ? "signal: 9" : "exit code: 0");
    EXPECT_FALSE(process_alive(pid));
    EXPECT_FALSE(fs::exists(daemon->files.run_dir));
    EXPECT_FALSE(fs::exists(daemon->files.pid));
  }
}

}  // namespace
}  // namespace brackwen
