// `brackwen --scan-json` as a script runs it: a child process with BRACKWEN_HOME set to a data
// folder built here, its one output line read from standard output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>

#include "base/json.h"
#include "clamav/container_fixture.h"
#include "clamav/signature_db.h"
#include "commands/test_files.h"
#include "platform/files.h"
#include "scan/test_file.h"
#include "support/md5_hex.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using ::brackwen::testing::md5_hex;
using ::brackwen::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kSetpriv = "/usr/bin/setpriv";

struct ProgramRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<size_t>(got));
  ::close(fd);
  return text;
}

// Runs the program with `args` (after --scan-json when `scan_json`) and BRACKWEN_HOME=`home`,
// without a display; with `as_nobody`, as the user nobody through setpriv (REQUIRES: root).
ProgramRun run_program(const std::filesystem::path& home, const std::vector<std::string>& args,
                       bool scan_json, bool as_nobody = false) {
  int out[2];
  int err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    ::setenv("BRACKWEN_HOME", home.c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    std::vector<const char*> argv;
    if (as_nobody) argv = {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv.push_back(BRACKWEN_PROGRAM);
    if (scan_json) argv.push_back("--scan-json");
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    ::execv(argv[0], const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ProgramRun run;
  run.out = read_all(out[0]);
  run.err = read_all(err[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

ProgramRun run_scan_json(const std::filesystem::path& home, const std::vector<std::string>& args) {
  return run_program(home, args, /*scan_json=*/true);
}

// The one output line as JSON; fails the test unless there is exactly one line.
Json output_of(const ProgramRun& run) {
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
  EXPECT_TRUE(run.out.ends_with("\n"));
  EXPECT_EQ(run.err, "");
  auto value = parse_json(run.out);
  EXPECT_TRUE(value.has_value()) << run.out;
  return value ? *value : Json();
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

class CommandLineScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.write("db/clamav/main.cvd",
                ::brackwen::testing::cvd("62", {{"main.hdb", md5_hex(eicar_test_text()) +
                                                                 ":68:Eicar-Test-Signature\n"}}));
    target_.write("clean/readme.txt", "nothing here\n");
    target_.write("found/eicar.com", eicar_test_text());
    target_.write("found/brackwen-test-file.txt", kTestFileContents);
  }

  std::vector<std::filesystem::path> index_files() const {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(home_ / "db/index", error)) {
      files.push_back(entry.path());
    }
    return files;
  }

  TempDir home_;
  TempDir target_;
};

TEST_F(CommandLineScanTest, CleanFolderExitsZeroWithTheContainersListed) {
  const ProgramRun run = run_scan_json(home_.path(), {(target_ / "clean").native()});
  EXPECT_EQ(run.exit_code, 0);
  const Json output = output_of(run);
  EXPECT_THAT(keys_of(output), ElementsAre("ok", "brackwen", "signatures", "report"));
  EXPECT_EQ(output["ok"], true);
  EXPECT_EQ(output["brackwen"], "0.1.7");
  ASSERT_EQ(output["signatures"].size(), 1u);
  EXPECT_EQ(output["signatures"][0]["file"], "main.cvd");
  EXPECT_EQ(output["signatures"][0]["version"], 62);
  EXPECT_EQ(output["report"]["infected"], 0);
  EXPECT_EQ(output["report"]["files_scanned"], 1);
  EXPECT_EQ(run.out, to_compact_json(output) + "\n") << "the line is compact";
}

TEST_F(CommandLineScanTest, DetectionsExitOneAndTheIndexIsBuiltOnceThenUsed) {
  const ProgramRun first = run_scan_json(home_.path(), {(target_ / "found").native()});
  EXPECT_EQ(first.exit_code, 1);
  const Json report = output_of(first)["report"];
  EXPECT_EQ(report["infected"], 2);
  ASSERT_EQ(report["results"].size(), 2u);
  std::set<std::string> engines;
  for (const Json& result : report["results"]) {
    engines.insert(result["detections"][0]["engine"].get<std::string>());
  }
  EXPECT_EQ(engines, (std::set<std::string>{"clamav", "hash-list"}));

  const auto built = index_files();
  ASSERT_EQ(built.size(), 1u) << "the first run builds the index";
  struct stat before;
  ASSERT_EQ(::stat(built[0].c_str(), &before), 0);
  const ProgramRun second = run_scan_json(home_.path(), {(target_ / "found").native()});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(output_of(second)["report"]["infected"], 2);
  EXPECT_EQ(index_files(), built);
  struct stat after;
  ASSERT_EQ(::stat(built[0].c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the second run uses the index it found";
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_FALSE(std::filesystem::exists(home_ / "reports")) << "no report file is written";
}

TEST_F(CommandLineScanTest, ErrorsExitTwoWithTheErrorObject) {
  TempDir empty_home;
  TempDir damaged_home;
  damaged_home.write("db/clamav/main.cvd", std::string(600, 'x'));
  const std::string missing = (target_ / "missing").native();
  const struct {
    std::filesystem::path home;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {home_.path(), {}, "give a file or folder to scan"},
      {home_.path(), {(target_ / "clean").native(), missing}, missing + " does not exist"},
      {empty_home.path(),
       {(target_ / "clean").native()},
       "no signatures on this computer yet: open Brackwen once so it can get them"},
      {damaged_home.path(), {(target_ / "clean").native()}, "the signatures did not load: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const ProgramRun run = run_scan_json(c.home, c.args);
    EXPECT_EQ(run.exit_code, 2);
    const Json output = output_of(run);
    EXPECT_THAT(keys_of(output), ElementsAre("ok", "brackwen", "error"));
    EXPECT_EQ(output["ok"], false);
    EXPECT_THAT(output["error"].get<std::string>(), ::testing::StartsWith(c.error));
  }
}

TEST_F(CommandLineScanTest, OnlyAnExactFirstArgumentChoosesTheCommandLine) {
  // Anything else opens the window, which cannot start here (no display): no JSON line.
  for (const char* first : {"--SCAN-JSON", "--scan-json=x"}) {
    SCOPED_TRACE(first);
    const ProgramRun run = run_program(home_.path(), {first, (target_ / "clean").native()},
                                       /*scan_json=*/false);
    EXPECT_EQ(run.exit_code, 101);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr("Brackwen failed to start"));
  }
}

TEST_F(CommandLineScanTest, FileNameWithoutExactTextIsShownNotDropped) {
  ASSERT_TRUE(write_file(target_ / "found" / std::string("caf\xe9.com"), eicar_test_text()));
  const ProgramRun run = run_scan_json(home_.path(), {(target_ / "found").native()});
  EXPECT_EQ(run.exit_code, 1);
  const Json report = output_of(run)["report"];
  EXPECT_EQ(report["infected"], 3);
  // Shown in its text form, with its exact bytes beside it.
  bool shown = false;
  for (const Json& result : report["results"]) {
    if (result["path"] == (target_ / "found").string() + "/caf\\xe9.com") {
      shown = true;
      EXPECT_TRUE(result.contains("path_bytes")) << result.dump();
    }
  }
  EXPECT_TRUE(shown) << report.dump();
}

// Names that sort one way as text and another name by name ("a-b" and "a.b" before "a/..." as
// text, after it by name), roots given with a trailing separator, with a ".", twice, and as a
// link to a file: every file is reported, each with the path the walk formed from its root's
// text, all in one list sorted name by name, a file under two roots twice.
TEST_F(CommandLineScanTest, ResultsComeNameByNameWithEachPathAsItsRootGaveIt) {
  TempDir tree;
  const std::vector<std::string> names = {"a/z", "a-b", "a.b", "a/b/c", "a/b-c", "a b/q", "B"};
  for (const std::string& name : names) tree.write(name, kTestFileContents);
  const std::filesystem::path link = target_ / "link-to-file";
  std::filesystem::create_symlink(tree / "a-b", link);
  const std::string whole = tree.path().native() + "/";
  const std::string part = tree.path().native() + "/./a";
  const ProgramRun run = run_scan_json(home_.path(), {whole, part, link.native(), link.native()});
  EXPECT_EQ(run.exit_code, 1);
  const Json report = output_of(run)["report"];

  std::vector<std::filesystem::path> expected = {link, link};
  for (const std::string& name : names) expected.push_back(whole + name);
  for (const char* name : {"z", "b/c", "b-c"}) expected.push_back(part + "/" + name);
  std::ranges::sort(expected);
  std::vector<std::string> paths;
  for (const Json& result : report["results"]) {
    paths.push_back(result["path"].get<std::string>());
    EXPECT_EQ(result["detections"].size(), 1u) << result.dump();
  }
  std::vector<std::string> expected_texts(expected.begin(), expected.end());
  EXPECT_EQ(paths, expected_texts);
  EXPECT_EQ(report["files_scanned"], expected.size());
  EXPECT_EQ(report["infected"], expected.size());
}

// Hash lists copied from web pages carry no-break, typographic and ideographic spaces between
// the digest and the name, and inside the name.
TEST_F(CommandLineScanTest, OwnHashListLinesSplitAtEveryUnicodeSpace) {
  const struct {
    const char* file;
    std::string line_after_digest;
    const char* name;
  } cases[] = {
      {"no-break.bin", "\u00A0Foo", "Foo"},
      {"ideographic.bin", "\u3000Bar", "Bar"},
      {"em-space-in-name.bin", ",Foo\u2003Bar", "Foo"},
      {"narrow-no-break.bin", "\u202F\"Baz\"\u205FQux", "Baz"},
  };
  TempDir home;
  TempDir target;
  std::string list;
  for (const auto& c : cases) {
    const std::string contents = std::string("contents of ") + c.file;
    target.write(c.file, contents);
    list += md5_hex(contents) + c.line_after_digest + "\n";
  }
  home.write("db/hashes/copied.txt", list);
  const ProgramRun run = run_scan_json(home.path(), {target.path().native()});
  ASSERT_EQ(run.exit_code, 1) << run.out;
  const Json report = output_of(run)["report"];
  std::map<std::string, std::string> names;
  for (const Json& result : report["results"]) {
    ASSERT_EQ(result["detections"].size(), 1u) << result.dump();
    names[std::filesystem::path(result["path"].get<std::string>()).filename()] =
        result["detections"][0]["name"];
  }
  for (const auto& c : cases) EXPECT_EQ(names[c.file], c.name) << c.file;
  EXPECT_EQ(report["engines"][0],
            fmt::format("hash lists: {} hashes from 1 file(s)", std::size(cases)));
}

// "İ" lower-cases in full to "i" and a combining dot, so "İGN2" names no signature kind: the
// file is not an ignore list and the signature it names still detects.
TEST_F(CommandLineScanTest, ExtensionsLowerCaseInFull) {
  home_.write("db/clamav/local.\u0130GN2", "Eicar-Test-Signature\n");
  const ProgramRun run = run_scan_json(home_.path(), {(target_ / "found").native()});
  EXPECT_EQ(run.exit_code, 1);
  const Json report = output_of(run)["report"];
  std::set<std::string> names;
  for (const Json& result : report["results"]) {
    for (const Json& detection : result["detections"]) names.insert(detection["name"]);
  }
  EXPECT_TRUE(names.contains("Eicar-Test-Signature")) << report.dump();
}

// With many byte patterns the literal matcher holds more memory than the signatures' own
// records: the engines line's heap figure counts what the matcher reports for itself.
TEST_F(CommandLineScanTest, HeapFigureCountsTheLiteralMatcher) {
  constexpr int kPatterns = 20'000;
  TempDir home;
  std::mt19937_64 random(7);
  std::string ndb;
  for (int i = 0; i < kPatterns; ++i) {
    ndb += fmt::format("Gen.Sig{}:0:*:{:016x}{:016x}\n", i, random(), random());
  }
  home.write("db/clamav/many.ndb", ndb);
  auto db = load_database_dir(home / "db" / "clamav", /*include_pua=*/false);
  ASSERT_TRUE(db.has_value() && db->body.automaton);
  const uint64_t matcher = db->body.automaton->heap_bytes();
  db->body.automaton.reset();
  const uint64_t rest = heap_bytes_estimate(*db);
  constexpr uint64_t kMiB = 1024 * 1024;
  ASSERT_GT((rest + matcher) / kMiB, rest / kMiB) << "the matcher must show in the figure";

  const ProgramRun run = run_scan_json(home.path(), {(target_ / "clean").native()});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(output_of(run)["report"]["engines"][0],
            fmt::format("signatures: 0 file hashes + 0 program section hashes + {} byte patterns "
                        "(0 skipped or unread), about {} MB on the heap",
                        kPatterns, (rest + matcher) / kMiB));
}

// A rule file that cannot be read is left out of that load alone: a later load that can read
// it compiles it, and one that cannot leaves it out again, whatever rule set was saved before.
// Run as an ordinary user, for whom mode 000 stops a read (root reads it regardless).
TEST(CommandLineScanRulesTest, UnreadableRuleFileIsTriedAgainAtEveryLoad) {
  const bool as_nobody = ::geteuid() == 0;
  if (as_nobody && ::access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "needs " << kSetpriv;
  const struct Load {
    std::filesystem::perms mode;
    std::string summary;
    std::set<std::string> found;
  } unreadable{std::filesystem::perms::none, ": 1 rules from 1 file(s), 1 file(s) failed", {"A"}},
      readable{
          std::filesystem::perms(0644), ": 2 rules from 2 file(s), 0 file(s) failed", {"A", "B"}};
  // Each order starts with a rule set saved (or not) in the state the next load changes.
  for (const auto& order : {std::vector<Load>{unreadable, readable, unreadable},
                            std::vector<Load>{readable, unreadable, readable}}) {
    TempDir home;
    TempDir target;
    home.write("db/yara/a.yar", "rule A { strings: $a = \"alpha-marker\" condition: $a }\n");
    const auto b =
        home.write("db/yara/b.yar", "rule B { strings: $b = \"beta-marker\" condition: $b }\n");
    target.write("both.txt", "alpha-marker beta-marker\n");
    if (as_nobody) {
      for (const std::filesystem::path& root : {home.path(), target.path()}) {
        ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
          ASSERT_EQ(::chown(entry.path().c_str(), 65534, 65534), 0);
      }
    }
    int load = 0;
    for (const Load& expected : order) {
      SCOPED_TRACE(fmt::format("load {}, starting {}", ++load, order[0].summary));
      std::filesystem::permissions(b, expected.mode);
      const ProgramRun run =
          run_program(home.path(), {target.path().native()}, /*scan_json=*/true, as_nobody);
      ASSERT_EQ(run.exit_code, 1) << run.out << run.err;
      const Json report = output_of(run)["report"];
      ASSERT_EQ(report["engines"].size(), 1u) << report.dump();
      EXPECT_THAT(report["engines"][0].get<std::string>(), HasSubstr(expected.summary));
      std::set<std::string> found;
      for (const Json& detection : report["results"][0]["detections"])
        found.insert(detection["name"]);
      EXPECT_EQ(found, expected.found);
    }
  }
}

}  // namespace
}  // namespace brackwen
