#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/os_error.h"
#include "support/fake_updater.h"
#include "support/matchers.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"
#include "update/freshclam_conf.h"
#include "update/freshclam_run.h"
#include "update/line_log.h"
#include "update/updater_outcome.h"

namespace brackwen {
namespace {

using ::brackwen::testing::HasError;
using ::brackwen::testing::process_ended;
using ::brackwen::testing::ScopedEnvironment;
using ::brackwen::testing::TempDir;
using ::brackwen::testing::write_fake_updater;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(FreshclamConfTest, WritesTheSixLinesAndTheOwnerOnlyWhenGiven) {
  FreshclamConfig config{.database_dir = "/data/db/clamav",
                         .log_file = "/data/engine/freshclam.log"};
  const std::string six =
      "# Written by Brackwen. Private to this app; not a system service.\n"
      "DatabaseDirectory /data/db/clamav\n"
      "UpdateLogFile /data/engine/freshclam.log\n"
      "LogTime yes\n"
      "DatabaseMirror database.clamav.net\n"
      "Foreground yes\n";
  EXPECT_EQ(freshclam_conf_text(config), six);
  config.database_owner = "root";
  EXPECT_EQ(freshclam_conf_text(config), six + "DatabaseOwner root\n");

  // Paths go in as their bytes, not in a lossy display form.
  config = {.database_dir = "/data/\xff/db", .log_file = "/l"};
  EXPECT_THAT(*freshclam_conf_text(config), HasSubstr("DatabaseDirectory /data/\xff/db\n"));
}

TEST(FreshclamConfTest, RefusesALineBreakInAPathBeforeWritingAnything) {
  for (const char* name : {"home\nPostUpdateHook rm", "home\rx"}) {
    SCOPED_TRACE(name);
    TempDir root;
    const std::filesystem::path home = root / name;
    EXPECT_THAT(write_freshclam_conf(home, home / "db" / "clamav"),
                HasError(HasSubstr("holds a line break; it cannot go into freshclam.conf")));
    EXPECT_FALSE(std::filesystem::exists(home));
  }
}

TEST(FreshclamConfTest, NamesTheEffectiveUserAsOwnerWhenRunAsRoot) {
  TempDir home;
  auto path = write_freshclam_conf(home.path(), home / "db" / "clamav");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, home / "engine" / "freshclam.conf");
  EXPECT_TRUE(std::filesystem::is_directory(home / "db" / "clamav"));
  const std::string text = *read_file(*path);
  EXPECT_EQ(text.find("DatabaseOwner root\n") != std::string::npos, ::geteuid() == 0) << text;
}

UpdaterOutput output_of(std::vector<std::string> out, std::vector<std::string> err = {}) {
  UpdaterOutput output;
  for (const auto& line : out) output.add_output_line(line);
  for (const auto& line : err) output.add_error_line(line);
  return output;
}

TEST(UpdaterOutcomeTest, ClassifiesByExitCodeAndOutput) {
  const ExitStatus exit0{}, exit1{.code = 1}, exit2{.code = 2};
  const struct {
    ExitStatus status;
    UpdaterOutput output;
    UpdaterVerdict verdict;
  } cases[] = {
      {exit1,
       output_of({"daily.cld is fine", "ERROR: odd"}),
       {UpdateOutcome::kUpToDate, "daily.cld is fine\nERROR: odd"}},
      {exit0,
       output_of({"daily.cvd database is up-to-date"}),
       {UpdateOutcome::kUpToDate, "daily.cvd database is up-to-date"}},
      {exit0, output_of({}), {UpdateOutcome::kUpdated, ""}},
      {exit1,
       output_of({"daily.cld updated (version: 27000)", "main.cvd is up-to-date"}),
       {UpdateOutcome::kUpdated, "daily.cld updated (version: 27000)\nmain.cvd is up-to-date"}},
      {exit0,
       output_of({"x"}, {"daily.cld updated (version: 1)"}),
       {UpdateOutcome::kUpdated, "x\ndaily.cld updated (version: 1)"}},
      {exit2,
       output_of({"nothing wrong"}),
       {UpdateOutcome::kFailed, "updater exited with exit code: 2"}},
      {exit2,
       output_of({"WARNING: slow", "fine", "ERROR: no mirror"}, {"ERROR from stderr"}),
       {UpdateOutcome::kFailed,
        "updater exited with exit code: 2:\nWARNING: slow\nERROR: no mirror\nERROR from stderr"}},
      {ExitStatus{.signaled = true, .code = 9},
       output_of({"error: lower case"}),
       {UpdateOutcome::kFailed, "updater exited with signal: 9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verdict.summary);
    EXPECT_EQ(classify_updater_run(c.status, c.output), c.verdict);
  }
}

TEST(UpdaterOutcomeTest, TailKeepsTwelveOutputLinesThenTheErrorLines) {
  std::vector<std::string> out;
  for (int i = 1; i <= 20; ++i) out.push_back("WARNING " + std::to_string(i));
  const UpdaterOutput output = output_of(out, {"e1", "e2", "e3"});
  ASSERT_EQ(output.output_tail.size(), 12u);
  EXPECT_EQ(output.output_tail.front(), "WARNING 9");
  EXPECT_EQ(classify_updater_run(ExitStatus{}, output).summary, "WARNING 20\ne1\ne2\ne3");
  EXPECT_THAT(classify_updater_run(ExitStatus{.code = 3}, output).summary,
              StartsWith("updater exited with exit code: 3:\nWARNING 9\nWARNING 10"));
}

TEST(UpdaterOutcomeTest, AFloodOfErrorOutputIsBoundedAndKeepsItsProblemsThatFit) {
  std::vector<std::string> err = {"ERROR: the first problem"};
  for (std::size_t i = 0; i < 3 * kLogLines; ++i) err.push_back("noise " + std::to_string(i));
  const std::string long_warning = "WARNING: " + std::string(3000, 'w');
  for (int i = 0; i < 10; ++i) err.push_back(long_warning);
  err.push_back("ERROR: too late to fit");
  err.push_back("the last line");
  const UpdaterOutput output = output_of({"WARNING: from the output"}, err);

  EXPECT_EQ(output.errors.recent.lines().size(), kLogLines);
  EXPECT_EQ(output.errors.recent.left_out(), err.size() - kLogLines);
  EXPECT_EQ(classify_updater_run(ExitStatus{}, output).summary,
            long_warning + "\n" + long_warning + "\nERROR: too late to fit\nthe last line");
  // The early ERROR line left the recent lines long ago, yet the summary names it; the long
  // warnings fill the summary's room, so the last ERROR line no longer fits.
  const std::string failed = classify_updater_run(ExitStatus{.code = 2}, output).summary;
  EXPECT_THAT(failed, StartsWith("updater exited with exit code: 2:\nWARNING: from the output\n"
                                 "ERROR: the first problem\n" +
                                 long_warning));
  EXPECT_THAT(failed, Not(HasSubstr("too late")));
  EXPECT_LE(failed.size(), kProblemListBytes + 64);
}

TEST(UpdaterOutcomeTest, CountingLines) {
  EXPECT_EQ(counting_output_line("   "), std::nullopt);
  EXPECT_EQ(counting_output_line("  kept \t\r"), "  kept");
  EXPECT_EQ(counting_error_line(" \t\r"), std::nullopt);
  EXPECT_EQ(counting_error_line("  a  "), "  a  ");
}

// Runs the fake updater `script` in a fresh data folder.
struct FakeRun {
  TempDir home;
  std::vector<std::string> sink_lines;
  LastUpdate record;

  explicit FakeRun(std::string_view script, std::chrono::seconds time_limit = kUpdaterTimeLimit) {
    ScopedEnvironment environment;
    environment.set("BRACKWEN_FRESHCLAM", write_fake_updater(home, script).string());
    record = run_freshclam(
        home.path(), {}, [this](std::string_view line) { sink_lines.emplace_back(line); },
        time_limit);
  }
};

// While it lives, this process's standard input is the read end of a pipe, so that an updater
// that inherited it, rather than getting the null device, would show it.
class PipeAsStandardInput {
 public:
  PipeAsStandardInput() {
    EXPECT_EQ(::pipe(ends_), 0);
    saved_ = ::dup(STDIN_FILENO);
    EXPECT_EQ(::dup2(ends_[0], STDIN_FILENO), STDIN_FILENO);
  }
  ~PipeAsStandardInput() {
    ::dup2(saved_, STDIN_FILENO);
    for (int fd : {saved_, ends_[0], ends_[1]}) ::close(fd);
  }

 private:
  int ends_[2] = {-1, -1};
  int saved_ = -1;
};

TEST(RunFreshclamTest, PassesTheConfigurationAndNoInputAndLogsOutputBeforeErrorOutput) {
  PipeAsStandardInput input;
  FakeRun run(R"(
printf '%s\n' "$@" > "$(dirname "$0")/arguments"
readlink /proc/$$/fd/0 > "$(dirname "$0")/input"
echo "ERROR: to stderr" >&2
printf 'daily.cld updated (version: 2)\r\n   \n  indented  \n'
printf 'last without a line feed'
exit 0
)");
  EXPECT_EQ(*read_file(run.home / "arguments"),
            "--config-file=" + (run.home / "engine" / "freshclam.conf").string() + "\n--stdout\n");
  EXPECT_EQ(*read_file(run.home / "input"), "/dev/null\n");
  EXPECT_THAT(run.sink_lines, ElementsAre("daily.cld updated (version: 2)", "  indented",
                                          "last without a line feed", "ERROR: to stderr"));
  EXPECT_EQ(run.record.outcome, UpdateOutcome::kUpdated);
  EXPECT_EQ(run.record.tool_source, "BRACKWEN_FRESHCLAM");
  EXPECT_EQ(run.record.tool, (run.home / "fake-freshclam").string());
  EXPECT_EQ(read_last_update(run.home.path()), run.record);
}

TEST(RunFreshclamTest, ReadsAChattyErrorStreamWhileTheUpdaterRuns) {
  // 1 MiB on stderr first: the updater would block on a full pipe if nobody read it yet.
  FakeRun run(
      "head -c 1048576 /dev/zero | tr '\\0' 'x' >&2\necho 'main.cvd is up-to-date'\nexit 1\n");
  EXPECT_EQ(run.record.outcome, UpdateOutcome::kUpToDate);
  // The line without a break is kept cut, as every line of the log is.
  EXPECT_THAT(run.sink_lines,
              ElementsAre("main.cvd is up-to-date", std::string(kLogLineBytes, 'x')));
}

TEST(RunFreshclamTest, LongOutputLinesAreCutAtACharacter) {
  // A 1 MiB line, then one whose last character would end one byte past the cut; the lines
  // after them are read and classified as ever.
  FakeRun run(
      "head -c 1048576 /dev/zero | tr '\\0' a\necho\n"
      "printf '%4095s\\303\\251\\n' '' | tr ' ' b\necho ' updated (version: 3)'\nexit 1\n");
  EXPECT_THAT(run.sink_lines, ElementsAre(std::string(kLogLineBytes, 'a'), std::string(4095, 'b'),
                                          " updated (version: 3)"));
  EXPECT_EQ(run.record.outcome, UpdateOutcome::kUpdated);
}

TEST(RunFreshclamTest, AnUpdaterPastItsTimeLimitIsEndedWithEverythingItStarted) {
  // Each updater starts a helper, then goes on as the case says and never ends by itself.
  const std::string start = "pids=\"$(dirname \"$0\")/pids\"\necho $$ > \"$pids\"\necho started\n";
  const struct {
    std::string what;
    std::string script;
  } cases[] = {
      {"waiting, its helper holding the output open",
       "sleep 600 &\necho $! >> \"$pids\"\nexec sleep 600\n"},
      {"writing without pause", "sleep 600 &\necho $! >> \"$pids\"\nwhile :; do echo more; done\n"},
      {"with its output closed",
       "sleep 600 >/dev/null 2>&1 &\necho $! >> \"$pids\"\nexec sleep 600 >/dev/null 2>&1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRun run(start + c.script, std::chrono::seconds(1));
    EXPECT_EQ(run.record.outcome, UpdateOutcome::kFailed);
    EXPECT_EQ(run.record.summary, "the updater took longer than 1 s and was stopped");
    EXPECT_EQ(read_last_update(run.home.path()), run.record);
    ASSERT_FALSE(run.sink_lines.empty());
    EXPECT_EQ(run.sink_lines[0], "started");
    std::istringstream pids(*read_file(run.home / "pids"));
    int ended = 0;
    for (uint32_t pid; pids >> pid; ++ended) EXPECT_TRUE(process_ended(pid)) << pid;
    EXPECT_EQ(ended, 2);
  }
}

TEST(RunFreshclamTest, FailedRunsAreRecorded) {
  FakeRun killed("echo 'WARNING: going'\nkill -9 $$\n");
  EXPECT_EQ(killed.record.outcome, UpdateOutcome::kFailed);
  EXPECT_EQ(killed.record.summary, "updater exited with signal: 9:\nWARNING: going");

  // Reading stops at the first line that is not UTF-8; error output that is not UTF-8 is dropped.
  FakeRun garbled("printf 'one\\n\\377two\\nthree\\n'\nprintf '\\377ERROR\\n' >&2\nexit 2\n");
  EXPECT_THAT(garbled.sink_lines, ElementsAre("one"));
  EXPECT_EQ(garbled.record.summary, "updater exited with exit code: 2");

  TempDir home;
  ScopedEnvironment environment;
  environment.set("BRACKWEN_FRESHCLAM", (home / "missing").string());
  const LastUpdate missing = run_freshclam(home.path(), {}, [](std::string_view) {});
  EXPECT_EQ(missing.outcome, UpdateOutcome::kFailed);
  EXPECT_THAT(missing.summary, StartsWith("starting " + (home / "missing").string() + ": "));
  EXPECT_EQ(read_last_update(home.path()), missing);
}

TEST(RunFreshclamTest, ARecordThatCannotBeWrittenIsToldInTheLog) {
  // A folder in the record's place: not even root can write the file there.
  FakeRun run(
      "mkdir \"$(dirname \"$0\")/engine/last-update.json\"\necho 'main.cvd is up-to-date'\n");
  EXPECT_EQ(run.record.outcome, UpdateOutcome::kUpToDate);
  EXPECT_THAT(run.sink_lines, ElementsAre("main.cvd is up-to-date",
                                          "the update could not be recorded in " +
                                              (run.home / "engine" / "last-update.json").string() +
                                              ": " + os_error(EISDIR).full_text()));
}

// The real freshclam, once, against the configuration the program writes. No machine here
// reaches a mirror: it must accept the configuration (it writes its log), fail to download,
// and that failure must be recorded as a failed run with its ERROR lines. A time limit around
// it keeps a resolver that never answers from holding the test.
TEST(RealFreshclamTest, AcceptsTheConfigurationAndRecordsTheUnreachableMirror) {
  const std::filesystem::path real = "/usr/bin/freshclam";
  if (!std::filesystem::exists(real)) GTEST_SKIP() << "clamav-freshclam is not installed";
  TempDir home;
  ScopedEnvironment environment;
  environment.set(
      "BRACKWEN_FRESHCLAM",
      write_fake_updater(home, "exec timeout -k 5 240 " + real.string() + " \"$@\"\n").string());
  std::vector<std::string> lines;
  const LastUpdate record =
      run_freshclam(home.path(), {}, [&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(record.outcome, UpdateOutcome::kFailed);
  EXPECT_THAT(record.summary, StartsWith("updater exited with exit code: "));
  EXPECT_THAT(record.summary, Not(HasSubstr("exit code: 124")));  // not cut off by the limit
  EXPECT_THAT(record.summary, HasSubstr("ERROR"));
  EXPECT_EQ(read_last_update(home.path()), record);
  EXPECT_FALSE(lines.empty());
  // It opened the log the configuration names: run as root, it kept working as its owner.
  auto log = read_file(home / "engine" / "freshclam.log");
  ASSERT_TRUE(log.has_value()) << "freshclam wrote no log";
  EXPECT_THAT(*log, HasSubstr("ClamAV update process started"));
}

}  // namespace
}  // namespace brackwen
