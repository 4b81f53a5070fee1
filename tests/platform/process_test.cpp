#include "platform/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/files.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using ::brackwen::testing::HasError;
using ::brackwen::testing::HasErrorMessage;
using ::brackwen::testing::IsOk;
using ::brackwen::testing::TempDir;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

ProcessCommand shell(std::string script) {
  return ProcessCommand{.program = "/bin/sh", .arguments = {"-c", std::move(script)}};
}

TEST(ProcessTest, CapturesOutputArgumentsAndEnvironmentAdditions) {
  ProcessCommand command = shell("printf '%s|%s|%s' \"$0\" \"$BW_ONE\" \"$HOME\"; read x; echo $?");
  command.environment = {{"BW_ONE", "one two"}, {"HOME", "/replaced"}};
  auto run = run_captured(command, 10s);
  ASSERT_THAT(run, IsOk());
  // $0 is the program name; standard input is the null device, so `read` hits its end (1).
  EXPECT_EQ(run->output, "/bin/sh|one two|/replaced1\n");
  EXPECT_TRUE(run->status.success());
}

TEST(ProcessTest, KeepsOnlyTheFirstBytesOfTheOutputAndReadsTheRest) {
  // More than a pipe holds, so a child left unread would block and run into the time-out.
  auto run = run_captured(shell("head -c 1000000 /dev/zero | tr '\\0' x; exit 4"), 10s, 5);
  ASSERT_THAT(run, IsOk());
  EXPECT_EQ(run->output, "xxxxx");
  EXPECT_TRUE(run->output_cut);
  EXPECT_EQ(run->status.text(), "exit code: 4");

  run = run_captured(shell("printf abcde"), 10s, 5);
  ASSERT_THAT(run, IsOk());
  EXPECT_EQ(run->output, "abcde");
  EXPECT_FALSE(run->output_cut);
}

TEST(ProcessTest, SearchesPathOnlyWhenAsked) {
  ProcessCommand command{.program = "true", .search_path = true};
  auto run = run_captured(command, 10s);
  ASSERT_THAT(run, IsOk());
  EXPECT_TRUE(run->status.success());

  command.search_path = false;
  EXPECT_THAT(start_process(command),
              HasError("starting true: No such file or directory (os error 2)"));
}

TEST(ProcessTest, ExitStatusText) {
  auto run = run_captured(shell("exit 3"), 10s);
  ASSERT_THAT(run, IsOk());
  EXPECT_EQ(run->status.text(), "exit code: 3");
  EXPECT_FALSE(run->status.success());
  EXPECT_EQ((ExitStatus{.signaled = true, .code = 9}).text(), "signal: 9");
}

TEST(ProcessTest, ChildInheritsOnlyItsThreeStandardStreams) {
  // A descriptor opened without close-on-exec, as a library or another thread might.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  auto run = run_captured(shell(fmt::format("[ -e /proc/$$/fd/{} ] && echo leaked; "
                                            "[ -e /proc/$$/fd/2 ] && echo standard",
                                            stray)),
                          10s);
  ::close(stray);
  ASSERT_THAT(run, IsOk());
  EXPECT_EQ(run->output, "standard\n");
}

TEST(ProcessTest, BothStreamsToOneFileKeepOrderAndAppend) {
  TempDir dir;
  const auto log = dir.write("out.txt", "before\n");
  ProcessCommand command = shell("echo one; echo two >&2; echo three");
  command.standard_output = ToFile{log};
  command.standard_error = ToFile{log};
  command.working_dir = dir.path();
  auto child = start_process(command);
  ASSERT_THAT(child, IsOk());
  auto status = child->wait();
  ASSERT_THAT(status, IsOk());
  EXPECT_THAT(read_file(log), ::testing::Optional(std::string("before\none\ntwo\nthree\n")));
}

TEST(ProcessTest, OutputFileThatCannotBeOpenedIsTheSystemError) {
  TempDir dir;
  ProcessCommand command = shell("true");
  command.standard_output = ToFile{dir.path()};  // a folder
  EXPECT_THAT(start_process(command), HasError(HasSubstr("(os error 21)")));
}

TEST(ProcessTest, WaitForTimesOutThenKillTreeEndsChildAndGrandchild) {
  TempDir dir;
  const auto pid_file = dir.path() / "grandchild";
  // The grandchild writes its pid and sleeps; the child waits for it.
  ProcessCommand command = shell("sleep 30 & echo $! > '" + pid_file.string() + "'; wait");
  auto child = start_process(command);
  ASSERT_THAT(child, IsOk());
  auto early = child->wait_for(100ms);
  ASSERT_THAT(early, IsOk());
  EXPECT_FALSE(early->has_value());

  std::string grandchild;
  for (int i = 0; i < 200 && grandchild.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    grandchild = read_file(pid_file).value_or("");
  }
  ASSERT_FALSE(grandchild.empty());
  ASSERT_THAT(child->kill_tree(), IsOk());
  auto status = child->wait_for(5s);
  ASSERT_THAT(status, IsOk());
  ASSERT_TRUE(status->has_value());
  EXPECT_EQ((*status)->text(), "signal: 9");
  // The grandchild got the same signal: it is gone (or a zombie about to be reaped by init).
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    auto line = process_command_line(static_cast<uint32_t>(std::stoul(grandchild)));
    gone = !line || line->empty();
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_THAT(child->kill_tree(), IsOk());  // already waited for
}

TEST(ProcessTest, RunCapturedTimeOutKillsTheChild) {
  auto run = run_captured(shell("sleep 30"), 200ms);
  EXPECT_THAT(run, HasErrorMessage("/bin/sh did not finish within 200 ms"));
}

TEST(ProcessTest, ErrorPipeIsSeparateFromOutputPipe) {
  ProcessCommand command = shell("echo out; echo err >&2");
  command.standard_output = ToPipe{};
  command.standard_error = ToPipe{};
  auto child = start_process(command);
  ASSERT_THAT(child, IsOk());
  auto out = child->take_standard_output();
  auto err = child->take_standard_error();
  ASSERT_TRUE(out && err);
  EXPECT_FALSE(child->take_standard_output());
  EXPECT_THAT(out->read_all(), ::testing::Optional(std::string("out\n")));
  EXPECT_THAT(err->read_all(), ::testing::Optional(std::string("err\n")));
  EXPECT_THAT(child->wait(), IsOk());
}

TEST(ProcessTest, KillProcessTreeRefusesIdsThatReachOtherGroups) {
  for (uint32_t pid : {0u, 1u, static_cast<uint32_t>(::getpid()),
                       static_cast<uint32_t>(::getpgrp()), 0xFFFFFFFFu}) {
    EXPECT_THAT(kill_process_tree(pid), HasError(HasSubstr("(os error 22)"))) << pid;
  }
}

// A descriptor of this process that is not close-on-exec (as a library's socket may be) must not
// reach a child: the runtime's log and any connection would stay open in it.
TEST(ProcessTest, ChildKeepsOnlyItsStandardStreams) {
  const int leaked = ::dup2(STDERR_FILENO, 100);
  ASSERT_EQ(leaked, 100);
  auto run = run_captured(shell("[ -e /proc/self/fd/100 ] && echo leaked || echo clean"), 10s);
  ::close(leaked);
  ASSERT_THAT(run, IsOk());
  EXPECT_EQ(run->output, "clean\n");
}

TEST(ProcessTest, CommandLineOfAChild) {
  ProcessCommand command{.program = "/bin/sleep", .arguments = {"30"}};
  auto child = start_process(command);
  ASSERT_THAT(child, IsOk());
  // Right after the start the system may not show the new program's arguments yet.
  Result<std::vector<std::string>> line;
  for (int i = 0; i < 100; ++i) {
    line = process_command_line(child->pid());
    if (!line || !line->empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_THAT(line, ::testing::Optional(::testing::ElementsAre("/bin/sleep", "30")));
  ASSERT_THAT(child->kill_tree(), IsOk());
  EXPECT_THAT(child->wait(), IsOk());
  EXPECT_THAT(process_command_line(child->pid()), HasError(HasSubstr("(os error 2)")));
}

}  // namespace
}  // namespace brackwen
