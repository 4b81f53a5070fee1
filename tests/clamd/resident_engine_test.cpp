// The daemon's start and stop, against stand-in programs (shell scripts) named by
// BRACKWEN_CLAMD; the real daemon is exercised in resident_daemon_test.cpp.
#include "clamd/resident_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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

class ResidentEngineTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ::unsetenv("BRACKWEN_CLAMD");
    for (uint32_t pid : started_) (void)kill_process_tree(pid);
    std::error_code ignored;
    fs::remove_all(files_.run_dir, ignored);
  }

  // A stand-in daemon program: a shell script with `body`, named by BRACKWEN_CLAMD.
  void use_stand_in(const std::string& body) {
    const fs::path script = dir_.write("bin/clamd", "#!/bin/sh\n" + body + "\n");
    fs::permissions(script, fs::perms::owner_all);
    ::setenv("BRACKWEN_CLAMD", script.c_str(), 1);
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
  ResidentFiles files_ = resident_files(engine_);
  std::vector<uint32_t> started_;
};

TEST_F(ResidentEngineTest, DaemonExitingWhileLoadingGivesItsErrorLines) {
  use_stand_in("echo 'ERROR: no database'; echo 'plain'; echo 'LibClamAV Error: x' >&2; exit 1");
  EXPECT_THAT(start_resident_engine(engine_, dir_ / "db", 30s),
              HasError("engine exited (exit code: 1) while loading: ERROR: no database | "
                       "LibClamAV Error: x"));
  EXPECT_FALSE(fs::exists(files_.pid));
  EXPECT_TRUE(fs::is_directory(files_.tmp));
  EXPECT_THAT(read_file(files_.config), ::testing::Optional(HasSubstr("DatabaseDirectory")));

  use_stand_in("echo quiet; exit 3");
  EXPECT_THAT(start_resident_engine(engine_, dir_ / "db", 30s),
              HasError("engine exited (exit code: 3) while loading: "));
}

TEST_F(ResidentEngineTest, StartPassesTheConfigurationAndEmptiesTheOutput) {
  fs::create_directories(dir_ / "bin/certs");
  dir_.write("engine/clamd.out", "old output\n");
  use_stand_in("echo \"$1|$CVD_CERTS_DIR\"; exit 1");
  EXPECT_THAT(start_resident_engine(engine_, dir_ / "db", 30s),
              HasErrorMessage(HasSubstr("engine exited")));
  EXPECT_THAT(read_file(files_.output),
              ::testing::Optional("--config-file=" + files_.config.string() + "|" +
                                  (dir_ / "bin/certs").string() + "\n"));
}

TEST_F(ResidentEngineTest, NoAnswerWithinTheLimitEndsTheChild) {
  use_stand_in("exec sleep 60");
  auto started = start_resident_engine(engine_, dir_ / "db", 1s);
  EXPECT_THAT(started, HasError("engine did not answer within 1 s; see " + files_.log.string()));
  // The pid file stays and names the ended child.
  auto pid_text = read_file(files_.pid);
  ASSERT_THAT(pid_text, IsOk());
  EXPECT_FALSE(process_alive(static_cast<uint32_t>(std::stoul(*pid_text))));
}

TEST_F(ResidentEngineTest, ProgramThatCannotBeStarted) {
  ::setenv("BRACKWEN_CLAMD", (dir_ / "missing").c_str(), 1);
  EXPECT_THAT(start_resident_engine(engine_, dir_ / "db", 5s),
              HasError("starting " + (dir_ / "missing").string() +
                       ": No such file or directory (os error 2)"));
}

TEST_F(ResidentEngineTest, LineBreakInAPathWritesNoConfiguration) {
  use_stand_in("exit 0");
  EXPECT_THAT(start_resident_engine(engine_, dir_ / "db\nUser root", 5s),
              HasErrorMessage(HasSubstr("holds a line break")));
}

TEST_F(ResidentEngineTest, StartWhileADaemonAnswersWritesNothing) {
  ASSERT_THAT(make_user_only_folder(files_.run_dir), IsOk());
  FakeDaemon daemon(files_.socket, [](const std::string&) { return std::string("PONG\0", 5); });
  EXPECT_THAT(start_resident_engine(engine_, dir_ / "db", 5s),
              HasError("the engine is already running"));
  EXPECT_FALSE(fs::exists(engine_));
}

// The run folder is made by us, mode 0700, before the daemon starts; a folder that another user
// or a link put at its name is never used, and nothing is written into it.
TEST_F(ResidentEngineTest, RunFolderIsMadePrivateAndOnlyOursIsUsed) {
  use_stand_in("exit 1");
  EXPECT_THAT(start_resident_engine(engine_, dir_ / "db", 5s),
              HasErrorMessage(HasSubstr("engine exited")));
  struct stat info;
  ASSERT_EQ(::lstat(files_.run_dir.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::is_directory(files_.tmp));
  EXPECT_TRUE(fs::exists(files_.output));

  fs::remove_all(files_.run_dir);
  fs::create_directory_symlink(dir_.path(), files_.run_dir);
  EXPECT_THAT(start_resident_engine(engine_, dir_ / "db", 5s),
              HasError(files_.run_dir.string() + " is a link; it is not used"));
  EXPECT_FALSE(fs::exists(dir_ / "clamd.out"));
  EXPECT_FALSE(fs::exists(dir_ / "tmp"));
  fs::remove(files_.run_dir);

  fs::create_directory(files_.run_dir);
  fs::permissions(files_.run_dir, fs::perms(0755));
  EXPECT_THAT(start_resident_engine(engine_, dir_ / "db", 5s),
              HasError(files_.run_dir.string() + " has mode 0755, not 0700; it is not used"));
  EXPECT_FALSE(fs::exists(files_.output));

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  fs::permissions(files_.run_dir, fs::perms(0700));
  ASSERT_EQ(::chown(files_.run_dir.c_str(), 65534, 65534), 0);
  EXPECT_THAT(start_resident_engine(engine_, dir_ / "db", 5s),
              HasError(files_.run_dir.string() + " belongs to another user; it is not used"));
  EXPECT_FALSE(fs::exists(files_.output));
  // Stop leaves what stands in another user's folder alone.
  dir_.write("engine/clamd.pid", "12345");
  std::ofstream(files_.socket) << "theirs";
  EXPECT_THAT(stop_resident_engine(engine_), IsOk());
  EXPECT_TRUE(fs::exists(files_.socket));
  EXPECT_FALSE(fs::exists(files_.pid));
}

TEST_F(ResidentEngineTest, StopWithNothingAnsweringRemovesTheFiles) {
  dir_.write("engine/clamd.pid", "12345");
  ASSERT_THAT(make_user_only_folder(files_.run_dir), IsOk());
  std::ofstream(files_.socket) << "";
  EXPECT_THAT(stop_resident_engine(engine_), IsOk());
  EXPECT_FALSE(fs::exists(files_.pid));
  EXPECT_FALSE(fs::exists(files_.socket));
}

TEST_F(ResidentEngineTest, StopAfterTheGraceEndsOnlyAProcessRunningOurConfiguration) {
  ASSERT_THAT(make_user_only_folder(files_.run_dir), IsOk());
  const uint32_t stranger = start_sleeper({});
  const uint32_t ours = start_sleeper({"--config-file=" + files_.config.string()});
  for (const auto& [pid, expect_ended] : {std::pair{stranger, false}, std::pair{ours, true}}) {
    // A daemon that keeps answering after the shut-down request (each stop removes its socket).
    FakeDaemon daemon(files_.socket, [](const std::string&) { return std::string("PONG\0", 5); });
    ASSERT_THAT(write_file(dir_.write("engine/clamd.pid", ""), " " + std::to_string(pid) + "\n"),
                IsOk());
    EXPECT_THAT(stop_resident_engine(engine_), IsOk());
    EXPECT_FALSE(fs::exists(files_.pid));
    bool alive = process_alive(pid);
    for (int i = 0; i < 100 && alive && expect_ended; ++i) {
      std::this_thread::sleep_for(10ms);
      alive = process_alive(pid);
    }
    EXPECT_EQ(alive, !expect_ended) << pid;
    EXPECT_THAT(daemon.commands(), ::testing::Contains("SHUTDOWN"));
  }
}

}  // namespace
}  // namespace brackwen
